/*
 * Turns a code address into a source file with line number and a function name, reading the DWARF
 * sections of an ELF image. Init loads the image and settles its base address; Load records where
 * the sections lie and reads the address-range and range-list sections whole. LookupAddressRep
 * then finds the unit that holds the address, first in the address-range table and else by walking
 * the units, and goes on to the function entry, the line and the name. The unit found stays in
 * mCurrentUnit, which decides how range lists are read. Until a load has succeeded, lookups return
 * 0.
 */
#include <quarn/callstack/DWARF3File.h>

#include <quarn/callstack/ModuleInfo.h>
#include <quarn/callstack/SymbolName.h>
#include <quarn/io/StreamUtil.h>
#include <quarn/stdc/StringConvert.h>

#include <cstring>
#include <new>

namespace Quarn::Callstack {

namespace {

constexpr const char* kDebugName = "QuarnCallstack/QuarnCallstack/DWARF3File";
// Bounds both the sets walked and the tuples read in one set, so damaged data cannot keep the
// loops running without end.
constexpr uint64_t kMaxSets = 99999999;
// SetPosition takes a signed 64-bit position, so anything above this could not be passed on
// unchanged.
constexpr uint64_t kMaxSeek = uint64_t(INT64_MAX);

Quarn::Allocator::ICoreAllocator* OrDefault(Quarn::Allocator::ICoreAllocator* allocator) {
    return allocator != nullptr ? allocator : Quarn::Allocator::GetDefaultAllocator();
}

}  // namespace

// A null or empty path asks for the main module. An invalid main module handle becomes 0, which
// Init takes as base not found.
uint64_t GetModuleBase(const char* path) {
    if (path == nullptr || path[0] == 0) {
        const ModuleHandle first = GetMainModuleHandle();
        return first == kModuleHandleInvalid ? 0 : first;
    }
    return GetModuleHandle(path);
}

// The stream, the path and the scope stack are built from mpAllocator, not from the argument, so a
// null argument is already replaced. Members are initialized in the order the class declares them,
// so mpAllocator must be declared before these.
DWARF3File::DWARF3File(Quarn::Allocator::ICoreAllocator* allocator)
    : mpAllocator(OrDefault(allocator)),
      mPath(CallstackAllocator(mpAllocator, kDebugName)),
      mMemoryCopy(nullptr, 0, false, true, mpAllocator, kDebugName),
      mCompUnitReader(this),
      mRangesReader(this),
      mRngListsReader(this),
      mScopeStack(CallstackAllocator(mpAllocator, kDebugName)) {}

DWARF3File::~DWARF3File() {
    if (mbLoaded) Shutdown();
}

// Builds the object in storage the caller provides, which must be large enough and aligned for a
// DWARF3File. Nothing is allocated for the object itself, so the caller also decides how that
// storage is released.
IAddressRepLookup* DWARF3File::Construct(void* memory, Quarn::Allocator::ICoreAllocator* allocator) {
    return new (memory) DWARF3File(allocator);
}

IAddressRepLookup* DWARF3File::AsKind(int kindId) { return kindId == kKindId ? this : nullptr; }

void DWARF3File::SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) {
    if (allocator != nullptr) mpAllocator = allocator;
}

// Loading into memory is read by Load and the base address option by Init, so set both before
// Init. The cache option is read anew for each unit in FindUnitByScan. Unknown options are
// ignored.
void DWARF3File::SetOption(int option, int value) {
    switch (option) {
    case kOptionLoadFileIntoMemory: mbLoadFileIntoMemory = value != 0; break;
    case kOptionCacheLookupTables: mbCacheLookupTables = value != 0; break;
    case kOptionNoAutoBaseAddress: mbNoAutoBaseAddress = value != 0; break;
    default: break;
    }
}

