#include <quarn/callstack/PDBFileCustom.h>

#include <quarn/callstack/SymbolName.h>

#include <quarn/callstack/SymbolFileReader.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace Quarn::Callstack {

namespace {

constexpr char kMsfMagic[] = "Microsoft C/C++ MSF 7.00";
constexpr uint32_t kDebugInfoStream = 3;
constexpr uint32_t kNilStreamSize = 0xFFFFFFFF;
constexpr uint32_t kSentinelDistance = 8192;
constexpr const char* kDirectoryName = "QuarnCallstack/QuarnCallstack/PDBFileCustom";

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t BlocksFor(uint32_t size, uint32_t blockSize) {
    return static_cast<uint32_t>((static_cast<uint64_t>(size) + blockSize - 1) / blockSize);
}

bool IsFunctionRecord(uint16_t kind) { return kind == 0x110E || kind == 0x1125 || kind == 0x1127; }

// The vector's contents moved to a buffer of the other allocator.
template <typename T>
void Rehome(Vector<T>& vector, const CallstackAllocator& allocator) {
    Vector<T> moved(allocator);
    moved.reserve(vector.size());
    for (T& item : vector) moved.push_back(std::move(item));
    vector.~Vector<T>();
    new (&vector) Vector<T>(std::move(moved));
}

template <typename T>
void Release(Vector<T>& vector, const CallstackAllocator& allocator) {
    vector.~Vector<T>();
    new (&vector) Vector<T>(allocator);
}

}  // namespace

PDBFileCustom::PDBFileCustom(Quarn::Allocator::ICoreAllocator* allocator)
    : mpAllocator(detail::ReaderAllocator(allocator)),
      mSymbolFilePath(Containers()),
      mBlockListOffsets(Containers()),
      mSymbolStreamBlocks(Containers()),
      mFunctions(Containers()) {}

PDBFileCustom::~PDBFileCustom() { Shutdown(); }

IAddressRepLookup* PDBFileCustom::Construct(void* memory, Quarn::Allocator::ICoreAllocator* allocator) {
    return new (memory) PDBFileCustom(allocator);
}

CallstackAllocator PDBFileCustom::Containers() const { return CallstackAllocator(mpAllocator, kDirectoryName); }

IAddressRepLookup* PDBFileCustom::AsKind(int kindId) { return kindId == kKindId ? this : nullptr; }

void PDBFileCustom::SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) {
    allocator = detail::ReaderAllocator(allocator);
    if (allocator == mpAllocator) return;
    // The directory goes back to the allocator it came from before the switch.
    FreeDirectory();
    mSymbolStreamSize = 0;
    mpAllocator = allocator;
    FixedWString path(mSymbolFilePath.c_str(), Containers());
    mSymbolFilePath = std::move(path);
    Rehome(mBlockListOffsets, Containers());
    Rehome(mSymbolStreamBlocks, Containers());
    Rehome(mFunctions, Containers());
}

void PDBFileCustom::SetOption(int option, int value) {
    if (option == kOptionNoAutoBaseAddress) mbNoAutoBaseAddress = value != 0;
    else if (option == kOptionCacheLookupTables) mbCacheLookupTables = value != 0;
}

bool PDBFileCustom::Init(const wchar_t* symbolFilePath, bool delayLoad) {
    if (symbolFilePath != nullptr && symbolFilePath != mSymbolFilePath.c_str()) {
        detail::StorePath(mSymbolFilePath, symbolFilePath);
        mFile.Close();
        mFile.SetPath(mSymbolFilePath.c_str());
    }
    if (mBaseAddress == kBaseAddressUnknown) {
        uint64_t base = kBaseAddressUnknown;
        if (!mbNoAutoBaseAddress) base = detail::ModuleBaseForPath(mSymbolFilePath);
        mBaseAddress = base == kBaseAddressUnknown ? kDefaultBaseAddress : base;
    }
    return delayLoad ? true : LoadDatabase();
}

void PDBFileCustom::FreeDirectory() {
    if (mpDirectory != nullptr) mpAllocator->Free(mpDirectory, mDirectorySize);
    mpDirectory = nullptr;
    mDirectorySize = 0;
    mStreamCount = 0;
    mBlockListOffsets.clear();
}

bool PDBFileCustom::Shutdown() {
    FreeDirectory();
    Release(mBlockListOffsets, Containers());
    Release(mFunctions, Containers());
    Release(mSymbolStreamBlocks, Containers());
    mBaseAddress = kBaseAddressUnknown;
    mFile.Close();
    mSymbolStreamSize = 0;
    return true;
}

