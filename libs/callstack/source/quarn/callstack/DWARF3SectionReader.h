#pragma once
// The readers of DWARF3File: one section (or one unit of it) copied into
// memory and parsed through the memory stream, with the DWARF primitives, the
// form readers, the information entries and the line and range tables.
#include <quarn/callstack/CallstackAllocator.h>
#include <quarn/io/StreamMemory.h>
#include <quarn/thread/Mutex.h>

#include <cstdint>
#include <utility>

namespace Quarn::Callstack {

class DWARF3File;

// One compilation unit as its header gives it.
struct DwarfUnitHeader {
    uint64_t mUnitLength = 0;
    uint16_t mVersion = 0;
    uint64_t mAbbrevOffset = 0;
    uint8_t mAddressSize = 0;
    uint64_t mUnitPosition = 0;    // image-relative position of the unit's first byte
    uint64_t mAbbrevPosition = 0;  // image-relative position of its abbreviations
    uint8_t mOffsetSize = 4;

    uint64_t HeaderSize() const {
        const uint64_t size = mVersion >= 5 ? 12 : 11;
        return mOffsetSize == 8 ? size + 12 : size;
    }
    // The unit's whole size: its length and the initial-length field.
    uint64_t TotalSize() const { return mUnitLength + (mOffsetSize == 8 ? 12 : 4); }
};

// Which fields of a DwarfEntry hold a value.
enum DwarfEntryFlag : uint32_t {
    kDwarfHasName = 0x001,
    kDwarfHasHighAddress = 0x002,
    kDwarfHasLowAddress = 0x004,
    kDwarfHasLineTable = 0x008,
    kDwarfHasAbstractOrigin = 0x010,
    kDwarfHasSpecification = 0x020,
    kDwarfHasRanges = 0x040,
    kDwarfHasStrOffsetsBase = 0x080,
    kDwarfHasAddrBase = 0x100,
    kDwarfHasRngListsBase = 0x200,
    kDwarfHasCompDir = 0x400,
    // Kept from the unit's own entry while walking its entries.
    kDwarfUnitFlags =
            kDwarfHasLineTable | kDwarfHasStrOffsetsBase | kDwarfHasAddrBase | kDwarfHasRngListsBase | kDwarfHasCompDir,
};

inline constexpr uint32_t kDwarfTagSubprogram = 0x2e;

struct DwarfEntry {
    uint64_t mCode = 0;
    uint32_t mFlags = 0;
    uint32_t mTag = 0;
    uint8_t mHasChildren = 0;
    uint64_t mNamePosition = 0;  // image-relative position of the name string
    uint64_t mLineTableOffset = 0;
    uint64_t mLowAddress = 0;
    uint64_t mHighAddress = 0;
    uint64_t mAbstractOrigin = 0;  // image-relative entry positions
    uint64_t mSpecification = 0;
    uint64_t mRanges = 0;
    uint64_t mStrOffsetsBase = 0;
    uint64_t mAddrBase = 0;
    uint64_t mRngListsBase = 0;
    uint64_t mCompDirPosition = 0;  // image-relative position of DW_AT_comp_dir
    // Image-relative position of the entry last parsed into the record: the
    // one whose scopes qualify the name.
    uint64_t mPosition = 0;

    // Everything but what the unit's entry passes on to the entries below it.
    void ClearKeepingUnitFields();
};

// The base of every reader: a memory stream over a buffer it loaded through
// the file's allocator. Reads never leave the buffer; a read that would fails.
class DWARF3SectionReader : public Quarn::IO::MemoryStream {
public:
    explicit DWARF3SectionReader(DWARF3File* file);
    ~DWARF3SectionReader() override;
    DWARF3SectionReader(const DWARF3SectionReader&) = delete;
    DWARF3SectionReader& operator=(const DWARF3SectionReader&) = delete;

    // Copies size bytes at the image-relative position; false (and empty) unless all of them lie in the image.
    bool Load(uint64_t position, uint64_t size);
    void ReleaseBuffer();
    bool IsEmpty() const { return mpBuffer == nullptr; }
    uint64_t BufferSize() const { return mnBufferSize; }

