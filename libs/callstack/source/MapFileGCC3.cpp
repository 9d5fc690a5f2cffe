/*
 * Builds a sorted list of code symbols from a linker map and finds the one at or below an address.
 * Load opens the file and leaves the parsing to ReadSymbolLines, which the GCC and Apple readers
 * each supply and which hands its finds to AddSymbol. This happens in Init or, when delayed, at
 * the first lookup. The map holds link-time addresses, so a lookup first subtracts mBaseAddress,
 * which Load can derive by comparing where the bookmark function runs with where the map puts it.
 */
#include <quarn/callstack/MapFileGCC3.h>

#include <quarn/callstack/SymbolName.h>
#include <quarn/stdc/NumberParse.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace Quarn::Callstack {

// Its own function with its own address: not inlined, kept when unused, and
// its address is taken below, which keeps identical-code folding away from it.
__attribute__((noinline, used, noclone)) void QuarnCallstackBookmarkFunction() { asm volatile(""); }

namespace {

constexpr int64_t kMaxDistance = 65535;
constexpr uint64_t kReserve = 8192;

// read must not be negative, since the cast would turn -1 into a huge count and yield a full line;
// callers test for that first.
size_t Kept(int64_t read, size_t capacity) { return std::min<size_t>(static_cast<size_t>(read), capacity - 1); }

bool BeginsWithSpaces(const char* line, size_t length, size_t count) {
    if (length < count) return false;
    for (size_t i = 0; i < count; ++i)
        if (line[i] != ' ') return false;
    return true;
}

const char* SkipSpaces(const char* p, const char* end) {
    while (p < end && *p == ' ') ++p;
    return p;
}

// "0x<address> 0x<size> ...": the line that follows a section name too long
// for its own line. In 64-bit maps the size starts past the 37th column.
bool IsAddressAndSizeLine(const char* line, size_t length) {
    const char* end = line + length;
    const char* p = SkipSpaces(line, end);
    if (end - p < 3 || p[0] != '0' || p[1] != 'x' || !detail::IsHexDigit(p[2])) return false;
    p += 2;
    while (p < end && detail::IsHexDigit(*p)) ++p;
    const char* size = SkipSpaces(p, end);
    // size != p demands a space between the two numbers: "0x1000 0x20" passes, "0x1000" alone does
    // not.
    return size != p && end - size >= 3 && size[0] == '0' && size[1] == 'x' && detail::IsHexDigit(size[2]);
}

}  // namespace

// Containers() reads mpAllocator and mpDebugName, so both must be declared ahead of the
// containers: members are initialized in declaration order, not in the order written here.
MapFileSymbolList::MapFileSymbolList(Quarn::Allocator::ICoreAllocator* allocator, const char* debugName)
    : mpAllocator(detail::ReaderAllocator(allocator)),
      mpDebugName(debugName),
      mSymbolFilePath(Containers()),
      mSymbols(Containers()) {}

MapFileSymbolList::~MapFileSymbolList() { Shutdown(); }

CallstackAllocator MapFileSymbolList::Containers() const { return CallstackAllocator(mpAllocator, mpDebugName); }

void MapFileSymbolList::SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) {
    allocator = detail::ReaderAllocator(allocator);
    if (allocator == mpAllocator) return;
    // The symbols go back where they came from; the next lookup reads again.
    const uint64_t base = mBaseAddress;
    Shutdown();
    mBaseAddress = base;
    mpAllocator = allocator;
    // Containers() wraps the new allocator from here on, so the path is copied into memory of its
    // own there before the old string is replaced.
    FixedWString path(mSymbolFilePath.c_str(), Containers());
    mSymbolFilePath = std::move(path);
    detail::Renew(mSymbols, Containers());
}

void MapFileSymbolList::SetOption(int option, int value) { mOptions.Set(option, value); }

// With delayLoad, true says only that the path was stored. A file that cannot be opened shows up
// later, as lookups that return 0.
bool MapFileSymbolList::Init(const wchar_t* symbolFilePath, bool delayLoad) {
    detail::StorePath(mSymbolFilePath, symbolFilePath);
    return delayLoad ? true : Load();
}

