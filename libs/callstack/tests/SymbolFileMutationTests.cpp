/*
 * Feeds damaged copies of small symbol files to five lookup readers and checks that they finish
 * without crashing and without large allocations. Mutate damages a fixture, RunMutations writes
 * the result to a temporary file and takes a reader through SetBaseAddress, Init, the lookups and
 * Shutdown, and WatchingAllocator records the sizes asked for. Lookup results are not compared,
 * since damaged input has no expected answer. The test passes when the process survives and the
 * largest request stays within the limit.
 */
#include <quarn/callstack/MapFileGCC3.h>
#include <quarn/callstack/MapFileMSVC.h>
#include <quarn/callstack/MapFileSN.h>
#include <quarn/callstack/PDBFileCustom.h>

#include <quarn/test/TestKit.h>

#include "SymbolFileFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>

using namespace Quarn::Callstack;
using namespace CallstackTest;

namespace {

// Serves from malloc and remembers the largest request; refuses anything
// beyond kRefused so that a runaway size shows up as a failure, not as an
// exhausted machine.
class WatchingAllocator : public Quarn::Allocator::ICoreAllocator {
public:
    static constexpr size_t kRefused = size_t(256) << 20;

    void* Alloc(size_t size, const char*, unsigned int) override { return Take(size, 16); }
    void* Alloc(size_t size, const char*, unsigned int, unsigned int align, unsigned int) override {
        return Take(size, align < 16 ? 16 : align);
    }
    void Free(void* block, size_t) override { std::free(block); }
    size_t Largest() const { return mLargest; }

private:
    // The size is recorded before it can be refused, so a refused request still fails the final
    // check on Largest. aligned_alloc wants a multiple of the alignment: 20 bytes at 16 round up
    // to 32, plus one more unit gives 48, and a request for zero bytes still gets a block.
    void* Take(size_t size, size_t align) {
        if (size > mLargest) mLargest = size;
        if (size > kRefused) return nullptr;
        return std::aligned_alloc(align, (size + align - 1) / align * align + align);
    }
    size_t mLargest = 0;
};

// Applies one to four random changes on top of each other. Truncation and deletion can empty the
// data, and the loop then stops, because the remainder by data.size() would divide by zero; the
// empty file is still a valid input for the readers.
std::string Mutate(const std::string& original, std::mt19937& random) {
    std::string data = original;
    const int steps = 1 + static_cast<int>(random() % 4);
    for (int s = 0; s < steps && !data.empty(); ++s) {
        const size_t at = random() % data.size();
        switch (random() % 6) {
        case 0: data[at] = static_cast<char>(data[at] ^ (1u << (random() % 8))); break;
        case 1: data[at] = static_cast<char>(random()); break;
        case 2: data.resize(at); break;
        case 3: data.insert(at, data.substr(random() % data.size(), random() % 64)); break;
        case 4: data.erase(at, random() % 32); break;
        default: {
            // A 32-bit field set to an edge value.
            static const uint32_t edges[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x200, 0x10000};
            // The position is rounded down to a multiple of four, so 10 becomes 8 and the value
            // lands on an aligned field. The bound is tested on the unrounded position, which is
            // the stricter test.
            if (at + 4 <= data.size()) PutU32(data, at & ~size_t(3), edges[random() % 7]);
            break;
        }
        }
    }
    return data;
}

using Reader = std::function<std::unique_ptr<IAddressRepLookup>(Quarn::Allocator::ICoreAllocator*, int mode)>;

void RunMutations(const char* kind, const std::string& fixture, const Reader& make, uint64_t base,
                  std::initializer_list<uint64_t> addresses) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / (std::string(kind) + (std::string(kind) == "pdb" ? ".pdb" : ".map"));
    const std::wstring wide = WidePath(path);
    // Seeding from the fixture's length repeats the same damage from run to run, so a failing
    // round can be reproduced until the fixture changes size.
    std::mt19937 random(0x5eed0000u + static_cast<uint32_t>(fixture.size()));
    WatchingAllocator allocator;
    for (int round = 0; round < 1000; ++round) {
        Quarn::Test::WriteFile(path, Mutate(fixture, random));
        // Both option values read the same damaged file, each with a new reader, so no state
        // carries over between the modes.
        for (int mode = 0; mode < 2; ++mode) {
            std::unique_ptr<IAddressRepLookup> reader = make(&allocator, mode);
            reader->SetBaseAddress(base);
            reader->Init(wide.c_str(), false);
            for (uint64_t address : addresses) {
                FixedString reps[kAddressRepCount];
                int values[kAddressRepCount] = {};
                reader->LookupAddressRep(3, address, reps, values);
            }
            reader->Shutdown();
        }
    }
    // Nothing sized itself from a damaged field: the largest block stays
    // within a few times the fixture (the symbol vector's reserve aside).
    EXPECT_LE(allocator.Largest(), size_t(1) << 20) << kind;
}

TEST(SymbolFileMutation, DamagedFilesEndCleanly) {
    std::string records;
    for (uint32_t i = 0; i < 40; ++i) records += PublicRecord(0x110E, 2, i * 0x40, "function_" + std::to_string(i));
    RunMutations("pdb", BuildPdb(records),
                 [](Quarn::Allocator::ICoreAllocator* a, int mode) {
                     auto r = std::make_unique<PDBFileCustom>(a);
                     r->SetOption(kOptionCacheLookupTables, mode);
                     return r;
                 },
                 0, {0x1000, 0x1234, 0x1A00, 0x4FFF});
    // Takes ownership of the raw pointer. The reader dies at the end of its loop pass in
    // RunMutations, before the allocator it was given.
    const auto lazyOrFull = [](auto* reader, int mode) {
        reader->SetOption(kOptionLazyLoad, mode);
        return std::unique_ptr<IAddressRepLookup>(reader);
    };
    RunMutations("msvc", MsvcMapText(),
                 [&](Quarn::Allocator::ICoreAllocator* a, int mode) { return lazyOrFull(new MapFileMSVC(a), mode); },
                 0x400000, {0x401104, 0x402010, 0x402340, 0x4386A0, 0x440004});
    RunMutations("sn", SnMapText(0),
                 [&](Quarn::Allocator::ICoreAllocator* a, int mode) { return lazyOrFull(new MapFileSN(a), mode); }, 0,
                 {0x10010, 0x10088, 0x10190, 0x20004});
    RunMutations("gnu", GnuMapText(),
                 [&](Quarn::Allocator::ICoreAllocator* a, int mode) { return lazyOrFull(new MapFileGCC3(a), mode); }, 0,
                 {0x401010, 0x401084, 0x4010d4});
    RunMutations("apple", AppleMapText(),
                 [&](Quarn::Allocator::ICoreAllocator* a, int mode) { return lazyOrFull(new MapFileApple(a), mode); },
                 0, {0x100000F60, 0x100000F84});
}

}  // namespace
