/*
 * Decodes the basic values found in DWARF sections from a block of the image held in memory, in
 * the byte order of the owning DWARF3File. Load copies one range of the image into a buffer and
 * hands it to the inherited stream; fixed-width reads then go through the stream, while LEB128 and
 * string scans walk mpBuffer directly. Both share the stream position, so a scan has to finish
 * with Seek before the next read. Truncated data makes a decoder return false. ReadIndexedAddress
 * differs in that it fetches from the image through the file and not from the loaded block.
 */
#include <quarn/callstack/DWARF3File.h>
#include <quarn/callstack/DWARF3SectionReader.h>
#include <quarn/io/StreamUtil.h>

#include <cstdio>

namespace Quarn::Callstack {

namespace {
constexpr const char* kDebugName = "QuarnCallstack/QuarnCallstack/DWARF3File";
}

// Assigning a fresh DwarfEntry resets whatever is not copied back, so a newly added field is
// cleared by default. A field that must survive needs its own line here, and its flag, if it has
// one, must be part of kDwarfUnitFlags, or value and flag would disagree.
void DwarfEntry::ClearKeepingUnitFields() {
    const uint32_t kept = mFlags & kDwarfUnitFlags;
    const DwarfEntry keep = *this;
    *this = DwarfEntry();
    mFlags = kept;
    mLineTableOffset = keep.mLineTableOffset;
    mStrOffsetsBase = keep.mStrOffsetsBase;
    mAddrBase = keep.mAddrBase;
    mRngListsBase = keep.mRngListsBase;
    mCompDirPosition = keep.mCompDirPosition;
}

DWARF3SectionReader::DWARF3SectionReader(DWARF3File* file) : mpFile(file) {}

DWARF3SectionReader::~DWARF3SectionReader() { ReleaseBuffer(); }

// No Free appears here because Load gave the block to SetData together with its allocator;
// mpBuffer is a second pointer to the same bytes. The zero size makes the scanning loops stop
// before they touch the null pointer.
void DWARF3SectionReader::ReleaseBuffer() {
    SetData(nullptr, 0);
    mpBuffer = nullptr;
    mnBufferSize = 0;
}

bool DWARF3SectionReader::Load(uint64_t position, uint64_t size) {
    ReleaseBuffer();
    // The size comes from the file: it must fit the image before it sizes a block.
    const uint64_t image = mpFile->ImageSize();
    // Comparing with image - position cannot wrap, as position + size could, and the test before
    // it keeps the subtraction from going below zero. In an image of 100 bytes, position 90 allows
    // a size up to 10.
    if (size == 0 || position > image || size > image - position || size > SIZE_MAX) return false;
    Quarn::Allocator::ICoreAllocator* allocator = mpFile->Allocator();
    auto* buffer = static_cast<uint8_t*>(allocator->Alloc(size_t(size), kDebugName, 0));
    if (buffer == nullptr) return false;
    // The block still belongs to this method if either step fails, so it is freed here. The
    // members are set last, which leaves a null buffer of size zero after a failure.
    if (!mpFile->ReadImage(position, buffer, size) || !SetData(buffer, size, true, true, allocator)) {
        allocator->Free(buffer, size_t(size));
        return false;
    }
    mpBuffer = buffer;
    mnBufferSize = size;
    return true;
}

bool DWARF3SectionReader::Seek(uint64_t position) { return position <= mnBufferSize && SetPosition(int64_t(position)); }

bool DWARF3SectionReader::Skip(uint64_t count) {
    const uint64_t at = Position();
    // Testing count against what is left keeps at + count from wrapping when the file supplies a
    // length near 2^64.
    return count <= mnBufferSize - at && Seek(at + count);
}

bool DWARF3SectionReader::ReadU8(uint8_t& value) { return Quarn::IO::ReadUint8(this, value); }
bool DWARF3SectionReader::ReadU16(uint16_t& value) { return Quarn::IO::ReadUint16(this, value, mpFile->ByteOrder()); }
bool DWARF3SectionReader::ReadU32(uint32_t& value) { return Quarn::IO::ReadUint32(this, value, mpFile->ByteOrder()); }
bool DWARF3SectionReader::ReadU64(uint64_t& value) { return Quarn::IO::ReadUint64(this, value, mpFile->ByteOrder()); }

// Each byte carries seven bits, lowest group first, and a set top bit announces another byte. E5
// 8E 26 gives 0x65 + (0x0E << 7) + (0x26 << 14) = 624485. Bytes past the tenth add nothing, since
// a shift of 64 or more is undefined, but they are still consumed so that the next read starts in
// the right place.
bool DWARF3SectionReader::ReadULEB128(uint64_t& value) {
    value = 0;
    uint64_t at = Position();
    unsigned shift = 0;
    while (at < mnBufferSize) {
        const uint8_t byte = mpBuffer[at++];
        if (shift < 64) value |= uint64_t(byte & 0x7f) << shift;
        shift += 7;
        if ((byte & 0x80) == 0) return Seek(at);
    }
    Seek(mnBufferSize);
    return false;
}

bool DWARF3SectionReader::ReadSLEB128(int64_t& value) {
    uint64_t result = 0;
    uint64_t at = Position();
    unsigned shift = 0;
    while (at < mnBufferSize) {
        const uint8_t byte = mpBuffer[at++];
        if (shift < 64) result |= uint64_t(byte & 0x7f) << shift;
        shift += 7;
        if ((byte & 0x80) == 0) {
            // Bit 0x40 of the last byte is the sign and is spread over the bits above it. The
            // single byte 0x7E leaves shift at 7, and 0x7E | (~0 << 7) is -2. After ten bytes
            // shift is 70 and all 64 bits are filled already.
            if (shift < 64 && (byte & 0x40) != 0) result |= ~uint64_t(0) << shift;
            value = int64_t(result);
            return Seek(at);
        }
    }
    Seek(mnBufferSize);
    return false;
}

// An all-ones first word is an escape: the length follows in 64 bits and offsets take 8 bytes in
// place of 4. Pass offsetSize on to the later reads, or they use the wrong width.
bool DWARF3SectionReader::ReadInitialLength(uint64_t& length, uint8_t& offsetSize) {
    uint32_t first = 0;
    if (!ReadU32(first)) return false;
    if (first != 0xffffffffu) {
        length = first;
        offsetSize = 4;
        return true;
    }
    offsetSize = 8;
    return ReadU64(length);
}

bool DWARF3SectionReader::ReadOffset(uint8_t offsetSize, uint64_t& value) {
    if (offsetSize == 8) return ReadU64(value);
    if (offsetSize != 4) return false;
    uint32_t v = 0;
    if (!ReadU32(v)) return false;
    value = v;
    return true;
}

bool DWARF3SectionReader::ReadUint24(uint32_t& value) {
    uint16_t wide = 0;
    uint8_t low = 0;
    if (!ReadU16(wide) || !ReadU8(low)) return false;
    // The bytes 01 02 03 give 0x0201 + (0x03 << 16) = 0x030201 in little-endian order and (0x0102
    // << 8) + 0x03 = 0x010203 in big-endian order.
    value = mpFile->ByteOrder() == Quarn::IO::kByteOrderLittle ? uint32_t(wide) + (uint32_t(low) << 16)
                                                               : (uint32_t(wide) << 8) + low;
    return true;
}

// Sizes other than 4 and 8 return false without moving the position.
bool DWARF3SectionReader::ReadAddress(uint8_t addressSize, uint64_t& value) { return ReadOffset(addressSize, value); }

bool DWARF3SectionReader::ReadAddressPair(uint8_t addressSize, uint64_t& first, uint64_t& second) {
    return ReadAddress(addressSize, first) && ReadAddress(addressSize, second);
}

// The pair holds the high half in first and the low half in second, in either byte order.
bool DWARF3SectionReader::ReadUint128(std::pair<uint64_t, uint64_t>& value) {
    uint64_t a = 0;
    uint64_t b = 0;
    if (!ReadU64(a) || !ReadU64(b)) return false;
    // In little-endian order the low half comes first.
    value = mpFile->ByteOrder() == Quarn::IO::kByteOrderLittle ? std::make_pair(b, a) : std::make_pair(a, b);
    return true;
}

bool DWARF3SectionReader::SkipString() {
    for (uint64_t at = Position(); at < mnBufferSize; ++at)
        if (mpBuffer[at] == 0) return Seek(at + 1);
    Seek(mnBufferSize);
    return false;
}

bool DWARF3SectionReader::ReadIndexedAddress(uint64_t base, uint64_t index, uint8_t addressSize, uint64_t& value) {
    const DWARF3File::Section& section = mpFile->mAddr;
    const uint64_t size = section.mEnd - section.mStart;
    // The division keeps index * addressSize from overflowing; the exact end is left to Contains
    // below. With base 8 and 8-byte addresses, index 2 reads at 8 + 16 = 24 bytes into the
    // section.
    if ((addressSize != 4 && addressSize != 8) || base > size || index > size / addressSize) return false;
    const uint64_t position = section.mStart + base + index * addressSize;
    return section.Contains(position, addressSize) && mpFile->ReadImageValue(position, addressSize, value);
}

// The high address is exclusive: a range from 0x1000 to 0x1010 holds 0x100f but not 0x1010.
bool DWARF3SectionReader::EntryContainsAddress(const DwarfEntry& entry, uint64_t address) {
    return (entry.mFlags & (kDwarfHasLowAddress | kDwarfHasHighAddress)) != 0 && entry.mLowAddress <= address &&
           address < entry.mHighAddress;
}

bool DWARF3SectionReader::ReadConstantForm(uint64_t form, uint8_t offsetSize, uint64_t& value) {
    switch (form) {
    case 0x05: {
        uint16_t v = 0;
        if (!ReadU16(v)) return false;
        value = v;
        return true;
    }
    case 0x06: {
        uint32_t v = 0;
        if (!ReadU32(v)) return false;
        value = v;
        return true;
    }
    case 0x07: return ReadU64(value);
    case 0x0b: {
        uint8_t v = 0;
        if (!ReadU8(v)) return false;
        value = v;
        return true;
    }
    case 0x0d: {
        int64_t v = 0;
        if (!ReadSLEB128(v)) return false;
        // A negative constant keeps its two's complement bits, so -1 arrives as UINT64_MAX and the
        // caller must cast it back.
        value = uint64_t(v);
        return true;
    }
    case 0x0f:
    case 0x23: return ReadULEB128(value);
    case 0x17: return ReadOffset(offsetSize, value);
    default: return false;
    }
}

// Moves past a value without decoding it, so that the next attribute is read from the right place.
// pUnknown is set for an unrecognized form and left alone otherwise, which lets the caller tell
// that case from short data, provided it was false beforehand.
bool DWARF3SectionReader::SkipFormValue(uint64_t form, uint8_t offsetSize, uint8_t addressSize, bool* pUnknown) {
    uint64_t length = 0;
    switch (form) {
    case 0x01: return Skip(addressSize);
    case 0x0b:
    case 0x0c:
    case 0x11:
    case 0x25:
    case 0x29: return Skip(1);
    case 0x05:
    case 0x12:
    case 0x26:
    case 0x2a: return Skip(2);
    case 0x27:
    case 0x2b: return Skip(3);
    case 0x06:
    case 0x13:
    case 0x1c:
    case 0x28:
    case 0x2c: return Skip(4);
    case 0x07:
    case 0x14:
    case 0x20:
    case 0x24: return Skip(8);
    case 0x1e: return Skip(16);
    case 0x0e:
    case 0x10:
    case 0x17:
    case 0x1d:
    case 0x1f: return (offsetSize == 4 || offsetSize == 8) && Skip(offsetSize);
    case 0x0f:
    case 0x15:
    case 0x1a:
    case 0x1b:
    case 0x22:
    case 0x23: return ReadULEB128(length);
    case 0x0d: {
        int64_t v = 0;
        return ReadSLEB128(v);
    }
    case 0x0a: {
        uint8_t n = 0;
        return ReadU8(n) && Skip(n);
    }
    case 0x03: {
        uint16_t n = 0;
        return ReadU16(n) && Skip(n);
    }
    case 0x04: {
        uint32_t n = 0;
        return ReadU32(n) && Skip(n);
    }
    case 0x09:
    case 0x18: return ReadULEB128(length) && Skip(length);
    case 0x08: return SkipString();
    case 0x19: return true;
    default:
        std::fputs("Unrecognized DW_FORM_* form, callstack parsing will fail.\n", stdout);
        if (pUnknown != nullptr) *pUnknown = true;
        return false;
    }
}

DwarfLineResult::DwarfLineResult(Quarn::Allocator::ICoreAllocator* allocator)
    : mFileName(CallstackAllocator(allocator, kDebugName)), mDirectory(CallstackAllocator(allocator, kDebugName)) {}

DwarfFileEntry::DwarfFileEntry(Quarn::Allocator::ICoreAllocator* allocator)
    : mPath(CallstackAllocator(allocator, kDebugName)) {}

}  // namespace Quarn::Callstack
