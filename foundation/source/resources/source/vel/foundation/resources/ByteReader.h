#pragma once

// A bounds-checked big-endian cursor over borrowed bytes. Every read checks before it touches a
// byte (sums in 64 bits, so no position plus length wraps) and advances only when it succeeds.

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <span>
#include <string>

namespace vel {

// A borrowed view of bytes; the owner keeps them alive.
using BytesRef = std::span<const uint8_t>;
using BytesRefMut = std::span<uint8_t>;

}  // namespace vel

namespace vel::foundation {

// "Resource data is too small[<size>], needs to be at least [<needed>]".
std::string resourceTooSmallError(uint64_t size, uint64_t needed);

class ByteReader {
public:
    explicit ByteReader(BytesRef bytes) : mData(bytes.data()), mSize(bytes.size()) {}

    Result<uint16_t, std::string> readU16();
    Result<uint32_t, std::string> readU32();
    Result<uint64_t, std::string> readU64();
    // The next n bytes, not copied.
    Result<BytesRef, std::string> readBytes(uint64_t n);
    // A 32-bit value that is at most limit; a larger one is the too-small error (limit, value).
    Result<uint32_t, std::string> readOffset(uint64_t limit);
    Result<void, std::string> seek(uint64_t offset);

    uint64_t position() const { return mPosition; }
    uint64_t size() const { return mSize; }

private:
    Result<uint64_t, std::string> readBigEndian(uint32_t width);

    const uint8_t* mData;
    uint64_t mSize;
    uint64_t mPosition = 0;
};

}  // namespace vel::foundation
