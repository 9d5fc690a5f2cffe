// A symbol source for tests, installed in the factory for GNU maps and ELF
// images. It answers from its symbol file, one line per address:
//   <hex address> <file or -> <line> <function or -> <offset>
// A file that begins with "fail" makes Init fail. Every call is counted by path.
#pragma once

#include <quarn/callstack/AddressRepLookup.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>

namespace CallstackTest {

// Kept outside the source, under its path, so a test can still read the counts after the source is
// destroyed.
struct FakeStats {
    int lookups = 0;
    // -1 until the first lookup, since 0 could be a real mask.
    int lastFlags = -1;
    int shutdowns = 0;
    int destroyed = 0;
    int setBase = 0;
    bool delayLoad = false;
};

// The function-local static in an inline function gives all test files one shared map. Indexing an
// unknown path adds an entry with default counts, and references to entries stay valid when others
// are added.
inline std::map<std::wstring, FakeStats>& Stats() {
    static std::map<std::wstring, FakeStats> stats;
    return stats;
}

class FakeSource : public Quarn::Callstack::IAddressRepLookup {
public:
    using IAddressRepLookup::LookupAddressRep;

    explicit FakeSource(Quarn::Allocator::ICoreAllocator* allocator) : mAllocator(allocator) {}
    ~FakeSource() override { Stats()[mPath].destroyed++; }

    int LookupAddressRep(int kindFlags, uint64_t address, Quarn::Callstack::FixedString reps[4],
                         int values[4]) override {
        FakeStats& stats = Stats()[mPath];
        // Counted before the search, so misses count as well.
        ++stats.lookups;
        stats.lastFlags = kindFlags;
        // Matches the exact address only: no nearest symbol is tried and mBase is not subtracted.
        const auto found = mAnswers.find(address);
        if (found == mAnswers.end()) return 0;
        int result = 0;
        // A bit is set only if the caller asked for it and the symbol file has something other
        // than "-" there.
        if ((kindFlags & 1) && found->second.file != "-") {
            reps[0].assign(found->second.file.c_str());
            values[0] = found->second.line;
            result |= 1;
        }
        if ((kindFlags & 2) && found->second.function != "-") {
            reps[1].assign(found->second.function.c_str());
            values[1] = found->second.offset;
            result |= 2;
        }
        return result;
    }
    IAddressRepLookup* AsKind(int kindId) override { return kindId == 0x7E57 ? this : nullptr; }
    void SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) override { mAllocator = allocator; }
    bool Init(const wchar_t* path, bool delayLoad) override {
        // A null path keeps the one from an earlier Init.
        if (path != nullptr) mPath = path;
        Stats()[mPath].delayLoad = delayLoad;
        // A file that can't be opened gives no lines, so Init succeeds with no answers.
        std::ifstream in(std::string(mPath.begin(), mPath.end()));
        std::string line;
        while (std::getline(in, line)) {
            // Tested on each line, so a "fail" further down also ends Init with false; answers
            // read before it stay.
            if (line.rfind("fail", 0) == 0) return false;
            std::istringstream fields(line);
            Answer answer;
            std::string address;
            // Fields are split at white space, so a function name must be one word. A line with
            // fewer than five fields is skipped.
            if (!(fields >> address >> answer.file >> answer.line >> answer.function >> answer.offset)) continue;
            char* end = nullptr;
            const unsigned long long value = std::strtoull(address.c_str(), &end, 16);
            // The whole word must be hex: "12zz" stops at "z" and is dropped. A repeated address
            // takes the later line.
            if (end != nullptr && *end == '\0') mAnswers[value] = answer;
        }
        return true;
    }
    bool Shutdown() override {
        // Only counts the call. Answers and base stay, so lookups go on working afterwards.
        Stats()[mPath].shutdowns++;
        return true;
    }
    void SetOption(int, int) override {}
    void SetBaseAddress(uint64_t base) override {
        Stats()[mPath].setBase++;
        mBase = base;
    }
    uint64_t GetBaseAddress() override { return mBase; }
    const wchar_t* GetSymbolFilePath() override { return mPath.c_str(); }

    // Builds the object in the caller's memory, which must hold sizeof(FakeSource) bytes, suitably
    // aligned. The caller must run the destructor itself before it frees them.
    static Quarn::Callstack::IAddressRepLookup* Construct(void* memory, Quarn::Allocator::ICoreAllocator* allocator) {
        return new (memory) FakeSource(allocator);
    }

private:
    struct Answer {
        std::string file;
        int line = 0;
        std::string function;
        int offset = 0;
    };
    Quarn::Allocator::ICoreAllocator* mAllocator;
    // Empty until Init gets a path, so calls made before that are counted under the empty key.
    std::wstring mPath;
    uint64_t mBase = Quarn::Callstack::kBaseAddressUnknown;
    std::map<uint64_t, Answer> mAnswers;
};

// Puts the fake in the factory for the kinds while it lives.
class ScopedFakeFactory {
public:
    // Clears the counts of earlier tests first. List a kind once: a second time would save the
    // fake itself as the factory to put back.
    explicit ScopedFakeFactory(std::initializer_list<int> kinds = {2, 7}) {
        Stats().clear();
        for (int kind : kinds)
            mPrevious[kind] =
                    Quarn::Callstack::SetAddressRepLookupFactory(kind, {sizeof(FakeSource), &FakeSource::Construct});
    }
    // Scopes that overlap must end in reverse order, or an older fake is put back last.
    ~ScopedFakeFactory() {
        for (const auto& [kind, previous] : mPrevious) Quarn::Callstack::SetAddressRepLookupFactory(kind, previous);
    }

private:
    std::map<int, Quarn::Callstack::AddressRepLookupFactory> mPrevious;
};

inline std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace CallstackTest
