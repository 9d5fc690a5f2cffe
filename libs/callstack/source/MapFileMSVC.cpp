/*
 * Turns addresses into function names and source lines with the help of an MSVC linker map. Load
 * reads the file line by line, with mParseState telling whether segments, symbols or line numbers
 * are expected. Full mode stores everything in ordered maps; lazy mode stops at the first code
 * symbol and keeps a sparse index of file positions. Lazy lookups then use two streams:
 * mScanStream goes on from where Load stopped to extend the index, and mSeekStream rereads the
 * stretch around the symbol. LookupAddressRep converts a run-time address to a map address first
 * and steps below symbols that are labels.
 */
#include <quarn/callstack/MapFileMSVC.h>

#include <quarn/callstack/SymbolName.h>
#include <quarn/stdc/Scanf.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace Quarn::Callstack {

namespace {

constexpr size_t kLineSize = 2600;
constexpr const char* kDebugName = "QuarnCallstack/QuarnCallstack/MapFileMSVC";
constexpr uint64_t kLazyRange = 100000000;
constexpr uint64_t kFullRangeSlack = 10000;
constexpr int64_t kMaxDistance = 65535;

// The greatest entry of the map whose key is not above key, or end.
template <typename Map>
auto FloorEntry(Map& map, uint64_t key) {
    // With keys 0x10 and 0x20, key 0x20 finds 0x20 itself, 0x1f steps back to 0x10, and 0x0f gives
    // end. The test against begin also covers an empty map, where stepping back would be invalid.
    auto it = map.lower_bound(key);
    if (!(it == map.end()) && it->first == key) return it;
    if (it == map.begin()) return map.end();
    --it;
    return it;
}

}  // namespace

// mpAllocator must be declared before the containers, because Containers() reads it while they are
// being built.
MapFileMSVC::MapFileMSVC(Quarn::Allocator::ICoreAllocator* allocator)
    : mpAllocator(detail::ReaderAllocator(allocator)),
      mSymbolFilePath(Containers()),
      mSymbols(Containers()),
      mSourceFiles(Containers()),
      mLines(Containers()),
      mSegmentBases(Containers()),
      mCodeSegments(Containers()),
      mIndex(Containers()) {}

MapFileMSVC::~MapFileMSVC() { Shutdown(); }

IAddressRepLookup* MapFileMSVC::Construct(void* memory, Quarn::Allocator::ICoreAllocator* allocator) {
    return new (memory) MapFileMSVC(allocator);
}

CallstackAllocator MapFileMSVC::Containers() const { return CallstackAllocator(mpAllocator, kDebugName); }

void MapFileMSVC::Reset() {
    detail::Renew(mSymbols, Containers());
    detail::Renew(mSourceFiles, Containers());
    detail::Renew(mLines, Containers());
    detail::Renew(mSegmentBases, Containers());
    detail::Renew(mCodeSegments, Containers());
    detail::Renew(mIndex, Containers());
}

void MapFileMSVC::SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) {
    allocator = detail::ReaderAllocator(allocator);
    if (allocator == mpAllocator) return;
    // What was read goes back where it came from; the next lookup reads again.
    const uint64_t base = mBaseAddress;
    Shutdown();
    mBaseAddress = base;
    mpAllocator = allocator;
    FixedWString path(mSymbolFilePath.c_str(), Containers());
    mSymbolFilePath = std::move(path);
    // Shutdown emptied the containers under the old allocator; this second pass ties them to the
    // new one.
    Reset();
}

void MapFileMSVC::SetOption(int option, int value) { mOptions.Set(option, value); }

// Lazy mode leaves mSymbols empty, so the index answers for it.
bool MapFileMSVC::HasSymbols() const { return mOptions.mbLazyLoad ? !mIndex.empty() : !mSymbols.empty(); }

bool MapFileMSVC::Init(const wchar_t* symbolFilePath, bool delayLoad) {
    detail::StorePath(mSymbolFilePath, symbolFilePath);
    if (delayLoad) return true;
    Load();
    return HasSymbols();
}

