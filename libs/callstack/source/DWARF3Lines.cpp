// Line-number programs (versions 2 to 5) and the range lists of
// .debug_ranges and .debug_rnglists.
#include <quarn/callstack/DWARF3File.h>
#include <quarn/callstack/DWARF3SectionReader.h>

namespace Quarn::Callstack {

namespace {

// Holds the mutex for a scope, so that each early return in the range lookups releases it. Copying
// is deleted because a copy would unlock a second time.
class ScopedLock {
public:
    explicit ScopedLock(Quarn::Thread::Mutex& mutex) : mMutex(mutex) { mMutex.Lock(); }
    ~ScopedLock() { mMutex.Unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Quarn::Thread::Mutex& mMutex;
};

bool IsAbsolute(const FixedString& path) { return !path.empty() && path[0] == '/'; }

// A relative directory lies under the unit's directory.
void UnderDirectory(const FixedString& base, FixedString& directory) {
    // An absolute directory or an empty base leaves directory unchanged. Otherwise "/src" and
    // "lib" give "/src/lib", with no second slash if the base already ends in one.
    if (base.empty() || IsAbsolute(directory)) return;
    FixedString joined(base.c_str(), directory.get_allocator());
    if (joined.back() != '/') joined.push_back('/');
    joined.append(directory.c_str());
    directory.assign(joined.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// Line-number programs

bool LineSectionReader::LoadLineProgram(DWARF3File* file, const DwarfEntry& entry, const DwarfUnitHeader&) {
    // Drops the previous program first, so a failure below does not leave old data to be searched.
    ReleaseBuffer();
    if (!(entry.mFlags & kDwarfHasLineTable)) return false;
    const DWARF3File::Section& section = file->mLine;
    // The entry's offset counts from the start of .debug_line, while ReadImageValue wants a
    // position in the image.
    if (entry.mLineTableOffset >= section.mEnd - section.mStart) return false;
    const uint64_t position = section.mStart + entry.mLineTableOffset;
    uint64_t length = 0;
    if (!file->ReadImageValue(position, 4, length)) return false;
    uint64_t start = position + 4;
    mOffsetSize = 4;
    // This value marks the 64-bit format: the real length follows in 8 bytes, and offsets inside
    // the program are 8 bytes wide as well.
    if (length == 0xffffffffu) {
        if (!file->ReadImageValue(start, 8, length)) return false;
        start += 8;
        mOffsetSize = 8;
    }
    // The length sizes a buffer: the unit must lie inside .debug_line.
    if (!section.Contains(start, length)) return false;
    mUnitLength = length;
    mbHasCompDir = (entry.mFlags & kDwarfHasCompDir) != 0;
    mCompDirPosition = entry.mCompDirPosition;
    // The buffer starts just after the length field, so position 0 is the version number. The
    // header arithmetic in RunLineProgram relies on this.
    return Load(start, length);
}

// On success the position is just past the zero byte: "a.c" at 10 moves it to 14. Without a zero
// byte the position goes to the buffer's end and text stays empty, so only the return value tells
// this from a real empty string.
bool LineSectionReader::ReadInlineString(FixedString& text) {
    text.clear();
    for (uint64_t at = Position(); at < mnBufferSize; ++at) {
        if (mpBuffer[at] == 0) {
            const char* first = reinterpret_cast<const char*>(mpBuffer) + Position();
            text.append(first, first + (at - Position()));
            return Seek(at + 1);
        }
    }
    Seek(mnBufferSize);
    return false;
}

// Reads the header, runs the program to find the row for the address, and only then decodes the
// file tables. The row's file number decides how far the tables must be read, so their position is
// remembered before the program runs.
bool LineSectionReader::FindLine(uint64_t address, DwarfLineResult& result) {
    result.mFileName.clear();
    result.mDirectory.clear();
    result.mModificationTime = 0;
    result.mFileSize = 0;
    result.mLine = 0;
    if (IsEmpty() || !Seek(0)) return false;
    if (!ReadU16(mVersion) || mVersion < 2 || mVersion > 5) return false;
    if (mVersion == 5 && (!ReadU8(mAddressSize) || !ReadU8(mSegmentSelectorSize))) return false;
    if (!ReadOffset(mOffsetSize, mHeaderLength) || !ReadU8(mMinimumInstructionLength)) return false;
    // Address steps are computed without an operation index, which holds only for one operation
    // per instruction.
    if (mVersion >= 4 && (!ReadU8(mMaximumOperations) || mMaximumOperations != 1)) return false;
    uint8_t lineBase = 0;
    if (!ReadU8(mDefaultIsStatement) || !ReadU8(lineBase) || !ReadU8(mLineRange) || mLineRange == 0 ||
        !ReadU8(mOpcodeBase))
        return false;
    // The byte is signed: 0xFB means -5, which lets special opcodes step back in the source.
    mLineBase = int8_t(lineBase);
    // Skips the operand counts, one byte for each standard opcode. Opcode numbers start at 1, so
    // an opcode base of 13 means 12 bytes.
    if (mOpcodeBase > 1 && !Skip(mOpcodeBase - 1u)) return false;

    DwarfLineRow row;
    if (mVersion <= 4) {
        const uint64_t directories = Position();
        FixedString skipped(CallstackAllocator(mpFile->Allocator(), "QuarnCallstack/QuarnCallstack/DWARF3File"));
        // Directory names follow one another, and an empty one ends the list. They must be read
        // through because only their end tells where the file table starts.
        do {
            if (!ReadInlineString(skipped)) return false;
        } while (!skipped.empty());
        mFileTablePosition = Position();
        if (!RunLineProgram(address, row)) return false;
        if (!Seek(directories)) return false;
        return FindLineV4(row, result);
    }
    // From version 5 on the tables describe their own layout, so their start is all that is needed
    // here.
    const uint64_t formats = Position();
    if (!RunLineProgram(address, row) || !Seek(formats)) return false;
    return FindLineV5(row, result);
}

// Expects the position at the first directory name, where FindLine has just put it. Files and
// directories are numbered from 1 and have no fixed size, so entry n is reached by reading the
// ones before it.
bool LineSectionReader::FindLineV4(const DwarfLineRow& row, DwarfLineResult& result) {
    const uint64_t directories = Position();
    uint64_t directory = 0;
    if (!Seek(mFileTablePosition)) return false;
    for (uint64_t i = 1; i <= row.mFile; ++i) {
        // An empty name ends the table: a file number past it names no file.
        if (!ReadInlineString(result.mFileName) || result.mFileName.empty()) return false;
        if (!ReadULEB128(directory) || !ReadULEB128(result.mModificationTime) || !ReadULEB128(result.mFileSize))
            return false;
    }
    FixedString unitDirectory(result.mDirectory.get_allocator());
    // A failed read may have left part of the name behind, so it is thrown away.
    if (mbHasCompDir && !mpFile->AppendImageString(mCompDirPosition, unitDirectory)) unitDirectory.clear();
    // Directory 0 is the unit's own directory, which is not in the table. Other numbers count the
    // names from 1.
    if (directory == 0) {
        result.mDirectory.assign(unitDirectory.c_str());
    } else {
        if (!Seek(directories)) return false;
        for (uint64_t i = 1; i <= directory; ++i)
            if (!ReadInlineString(result.mDirectory) || result.mDirectory.empty()) return false;
        UnderDirectory(unitDirectory, result.mDirectory);
    }
    result.mLine = row.mLine;
    return true;
}

// Reads the list of content and form pairs that tells how each entry of the table after it is laid
// out. The list is cleared first, so one object can serve several tables.
bool LineSectionReader::ReadEntryFormats(DwarfEntryFormat& formats) {
    formats.clear();
    uint8_t count = 0;
    if (!ReadU8(count)) return false;
    for (uint8_t i = 0; i < count; ++i) {
        uint64_t content = 0;
        uint64_t form = 0;
        if (!ReadULEB128(content) || !ReadULEB128(form)) return false;
        formats.emplace_back(content, form);
    }
    return true;
}

// Reads one directory or file entry as its format dictates. Content it has no use for must still
// be skipped by its form, or every later value would be read from the wrong byte.
bool LineSectionReader::ReadFileEntry(const DwarfEntryFormat& formats, DwarfFileEntry& entry) {
    entry.mPath.clear();
    entry.mDirectoryIndex = entry.mTimestamp = entry.mSize = 0;
    entry.mMD5 = {};
    for (const auto& [content, form] : formats) {
        if (content == 1 && form == 0x08) {
            if (!ReadInlineString(entry.mPath)) return false;
        } else if (content == 1 && (form == 0x1f || form == 0x0e)) {
            uint64_t offset = 0;
            if (!ReadOffset(mOffsetSize, offset)) return false;
            const DWARF3File::Section& section = form == 0x1f ? mpFile->mLineStr : mpFile->mStr;
            // An offset outside the section, or a string without an end, leaves the path empty but
            // does not fail: the offset itself has been consumed, so the next value can still be
            // read.
            if (offset < section.mEnd - section.mStart &&
                !mpFile->AppendImageString(section.mStart + offset, entry.mPath))
                entry.mPath.clear();
        } else if (content >= 2 && content <= 4 && form != 0x23) {
            uint64_t& field = content == 2 ? entry.mDirectoryIndex : content == 3 ? entry.mTimestamp : entry.mSize;
            if (!ReadConstantForm(form, mOffsetSize, field) && !SkipFormValue(form, mOffsetSize, mAddressSize))
                return false;
        } else if (content == 5) {
            if (!ReadUint128(entry.mMD5)) return false;
        } else if (!SkipFormValue(form, mOffsetSize, mAddressSize)) {
            return false;
        }
    }
    return true;
}

// Needs two passes, since the file table comes after the directory table and only a file entry
// tells which directory is wanted. The first pass reads through the directories to the file; the
// second returns for the directory.
bool LineSectionReader::FindLineV5(const DwarfLineRow& row, DwarfLineResult& result) {
    Quarn::Allocator::ICoreAllocator* allocator = mpFile->Allocator();
    DwarfEntryFormat formats(CallstackAllocator(allocator, "QuarnCallstack/QuarnCallstack/DWARF3File"));
    DwarfFileEntry entry(allocator);
    const uint64_t directoryFormat = Position();
    uint64_t directories = 0;
    if (!ReadEntryFormats(formats) || !ReadULEB128(directories)) return false;
    // Every entry takes a byte or more unless its format is empty: a count beyond the buffer is no table.
    if (directories > mnBufferSize) return false;
    for (uint64_t i = 0; i < directories; ++i)
        if (!ReadFileEntry(formats, entry)) return false;
    uint64_t files = 0;
    // Files are numbered from 0 here, unlike in FindLineV4, so a file number equal to the count is
    // already out of range.
    if (!ReadEntryFormats(formats) || !ReadULEB128(files) || row.mFile >= files || files > mnBufferSize) return false;
    // The bound is inclusive: file 2 needs entries 0, 1 and 2 read, and the last one read stays in
    // entry.
    for (uint64_t i = 0; i <= row.mFile; ++i)
        if (!ReadFileEntry(formats, entry)) return false;
    result.mFileName.assign(entry.mPath.c_str());
    result.mModificationTime = entry.mTimestamp;
    result.mFileSize = entry.mSize;
    const uint64_t directory = entry.mDirectoryIndex;
    if (directory >= directories) return false;

    // formats now holds the layout of the file table, so the directory layout has to be read again
    // before its entries.
    if (!Seek(directoryFormat) || !ReadEntryFormats(formats) || !ReadULEB128(directories)) return false;
    FixedString unitDirectory(result.mDirectory.get_allocator());
    for (uint64_t i = 0; i <= directory; ++i) {
        if (!ReadFileEntry(formats, entry)) return false;
        // Directory 0 is the unit's directory, and the others may be relative to it. With "/src"
        // at 0 and "lib" at 1, index 1 gives "/src/lib".
        if (i == 0) unitDirectory.assign(entry.mPath.c_str());
    }
    result.mDirectory.assign(entry.mPath.c_str());
    if (directory != 0) UnderDirectory(unitDirectory, result.mDirectory);
    result.mLine = row.mLine;
    return true;
}

// Appends to path, so the caller clears it first, as LookupAddressRep does. Directory "/src/lib"
// and name "a.cpp" give "/src/lib/a.cpp".
void LineSectionReader::ComposeSourcePath(const DwarfLineResult& result, FixedString& path) {
    // An absolute file name stands alone; so does a name without a directory.
    if (!IsAbsolute(result.mFileName) && !result.mDirectory.empty()) {
        path.append(result.mDirectory.c_str());
        if (path.back() != '/') path.push_back('/');
    }
    path.append(result.mFileName.c_str());
}

// Runs the opcodes from the start until EmitRow finds two neighbouring rows with the address
// between them. The first of the two is the answer. False means that the program ended or was
// malformed before that.
bool LineSectionReader::RunLineProgram(uint64_t address, DwarfLineRow& row) {
    // The header length counts from the byte after its own field. Before that byte lie the version
    // (2 bytes), two size bytes from version 5 on, and the field itself: 4 + 2 = 6 for version 4
    // with 4-byte offsets, 8 + 4 = 12 for version 5 with 8-byte ones.
    const uint64_t fixed = uint64_t(mOffsetSize) + (mVersion >= 5 ? 4 : 2);
    mPrevious = DwarfLineRow();
    mCurrent = DwarfLineRow();
    // EmitRow copies this flag along with the row, so every row stored in mPrevious starts out
    // valid.
    mCurrent.mbValid = true;
    mbFound = false;
    // The first comparison keeps the sum in the second from overflowing.
    if (mHeaderLength >= mnBufferSize || mHeaderLength + fixed >= mnBufferSize) return false;
    if (!Seek(mHeaderLength + fixed)) return false;
    while (Inside()) {
        uint8_t opcode = 0;
        if (!ReadU8(opcode)) return false;
        // This must be tested before the switch. With an opcode base of 10, opcodes 10 to 12 are
        // special and must not reach the cases below.
        if (opcode >= mOpcodeBase) {
            ApplySpecialOpcode(opcode, address);
        } else {
            uint64_t value = 0;
            switch (opcode) {
            case 0: {
                uint8_t sub = 0;
                if (!ReadULEB128(value) || !ReadU8(sub) || !ApplyExtendedOpcode(value, sub, address)) return false;
                break;
            }
            case 1: EmitRow(address); break;
            case 2:
                if (!ReadULEB128(value)) return false;
                mCurrent.mAddress += value * mMinimumInstructionLength;
                break;
            case 3: {
                int64_t delta = 0;
                if (!ReadSLEB128(delta)) return false;
                mCurrent.mLine += uint64_t(delta);
                break;
            }
            case 4:
                if (!ReadULEB128(mCurrent.mFile)) return false;
                break;
            // The operand has to be consumed, although a row here keeps nothing of it.
            case 5:
            case 12:
                if (!ReadULEB128(value)) return false;
                break;
            case 6:
            case 7:
            case 10:
            case 11: break;
            // Moves the address as special opcode 255 would, but leaves the line alone and emits
            // no row. With opcode base 13, line range 14 and instruction length 1 this adds 242 /
            // 14 = 17.
            case 8:
                mCurrent.mAddress += uint64_t(mMinimumInstructionLength) * ((255u - mOpcodeBase) / mLineRange);
                break;
            case 9: {
                uint16_t advance = 0;
                if (!ReadU16(advance)) return false;
                // This operand is a plain 16-bit byte count and is not multiplied by the
                // instruction length.
                mCurrent.mAddress += advance;
                break;
            }
            // The operand counts in the header were skipped, so the operands of an unknown opcode
            // cannot be stepped over and the run ends.
            default: return false;
            }
        }
        if (mbFound) {
            row = mPrevious;
            return true;
        }
    }
    return false;
}

// One opcode advances address and line together and emits a row. With opcode base 13, line base
// -5, line range 14 and instruction length 1, opcode 75 gives 62: the address grows by 62 / 14 = 4
// and the line by -5 + 62 % 14 = 1.
void LineSectionReader::ApplySpecialOpcode(uint8_t opcode, uint64_t address) {
    const unsigned adjusted = unsigned(opcode) - mOpcodeBase;
    mCurrent.mAddress += uint64_t(mMinimumInstructionLength) * (adjusted / mLineRange);
    mCurrent.mLine += uint64_t(int64_t(mLineBase) + int64_t(adjusted % mLineRange));
    EmitRow(address);
}

bool LineSectionReader::ApplyExtendedOpcode(uint64_t length, uint8_t subOpcode, uint64_t address) {
    switch (subOpcode) {
    case 1:
        // The row ending a sequence must be emitted before the reset, since its address closes the
        // range of the last real row. Clearing the valid flag then keeps the gap up to the next
        // sequence from matching. If the address was just found, mPrevious still holds its file
        // and line.
        EmitRow(address);
        mCurrent.mAddress = 0;
        mCurrent.mFile = 1;
        mCurrent.mLine = 1;
        mPrevious.mbValid = false;
        return true;
    case 2: {
        uint64_t value = 0;
        // The length includes the sub-opcode byte, so 9 means an 8-byte address and 5 a 4-byte
        // one. An address with all bits set is not taken over, and the current one stays.
        if (length == 9) {
            if (!ReadU64(value)) return false;
            if (value != ~uint64_t(0)) mCurrent.mAddress = value;
            return true;
        }
        if (length != 5) return false;
        uint32_t narrow = 0;
        if (!ReadU32(narrow)) return false;
        if (narrow != 0xffffffffu) mCurrent.mAddress = narrow;
        return true;
    }
    // The name and its three numbers are read past and not stored, so the file tables in the
    // header remain the only source of names.
    case 3: {
        uint64_t value = 0;
        return SkipString() && ReadULEB128(value) && ReadULEB128(value) && ReadULEB128(value);
    }
    case 4: {
        uint64_t value = 0;
        return ReadULEB128(value);
    }
    // The sub-opcode has already been read, hence one byte less to skip. The zero test keeps
    // length - 1 from wrapping.
    default: return length == 0 || Skip(length - 1);
    }
}

// Compares the address with the range from the previous row up to the current one. With rows at
// 0x10 and 0x18, address 0x14 is found when the second arrives, and mPrevious is kept because it
// holds the answer. Two rows at one address form an empty range, so the later one counts.
void LineSectionReader::EmitRow(uint64_t address) {
    // Half-open rows: an address that starts a row belongs to that row.
    if (mPrevious.mbValid && mPrevious.mAddress <= address && address < mCurrent.mAddress) {
        mbFound = true;
        return;
    }
    mPrevious = mCurrent;
}

// ---------------------------------------------------------------------------
// Range lists

bool RangesSectionReader::LookupRangeList(uint64_t address, uint64_t base, uint64_t offset, uint8_t addressSize) {
    // Seek and the reads after it share one position in the reader, so the lock must cover the
    // whole walk.
    ScopedLock lock(mMutex);
    if (IsEmpty() || !Seek(offset)) return false;
    if (addressSize != 4 && addressSize != 8) return false;
    const uint64_t marker = addressSize == 4 ? 0xffffffffu : ~uint64_t(0);
    while (Inside()) {
        uint64_t start = 0;
        uint64_t end = 0;
        if (!ReadAddressPair(addressSize, start, end)) return false;
        // A pair whose first value has all bits set covers nothing: its second value becomes the
        // base for the pairs after it.
        if (start == marker) {
            base = end;
            continue;
        }
        // A pair of zeros ends the list. It is tested before the base is added, because afterwards
        // it could not be recognized.
        if (start == 0 && end == 0) return false;
        // Pairs are offsets from the base: base 0x1000 with 0x20 and 0x40 covers 0x1020 up to but
        // not including 0x1040.
        if (base + start <= address && address < base + end) return true;
    }
    return false;
}

// Each entry begins with a byte that tells its layout. Entries that only set a new base go
// straight on to the next one; those that give a range leave the switch for the common test at the
// bottom of the loop.
bool RngListsSectionReader::LookupRngList(uint64_t address, uint64_t base, uint64_t offset, uint64_t addressBase,
                                          uint8_t addressSize) {
    ScopedLock lock(mMutex);
    if (IsEmpty() || !Seek(offset)) return false;
    const auto indexed = [&](uint64_t index, uint64_t& value) {
        return ReadIndexedAddress(addressBase, index, addressSize, value);
    };
    while (Inside()) {
        uint8_t kind = 0;
        if (!ReadU8(kind)) return false;
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t a = 0;
        uint64_t b = 0;
        switch (kind) {
        case 0x01:
            if (!ReadULEB128(a) || !indexed(a, base)) return false;
            continue;
        case 0x02:
            // Both indexes are read before either is looked up, as they lie next to each other in
            // the list.
            if (!ReadULEB128(a) || !ReadULEB128(b) || !indexed(a, start) || !indexed(b, end)) return false;
            break;
        case 0x03:
            if (!ReadULEB128(a) || !ReadULEB128(b) || !indexed(a, start)) return false;
            end = start + b;
            break;
        case 0x04:
            if (!ReadULEB128(a) || !ReadULEB128(b)) return false;
            // Only this kind depends on the current base, given by the caller or by an earlier
            // entry: base 0x2000 with 0x10 and 0x30 covers 0x2010 to 0x202f.
            start = base + a;
            end = base + b;
            break;
        case 0x05:
            if (!ReadAddress(addressSize, base)) return false;
            continue;
        case 0x06:
            if (!ReadAddressPair(addressSize, start, end)) return false;
            break;
        case 0x07:
            if (!ReadAddress(addressSize, start) || !ReadULEB128(b)) return false;
            // The second number is a length here, not an end: start 0x5000 with 0x80 ends before
            // 0x5080.
            end = start + b;
            break;
        // Kind 0 ends the list and arrives here too; an unknown kind has an unknown size, so
        // nothing after it could be read.
        default: return false;
        }
        if (start <= address && address < end) return true;
    }
    return false;
}

}  // namespace Quarn::Callstack
