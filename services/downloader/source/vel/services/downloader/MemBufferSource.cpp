/*
 * Serves reads straight out of one borrowed memory buffer, through a signed position that seek
 * must set before the first read. A read takes two calls: getFrontBuffer shows the bytes at the
 * position without moving it, and consume then moves it on. Since consume does not look at the
 * buffer size, the bounds are tested in getFrontBuffer.
 */
#include <vel/services/downloader/MemBufferSource.h>

#include <vel/foundation/assert/Assert.h>

#include <cstdint>
#include <limits>

namespace vel::services::downloader {

namespace {

constexpr const char* kPastTheEnd = "Attempted to read memory buffer past the end";

}  // namespace

void MemBufferSource::consume(int64_t bytes) {
    // Saturates instead of overflowing; either end is far outside any buffer.
    if (__builtin_add_overflow(mPosition, bytes, &mPosition)) {
        // The builtin has already stored the wrapped sum, so it is replaced here: position 10 plus
        // the int64_t maximum ends at that maximum, which getFrontBuffer answers with OutOfBounds.
        mPosition = bytes > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
}

std::optional<BytesRef> MemBufferSource::getFrontBuffer(size_t maxSize) {
    if (maxSize == 0) {
        return BytesRef{};
    }
    if (mPosition < 0) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Attempted to read MemBufferSource before setting the position");
        mLastError = makeDownloadError(DownloadErrorCode::None,
                                       "Attempted to read memory buffer before setting the position");
        return BytesRef{};
    }
    const size_t reserved = mBuffer->reservedSize();
    const auto position = static_cast<uint64_t>(mPosition);
    // A position that consume moved past the end has nothing to view, not even its end.
    if (position > reserved) {
        mLastError = makeDownloadError(DownloadErrorCode::OutOfBounds, kPastTheEnd);
        return BytesRef{};
    }
    const size_t left = reserved - position;
    // Asking for the rest cannot be too long: with 100 reserved bytes and position 100, left is 0
    // and the view is empty with no error recorded, while a maxSize of 1 there is OutOfBounds.
    if (maxSize == SIZE_MAX) {
        return BytesRef(mBuffer->data() + position, left);
    }
    if (maxSize > left) {
        mLastError = makeDownloadError(DownloadErrorCode::OutOfBounds, kPastTheEnd);
        return BytesRef{};
    }
    return BytesRef(mBuffer->data() + position, maxSize);
}

Result<void, DownloadError> MemBufferSource::seek(int64_t sourceOffset, int64_t) {
    if (sourceOffset < 0) {
        return makeError(makeDownloadError(DownloadErrorCode::OutOfBounds,
                                           "Attempted to seek memory buffer before the beginning"));
    }
    if (static_cast<uint64_t>(sourceOffset) > mBuffer->reservedSize()) {
        return makeError(
                makeDownloadError(DownloadErrorCode::OutOfBounds, "Attempted to seek memory buffer past the end"));
    }
    mPosition = sourceOffset;
    return makeOk();
}

}  // namespace vel::services::downloader
