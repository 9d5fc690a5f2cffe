#pragma once
// The symbol source of ELF images with DWARF 2 to 5: source file and line, and
// the qualified function name with the offset into it, for an address of the
// module the file describes. One lookup at a time: the caller serialises.
#include <quarn/callstack/AddressRepLookup.h>
#include <quarn/callstack/DWARF3SectionReader.h>
#include <quarn/callstack/ElfImageReader.h>
#include <quarn/io/FileStream.h>
#include <quarn/io/StreamMemory.h>
#include <quarn/io/StreamUtil.h>

#include <cstdint>

namespace Quarn::Callstack {

// The load address of the running module that matches a symbol-file path
// (UTF-8); an empty path gives the first loaded image. 0 when there is none.
uint64_t GetModuleBase(const char* path);

struct DwarfScopeEntry {
    uint32_t mTag = 0;
    uint64_t mNamePosition = 0;  // 0: no name
    uint64_t mLowAddress = 0;
    uint64_t mHighAddress = 0;
};

class DWARF3File : public IAddressRepLookup {
public:
    static constexpr int kKindId = 0x061B670F;

    explicit DWARF3File(Quarn::Allocator::ICoreAllocator* allocator = nullptr);
    ~DWARF3File() override;
    DWARF3File(const DWARF3File&) = delete;
    DWARF3File& operator=(const DWARF3File&) = delete;

    // The factory's constructor of kind 7.
    static IAddressRepLookup* Construct(void* memory, Quarn::Allocator::ICoreAllocator* allocator);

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
    const wchar_t* GetSymbolFilePath() override { return mPath.c_str(); }

    bool IsRelocatable() const { return mbRelocatable; }
    uint64_t GetTextEnd() const { return mTextEnd; }

    // --- What the readers use ---------------------------------------------------------------
    Quarn::Allocator::ICoreAllocator* Allocator() const { return mpAllocator; }
    Quarn::IO::ByteOrder ByteOrder() const { return Quarn::IO::ByteOrder(mByteOrder); }
    bool CacheLookupTables() const { return mbCacheLookupTables; }
    // The image's size in the source: every image-relative position must stay below it.
    uint64_t ImageSize() const { return mImageSize; }
    // Reads size bytes at the image-relative position of the source stream.
    bool ReadImage(uint64_t position, void* buffer, uint64_t size);
    // An unsigned value of 1, 2, 4 or 8 bytes in the file's byte order.
    bool ReadImageValue(uint64_t position, uint8_t size, uint64_t& value);
    // Appends the bytes at the position up to its zero byte; false when the image ends first.
    bool AppendImageString(uint64_t position, FixedString& text);

    struct Section {
        uint64_t mStart = 0;
        uint64_t mEnd = 0;
        bool Contains(uint64_t position, uint64_t size) const {
            return position >= mStart && position <= mEnd && size <= mEnd - position;
        }
    };
    Section mAranges, mRanges, mRngLists, mInfo, mAbbrev, mLine, mStr, mLineStr, mAddr, mStrOffsets;

    bool ReadUnitHeader(uint64_t position, DwarfUnitHeader& unit);
    bool FindUnitByAddressRanges(uint64_t address);
    bool FindUnitByScan(uint64_t address);
    bool FindFunctionEntry(uint64_t address, DwarfEntry& entry);
    bool BuildScopeChain(const DwarfEntry& entry);
    bool GetFunctionName(const DwarfEntry& entry, FixedString& text, bool qualify);
    // Whether the entry's ranges (list or low/high pair) hold the address.
    bool EntryHoldsAddress(const DwarfEntry& entry, uint64_t address, bool useRangeLists);

    const DwarfUnitHeader& CurrentUnit() const { return mCurrentUnit; }

private:
    void Load();
    bool ReadSectionWhole(const ElfSectionHeader& header, DWARF3SectionReader& reader);
    bool PositionsFor(uint64_t position, uint64_t size) const;

    Quarn::Allocator::ICoreAllocator* mpAllocator;
    FixedWString mPath;
    Quarn::IO::FileStream mFileStream;
    Quarn::IO::MemoryStream mMemoryCopy;
    Quarn::IO::IStream* mpSource = nullptr;
    ElfImageReader mElf;
    uint32_t mImageOffset = 0;
    uint32_t mByteOrder = 0;
    uint64_t mImageSize = 0;
    bool mbLoaded = false;
    bool mbLoadFileIntoMemory = false;
    bool mbCacheLookupTables = true;
    bool mbNoAutoBaseAddress = false;
    bool mbRelocatable = false;
    uint64_t mBaseAddress = kBaseAddressUnknown;
    uint64_t mTextEnd = 0;
    CompUnitReader mCompUnitReader;
    DwarfUnitHeader mCurrentUnit;
    RangesSectionReader mRangesReader;
    RngListsSectionReader mRngListsReader;
    Vector<DwarfScopeEntry> mScopeStack;
};

}  // namespace Quarn::Callstack
