#pragma once
// The ELF container of a symbol file: its header (32 or 64 bits, either byte
// order, optionally behind the 16-byte "SCE\0" wrapper) and its section
// headers found by name. Nothing is written.
#include <cstdint>

namespace Quarn::IO {
class IStream;
}

namespace Quarn::Callstack {

// The file header in the 64-bit field widths, in host order.
struct ElfFileHeader {
    uint8_t mIdent[16] = {};
    uint16_t mType = 0;
    uint16_t mMachine = 0;
    uint32_t mVersion = 0;
    uint64_t mEntry = 0;
    uint64_t mPhoff = 0;
    uint64_t mShoff = 0;
    uint32_t mFlags = 0;
    uint16_t mEhsize = 0;
    uint16_t mPhentsize = 0;
    uint16_t mPhnum = 0;
    uint16_t mShentsize = 0;
    uint16_t mShnum = 0;
    uint16_t mShstrndx = 0;
};

// One section header in the 64-bit field widths, in host order (sh_entsize is not read).
struct ElfSectionHeader {
    uint32_t mName = 0;
    uint32_t mType = 0;
    uint64_t mFlags = 0;
    uint64_t mAddr = 0;
    uint64_t mOffset = 0;
    uint64_t mSize = 0;
    uint32_t mLink = 0;
    uint32_t mInfo = 0;
    uint64_t mAddralign = 0;
};

inline constexpr uint32_t kElfSectionNoBits = 8;

class ElfImageReader {
public:
    // Keeps the stream (not owned); reads the header only the first time.
    bool AttachStream(Quarn::IO::IStream* stream);
    bool ReadElfHeader();
    // Reads one section header at the stream's position.
    bool ReadSectionHeader(ElfSectionHeader& header);
    // The first section with that name; its header is left in the record.
    bool FindSection(const char* name, ElfSectionHeader& header);

    bool IsHeaderRead() const { return mbHeaderRead; }
    uint32_t GetElfClass() const { return mElfClass; }
    // The byte-order argument of the I/O library's readers: 1 little, 0 big.
    uint32_t GetByteOrder() const { return mByteOrder; }
    uint32_t GetImageOffset() const { return mImageOffset; }
    const ElfFileHeader& GetHeader() const { return mHeader; }

private:
    // Moves the stream to the image-relative position; false past what a seek can name.
    bool SeekImage(uint64_t position);
    bool ReadHeaderAt(uint64_t position, ElfSectionHeader& header);

    bool mbHeaderRead = false;
    uint32_t mElfClass = 0;
    uint32_t mByteOrder = 0;
    Quarn::IO::IStream* mpStream = nullptr;
    uint32_t mImageOffset = 0;
    ElfFileHeader mHeader;
};

}  // namespace Quarn::Callstack