bool PDBFileCustom::ReadAt(uint64_t position, void* out, uint32_t size) {
    if (position > mFileSize || size > mFileSize - position) return false;
    if (!mFile.SetPosition(static_cast<int64_t>(position))) return false;
    return mFile.Read(out, size) == size;
}

bool PDBFileCustom::BlockIsValid(uint32_t block) const {
    return block < mSuperBlock.mBlockCount && static_cast<uint64_t>(block) * mSuperBlock.mBlockSize < mFileSize;
}

bool PDBFileCustom::ReadStreamDirectory() {
    const uint32_t blockSize = mSuperBlock.mBlockSize;
    const uint32_t directoryBlocks = BlocksFor(mDirectorySize, blockSize);
    if (!BlockIsValid(mSuperBlock.mBlockMapBlock)) return false;
    Vector<uint8_t> blockMap(Containers());
    blockMap.reserve(static_cast<size_t>(directoryBlocks) * 4);
    for (size_t i = 0; i < static_cast<size_t>(directoryBlocks) * 4; ++i) blockMap.push_back(0);
    if (directoryBlocks != 0 &&
        !ReadAt(static_cast<uint64_t>(mSuperBlock.mBlockMapBlock) * blockSize, blockMap.data(), directoryBlocks * 4))
        return false;
    uint32_t filled = 0;
    for (uint32_t i = 0; i < directoryBlocks; ++i) {
        const uint32_t block = U32(blockMap.data() + i * 4);
        const uint32_t part = std::min(mDirectorySize - filled, blockSize);
        if (!BlockIsValid(block) || !ReadAt(static_cast<uint64_t>(block) * blockSize, mpDirectory + filled, part))
            return false;
        filled += part;
    }

    // Every size and block list must fit the directory and every size the file.
    if (mDirectorySize < 4) return false;
    mStreamCount = U32(mpDirectory);
    if (mStreamCount > (mDirectorySize - 4) / 4) return false;
    uint64_t listOffset = 4 + static_cast<uint64_t>(mStreamCount) * 4;
    mBlockListOffsets.reserve(mStreamCount);
    for (uint32_t s = 0; s < mStreamCount; ++s) {
        uint32_t size = U32(mpDirectory + 4 + s * 4);
        if (size == kNilStreamSize) size = 0;
        if (size > mFileSize) return false;
        mBlockListOffsets.push_back(static_cast<uint32_t>(listOffset));
        listOffset += static_cast<uint64_t>(BlocksFor(size, blockSize)) * 4;
        if (listOffset > mDirectorySize) return false;
    }
    return true;
}

bool PDBFileCustom::StreamInfo(uint32_t stream, uint32_t& size, const uint8_t*& blocks) const {
    if (mpDirectory == nullptr || stream >= mStreamCount) return false;
    size = U32(mpDirectory + 4 + stream * 4);
    if (size == kNilStreamSize) size = 0;
    blocks = mpDirectory + mBlockListOffsets[stream];
    return true;
}

bool PDBFileCustom::ReadStream(uint32_t stream, uint32_t offset, void* out, uint32_t size) {
    uint32_t streamSize = 0;
    const uint8_t* blocks = nullptr;
    if (!StreamInfo(stream, streamSize, blocks) || offset > streamSize || size > streamSize - offset) return false;
    const uint32_t blockSize = mSuperBlock.mBlockSize;
    auto* bytes = static_cast<uint8_t*>(out);
    while (size > 0) {
        const uint32_t block = U32(blocks + (offset / blockSize) * 4);
        const uint32_t within = offset % blockSize;
        const uint32_t part = std::min(size, blockSize - within);
        if (!BlockIsValid(block) || !ReadAt(static_cast<uint64_t>(block) * blockSize + within, bytes, part))
            return false;
        bytes += part;
        offset += part;
        size -= part;
    }
    return true;
}

bool PDBFileCustom::FindTextSection() {
    for (uint32_t stream = 1; stream < mStreamCount; ++stream) {
        uint32_t size = 0;
        const uint8_t* blocks = nullptr;
        StreamInfo(stream, size, blocks);
        for (uint32_t offset = 0; offset + 40 <= size; offset += 40) {
            uint8_t header[40];
            if (!ReadStream(stream, offset, header, sizeof header) || header[0] != '.') break;
            if (std::memcmp(header, ".text\0", 6) == 0) {
                std::memcpy(mTextSection.mName, header, 8);
                mTextSection.mVirtualSize = U32(header + 8);
                mTextSection.mVirtualAddress = U32(header + 12);
                return true;
            }
        }
    }
    return false;
}