bool MapFileMSVC::Shutdown() {
    mbLoaded = false;
    mbIndexComplete = false;
    mBaseAddress = kBaseAddressUnknown;
    mPreferredBaseAddress = 0;
    mScanStream.Close();
    mSeekStream.Close();
    mFileSize = 0;
    mParseState = 0;
    Reset();
    return true;
}

void MapFileMSVC::SettleBaseAddress() {
    // An address set by the caller wins over the one found for the module.
    if (mBaseAddress != kBaseAddressUnknown || mOptions.mbNoAutoBaseAddress) return;
    mBaseAddress = detail::ModuleBaseForPath(mSymbolFilePath);
}

void MapFileMSVC::Load() {
    if (mbLoaded) {
        // Lazy mode must keep this stream open, since ExtendIndex continues from its position.
        if (!mOptions.mbLazyLoad) mScanStream.Close();
        SettleBaseAddress();
        return;
    }
    // Set before opening, so a file that cannot be opened is not tried again at each lookup.
    mbLoaded = true;
    if (!mScanStream.Open(mSymbolFilePath, mOptions.mReadBufferSize, mpAllocator)) {
        SettleBaseAddress();
        return;
    }
    mFileSize = mScanStream.Size();
    if (mOptions.mbLazyLoad) {
        // The spacing grows with the file to keep the index small: 4,000,000 bytes give one entry
        // per 100 lines, and files under 40,000 bytes one per line.
        mLinesPerIndexEntry = static_cast<uint32_t>(std::max<uint64_t>(1, mFileSize / 40000));
        mIndex.reserve(256);
    }

    char line[kLineSize];
    // Room for the 2048 characters that the scan format allows and the closing zero.
    char name[2049];
    uint32_t currentFile = 0;
    bool haveFile = false;
    for (;;) {
        const uint64_t start = mScanStream.Position();
        const int64_t read = mScanStream.ReadLine(line, sizeof line);
        if (read < 0) break;
        size_t length = std::min<size_t>(static_cast<size_t>(read), sizeof line - 1);
        if (length == 0) continue;
        size_t skip = 0;
        while (skip < length && line[skip] == ' ') ++skip;
        if (skip == length) skip = 0;
        const char* text = line + skip;
        length -= skip;

        // No continue is needed: the heading falls through to the segment branch, where it fails
        // to parse as numbers.
        if (detail::BeginsWith(text, length, "Start")) mParseState = 1;
        if (detail::BeginsWith(text, length, "Preferred")) {
            uint64_t preferred = 0;
            if (Quarn::StdC::Sscanf(text + 9, " load address is %I64x", &preferred) == 1) {
                mPreferredBaseAddress = preferred;
                continue;
            }
        }
        // Symbols are tested against the code segments, so the segment table has to come before
        // this heading in the file.
        if (detail::BeginsWith(text, length, "Address")) {
            mParseState = 2;
            continue;
        }
        if (detail::BeginsWith(text, length, "Line numbers")) {
            mParseState = 0;
            if (mOptions.mbLazyLoad) continue;
            int open = 0;
            int close = 0;
            char last = 0;
            // Suppressed fields and %n do not count, so a full match returns 1, for the closing
            // character. From " for foo.obj(c:\src\foo.cpp)" open is 13 and close 27, the bounds
            // of the path inside the parentheses.
            if (Quarn::StdC::Sscanf(text + 12, " for %*[^(](%n%*[^)]%n%c\n", &open, &close, &last) == 1 &&
                last == ')' && open <= close) {
                const char* first = text + 12 + open;
                const char* end = text + 12 + close;
                // first moves behind each separator in turn and ends at the bare file name, here
                // "foo.cpp".
                for (const char* p = first; p != end; ++p)
                    if (*p == '/' || *p == ':' || *p == '\\') first = p + 1;
                mSourceFiles.push_back(Name(first, end, Containers()));
                currentFile = static_cast<uint32_t>(mSourceFiles.size() - 1);
                haveFile = true;
                mParseState = 3;
            }
            continue;
        }
        if (detail::BeginsWith(text, length, "Exports")) {
            mParseState = 0;
            continue;
        }

        if (mParseState == 1) {
            unsigned segment = 0, offset = 0, size = 0;
            char kind[33] = {};
            // "0001:00000000 00001234H .text CODE" gives segment 1, offset 0 and size 0x1234.
            // Segments of another class are dropped, and with them their symbols later.
            if (Quarn::StdC::Sscanf(text, "%x:%x %xH %*s %32s", &segment, &offset, &size, kind) == 4 &&
                std::strcmp(kind, "CODE") == 0) {
                mCodeSegments.push_back(CodeSegment{segment, offset, size});
                // A segment number comes from the file: the table grows with the
                // numbers actually seen, never to one read from a damaged line.
                if (segment >= mSegmentBases.size() && segment < 0x10000)
                    while (mSegmentBases.size() <= segment) mSegmentBases.push_back(0);
            }
        } else if (mParseState == 2) {
            unsigned segment = 0, offset = 0;
            uint64_t address = 0;
            name[0] = '\0';
            if (Quarn::StdC::Sscanf(text, "%x:%x %2048s %I64x", &segment, &offset, name, &address) != 4) continue;
            bool code = false;
            for (const CodeSegment& s : mCodeSegments) code = code || s.mSegment == segment;
            if (!code) continue;
            if (mOptions.mbLazyLoad) {
                // One entry is enough to begin with. The break leaves mScanStream at the line
                // after this symbol, which is where ExtendIndex takes over, while start lets
                // mSeekStream come back to this one.
                mIndex.push_back(LazyIndexEntry{address, start});
                mSeekStream.Open(mSymbolFilePath, mOptions.mReadBufferSize, mpAllocator);
                break;
            }
            mSymbols.try_emplace_key(address, address, MsvcSymbol{segment, offset, Name(name, Containers()), address});
            // 64-bit: line addresses of a 64-bit image stay comparable with the address looked up.
            if (segment < mSegmentBases.size()) mSegmentBases[segment] = address - offset;
        } else if (mParseState == 3 && haveFile) {
            // A line holds up to four records of line number, segment and offset, the first
            // decimal and the others hexadecimal. Six values read make 6 / 3 = 2 records; an
            // incomplete one at the end is dropped by the division.
            unsigned v[12] = {};
            const int got = Quarn::StdC::Sscanf(text, "%u %x:%x %u %x:%x %u %x:%x %u %x:%x", &v[0], &v[1], &v[2], &v[3],
                                                &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]);
            if (got < 3) continue;
            for (int g = 0; g < got / 3; ++g) {
                const unsigned lineNumber = v[g * 3];
                const unsigned segment = v[g * 3 + 1];
                const unsigned offset = v[g * 3 + 2];
                // Guards the table access below against a segment number that was never listed as
                // code.
                if (segment >= mSegmentBases.size()) continue;
                const uint64_t address = mSegmentBases[segment] + offset;
                // When two records share an address, the one read last is kept.
                auto found = mLines.find(address);
                if (found == mLines.end()) mLines.try_emplace_key(address, address, MsvcLine{currentFile, lineNumber});
                else found->second = MsvcLine{currentFile, lineNumber};
            }
        }
    }

    const bool found = HasSymbols();
    if (!mOptions.mbLazyLoad) mScanStream.Close();
    if (found) SettleBaseAddress();
}

