/*
 * Keeps a zero-filled block of fixed size and the count of bytes in it that may be read. The
 * readable count never exceeds the reserve.
 */
#include <vel/foundation/memory/MemBuffer.h>

#include <vel/foundation/assert/Assert.h>

namespace vel::foundation {

MemBuffer::MemBuffer(size_t reserve) : mData(reserve, 0), mReserved(reserve) {}

MemBuffer::MemBuffer(MemBuffer&& other) noexcept
    : mData(std::move(other.mData)),
      mReserved(std::exchange(other.mReserved, 0)),
      mReadable(std::exchange(other.mReadable, 0)) {
    // A moved-from vector is valid but its content is unspecified, so it is emptied to match the
    // zeroed counts.
    other.mData.clear();
}

MemBuffer& MemBuffer::operator=(MemBuffer&& other) noexcept {
    if (this != &other) {
        mData = std::move(other.mData);
        other.mData.clear();
        mReserved = std::exchange(other.mReserved, 0);
        mReadable = std::exchange(other.mReadable, 0);
    }
    return *this;
}

void MemBuffer::setReadableSize(size_t newSize) {
    const size_t reserved = mReserved;
    if (!VEL_VERIFY(Fatal, newSize <= reserved, "Membuffer being written past reserved size")) {
        return;
    }
    mReadable = newSize;
}

}  // namespace vel::foundation