bool PDBFileCustom::LoadDatabase() {
    if (mFile.GetFileDescriptor() < 0 &&
        !mFile.Open(Quarn::IO::FileStream::kAccessFlagRead, Quarn::IO::FileStream::kCDOpenExisting))
        return false;
    const Quarn::IO::size_type fileSize = mFile.GetSize();
    if (fileSize == Quarn::IO::kSizeError) return false;
    mFileSize = fileSize;

    uint8_t raw[56];
    if (!ReadAt(0, raw, sizeof raw)) return false;
    if (std::memcmp(raw, kMsfMagic, 24) != 0) return false;
    std::memcpy(mSuperBlock.mMagic, raw, 32);
    mSuperBlock.mBlockSize = U32(raw + 32);
    mSuperBlock.mFreeBlockMapBlock = U32(raw + 36);
    mSuperBlock.mBlockCount = U32(raw + 40);
    mSuperBlock.mDirectorySize = U32(raw + 44);
    mSuperBlock.mReserved = U32(raw + 48);
    mSuperBlock.mBlockMapBlock = U32(raw + 52);
    const uint32_t blockSize = mSuperBlock.mBlockSize;
    if (blockSize < 512 || blockSize > 65536 || (blockSize & (blockSize - 1)) != 0) return false;
    if (mSuperBlock.mDirectorySize > mFileSize) return false;

    FreeDirectory();
    mSymbolStreamSize = 0;
    mSymbolStreamBlocks.clear();
    mFunctions.clear();
    if (mSuperBlock.mDirectorySize == 0) return false;
    mpDirectory = static_cast<uint8_t*>(mpAllocator->Alloc(mSuperBlock.mDirectorySize, kDirectoryName, 0));
    if (mpDirectory == nullptr) return false;
    mDirectorySize = mSuperBlock.mDirectorySize;
    if (!ReadStreamDirectory()) {
        FreeDirectory();
        return false;
    }

    if (!ReadStream(kDebugInfoStream, 0, mDebugInfoHeader, sizeof mDebugInfoHeader)) return false;
    const uint32_t symbolStream = U16(mDebugInfoHeader + 20);
    uint32_t size = 0;
    const uint8_t* blocks = nullptr;
    if (!StreamInfo(symbolStream, size, blocks)) return false;
    mSymbolStreamBlocks.clear();
    const uint32_t count = BlocksFor(size, blockSize);
    mSymbolStreamBlocks.reserve(count);
    for (uint32_t i = 0; i < count; ++i) mSymbolStreamBlocks.push_back(U32(blocks + i * 4));

    if (!FindTextSection()) return false;
    mSymbolStreamSize = size;
    if (mbCacheLookupTables) {
        mRequest = PdbLookupRequest();
        ScanSymbolRecords();
    }
    return true;
}

