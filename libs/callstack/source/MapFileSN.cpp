#include <quarn/callstack/MapFileSN.h>

#include <quarn/callstack/SymbolName.h>
#include <quarn/stdc/NumberParse.h>
#include <quarn/stdc/Scanf.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace Quarn::Callstack {

namespace {

constexpr const char* kDebugName = "QuarnCallstack/QuarnCallstack/MapFileSN";
constexpr size_t kLoadLineSize = 768;
constexpr size_t kLineSize = 2600;
constexpr size_t kOutColumn = 24;
constexpr size_t kFileColumn = 40;
constexpr size_t kSymbolColumn = 48;
constexpr int64_t kMaxDistance = 65535;
constexpr uint64_t kLazyRange = 65536;
constexpr size_t kMaxNameLength = 255;

// Characters beyond the end of a line count as not being spaces.
bool SpaceAt(const char* line, size_t length, size_t column) { return column < length && line[column] == ' '; }

size_t Kept(int64_t read, size_t capacity) { return std::min<size_t>(static_cast<size_t>(read), capacity - 1); }

}  // namespace

MapFileSN::MapFileSN(Quarn::Allocator::ICoreAllocator* allocator)
    : mpAllocator(detail::ReaderAllocator(allocator)),
      mSymbolFilePath(Containers()),
      mSymbols(Containers()),
      mIndex(Containers()) {}

MapFileSN::~MapFileSN() { Shutdown(); }

IAddressRepLookup* MapFileSN::Construct(void* memory, Quarn::Allocator::ICoreAllocator* allocator) {
    return new (memory) MapFileSN(allocator);
}

CallstackAllocator MapFileSN::Containers() const { return CallstackAllocator(mpAllocator, kDebugName); }

void MapFileSN::Renew() {
    detail::Renew(mSymbols, Containers());
    detail::Renew(mIndex, Containers());
}

void MapFileSN::SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) {
    allocator = detail::ReaderAllocator(allocator);
    if (allocator == mpAllocator) return;
    const uint64_t base = mBaseAddress;
    Shutdown();
    mBaseAddress = base;
    mpAllocator = allocator;
    FixedWString path(mSymbolFilePath.c_str(), Containers());
    mSymbolFilePath = std::move(path);
    Renew();
}

void MapFileSN::SetOption(int option, int value) { mOptions.Set(option, value); }

bool MapFileSN::Init(const wchar_t* symbolFilePath, bool delayLoad) {
    detail::StorePath(mSymbolFilePath, symbolFilePath);
    if (delayLoad) return true;
    Load();
    return HasSymbols();
}

bool MapFileSN::Shutdown() {
    mbLoaded = false;
    mbIndexComplete = false;
    Renew();
    mBaseAddress = kBaseAddressUnknown;
    mScanStream.Close();
    mSeekStream.Close();
    mFileSize = 0;
    return true;
}

void MapFileSN::Load() {
    if (mbLoaded) {
        if (!mOptions.mbLazyLoad) mScanStream.Close();
        return;
    }
    mbLoaded = true;
    if (!mScanStream.Open(mSymbolFilePath, mOptions.mReadBufferSize, mpAllocator)) return;
    mFileSize = mScanStream.Size();
    if (!mOptions.mbLazyLoad && mSymbols.capacity() < 4096) mSymbols.reserve(4096);

    char line[kLoadLineSize];
    bool inCode = false;
    for (;;) {
        const uint64_t start = mScanStream.Position();
        const int64_t read = mScanStream.ReadLine(line, sizeof line);
        if (read < 0) break;
        const size_t length = Kept(read, sizeof line);
        if (length < kOutColumn + 1) continue;
        const char* out = line + kOutColumn;
        const size_t outLength = length - kOutColumn;
        if (detail::BeginsWith(out, outLength, ".text")) {
            inCode = true;
        } else if (std::strstr(out, "__text_end") != nullptr) {
            continue;
        } else if (detail::BeginsWith(out, outLength, ".interp")) {
            mbRelocatable = Quarn::StdC::StrtoU64(line, nullptr, 16) == 0;
        } else if (out[0] != ' ') {
            inCode = false;
        } else if (inCode && length > kSymbolColumn) {
            bool blank = true;
            for (size_t c = kOutColumn; c < kSymbolColumn && blank; ++c) blank = line[c] == ' ';
            if (!blank) continue;
            const uint64_t address = Quarn::StdC::StrtoU64(line, nullptr, 16);
            if (mOptions.mbLazyLoad) {
                mIndex.push_back(LazyIndexEntry{address, start});
                mSeekStream.Open(mSymbolFilePath, mOptions.mReadBufferSize, mpAllocator);
                break;
            }
            const char* name = line + kSymbolColumn;
            const size_t nameLength = std::min(length - kSymbolColumn, kMaxNameLength);
            if (address != 0 && nameLength != 0)
                mSymbols.push_back(MapSymbol{address, Name(name, name + nameLength, Containers())});
        }
    }
    if (!mOptions.mbLazyLoad) {
        mScanStream.Close();
        // Sorted by address; among equal addresses the symbol read last stands first.
        std::reverse(mSymbols.begin(), mSymbols.end());
        std::stable_sort(mSymbols.begin(), mSymbols.end(),
                         [](const MapSymbol& a, const MapSymbol& b) { return a.mAddress < b.mAddress; });
    }
    if (HasSymbols() && mBaseAddress == kBaseAddressUnknown && !mOptions.mbNoAutoBaseAddress)
        mBaseAddress = detail::ModuleBaseForPath(mSymbolFilePath);
}

