#include <vel/services/downloader/MemBufferSink.h>

#include <vel/foundation/assert/Assert.h>

namespace vel::services::downloader {

bool MemBufferSink::seek(int64_t destOffset) {
    if (static_cast<uint64_t>(destOffset) < mBuffer->reservedSize()) {
        mPosition = destOffset;
        return true;
    }
    VEL_ASSERT_UNCONDITIONAL(Error, "attempt to seek past the end of the memory buffer");
    return false;
}

Result<void, DownloadError> MemBufferSink::write(const uint8_t* data, size_t) {
    // Compared as addresses: the position is always inside the buffer (seek keeps it there).
    if (data != mBuffer->data() + mPosition) {
        return makeError(makeDownloadError(DownloadErrorCode::None,
                                           "the write to the memory buffer didn't happen at the expected location"));
    }
    return makeOk();
}

}  // namespace vel::services::downloader