void PDBFileCustom::ScanSymbolRecords() {
    const uint32_t blockSize = mSuperBlock.mBlockSize;
    const uint32_t streamSize = mSymbolStreamSize;
    const bool building = mRequest.mKindFlags == 0;
    const bool asked = (mRequest.mKindFlags & AddressRepFlag(kAddressRepFunction)) != 0;
    const uint64_t textStart = mBaseAddress + mTextSection.mVirtualAddress;

    struct Candidate {
        bool mFound = false;
        uint32_t mOffset = 0;
        Name mName;
    };
    Vector<Candidate> candidates(Containers());
    if (!building) {
        candidates.reserve(mRequest.mCount);
        for (uint32_t i = 0; i < mRequest.mCount; ++i) candidates.push_back(Candidate{false, 0, Name(Containers())});
    }

    // Two consecutive blocks of the stream at a time.
    Vector<uint8_t> window(Containers());
    window.reserve(static_cast<size_t>(blockSize) * 2);
    for (size_t i = 0; i < static_cast<size_t>(blockSize) * 2; ++i) window.push_back(0);
    uint64_t windowStart = 0;  // stream position of window[0]
    uint32_t windowLength = 0;
    uint64_t loaded = 0;  // stream bytes read into the window so far

    uint64_t position = 0;
    while (position < streamSize) {
        while (position - windowStart >= blockSize) {
            const uint32_t dropped = std::min(windowLength, blockSize);
            std::memmove(window.data(), window.data() + dropped, windowLength - dropped);
            windowLength -= dropped;
            windowStart += blockSize;
        }
        bool failed = false;
        while (windowLength + blockSize <= 2 * blockSize && loaded < streamSize &&
               loaded / blockSize < mSymbolStreamBlocks.size()) {
            const uint32_t block = mSymbolStreamBlocks[static_cast<size_t>(loaded / blockSize)];
            const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(blockSize, streamSize - loaded));
            if (!BlockIsValid(block) ||
                !ReadAt(static_cast<uint64_t>(block) * blockSize, window.data() + windowLength, part)) {
                failed = true;
                break;
            }
            windowLength += part;
            loaded += part;
        }
        if (failed) break;
        const uint64_t at = position - windowStart;
        if (at + 4 > windowLength) break;
        const uint8_t* record = window.data() + at;
        const uint32_t length = U16(record);
        const uint16_t kind = U16(record + 2);
        if (at + 2 + length > windowLength) break;
        if (IsFunctionRecord(kind) && length + 2 >= 14 && U32(record + 4) == 2) {
            const uint32_t offset = U32(record + 8);
            const char* name = reinterpret_cast<const char*>(record + 14);
            const size_t room = length + 2 - 14;
            const size_t nameLength = strnlen(name, room);
            if (building) {
                mFunctions.push_back(PdbFunctionEntry{offset, Name(name, name + nameLength, Containers())});
            } else if (asked) {
                for (uint32_t i = 0; i < mRequest.mCount; ++i) {
                    const auto distance = static_cast<int64_t>(mRequest.mpAddresses[i] - textStart - offset);
                    Candidate& candidate = candidates[i];
                    if (distance < 0 || (candidate.mFound && candidate.mOffset >= offset)) continue;
                    candidate.mFound = true;
                    candidate.mOffset = offset;
                    candidate.mName.assign(name, name + nameLength);
                }
            }
        }
        position += static_cast<uint64_t>(length) + 2;
    }

    if (building) {
        std::stable_sort(mFunctions.begin(), mFunctions.end(),
                         [](const PdbFunctionEntry& a, const PdbFunctionEntry& b) { return a.mOffset < b.mOffset; });
        if (!mFunctions.empty()) {
            const PdbFunctionEntry& last = mFunctions.back();
            PdbFunctionEntry sentinel{last.mOffset + kSentinelDistance, Name(last.mName.c_str(), Containers())};
            mFunctions.push_back(std::move(sentinel));
        }
        Release(mSymbolStreamBlocks, Containers());
        return;
    }
    for (uint32_t i = 0; i < mRequest.mCount; ++i) {
        Candidate& candidate = candidates[i];
        FixedString& text = mRequest.mpTexts[i];
        if (candidate.mFound && !candidate.mName.empty()) {
            if (candidate.mName.size() > kMaxNameLength) candidate.mName.resize(kMaxNameLength);
            text.assign(candidate.mName.c_str());
            SimplifySymbolName(text);
            mRequest.mpValues[i] = static_cast<int>(mRequest.mpAddresses[i] - candidate.mOffset - textStart);
            mRequest.mResult = static_cast<uint32_t>(AddressRepFlag(kAddressRepFunction));
        } else {
            text.clear();
            mRequest.mpValues[i] = 0;
        }
    }
}

int PDBFileCustom::LookupAddressRep(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                                    int values[kAddressRepCount]) {
    if (kindFlags == 0) return 0;
    if (mSymbolStreamSize == 0 && (!LoadDatabase() || mSymbolStreamSize == 0)) return 0;
    const uint64_t textStart = mBaseAddress + mTextSection.mVirtualAddress;
    if (address < textStart || address - textStart >= mTextSection.mVirtualSize) return 0;
    if ((kindFlags & AddressRepFlag(kAddressRepFunction)) == 0) return 0;

    if (mbCacheLookupTables) {
        reps[kAddressRepFunction].clear();
        values[kAddressRepFunction] = 0;
        const auto relative = static_cast<uint32_t>(address - textStart);
        const PdbFunctionEntry* begin = mFunctions.begin();
        const PdbFunctionEntry* end = mFunctions.end();
        const PdbFunctionEntry* found = std::lower_bound(
                begin, end, relative, [](const PdbFunctionEntry& e, uint32_t value) { return e.mOffset < value; });
        if (found == end) return 0;
        if (found->mOffset > relative) {
            // Below the first symbol nothing is named.
            if (found == begin) return 0;
            --found;
        }
        // The sentinel only closes the last symbol's range.
        if (found == end - 1) return 0;
        Name name(found->mName.c_str(), Containers());
        if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
        SimplifySymbolName(name);
        reps[kAddressRepFunction].assign(name.c_str());
        SimplifySymbolName(reps[kAddressRepFunction]);
        values[kAddressRepFunction] = static_cast<int>(relative - found->mOffset);
        return AddressRepFlag(kAddressRepFunction);
    }

    mRequest.mKindFlags = static_cast<uint32_t>(kindFlags);
    mRequest.mpAddresses = &address;
    mRequest.mCount = 1;
    mRequest.mpTexts = &reps[kAddressRepFunction];
    mRequest.mpValues = &values[kAddressRepFunction];
    mRequest.mResult = 0;
    ScanSymbolRecords();
    const int result = static_cast<int>(mRequest.mResult);
    mRequest = PdbLookupRequest();
    return result;
}

}  // namespace Quarn::Callstack