    uint64_t Position() const { return uint64_t(GetPosition()); }
    bool Inside() const { return Position() < mnBufferSize; }
    bool Seek(uint64_t position);
    bool Skip(uint64_t count);

    bool ReadU8(uint8_t& value);
    bool ReadU16(uint16_t& value);
    bool ReadU32(uint32_t& value);
    bool ReadU64(uint64_t& value);
    bool ReadULEB128(uint64_t& value);
    bool ReadSLEB128(int64_t& value);
    bool ReadInitialLength(uint64_t& length, uint8_t& offsetSize);
    bool ReadOffset(uint8_t offsetSize, uint64_t& value);
    bool ReadUint24(uint32_t& value);
    bool ReadAddress(uint8_t addressSize, uint64_t& value);
    bool ReadAddressPair(uint8_t addressSize, uint64_t& first, uint64_t& second);
    // (high 64 bits, low 64 bits) in the file's byte order.
    bool ReadUint128(std::pair<uint64_t, uint64_t>& value);
    // Bytes up to and including a zero byte.
    bool SkipString();
    // The address of the index in .debug_addr from the base (read from the
    // source stream), when it lies inside that section.
    bool ReadIndexedAddress(uint64_t base, uint64_t index, uint8_t addressSize, uint64_t& value);
    // The entry has a low or high address and low <= address < high.
    static bool EntryContainsAddress(const DwarfEntry& entry, uint64_t address);

    bool ReadConstantForm(uint64_t form, uint8_t offsetSize, uint64_t& value);
    // Skips one value of the form; an unknown form sets *pUnknown (when given)
    // and fails.
    bool SkipFormValue(uint64_t form, uint8_t offsetSize, uint8_t addressSize, bool* pUnknown = nullptr);

protected:
    DWARF3File* mpFile;
    uint8_t* mpBuffer = nullptr;
    uint64_t mnBufferSize = 0;
};

// The whole .debug_aranges section.
class CompUnitReader : public DWARF3SectionReader {
public:
    using DWARF3SectionReader::DWARF3SectionReader;
};

// The entry bytes of one unit, after its header.
class InfoSectionReader : public DWARF3SectionReader {
public:
    using DWARF3SectionReader::DWARF3SectionReader;
    bool LoadUnitEntries(DWARF3File* file, const DwarfUnitHeader& unit);
    const DwarfUnitHeader& Unit() const { return mUnit; }

private:
    DwarfUnitHeader mUnit;
};

// .debug_abbrev from one unit's abbreviations to the section's end, with the
// cache of declaration positions by code for one walk.
class AbbrevSectionReader : public DWARF3SectionReader {
public:
    AbbrevSectionReader(DWARF3File* file, Quarn::Allocator::ICoreAllocator* allocator);
    bool LoadAbbreviations(DWARF3File* file, const DwarfUnitHeader& unit, InfoSectionReader* info, bool cache);
    // Parses the entry with that code from the info reader's position.
    bool ReadEntry(uint64_t code, DwarfEntry& entry);

private:
    bool ReadEntryAttributes(DwarfEntry& entry);
    bool SkipAttributeSpecs();
    bool ReadAttribute(uint64_t name, uint64_t form, DwarfEntry& entry, int depth);
    bool CacheFind(uint64_t code, uint64_t& position) const;
    void CacheAdd(uint64_t code, uint64_t position);

    InfoSectionReader* mpInfo = nullptr;
    DwarfUnitHeader mUnit;
    // Open addressing by code; slot value 0 is empty, positions are stored + 1.
    Vector<std::pair<uint64_t, uint64_t>> mCache;
    uint64_t mnCached = 0;
    uint64_t mnFurthest = 0;
    bool mbCache = true;

