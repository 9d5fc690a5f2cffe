#include <vel/foundation/resources/ByteReader.h>

#include <fmt/format.h>

namespace vel::foundation {

std::string resourceTooSmallError(uint64_t size, uint64_t needed) {
    return fmt::format("Resource data is too small[{}], needs to be at least [{}]", size, needed);
}

Result<uint64_t, std::string> ByteReader::readBigEndian(uint32_t width) {
    const uint64_t end = mPosition + width;
    if (end > mSize) return makeError(resourceTooSmallError(mSize, end));
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i) value = (value << 8) | mData[mPosition + i];
    mPosition = end;
    return makeOk(value);
}

Result<uint16_t, std::string> ByteReader::readU16() {
    auto value = readBigEndian(2);
    if (value.isError()) return makeError(value.unwrapErrorUnchecked());
    return makeOk(static_cast<uint16_t>(value.peekUnchecked()));
}

Result<uint32_t, std::string> ByteReader::readU32() {
    auto value = readBigEndian(4);
    if (value.isError()) return makeError(value.unwrapErrorUnchecked());
    return makeOk(static_cast<uint32_t>(value.peekUnchecked()));
}

Result<uint64_t, std::string> ByteReader::readU64() { return readBigEndian(8); }

Result<BytesRef, std::string> ByteReader::readBytes(uint64_t n) {
    // n may be anything up to 2^64 - 1: compare against what is left instead of adding.
    if (n > mSize - mPosition) return makeError(resourceTooSmallError(mSize, mPosition + n));
    const BytesRef bytes(mData + mPosition, static_cast<size_t>(n));
    mPosition += n;
    return makeOk(bytes);
}

Result<uint32_t, std::string> ByteReader::readOffset(uint64_t limit) {
    auto value = readU32();
    if (value.isError()) return value;
    if (value.peekUnchecked() > limit) return makeError(resourceTooSmallError(limit, value.peekUnchecked()));
    return value;
}

Result<void, std::string> ByteReader::seek(uint64_t offset) {
    if (offset > mSize) return makeError(resourceTooSmallError(mSize, offset));
    mPosition = offset;
    return makeOk();
}

}  // namespace vel::foundation