// Adds one entry per mLinesPerIndexEntry lines until an entry lies above target or the symbol
// table ends. Work done for one lookup stays in mIndex, so later lookups below that point read
// nothing here.
bool MapFileMSVC::ExtendIndex(uint64_t target) {
    if (mbIndexComplete) return false;
    char line[kLineSize];
    uint64_t candidate = kBaseAddressUnknown;
    do {
        candidate = kBaseAddressUnknown;
        uint64_t lastStart = mScanStream.Position();
        for (uint32_t i = 0; i < mLinesPerIndexEntry; ++i) {
            lastStart = mScanStream.Position();
            const int64_t read = mScanStream.ReadLine(line, sizeof line);
            unsigned segment = 0;
            // A line that does not begin with a nonzero segment number, such as a blank one, marks
            // the end of the table. The stream is closed then because nothing is left to index.
            if (read < 0 || Quarn::StdC::Sscanf(line, "%x:", &segment) != 1 || segment == 0) {
                mbIndexComplete = true;
                candidate = kBaseAddressUnknown;
                mScanStream.Close();
                break;
            }
            uint64_t address = 0;
            if (Quarn::StdC::Sscanf(line, "%*x:%*x %*s %I64x", &address) == 1) candidate = address;
        }
        // The entry added at the end of the table carries kBaseAddressUnknown in place of a symbol
        // address.
        mIndex.push_back(LazyIndexEntry{candidate, lastStart});
    } while (!mbIndexComplete && candidate <= target);
    return candidate > target;
}

