/*
 * Reads the ELF header and section headers of an image from a stream, for 32-bit and 64-bit
 * classes in either byte order, and finds sections by name. AttachStream comes first: it parses
 * the header once, and the class, byte order and image offset found there steer the later reads.
 * SeekImage adds that offset, so positions are given relative to the ELF image even when it sits
 * behind an SCE header. FindSection builds on these steps, seeking to each table entry and
 * comparing its name in the string table.
 */
#include <quarn/callstack/ElfImageReader.h>

#include <quarn/io/Stream.h>
#include <quarn/io/StreamUtil.h>

#include <cstring>

namespace Quarn::Callstack {

namespace {

constexpr uint64_t kMaxSeek = uint64_t(INT64_MAX);
constexpr unsigned char kElfMagic[4] = {0x7F, 'E', 'L', 'F'};

// Field decoding from a raw header in the image's byte order.
struct Fields {
    const uint8_t* p;
    bool big;

    // The bytes 12 34 give 0x1234 when big is set and 0x3412 otherwise. Combining them by shifts
    // makes the host's byte order and the alignment of p irrelevant.
    uint16_t U16(size_t at) const {
        return big ? uint16_t((p[at] << 8) | p[at + 1]) : uint16_t(p[at] | (p[at + 1] << 8));
    }
    uint32_t U32(size_t at) const {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v |= uint32_t(p[at + i]) << (big ? 8 * (3 - i) : 8 * i);
        return v;
    }
    uint64_t U64(size_t at) const {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i) v |= uint64_t(p[at + i]) << (big ? 8 * (7 - i) : 8 * i);
        return v;
    }
};

// A short read counts as failure, so headers are decoded from complete bytes.
bool ReadAll(Quarn::IO::IStream* stream, void* buffer, Quarn::IO::size_type size) {
    return stream->Read(buffer, size) == size;
}

}  // namespace

bool ElfImageReader::AttachStream(Quarn::IO::IStream* stream) {
    if (stream == nullptr) return false;
    // A reload may hand another source over the same file: the header stays.
    mpStream = stream;
    if (mbHeaderRead) return true;
    mbHeaderRead = ReadElfHeader();
    return mbHeaderRead;
}

bool ElfImageReader::SeekImage(uint64_t position) {
    // Stream positions are signed, so the sum must stay within INT64_MAX; the test is arranged so
    // that it cannot itself overflow.
    if (position > kMaxSeek - mImageOffset) return false;
    return mpStream->SetPosition(int64_t(position + mImageOffset));
}

bool ElfImageReader::ReadElfHeader() {
    if (mpStream == nullptr) return false;
    uint8_t ident[16];
    if (!mpStream->SetPosition(0) || !ReadAll(mpStream, ident, sizeof ident)) return false;
    // The wrapper stores the position of the ELF image at byte 16, in big-endian order whatever
    // the image uses. Reading ident again from there leaves the stream just behind the 16
    // identification bytes, where the remaining header fields start.
    if (std::memcmp(ident, "SCE\0", 4) == 0) {
        uint64_t offset = 0;
        if (!mpStream->SetPosition(16) || !Quarn::IO::ReadUint64(mpStream, offset, Quarn::IO::kByteOrderBig))
            return false;
        mImageOffset = uint32_t(offset);
        if (!mpStream->SetPosition(mImageOffset) || !ReadAll(mpStream, ident, sizeof ident)) return false;
    }
    if (std::memcmp(ident, kElfMagic, sizeof kElfMagic) != 0) return false;
    mElfClass = ident[4];
    // Here 0 means big-endian and 1 little-endian, which is why Fields is built with mByteOrder ==
    // 0.
    mByteOrder = ident[5] == 2 ? 0 : 1;
    std::memcpy(mHeader.mIdent, ident, sizeof ident);
    uint8_t raw[48];
    // f points at raw, so it can be set up before the bytes arrive. Its offsets start behind the
    // identification bytes: mShoff, at byte 40 of a 64-bit header, is read at 24.
    const Fields f{raw, mByteOrder == 0};
    if (mElfClass == 2) {
        if (!ReadAll(mpStream, raw, 48)) return false;
        mHeader.mType = f.U16(0);
        mHeader.mMachine = f.U16(2);
        mHeader.mVersion = f.U32(4);
        mHeader.mEntry = f.U64(8);
        mHeader.mPhoff = f.U64(16);
        mHeader.mShoff = f.U64(24);
        mHeader.mFlags = f.U32(32);
        mHeader.mEhsize = f.U16(36);
        mHeader.mPhentsize = f.U16(38);
        mHeader.mPhnum = f.U16(40);
        mHeader.mShentsize = f.U16(42);
        mHeader.mShnum = f.U16(44);
        mHeader.mShstrndx = f.U16(46);
    } else if (mElfClass == 1) {
        if (!ReadAll(mpStream, raw, 36)) return false;
        mHeader.mType = f.U16(0);
        mHeader.mMachine = f.U16(2);
        mHeader.mVersion = f.U32(4);
        mHeader.mEntry = f.U32(8);
        mHeader.mPhoff = f.U32(12);
        mHeader.mShoff = f.U32(16);
        mHeader.mFlags = f.U32(20);
        mHeader.mEhsize = f.U16(24);
        mHeader.mPhentsize = f.U16(26);
        mHeader.mPhnum = f.U16(28);
        mHeader.mShentsize = f.U16(30);
        mHeader.mShnum = f.U16(32);
        mHeader.mShstrndx = f.U16(34);
    } else {
        return false;
    }
    return mpStream->GetState() == 0;
}