// The path and options stay, so a lookup after this loads the same file again, but a base address
// set earlier is forgotten. SetAllocator saves and restores it for that reason.
bool MapFileSymbolList::Shutdown() {
    mbLoaded = false;
    detail::Renew(mSymbols, Containers());
    mBaseAddress = kBaseAddressUnknown;
    return true;
}

// Zero is also what a line without a leading number parses to, so a symbol at address 0 is left
// out. Longer names are cut to kMaxNameLength bytes.
void MapFileSymbolList::AddSymbol(uint64_t address, const char* nameStart, const char* lineEnd) {
    if (address == 0 || nameStart >= lineEnd) return;
    const size_t length = std::min<size_t>(static_cast<size_t>(lineEnd - nameStart), kMaxNameLength);
    mSymbols.push_back(MapSymbol{address, Name(nameStart, nameStart + length, Containers())});
}

bool MapFileSymbolList::Load() {
    if (!mbLoaded) {
        // Set before the file is opened, so a file that cannot be read is tried once and not at
        // every lookup, until Shutdown clears the flag.
        mbLoaded = true;
        detail::LineFile file;
        if (file.Open(mSymbolFilePath, mOptions.mReadBufferSize, mpAllocator)) {
            if (mSymbols.capacity() < kReserve) mSymbols.reserve(kReserve);
            ReadSymbolLines(file);
            file.Close();
            // Sorted by address; among equal addresses the symbol read last
            // stands first, as insertion before the first equal one gives.
            std::reverse(mSymbols.begin(), mSymbols.end());
            std::stable_sort(mSymbols.begin(), mSymbols.end(),
                             [](const MapSymbol& a, const MapSymbol& b) { return a.mAddress < b.mAddress; });
        }
    }
    if (!mSymbols.empty() && mBaseAddress == kBaseAddressUnknown && !mOptions.mbNoAutoBaseAddress) {
        for (const MapSymbol& symbol : mSymbols) {
            // strstr finds the bookmark inside its mangled name, as names are stored the way the
            // map spells them and demangled only in a lookup.
            if (std::strstr(symbol.mName.c_str(), "QuarnCallstackBookmarkFunction") == nullptr) continue;
            // If the function runs at 0x7f0000001200 and the map lists it at 0x1200, the base is
            // 0x7f0000000000.
            mBaseAddress = reinterpret_cast<uint64_t>(&QuarnCallstackBookmarkFunction) - symbol.mAddress;
            break;
        }
    }
    return !mSymbols.empty();
}

int MapFileSymbolList::LookupAddressRep(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                                        int values[kAddressRepCount]) {
    if (!mbLoaded) Load();
    // With an unknown base the address is compared with the map's addresses as it stands.
    const uint64_t base = mBaseAddress == kBaseAddressUnknown ? 0 : mBaseAddress;
    if (base > address || (kindFlags & AddressRepFlag(kAddressRepFunction)) == 0) return 0;
    const uint64_t m = address - base;
    const MapSymbol* found = std::upper_bound(mSymbols.begin(), mSymbols.end(), m,
                                              [](uint64_t value, const MapSymbol& s) { return value < s.mAddress; });
    if (found == mSymbols.begin()) return 0;
    // upper_bound stops behind all symbols at the same address, so the step back takes the last of
    // them. Symbols A and B, read in that order at 0x1000, are stored as B, A, and the lookup
    // reports A.
    --found;
    const auto distance = static_cast<int32_t>(static_cast<uint32_t>(m - found->mAddress));
    if (distance < -kMaxDistance || distance > kMaxDistance) return 0;
    char buffer[512];
    Demangle(found->mName.c_str(), buffer, sizeof buffer);
    reps[kAddressRepFunction].assign(buffer);
    // The value is the offset into the function: 0x1234 with a symbol at 0x1200 gives 52.
    values[kAddressRepFunction] = distance;
    return AddressRepFlag(kAddressRepFunction);
}

// ---------------------------------------------------------------------------

MapFileGCC3::MapFileGCC3(Quarn::Allocator::ICoreAllocator* allocator)
    : MapFileSymbolList(allocator, "QuarnCallstack/QuarnCallstack/MapFileGCC3") {}