bool MapFileMSVC::FindSymbolInFile(uint64_t m, MsvcSymbol& symbol) {
    if (mIndex.empty()) return false;
    // Finds the first entry above m and starts reading at the one before it. With entries at
    // 0x401000, 0x402000 and 0x403000, m = 0x402010 starts at the second. This and the scan below
    // rely on addresses rising through the file.
    size_t next = 0;
    while (next < mIndex.size() && mIndex[next].mAddress <= m) ++next;
    const uint64_t from = mIndex[next == 0 ? 0 : next - 1].mPosition;
    if (!mSeekStream.Seek(from)) return false;
    char line[kLineSize];
    uint64_t candidate = from;
    for (;;) {
        const uint64_t start = mSeekStream.Position();
        const int64_t read = mSeekStream.ReadLine(line, sizeof line);
        if (read < 0) return false;
        const size_t length = std::min<size_t>(static_cast<size_t>(read), sizeof line - 1);
        // Symbol lines start with a space, so the first digit of the segment is at line[1]; blank
        // lines are passed over.
        if (length < 2 || !detail::IsHexDigit(line[1])) continue;
        uint64_t address = 0;
        if (Quarn::StdC::Sscanf(line, "%*x:%*x %*s %I64x", &address) != 1) continue;
        if (address <= m) {
            // Remembers where the best line so far begins. The scan skips names, and only the
            // winning line is read again and parsed in full once an address above m has ended the
            // loop.
            candidate = start;
            continue;
        }
        break;
    }
    char name[2049] = {};
    unsigned segment = 0, offset = 0;
    uint64_t address = 0;
    if (!mSeekStream.Seek(candidate) || mSeekStream.ReadLine(line, sizeof line) < 0) return false;
    if (Quarn::StdC::Sscanf(line, "%x:%x %2048s %I64x", &segment, &offset, name, &address) != 4) return false;
    symbol.mSegment = segment;
    symbol.mOffset = offset;
    symbol.mName.assign(name);
    symbol.mAddress = address;
    return true;
}

bool MapFileMSVC::FindSymbol(uint64_t m, MsvcSymbol& symbol) {
    if (!mOptions.mbLazyLoad) {
        auto found = FloorEntry(mSymbols, m);
        if (found == mSymbols.end()) return false;
        symbol.mSegment = found->second.mSegment;
        symbol.mOffset = found->second.mOffset;
        symbol.mName.assign(found->second.mName.c_str());
        symbol.mAddress = found->second.mAddress;
        return true;
    }
    if (mIndex.empty()) return false;
    // The index must reach past m before the file is searched, since the search needs a higher
    // address to stop at.
    if (m >= mIndex.back().mAddress && !mbIndexComplete) ExtendIndex(m);
    if (m >= mIndex.back().mAddress) return false;
    return FindSymbolInFile(m, symbol);
}