// Reads at the current position. The 64-bit branch takes 56 of an entry's 64 bytes, leaving out
// the last field, so the stream does not end up at the next entry. Seek before each call, as
// ReadHeaderAt does.
bool ElfImageReader::ReadSectionHeader(ElfSectionHeader& header) {
    if (!mbHeaderRead || mpStream == nullptr) return false;
    uint8_t raw[56];
    const Fields f{raw, mByteOrder == 0};
    if (mElfClass == 2) {
        if (!ReadAll(mpStream, raw, 56)) return false;
        header.mName = f.U32(0);
        header.mType = f.U32(4);
        header.mFlags = f.U64(8);
        header.mAddr = f.U64(16);
        header.mOffset = f.U64(24);
        header.mSize = f.U64(32);
        header.mLink = f.U32(40);
        header.mInfo = f.U32(44);
        header.mAddralign = f.U64(48);
    } else {
        if (!ReadAll(mpStream, raw, 40)) return false;
        header.mName = f.U32(0);
        header.mType = f.U32(4);
        header.mFlags = f.U32(8);
        header.mAddr = f.U32(12);
        header.mOffset = f.U32(16);
        header.mSize = f.U32(20);
        header.mLink = f.U32(24);
        header.mInfo = f.U32(28);
        header.mAddralign = f.U32(32);
    }
    return mpStream->GetState() == 0;
}

bool ElfImageReader::ReadHeaderAt(uint64_t position, ElfSectionHeader& header) {
    return SeekImage(position) && ReadSectionHeader(header);
}

// header doubles as scratch space for the scan, so its content counts only when the result is
// true.
bool ElfImageReader::FindSection(const char* name, ElfSectionHeader& header) {
    if (!mbHeaderRead || mpStream == nullptr || name == nullptr) return false;
    const uint64_t shoff = mHeader.mShoff;
    const uint64_t entsize = mHeader.mShentsize;
    const uint64_t count = shoff != 0 && entsize != 0 ? mHeader.mShnum : 0;
    uint64_t index = mHeader.mShstrndx;
    if (index >= 0xFF00) {
        // An index of 0xFFFF means that the real one did not fit in 16 bits and stands in mLink of
        // entry 0. The other values from 0xFF00 up are reserved and name no table entry.
        if (index != 0xFFFF || shoff == 0 || entsize == 0 || mHeader.mShnum == 0) return false;
        ElfSectionHeader first;
        if (!ReadHeaderAt(shoff, first)) return false;
        index = first.mLink;
    }
    // Without a section table count is 0, so the search ends here as well.
    if (index >= count) return false;
    // At most 65535 entries of at most 65535 bytes: no overflow below 2^32 past shoff.
    if (shoff > UINT64_MAX - count * entsize) return false;
    ElfSectionHeader names;
    if (!ReadHeaderAt(shoff + index * entsize, names) || names.mType == kElfSectionNoBits) return false;

    const size_t wanted = std::strlen(name);
    char stored[256];
    if (wanted + 1 > sizeof stored) return false;
    for (uint64_t i = 0; i < count; ++i) {
        if (!ReadHeaderAt(shoff + i * entsize, header)) return false;
        if (names.mOffset > UINT64_MAX - header.mName) return false;
        if (!SeekImage(names.mOffset + header.mName)) return false;
        // The stored name matches when its first wanted + 1 bytes are the name and its zero.
        const Quarn::IO::size_type got = mpStream->Read(stored, wanted + 1);
        if (got == Quarn::IO::kSizeError) return false;
        // A short read near the end of the stream is just no match, whereas a stream error has
        // ended the search above. For ".text" six bytes are compared, and an entry named
        // ".text.hot" fails because its sixth byte is '.' and not zero.
        if (got == wanted + 1 && std::memcmp(stored, name, wanted) == 0 && stored[wanted] == 0) return true;
    }
    return false;
}

}  // namespace Quarn::Callstack