    // Values that are resolved once all attributes are read.
    struct Pending {
        bool name = false, compDir = false, ranges = false, low = false, high = false, highOffset = false;
        uint64_t nameIndex = 0, compDirIndex = 0, rangesIndex = 0, lowIndex = 0, highIndex = 0, highValue = 0;
    } mPending;
};

struct DwarfLineRow {
    uint64_t mAddress = 0;
    uint64_t mFile = 1;
    uint64_t mLine = 1;
    bool mbValid = false;
};

struct DwarfLineResult {
    explicit DwarfLineResult(Quarn::Allocator::ICoreAllocator* allocator);
    FixedString mFileName;
    FixedString mDirectory;
    uint64_t mModificationTime = 0;
    uint64_t mFileSize = 0;
    uint64_t mLine = 0;
};

// A DWARF 5 entry format: (content type, form) pairs.
using DwarfEntryFormat = Vector<std::pair<uint64_t, uint64_t>>;

struct DwarfFileEntry {
    explicit DwarfFileEntry(Quarn::Allocator::ICoreAllocator* allocator);
    FixedString mPath;
    uint64_t mDirectoryIndex = 0;
    uint64_t mTimestamp = 0;
    uint64_t mSize = 0;
    std::pair<uint64_t, uint64_t> mMD5{};
};

// One line-number program unit and its state machine, for one lookup.
class LineSectionReader : public DWARF3SectionReader {
public:
    using DWARF3SectionReader::DWARF3SectionReader;
    // The program named by the entry's line-table offset; the entry's
    // DW_AT_comp_dir stands for directory 0 of versions 2 to 4.
    bool LoadLineProgram(DWARF3File* file, const DwarfEntry& entry, const DwarfUnitHeader& unit);
    bool FindLine(uint64_t address, DwarfLineResult& result);
    static void ComposeSourcePath(const DwarfLineResult& result, FixedString& path);

private:
    bool RunLineProgram(uint64_t address, DwarfLineRow& row);
    void ApplySpecialOpcode(uint8_t opcode, uint64_t address);
    bool ApplyExtendedOpcode(uint64_t length, uint8_t subOpcode, uint64_t address);
    void EmitRow(uint64_t address);
    bool ReadEntryFormats(DwarfEntryFormat& formats);
    bool ReadFileEntry(const DwarfEntryFormat& formats, DwarfFileEntry& entry);
    bool ReadInlineString(FixedString& text);
    bool FindLineV4(const DwarfLineRow& row, DwarfLineResult& result);
    bool FindLineV5(const DwarfLineRow& row, DwarfLineResult& result);

    uint64_t mUnitLength = 0;
    uint8_t mOffsetSize = 4;
    uint16_t mVersion = 0;
    uint64_t mHeaderLength = 0;
    uint8_t mMinimumInstructionLength = 1;
    uint8_t mMaximumOperations = 1;
    uint8_t mDefaultIsStatement = 1;
    int8_t mLineBase = 0;
    uint8_t mLineRange = 1;
    uint8_t mOpcodeBase = 1;
    uint8_t mAddressSize = 0;
    uint8_t mSegmentSelectorSize = 0;
    DwarfLineRow mPrevious;
    DwarfLineRow mCurrent;
    bool mbFound = false;
    uint64_t mFileTablePosition = 0;
    uint64_t mCompDirPosition = 0;
    bool mbHasCompDir = false;
};

// The whole .debug_ranges section; one list test at a time.
class RangesSectionReader : public DWARF3SectionReader {
public:
    using DWARF3SectionReader::DWARF3SectionReader;
    bool LookupRangeList(uint64_t address, uint64_t base, uint64_t offset, uint8_t addressSize);

private:
    Quarn::Thread::Mutex mMutex;
};

// The whole .debug_rnglists section; one list test at a time.
class RngListsSectionReader : public DWARF3SectionReader {
public:
    using DWARF3SectionReader::DWARF3SectionReader;
    bool LookupRngList(uint64_t address, uint64_t base, uint64_t offset, uint64_t addressBase, uint8_t addressSize);

private:
    Quarn::Thread::Mutex mMutex;
};

}  // namespace Quarn::Callstack