// May be called repeatedly: without a loaded image it does nothing, and the result is true either
// way. mPath is kept.
bool DWARF3File::Shutdown() {
    if (mbLoaded) {
        mFileStream.Close();
        mMemoryCopy.SetData(nullptr, 0);
        mpSource = nullptr;
        mbLoaded = false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reading the image

bool DWARF3File::ReadImage(uint64_t position, void* buffer, uint64_t size) {
    // Testing position first keeps the subtraction from wrapping, and comparing size with what is
    // left avoids a sum that could overflow. With an image of 100 bytes, position 96 and size 4
    // pass, size 5 fails.
    if (mpSource == nullptr || position > mImageSize || size > mImageSize - position) return false;
    if (position > kMaxSeek - mImageOffset) return false;
    // Positions count from the start of the ELF image, which may itself begin at mImageOffset
    // within the stream. A short read counts as failure.
    return mpSource->SetPosition(int64_t(position + mImageOffset)) && mpSource->Read(buffer, size) == size;
}

// Assembles the number byte by byte in the image's order, whatever the host's order is. The bytes
// 12 34 (hex) give 0x3412 in a little-endian image and 0x1234 otherwise. On failure value is left
// as it was.
bool DWARF3File::ReadImageValue(uint64_t position, uint8_t size, uint64_t& value) {
    uint8_t bytes[8];
    if (size != 1 && size != 2 && size != 4 && size != 8) return false;
    if (!ReadImage(position, bytes, size)) return false;
    value = 0;
    for (uint8_t i = 0; i < size; ++i) {
        const unsigned shift = mByteOrder == Quarn::IO::kByteOrderLittle ? 8u * i : 8u * (size - 1u - i);
        value |= uint64_t(bytes[i]) << shift;
    }
    return true;
}

// Appends without clearing text first. If the image ends or a read fails before a zero byte is
// met, earlier chunks may already be in text, so a caller must discard it when this returns false.
bool DWARF3File::AppendImageString(uint64_t position, FixedString& text) {
    char chunk[64];
    while (position < mImageSize) {
        // The last chunk is cut to the image's end, since ReadImage refuses a read that crosses
        // it. A string of 70 characters takes two reads.
        const uint64_t size = mImageSize - position < sizeof chunk ? mImageSize - position : sizeof chunk;
        if (!ReadImage(position, chunk, size)) return false;
        const void* zero = std::memchr(chunk, 0, size_t(size));
        if (zero != nullptr) {
            text.append(chunk, static_cast<const char*>(zero));
            return true;
        }
        text.append(chunk, chunk + size);
        position += size;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Loading

bool DWARF3File::ReadSectionWhole(const ElfSectionHeader& header, DWARF3SectionReader& reader) {
    return reader.Load(header.mOffset, header.mSize);
}

// Reports its outcome only through mbLoaded, which is set at the very end. The early exits clear
// mpSource or never set it, and leave the flag false.
void DWARF3File::Load() {
    mFileStream.Close();
    mFileStream.SetPath(mPath.c_str());
    if (!mFileStream.Open(Quarn::IO::FileStream::kAccessFlagRead, Quarn::IO::FileStream::kCDOpenExisting)) return;
    mpSource = &mFileStream;
    if (mbLoadFileIntoMemory) {
        const Quarn::IO::size_type size = mFileStream.GetSize();
        // An empty, unmeasurable or oversized file, or a failed allocation, leaves block null, and
        // reading goes on from the file itself.
        void* block = size != Quarn::IO::kSizeError && size != 0 && size <= SIZE_MAX
                              ? mpAllocator->Alloc(size_t(size), kDebugName, 0)
                              : nullptr;
        if (block != nullptr) {
            if (!mMemoryCopy.SetData(block, size, true, true, mpAllocator)) {
                // The stream did not take the block, so it is freed here; mpSource still points at
                // the open file.
                mpAllocator->Free(block, size_t(size));
            } else {
                const Quarn::IO::size_type copied = Quarn::IO::CopyStream(&mFileStream, &mMemoryCopy, size);
                mFileStream.Close();
                // A short copy must not be parsed. The null source makes the next test give up the
                // load.
                mpSource = copied == size ? static_cast<Quarn::IO::IStream*>(&mMemoryCopy) : nullptr;
            }
        }
    }
    if (mpSource == nullptr || !mElf.AttachStream(mpSource)) {
        mpSource = nullptr;
        mFileStream.Close();
        mMemoryCopy.SetData(nullptr, 0);
        return;
    }
    mImageOffset = mElf.GetImageOffset();
    mByteOrder = mElf.GetByteOrder();
    const Quarn::IO::size_type fileSize = mpSource->GetSize();
    // An unknown size becomes 0, so the bounds tests then reject each read of one byte or more.
    mImageSize = fileSize != Quarn::IO::kSizeError && fileSize > mImageOffset ? fileSize - mImageOffset : 0;

    const auto fail = [&] {
        mpSource = nullptr;
        mFileStream.Close();
        mMemoryCopy.SetData(nullptr, 0);
    };
    // A section's bytes must lie in the image, else it counts as absent.
    const auto find = [&](const char* name, ElfSectionHeader& header) {
        // The offset is tested before it is subtracted. Passing both tests also means that the sum
        // in record cannot overflow.
        return mElf.FindSection(name, header) && header.mOffset <= mImageSize &&
               header.mSize <= mImageSize - header.mOffset;
    };
    const auto record = [](const ElfSectionHeader& header, Section& section) {
        section.mStart = header.mOffset;
        section.mEnd = header.mOffset + header.mSize;
    };

    ElfSectionHeader text;
    // Uses FindSection directly and not find: only the address and size of the code are needed,
    // not its bytes in the image.
    if (mElf.FindSection(".text", text) || mElf.FindSection("EX", text)) {
        const uint16_t type = mElf.GetHeader().mType;
        // For a relocatable image the addresses in the debug data are relative to the load base,
        // which Init looks up later. Otherwise the section's own address serves as the base.
        mbRelocatable = text.mAddr == 0 || type == 3 || type == 0xFE10 || type == 0xFE18;
        if (!mbRelocatable) mBaseAddress = text.mAddr;
        // The end is capped at the largest value instead of wrapping round to a small one.
        mTextEnd = text.mSize > UINT64_MAX - text.mAddr ? UINT64_MAX : text.mAddr + text.mSize;
    }

    // Every loaded library comes here: one without the required sections is
    // dropped before any section is read.
    ElfSectionHeader aranges, info, abbrev, line, str;
    if (!find(".debug_aranges", aranges) || !find(".debug_info", info) || !find(".debug_abbrev", abbrev) ||
        !find(".debug_line", line) || !find(".debug_str", str))
        return fail();

    ElfSectionHeader header;
    // These sections are optional. The range lists are read whole now because lookups seek about
    // in them; the sections that are only recorded are read piece by piece when needed.
    if (find(".debug_ranges", header)) {
        record(header, mRanges);
        ReadSectionWhole(header, mRangesReader);
    }
    if (find(".debug_rnglists", header)) {
        record(header, mRngLists);
        ReadSectionWhole(header, mRngListsReader);
    }
    if (find(".debug_line_str", header)) record(header, mLineStr);
    if (find(".debug_addr", header)) record(header, mAddr);
    if (find(".debug_str_offsets", header)) record(header, mStrOffsets);
    record(aranges, mAranges);
    record(info, mInfo);
    record(abbrev, mAbbrev);
    record(line, mLine);
    record(str, mStr);
    ReadSectionWhole(aranges, mCompUnitReader);
    mbLoaded = true;
}

// Once loaded, a further call skips the path and only retries a base address that is still
// unknown. The second parameter is unused.
bool DWARF3File::Init(const wchar_t* symbolFilePath, bool) {
    if (!mbLoaded) {
        if (symbolFilePath == nullptr) return false;
        // The caller may pass the pointer held by mPath itself; assigning a string from its own
        // buffer is avoided.
        if (symbolFilePath != mPath.c_str()) mPath.assign(symbolFilePath);
        Load();
        if (!mbLoaded) return false;
    }
    // A base taken from the text section or found earlier is kept, and the option leaves the base
    // alone altogether.
    if ((mBaseAddress != 0 && mBaseAddress != kBaseAddressUnknown) || mbNoAutoBaseAddress) return true;
    char utf8[1024];
    const wchar_t* path = symbolFilePath != nullptr ? symbolFilePath : mPath.c_str();
    const int needed = Quarn::StdC::Strlcpy(utf8, path, sizeof utf8);
    // A result of 1024 or more means the path was cut. The path is then emptied, which makes
    // GetModuleBase ask for the main module.
    if (needed < 0 || size_t(needed) >= sizeof utf8) utf8[0] = 0;
    const uint64_t base = GetModuleBase(utf8);
    mBaseAddress = base != 0 ? base : kBaseAddressUnknown;
    return mbLoaded;
}

// ---------------------------------------------------------------------------
// Finding the unit

bool DWARF3File::FindUnitByAddressRanges(uint64_t address) {
    CompUnitReader& in = mCompUnitReader;
    if (in.IsEmpty() || !in.Seek(0)) return false;
    for (uint64_t sets = 0; in.Inside() && sets < kMaxSets; ++sets) {
        const uint64_t setStart = in.Position();
        uint64_t length = 0;
        uint8_t offsetSize = 4;
        uint16_t version = 0;
        uint64_t unitOffset = 0;
        uint8_t addressSize = 0;
        uint8_t segmentSize = 0;
        if (!in.ReadInitialLength(length, offsetSize) || !in.ReadU16(version) || version < 2 ||
            !in.ReadOffset(offsetSize, unitOffset) || !in.ReadU8(addressSize) || !in.ReadU8(segmentSize))
            return false;
        if (addressSize != 4 && addressSize != 8) return false;
        const uint64_t remaining = in.BufferSize() - setStart;
        const uint64_t whole = uint64_t(offsetSize == 8 ? 12 : 4);
        // The length does not count its own field of 4 or 12 bytes. A length that reaches beyond
        // the buffer is cut to its end, compared so that no sum overflows. A set at 0 with length
        // 44 and 4-byte offsets ends at 48.
        const uint64_t setEnd = length >= remaining - (remaining < whole ? remaining : whole)
                                        ? in.BufferSize()
                                        : setStart + whole + length;
        const uint64_t headerEnd = in.Position() - setStart;
        const uint64_t alignment = 2u * addressSize;
        // The first tuple is aligned to twice the address size, counted from the start of the set.
        // With 4-byte offsets the header takes 12 bytes, so 8-byte addresses start at 16.
        const uint64_t tuples = setStart + (headerEnd + alignment - 1) / alignment * alignment;
        if (!in.Seek(tuples > in.BufferSize() ? in.BufferSize() : tuples)) return false;
        // A set's tuples end with it; the terminating pair matches nothing.
        for (uint64_t count = 0; count < kMaxSets && in.Position() < setEnd && in.Inside(); ++count) {
            uint64_t start = 0;
            uint64_t size = 0;
            if (!in.ReadAddressPair(addressSize, start, size)) return false;
            // Subtracting after the first test avoids start + size, which could overflow. A size
            // of 0 matches no address.
            if (start <= address && address - start < size) {
                DwarfUnitHeader unit;
                if (unitOffset >= mInfo.mEnd - mInfo.mStart) return false;
                const uint64_t position = mInfo.mStart + unitOffset;
                if (!ReadUnitHeader(position, unit)) return false;
                unit.mUnitPosition = position;
                unit.mAbbrevPosition = mAbbrev.mStart + unit.mAbbrevOffset;
                if (unit.mAbbrevOffset >= mAbbrev.mEnd - mAbbrev.mStart) return false;
                mCurrentUnit = unit;
                return true;
            }
        }
        if (setEnd <= setStart || !in.Seek(setEnd)) return false;
    }
    return false;
}

// Tries the entry's own low and high bounds first, then its range list. Unit versions above 4 use
// .debug_rnglists and older ones .debug_ranges, so mCurrentUnit must already be the unit the entry
// belongs to.
bool DWARF3File::EntryHoldsAddress(const DwarfEntry& entry, uint64_t address, bool useRangeLists) {
    if (DWARF3SectionReader::EntryContainsAddress(entry, address)) return true;
    if (!(entry.mFlags & kDwarfHasRanges) || !useRangeLists) return false;
    if (mCurrentUnit.mVersion > 4)
        return mRngListsReader.LookupRngList(address, entry.mLowAddress, entry.mRanges, entry.mAddrBase,
                                             mCurrentUnit.mAddressSize);
    return mRangesReader.LookupRangeList(address, entry.mLowAddress, entry.mRanges, mCurrentUnit.mAddressSize);
}

// Tests the first entry of each unit against the address. On a match mCurrentUnit stays at that
// unit; in every other case, a unit that cannot be read included, the saved one is put back.
bool DWARF3File::FindUnitByScan(uint64_t address) {
    const DwarfUnitHeader saved = mCurrentUnit;
    uint64_t offset = 0;
    while (offset < mInfo.mEnd - mInfo.mStart) {
        DwarfUnitHeader unit;
        const uint64_t position = mInfo.mStart + offset;
        if (!ReadUnitHeader(position, unit)) break;
        unit.mUnitPosition = position;
        unit.mAbbrevPosition = mAbbrev.mStart + unit.mAbbrevOffset;
        InfoSectionReader info(this);
        AbbrevSectionReader abbrev(this, mpAllocator);
        // The sum for mAbbrevPosition may have wrapped above; this test rejects it before the
        // position is used.
        if (unit.mAbbrevOffset > UINT64_MAX - mAbbrev.mStart || !info.LoadUnitEntries(this, unit) ||
            !abbrev.LoadAbbreviations(this, unit, &info, mbCacheLookupTables))
            break;
        uint64_t code = 0;
        DwarfEntry entry;
        if (info.ReadULEB128(code) && code != 0 && abbrev.ReadEntry(code, entry)) {
            // The range-list readers take the unit from the current record.
            mCurrentUnit = unit;
            if (EntryHoldsAddress(entry, address, true)) return true;
        }
        offset += unit.TotalSize();
    }
    mCurrentUnit = saved;
    return false;
}

// ---------------------------------------------------------------------------
// One lookup

int DWARF3File::LookupAddressRep(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                                 int values[kAddressRepCount]) {
    if (!mbLoaded) return 0;
    // An unknown base counts as 0, so the address is then taken as already relative to the image.
    const uint64_t base = mBaseAddress == kBaseAddressUnknown ? 0 : mBaseAddress;
    if (address < base || address - base >= mTextEnd) return 0;
    // With base 0x400000, address 0x401234 becomes 0x1234, the form in which a relocatable image's
    // debug data holds it.
    if (mbRelocatable) address -= base;
    if (!FindUnitByAddressRanges(address) && !FindUnitByScan(address)) return 0;
    DwarfEntry entry;
    if (!FindFunctionEntry(address, entry)) return 0;

    // Collects a flag for each representation that was really found. A failed line lookup does not
    // stop the function name, and a failed name still returns the line.
    int result = 0;
    if ((kindFlags & AddressRepFlag(kAddressRepFileLine)) && (entry.mFlags & kDwarfHasLineTable)) {
        LineSectionReader lines(this);
        DwarfLineResult line(mpAllocator);
        if (lines.LoadLineProgram(this, entry, mCurrentUnit) && lines.FindLine(address, line)) {
            reps[kAddressRepFileLine].clear();
            values[kAddressRepFileLine] = int(line.mLine);
            LineSectionReader::ComposeSourcePath(line, reps[kAddressRepFileLine]);
            result |= AddressRepFlag(kAddressRepFileLine);
        }
    }
    if (kindFlags & AddressRepFlag(kAddressRepFunction)) {
        FixedString& name = reps[kAddressRepFunction];
        name.clear();
        // The value that goes with a function name is the distance in bytes from the function's
        // low address.
        values[kAddressRepFunction] = int(uint32_t(address - entry.mLowAddress));
        if (!GetFunctionName(entry, name, true)) return result;
        char demangled[256];
        // If demangling fails or gives nothing, the name stays as it was read.
        if (Demangle(name.c_str(), demangled, sizeof demangled) != 0 && demangled[0] != 0) name.assign(demangled);
        result |= AddressRepFlag(kAddressRepFunction);
    }
    return result;
}

}  // namespace Quarn::Callstack
