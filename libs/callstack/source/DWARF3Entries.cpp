// Information entries: unit headers, abbreviations, attribute values by form,
// the function entry of an address and its qualified name.
#include <quarn/callstack/DWARF3File.h>
#include <quarn/callstack/DWARF3SectionReader.h>

namespace Quarn::Callstack {

namespace {

constexpr const char* kDebugName = "QuarnCallstack/QuarnCallstack/DWARF3File";
// DW_FORM_indirect may name itself; a chain longer than this is no real file.
constexpr int kMaxIndirection = 8;
// Specification and abstract-origin hops followed to find a name.
constexpr int kMaxNameHops = 4;

bool IsStrxForm(uint64_t form) { return form == 0x1a || (form >= 0x25 && form <= 0x28); }
bool IsAddrxForm(uint64_t form) { return form == 0x1b || (form >= 0x29 && form <= 0x2c); }
bool IsConstantForm(uint64_t form) {
    switch (form) {
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x0b:
    case 0x0d:
    case 0x0f:
    case 0x17:
    case 0x23: return true;
    default: return false;
    }
}

// The index of an strx-class or addrx-class form.
bool ReadIndexForm(DWARF3SectionReader& in, uint64_t form, uint64_t& index) {
    switch (form) {
    case 0x1a:
    case 0x1b: return in.ReadULEB128(index);
    case 0x25:
    case 0x29: {
        uint8_t v = 0;
        if (!in.ReadU8(v)) return false;
        index = v;
        return true;
    }
    case 0x26:
    case 0x2a: {
        uint16_t v = 0;
        if (!in.ReadU16(v)) return false;
        index = v;
        return true;
    }
    case 0x27:
    case 0x2b: {
        uint32_t v = 0;
        if (!in.ReadUint24(v)) return false;
        index = v;
        return true;
    }
    case 0x28:
    case 0x2c: {
        uint32_t v = 0;
        if (!in.ReadU32(v)) return false;
        index = v;
        return true;
    }
    default: return false;
    }
}

// The value at base + index * size of a section, when it lies inside it.
bool ReadIndexed(DWARF3File& file, const DWARF3File::Section& section, uint64_t base, uint64_t index, uint8_t size,
                 uint64_t& value) {
    if (size != 4 && size != 8) return false;
    if (base > section.mEnd - section.mStart || index > (section.mEnd - section.mStart) / size) return false;
    const uint64_t position = section.mStart + base + index * size;
    return section.Contains(position, size) && file.ReadImageValue(position, size, value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Unit headers and entry bytes

bool DWARF3File::ReadUnitHeader(uint64_t position, DwarfUnitHeader& unit) {
    uint64_t first = 0;
    if (!ReadImageValue(position, 4, first)) return false;
    uint64_t at = position + 4;
    unit.mOffsetSize = 4;
    unit.mUnitLength = first;
    if (first == 0xffffffffu) {
        unit.mOffsetSize = 8;
        if (!ReadImageValue(at, 8, unit.mUnitLength)) return false;
        at += 8;
    }
    uint64_t version = 0;
    if (!ReadImageValue(at, 2, version) || version < 2) return false;
    unit.mVersion = uint16_t(version);
    at += 2;
    uint64_t addressSize = 0;
    if (version >= 5) {
        uint64_t type = 0;
        if (!ReadImageValue(at, 1, type) || !ReadImageValue(at + 1, 1, addressSize) ||
            !ReadImageValue(at + 2, unit.mOffsetSize, unit.mAbbrevOffset))
            return false;
    } else {
        if (!ReadImageValue(at, unit.mOffsetSize, unit.mAbbrevOffset) ||
            !ReadImageValue(at + unit.mOffsetSize, 1, addressSize))
            return false;
    }
    unit.mAddressSize = uint8_t(addressSize);
    return true;
}

bool InfoSectionReader::LoadUnitEntries(DWARF3File* file, const DwarfUnitHeader& unit) {
    mUnit = unit;
    const uint64_t header = unit.HeaderSize();
    // The unit must lie inside .debug_info before its length sizes a buffer.
    if (unit.mUnitLength > UINT64_MAX - 12 || unit.TotalSize() <= header ||
        !file->mInfo.Contains(unit.mUnitPosition, unit.TotalSize()))
        return false;
    return Load(unit.mUnitPosition + header, unit.TotalSize() - header);
}

// ---------------------------------------------------------------------------
// Abbreviations and attributes

AbbrevSectionReader::AbbrevSectionReader(DWARF3File* file, Quarn::Allocator::ICoreAllocator* allocator)
    : DWARF3SectionReader(file), mCache(CallstackAllocator(allocator, kDebugName)) {}

bool AbbrevSectionReader::LoadAbbreviations(DWARF3File* file, const DwarfUnitHeader& unit, InfoSectionReader* info,
                                            bool cache) {
    mpInfo = info;
    mUnit = unit;
    mbCache = cache;
    mnFurthest = 0;
    mnCached = 0;
    mCache.clear();
    if (unit.mAbbrevPosition < file->mAbbrev.mStart || unit.mAbbrevPosition >= file->mAbbrev.mEnd) return false;
    return Load(unit.mAbbrevPosition, file->mAbbrev.mEnd - unit.mAbbrevPosition);
}

bool AbbrevSectionReader::CacheFind(uint64_t code, uint64_t& position) const {
    if (mCache.empty()) return false;
    const uint64_t mask = mCache.size() - 1;
    for (uint64_t slot = (code * 0x9E3779B97F4A7C15ull) & mask;; slot = (slot + 1) & mask) {
        const auto& [key, value] = mCache[slot];
        if (value == 0) return false;
        if (key == code) {
            position = value - 1;
            return true;
        }
    }
}

void AbbrevSectionReader::CacheAdd(uint64_t code, uint64_t position) {
    uint64_t present = 0;
    if (CacheFind(code, present)) return;
    if ((mnCached + 1) * 2 > mCache.size()) {
        // Doubles while at most half full, so a probe always ends at an empty slot.
        const Vector<std::pair<uint64_t, uint64_t>> old(mCache);
        const size_t size = old.empty() ? 64 : old.size() * 2;
        mCache.clear();
        mCache.reserve(size);
        for (size_t i = 0; i < size; ++i) mCache.emplace_back(0, 0);
        mnCached = 0;
        for (const auto& entry : old)
            if (entry.second != 0) CacheAdd(entry.first, entry.second - 1);
    }
    const uint64_t mask = mCache.size() - 1;
    uint64_t slot = (code * 0x9E3779B97F4A7C15ull) & mask;
    while (mCache[slot].second != 0) slot = (slot + 1) & mask;
    mCache[slot] = {code, position + 1};
    ++mnCached;
}

bool AbbrevSectionReader::SkipAttributeSpecs() {
    for (;;) {
        uint64_t name = 0;
        uint64_t form = 0;
        if (!ReadULEB128(name) || !ReadULEB128(form)) return false;
        if (name == 0 || form == 0) return true;
        if (form == 0x21) {
            int64_t constant = 0;
            if (!ReadSLEB128(constant)) return false;
        }
    }
}

bool AbbrevSectionReader::ReadEntry(uint64_t code, DwarfEntry& entry) {
    uint64_t start = 0;
    if (mbCache && !CacheFind(code, start)) start = mnFurthest;
    // Scanning on from the furthest point keeps the declarations before it all known.
    const bool sequential = !mbCache || start == mnFurthest;
    if (!Seek(start)) return false;
    while (Inside()) {
        const uint64_t declaration = Position();
        uint64_t found = 0;
        uint64_t tag = 0;
        uint8_t children = 0;
        if (!ReadULEB128(found) || found == 0) return false;
        if (!ReadULEB128(tag) || !ReadU8(children)) return false;
        if (mbCache) CacheAdd(found, declaration);
        if (found == code) {
            entry.mCode = code;
            entry.mTag = uint32_t(tag);
            entry.mHasChildren = children;
            const bool parsed = ReadEntryAttributes(entry);
            if (mbCache && sequential && Position() > mnFurthest) mnFurthest = Position();
            return parsed;
        }
        if (!SkipAttributeSpecs()) return false;
        if (mbCache && sequential && Position() > mnFurthest) mnFurthest = Position();
    }
    return false;
}

bool AbbrevSectionReader::ReadAttribute(uint64_t name, uint64_t form, DwarfEntry& entry, int depth) {
    DWARF3SectionReader& in = *mpInfo;
    DWARF3File& file = *mpFile;
    const uint8_t offsetSize = mUnit.mOffsetSize;
    if (form == 0x16) {
        uint64_t real = 0;
        if (depth >= kMaxIndirection || !in.ReadULEB128(real)) return false;
        return ReadAttribute(name, real, entry, depth + 1);
    }
    // Through DW_FORM_indirect: its constant would sit in the declaration, which has none.
    if (form == 0x21) return true;

    // A string's position: inline in the unit, or an offset into a string section.
    const auto readString = [&](uint64_t& position) {
        if (form == 0x08) {
            position = mUnit.mUnitPosition + mUnit.HeaderSize() + in.Position();
            return in.SkipString();
        }
        uint64_t offset = 0;
        if ((form != 0x0e && form != 0x1f) || !in.ReadOffset(offsetSize, offset)) return false;
        const DWARF3File::Section& section = form == 0x0e ? file.mStr : file.mLineStr;
        // An offset past its section names no string: the value stays absent.
        if (offset >= section.mEnd - section.mStart) {
            position = 0;
            return true;
        }
        position = section.mStart + offset;
        return true;
    };

    uint64_t value = 0;
    switch (name) {
    case 0x03:
        if (IsStrxForm(form)) {
            mPending.name = true;
            return ReadIndexForm(in, form, mPending.nameIndex);
        }
        if (!readString(value)) return false;
        if (value != 0) {
            entry.mNamePosition = value;
            entry.mFlags |= kDwarfHasName;
        }
        return true;
    case 0x1b:
        // The compilation directory: directory 0 of the line tables before version 5.
        if (IsStrxForm(form)) {
            mPending.compDir = true;
            return ReadIndexForm(in, form, mPending.compDirIndex);
        }
        if (form != 0x08 && form != 0x0e && form != 0x1f) return in.SkipFormValue(form, offsetSize, mUnit.mAddressSize);
        if (!readString(value)) return false;
        if (value != 0) {
            entry.mCompDirPosition = value;
            entry.mFlags |= kDwarfHasCompDir;
        }
        return true;
    case 0x10:
        if (!IsConstantForm(form) || !in.ReadConstantForm(form, offsetSize, entry.mLineTableOffset)) return false;
        entry.mFlags |= kDwarfHasLineTable;
        return true;
    case 0x11:
        if (form == 0x01) {
            if (!in.ReadAddress(mUnit.mAddressSize, entry.mLowAddress)) return false;
            entry.mFlags |= kDwarfHasLowAddress;
            return true;
        }
        if (!IsAddrxForm(form)) return false;
        mPending.low = true;
        return ReadIndexForm(in, form, mPending.lowIndex);
    case 0x12:
        if (form == 0x01) {
            if (!in.ReadAddress(mUnit.mAddressSize, entry.mHighAddress)) return false;
            entry.mFlags |= kDwarfHasHighAddress;
            return true;
        }
        if (IsAddrxForm(form)) {
            mPending.high = true;
            return ReadIndexForm(in, form, mPending.highIndex);
        }
        if (!IsConstantForm(form)) return false;
        mPending.highOffset = true;
        return in.ReadConstantForm(form, offsetSize, mPending.highValue);
    case 0x31:
    case 0x47: {
        uint64_t reference = 0;
        switch (form) {
        case 0x11:
        case 0x12:
        case 0x13:
        case 0x14:
        case 0x15: {
            if (form == 0x15) {
                if (!in.ReadULEB128(value)) return false;
            } else {
                const uint8_t size = form == 0x11 ? 1 : form == 0x12 ? 2 : form == 0x13 ? 4 : 8;
                if (size == 1) {
                    uint8_t v = 0;
                    if (!in.ReadU8(v)) return false;
                    value = v;
                } else if (size == 2) {
                    uint16_t v = 0;
                    if (!in.ReadU16(v)) return false;
                    value = v;
                } else if (!in.ReadOffset(size, value)) {
                    return false;
                }
            }
            reference = mUnit.mUnitPosition + value;
            break;
        }
        case 0x10:
            if (!in.ReadOffset(offsetSize, value)) return false;
            reference = file.mInfo.mStart + value;
            break;
        default: return false;
        }
        if (name == 0x31) {
            entry.mAbstractOrigin = reference;
            entry.mFlags |= kDwarfHasAbstractOrigin;
        } else {
            entry.mSpecification = reference;
            entry.mFlags |= kDwarfHasSpecification;
        }
        return true;
    }
    case 0x55:
        if (form == 0x23) {
            mPending.ranges = true;
            return in.ReadULEB128(mPending.rangesIndex);
        }
        if (!IsConstantForm(form) || !in.ReadConstantForm(form, offsetSize, entry.mRanges)) return false;
        entry.mFlags |= kDwarfHasRanges;
        return true;
    case 0x72:
    case 0x73:
    case 0x74: {
        if (!IsConstantForm(form) || !in.ReadConstantForm(form, offsetSize, value)) return false;
        if (name == 0x72) {
            entry.mStrOffsetsBase = value;
            entry.mFlags |= kDwarfHasStrOffsetsBase;
        } else if (name == 0x73) {
            entry.mAddrBase = value;
            entry.mFlags |= kDwarfHasAddrBase;
        } else {
            entry.mRngListsBase = value;
            entry.mFlags |= kDwarfHasRngListsBase;
        }
        return true;
    }
    default: return in.SkipFormValue(form, offsetSize, mUnit.mAddressSize);
    }
}

bool AbbrevSectionReader::ReadEntryAttributes(DwarfEntry& entry) {
    DWARF3File& file = *mpFile;
    DWARF3SectionReader& in = *mpInfo;
    const uint8_t offsetSize = mUnit.mOffsetSize;
    mPending = Pending();
    for (;;) {
        uint64_t name = 0;
        uint64_t form = 0;
        if (!ReadULEB128(name) || !ReadULEB128(form)) return false;
        if (name == 0 || form == 0) break;
        if (form == 0x21) {
            int64_t constant = 0;
            if (!ReadSLEB128(constant)) return false;
            continue;
        }
        if (!ReadAttribute(name, form, entry, 0)) return false;
    }

    // Indexes resolve once the bases, wherever they stand in the declaration, are known.
    uint64_t value = 0;
    const auto stringAt = [&](uint64_t index, uint64_t& position) {
        if (!ReadIndexed(file, file.mStrOffsets, entry.mStrOffsetsBase, index, offsetSize, value)) return false;
        if (value >= file.mStr.mEnd - file.mStr.mStart) return false;
        position = file.mStr.mStart + value;
        return true;
    };
    if (mPending.name) {
        if (!(entry.mFlags & kDwarfHasStrOffsetsBase)) return false;
        if (stringAt(mPending.nameIndex, entry.mNamePosition)) entry.mFlags |= kDwarfHasName;
    }
    if (mPending.compDir && (entry.mFlags & kDwarfHasStrOffsetsBase) &&
        stringAt(mPending.compDirIndex, entry.mCompDirPosition))
        entry.mFlags |= kDwarfHasCompDir;
    if (mPending.ranges) {
        if (!(entry.mFlags & kDwarfHasRngListsBase)) return false;
        if (ReadIndexed(file, file.mRngLists, entry.mRngListsBase, mPending.rangesIndex, offsetSize, value)) {
            entry.mRanges = value + entry.mRngListsBase;
            entry.mFlags |= kDwarfHasRanges;
        }
    }
    if (mPending.low) {
        if (!(entry.mFlags & kDwarfHasAddrBase)) return false;
        if (in.ReadIndexedAddress(entry.mAddrBase, mPending.lowIndex, mUnit.mAddressSize, entry.mLowAddress))
            entry.mFlags |= kDwarfHasLowAddress;
    }
    if (mPending.high) {
        if (!(entry.mFlags & kDwarfHasAddrBase)) return false;
        if (in.ReadIndexedAddress(entry.mAddrBase, mPending.highIndex, mUnit.mAddressSize, entry.mHighAddress))
            entry.mFlags |= kDwarfHasHighAddress;
    }
    if (mPending.highOffset) {
        if (!(entry.mFlags & kDwarfHasLowAddress)) return false;
        entry.mHighAddress = entry.mLowAddress + mPending.highValue;
        entry.mFlags |= kDwarfHasHighAddress;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Function entries and names

bool DWARF3File::FindFunctionEntry(uint64_t address, DwarfEntry& entry) {
    InfoSectionReader info(this);
    AbbrevSectionReader abbrev(this, mpAllocator);
    if (!info.LoadUnitEntries(this, mCurrentUnit) ||
        !abbrev.LoadAbbreviations(this, mCurrentUnit, &info, mbCacheLookupTables))
        return false;
    const uint64_t entriesStart = mCurrentUnit.mUnitPosition + mCurrentUnit.HeaderSize();
    entry = DwarfEntry();
    while (info.Inside()) {
        const uint64_t position = info.Position();
        uint64_t code = 0;
        if (!info.ReadULEB128(code)) return false;
        if (code == 0) continue;
        entry.ClearKeepingUnitFields();
        entry.mPosition = entriesStart + position;
        if (!abbrev.ReadEntry(code, entry)) return false;
        // Only functions: the unit's own range would name every address after the source file.
        if (entry.mTag != kDwarfTagSubprogram || !DWARF3SectionReader::EntryContainsAddress(entry, address)) continue;
        // A definition without a name takes it from its declaration, or from the
        // abstract instance of an inlined function (which may point on to its declaration).
        uint64_t previous = 0;
        for (int hop = 0; hop < kMaxNameHops && !(entry.mFlags & kDwarfHasName); ++hop) {
            uint64_t target = 0;
            if ((entry.mFlags & kDwarfHasSpecification) && entry.mSpecification != previous)
                target = entry.mSpecification;
            else if ((entry.mFlags & kDwarfHasAbstractOrigin) && entry.mAbstractOrigin != previous)
                target = entry.mAbstractOrigin;
            if (target < entriesStart || target - entriesStart >= info.BufferSize()) break;
            previous = target;
            // Each hop follows a reference once.
            if (target == entry.mSpecification) entry.mFlags &= ~kDwarfHasSpecification;
            else entry.mFlags &= ~kDwarfHasAbstractOrigin;
            uint64_t targetCode = 0;
            if (!info.Seek(target - entriesStart) || !info.ReadULEB128(targetCode) || targetCode == 0) break;
            entry.mPosition = target;
            if (!abbrev.ReadEntry(targetCode, entry)) break;
        }
        return true;
    }
    return false;
}

bool DWARF3File::BuildScopeChain(const DwarfEntry& entry) {
    const uint64_t entriesStart = mCurrentUnit.mUnitPosition + mCurrentUnit.HeaderSize();
    if (entry.mPosition < entriesStart) return false;
    const uint64_t target = entry.mPosition - entriesStart;
    InfoSectionReader info(this);
    AbbrevSectionReader abbrev(this, mpAllocator);
    if (!info.LoadUnitEntries(this, mCurrentUnit) ||
        !abbrev.LoadAbbreviations(this, mCurrentUnit, &info, mbCacheLookupTables))
        return false;
    mScopeStack.clear();
    DwarfEntry scope;
    while (info.Inside()) {
        const uint64_t position = info.Position();
        uint64_t code = 0;
        if (!info.ReadULEB128(code)) return false;
        if (code == 0) {
            if (!mScopeStack.empty()) mScopeStack.pop_back();
            continue;
        }
        scope.ClearKeepingUnitFields();
        if (!abbrev.ReadEntry(code, scope)) return false;
        if (code == entry.mCode && position == target) return true;
        if (position > target) return false;
        if (scope.mHasChildren) {
            DwarfScopeEntry& pushed = mScopeStack.emplace_back();
            pushed.mTag = scope.mTag;
            pushed.mNamePosition = (scope.mFlags & kDwarfHasName) ? scope.mNamePosition : 0;
            pushed.mLowAddress = scope.mLowAddress;
            pushed.mHighAddress = scope.mHighAddress;
        }
    }
    return false;
}

bool DWARF3File::GetFunctionName(const DwarfEntry& entry, FixedString& text, bool qualify) {
    if (qualify && BuildScopeChain(entry)) {
        for (const DwarfScopeEntry& scope : mScopeStack) {
            // Namespaces, classes, structures and unions; anonymous ones add nothing.
            const bool named = scope.mTag == 0x39 || scope.mTag == 0x02 || scope.mTag == 0x13 || scope.mTag == 0x17;
            if (!named || scope.mNamePosition == 0) continue;
            if (!AppendImageString(scope.mNamePosition, text)) return false;
            text.append("::");
        }
    }
    if (!(entry.mFlags & kDwarfHasName)) return false;
    return AppendImageString(entry.mNamePosition, text);
}

}  // namespace Quarn::Callstack