// The caller provides memory that is large enough and suitably aligned, and ends the object's life
// by calling its destructor, not delete.
IAddressRepLookup* MapFileGCC3::Construct(void* memory, Quarn::Allocator::ICoreAllocator* allocator) {
    return new (memory) MapFileGCC3(allocator);
}

// inCode carries the state between lines: a section line of a code section turns it on, one that
// matches no case turns it off, and lines in between are parsed as an address and a name while it
// is on.
void MapFileGCC3::ReadSymbolLines(detail::LineFile& file) {
    char line[kLineSize];
    bool inCode = false;
    for (;;) {
        const int64_t read = file.ReadLine(line, sizeof line);
        if (read < 0) break;
        const size_t length = Kept(read, sizeof line);
        if (length >= 2 && line[0] == ' ' && line[1] == '.') {
            if (detail::BeginsWith(line, length, " .text ") || detail::BeginsWith(line, length, " .gnu.linkonce")) {
                inCode = true;
                // The name filled the line: its address and size follow on the next.
                if (line[2] == 'g') file.ReadLine(line, sizeof line);
            } else if (detail::BeginsWith(line, length, " .text._Z")) {
                // Looks ahead and then rewinds. If the next line carries the address and size,
                // resume moves past it and the line after that decides whether symbols follow.
                // That line holds the first symbol, so Seek hands it back to the main loop.
                uint64_t resume = file.Position();
                char next[kLineSize];
                int64_t got = file.ReadLine(next, sizeof next);
                size_t nextLength = got < 0 ? 0 : Kept(got, sizeof next);
                // The length test must come before next[36] is read below.
                if (got >= 0 && nextLength >= 37 && BeginsWithSpaces(next, nextLength, 8)) {
                    if (detail::IsHexDigit(next[36]) || IsAddressAndSizeLine(next, nextLength)) {
                        resume = file.Position();
                        got = file.ReadLine(next, sizeof next);
                        nextLength = got < 0 ? 0 : Kept(got, sizeof next);
                    }
                    if (got >= 0 && BeginsWithSpaces(next, nextLength, 8)) inCode = true;
                }
                file.Seek(resume);
            } else {
                inCode = false;
            }
            continue;
        }
        if (!inCode) continue;
        char* end = nullptr;
        const uint64_t address = Quarn::StdC::StrtoU64(line, &end, 16);
        AddSymbol(address, SkipSpaces(end, line + length), line + length);
    }
}

// ---------------------------------------------------------------------------

MapFileApple::MapFileApple(Quarn::Allocator::ICoreAllocator* allocator)
    : MapFileSymbolList(allocator, "QuarnCallstack/QuarnCallstack/MapFileApple") {}

IAddressRepLookup* MapFileApple::Construct(void* memory, Quarn::Allocator::ICoreAllocator* allocator) {
    return new (memory) MapFileApple(allocator);
}

void MapFileApple::ReadSymbolLines(detail::LineFile& file) {
    char line[kLineSize];
    bool inSymbols = false;
    for (;;) {
        const int64_t read = file.ReadLine(line, sizeof line);
        if (read < 0) break;
        const size_t length = Kept(read, sizeof line);
        if (length >= 1 && line[0] == '#') {
            // Any other '#' line ends the symbol section. The heading line is swallowed at once
            // because it would do the same if it also began with '#'.
            inSymbols = detail::BeginsWith(line, length, "# Symbols:");
            // The column headings.
            if (inSymbols) file.ReadLine(line, sizeof line);
            continue;
        }
        if (!inSymbols) continue;
        char* end = nullptr;
        const uint64_t address = Quarn::StdC::StrtoU64(line, &end, 16);
        // The name follows the bracketed file number: "0x1000 0x20 [  1] _main" gives address
        // 0x1000 and the name "_main". Lines without a bracket are skipped.
        const char* bracket = static_cast<const char*>(std::memchr(end, ']', static_cast<size_t>(line + length - end)));
        if (bracket == nullptr) continue;
        const char* name = bracket + 1;
        while (name < line + length && (*name == ' ' || *name == '\t')) ++name;
        AddSymbol(address, name, line + length);
    }
}

}  // namespace Quarn::Callstack