bool MapFileSN::ExtendIndex(uint64_t target) {
    if (mbIndexComplete) return false;
    char line[kLineSize];
    for (;;) {
        const int64_t read = mScanStream.ReadLine(line, sizeof line);
        const size_t length = read < 0 ? 0 : Kept(read, sizeof line);
        if (read < 0 || !SpaceAt(line, length, kOutColumn)) {
            mbIndexComplete = true;
            mScanStream.Close();
            return false;
        }
        if (SpaceAt(line, length, kFileColumn)) continue;
        uint64_t address = kBaseAddressUnknown;
        unsigned size = 0;
        if (Quarn::StdC::Sscanf(line, "%I64x %x", &address, &size) < 1) address = kBaseAddressUnknown;
        mIndex.push_back(LazyIndexEntry{address, mScanStream.Position()});
        if (address > target) return true;
    }
}

bool MapFileSN::FindSymbolInFile(uint64_t m, MapSymbol& symbol) {
    if (mIndex.empty() || mIndex[0].mAddress > m) return false;
    size_t from = 0;
    for (size_t i = 0; i < mIndex.size(); ++i)
        if (mIndex[i].mAddress <= m) from = i;
    if (!mSeekStream.Seek(mIndex[from].mPosition)) return false;
    char line[kLineSize];
    for (;;) {
        const int64_t read = mSeekStream.ReadLine(line, sizeof line);
        if (read < 0) return false;
        const size_t length = Kept(read, sizeof line);
        if (length == 0 || !detail::IsHexDigit(line[0])) continue;
        if (!SpaceAt(line, length, kFileColumn)) return false;
        uint64_t address = 0;
        unsigned size = 0;
        if (Quarn::StdC::Sscanf(line, "%I64x %x", &address, &size) != 2) continue;
        if (address <= m && m - address < size) {
            const size_t nameLength = length > kSymbolColumn ? std::min(length - kSymbolColumn, kMaxNameLength) : 0;
            symbol.mName.assign(line + kSymbolColumn, line + kSymbolColumn + nameLength);
            symbol.mAddress = address;
            return true;
        }
    }
}

int MapFileSN::LookupAddressRep(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                                int values[kAddressRepCount]) {
    if (!mbLoaded) Load();
    const uint64_t base = mBaseAddress == kBaseAddressUnknown ? 0 : mBaseAddress;
    if (base > address || (kindFlags & AddressRepFlag(kAddressRepFunction)) == 0) return 0;
    const uint64_t m = mbRelocatable ? address - base : address;

    MapSymbol symbol{0, Name(Containers())};
    bool found = false;
    if (!mOptions.mbLazyLoad) {
        const MapSymbol* next = std::upper_bound(mSymbols.begin(), mSymbols.end(), m,
                                                 [](uint64_t value, const MapSymbol& s) { return value < s.mAddress; });
        if (next != mSymbols.begin()) {
            --next;
            symbol.mAddress = next->mAddress;
            symbol.mName.assign(next->mName.c_str());
            found = true;
        }
    } else if (!mIndex.empty()) {
        if (m >= mIndex.back().mAddress && !mbIndexComplete) ExtendIndex(m);
        const uint64_t last = mIndex.back().mAddress;
        if (!(m > last && m - last > kLazyRange)) found = FindSymbolInFile(m, symbol);
    }
    if (!found || symbol.mName.empty()) return 0;
    const auto distance = static_cast<int32_t>(static_cast<uint32_t>(m - symbol.mAddress));
    if (distance < -kMaxDistance || distance > kMaxDistance) return 0;
    char buffer[512];
    Demangle(symbol.mName.c_str(), buffer, sizeof buffer);
    reps[kAddressRepFunction].assign(buffer);
    values[kAddressRepFunction] = distance;
    return AddressRepFlag(kAddressRepFunction);
}

}  // namespace Quarn::Callstack