// Rejects an address too far from its symbol and a symbol outside the code segments. The
// subtraction is unsigned, so one comparison checks both ends: for a segment at 0x1000 of length
// 0x200, offset 0x11ff passes, 0x1200 fails, and 0x0fff wraps to a huge value and fails too.
bool MapFileMSVC::IsReportable(const MsvcSymbol& symbol, uint64_t m) const {
    const auto distance = static_cast<int64_t>(m - symbol.mAddress);
    if (distance < 0 || distance > kMaxDistance) return false;
    for (const CodeSegment& segment : mCodeSegments)
        if (segment.mSegment == symbol.mSegment && symbol.mOffset - segment.mOffset < segment.mLength) return true;
    return false;
}

int MapFileMSVC::LookupAddressRep(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                                  int values[kAddressRepCount]) {
    if (!mbLoaded) Load();
    MsvcSymbol symbol{0, 0, Name(Containers()), 0};
    // A label is never reported: the byte below it is looked up instead. Each
    // round lands on a lower symbol, so the symbols bound the rounds.
    const uint64_t rounds = mOptions.mbLazyLoad ? mFileSize + 1 : mSymbols.size() + 1;
    for (uint64_t round = 0; round <= rounds; ++round) {
        // Without a known load address the preferred one is used; the two then cancel out and m
        // equals address.
        const uint64_t base = mBaseAddress == kBaseAddressUnknown ? mPreferredBaseAddress : mBaseAddress;
        uint64_t limit = base + kLazyRange;
        if (!mOptions.mbLazyLoad) {
            if (mSymbols.empty()) return 0;
            auto last = mSymbols.end();
            --last;
            // The last symbol's address is moved to the run-time range, plus some slack because
            // its length is unknown. Lazy mode has no last symbol to go by and uses the fixed
            // range above.
            limit = last->first + base - mPreferredBaseAddress + kFullRangeSlack;
        }
        if (address < base || address > limit) return 0;
        // For a module loaded at 0x10000000 with preferred base 0x400000, address 0x10001010
        // becomes 0x401010.
        const uint64_t m = address - base + mPreferredBaseAddress;

        int result = 0;
        const char* file = nullptr;
        int line = 0;
        if ((kindFlags & AddressRepFlag(kAddressRepFileLine)) && !mLines.empty()) {
            auto found = FloorEntry(mLines, m);
            if (!(found == mLines.end())) {
                file = mSourceFiles[found->second.mFile].c_str();
                line = static_cast<int>(found->second.mLine);
                result |= AddressRepFlag(kAddressRepFileLine);
            }
        }
        bool reported = false;
        if (kindFlags & AddressRepFlag(kAddressRepFunction)) {
            if (FindSymbol(m, symbol)) {
                if (IsLabelName(symbol.mName.c_str())) {
                    // Stepping below address 0 or the preferred base would wrap around, so the
                    // lookup ends without a result.
                    if (symbol.mAddress == 0 || symbol.mAddress - 1 < mPreferredBaseAddress) return 0;
                    const uint64_t below = symbol.mAddress - 1 - mPreferredBaseAddress;
                    if (below > UINT64_MAX - base) return 0;
                    // With the same bases, a label at 0x401020 gives below = 0x101f and address
                    // 0x1000101f, which the next round turns into 0x40101f, just under the label.
                    address = below + base;
                    continue;
                }
                reported = IsReportable(symbol, m);
            }
        }
        // Results are written only once a round has settled, so a round that hit a label leaves
        // nothing behind in reps or values. File line and function are reported independently of
        // each other.
        if (file != nullptr) {
            reps[kAddressRepFileLine].assign(file);
            values[kAddressRepFileLine] = line;
        }
        if (reported) {
            reps[kAddressRepFunction].assign(symbol.mName.c_str());
            values[kAddressRepFunction] = static_cast<int>(m - symbol.mAddress);
            result |= AddressRepFlag(kAddressRepFunction);
        }
        return result;
    }
    return 0;
}

}  // namespace Quarn::Callstack
