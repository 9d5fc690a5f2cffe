#pragma once
// Function names from a program database (MSF 7.00 container): the public
// function symbols and the ".text" section header, nothing else. Answers
// kAddressRepFunction only. No lock: one thread at a time.
#include <quarn/callstack/AddressRepLookup.h>
#include <quarn/callstack/CallstackAllocator.h>
#include <quarn/io/FileStream.h>

#include <quarnstl/string.h>

#include <cstddef>
#include <cstdint>

namespace Quarn::Callstack {

class PDBFileCustom : public IAddressRepLookup {
public:
    static constexpr int kKindId = 0x061B6714;
    // The base when none is known and no module matches.
    static constexpr uint64_t kDefaultBaseAddress = 0x82000000;
    static constexpr size_t kMaxNameLength = 253;

    explicit PDBFileCustom(Quarn::Allocator::ICoreAllocator* allocator = nullptr);
    ~PDBFileCustom() override;
    PDBFileCustom(const PDBFileCustom&) = delete;
    PDBFileCustom& operator=(const PDBFileCustom&) = delete;

    using IAddressRepLookup::LookupAddressRep;
    int LookupAddressRep(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                         int values[kAddressRepCount]) override;
    IAddressRepLookup* AsKind(int kindId) override;
    void SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) override;
    bool Init(const wchar_t* symbolFilePath, bool delayLoad) override;
    bool Shutdown() override;
    void SetOption(int option, int value) override;
    void SetBaseAddress(uint64_t baseAddress) override { mBaseAddress = baseAddress; }
    uint64_t GetBaseAddress() override { return mBaseAddress; }
    const wchar_t* GetSymbolFilePath() override { return mSymbolFilePath.c_str(); }

    // True when the stream directory and the text section header were read.
    bool LoadDatabase();

    static IAddressRepLookup* Construct(void* memory, Quarn::Allocator::ICoreAllocator* allocator);

private:
    using Name = quarnstl::basic_string<char, CallstackAllocator, 23>;

    struct MsfSuperBlock {
        char mMagic[32];
        uint32_t mBlockSize;
        uint32_t mFreeBlockMapBlock;
        uint32_t mBlockCount;
        uint32_t mDirectorySize;
        uint32_t mReserved;
        uint32_t mBlockMapBlock;
    };
    struct SectionHeader {
        char mName[8];
        uint32_t mVirtualSize;
        uint32_t mVirtualAddress;
    };
    struct PdbFunctionEntry {
        uint32_t mOffset;
        Name mName;
    };
    struct PdbLookupRequest {
        uint32_t mKindFlags = 0;
        const uint64_t* mpAddresses = nullptr;
        uint32_t mCount = 0;
        FixedString* mpTexts = nullptr;
        int* mpValues = nullptr;
        uint32_t mResult = 0;
    };

    CallstackAllocator Containers() const;
    bool ReadStreamDirectory();
    void FreeDirectory();
    // The stream's size and block list; false for an index not below the count.
    bool StreamInfo(uint32_t stream, uint32_t& size, const uint8_t*& blocks) const;
    // Reads size bytes from offset of the stream through its block list.
    bool ReadStream(uint32_t stream, uint32_t offset, void* out, uint32_t size);
    bool ReadAt(uint64_t position, void* out, uint32_t size);
    bool BlockIsValid(uint32_t block) const;
    bool FindTextSection();
    // Without a request (mRequest.mKindFlags 0) builds the function table.
    void ScanSymbolRecords();

    Quarn::Allocator::ICoreAllocator* mpAllocator;
    FixedWString mSymbolFilePath;
    Quarn::IO::FileStream mFile;
    bool mbNoAutoBaseAddress = false;
    uint64_t mBaseAddress = kBaseAddressUnknown;
    uint64_t mFileSize = 0;
    MsfSuperBlock mSuperBlock{};
    uint8_t* mpDirectory = nullptr;
    uint32_t mDirectorySize = 0;
    uint32_t mStreamCount = 0;
    Vector<uint32_t> mBlockListOffsets;  // per stream: where its block numbers start in the directory
    uint8_t mDebugInfoHeader[64] = {};
    SectionHeader mTextSection{};
    uint32_t mSymbolStreamSize = 0;
    Vector<uint32_t> mSymbolStreamBlocks;
    bool mbCacheLookupTables = false;
    Vector<PdbFunctionEntry> mFunctions;
    PdbLookupRequest mRequest;
};

}  // namespace Quarn::Callstack
