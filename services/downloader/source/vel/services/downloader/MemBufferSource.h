#pragma once

// A source that hands out views of one memory buffer. Used by one worker at a time; no locks.

#include <vel/foundation/memory/MemBuffer.h>
#include <vel/services/downloader/StreamInterfaces.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vel::services::downloader {

class MemBufferSource : public SourceIO {
public:
    // The buffer is borrowed and outlives the source.
    explicit MemBufferSource(foundation::MemBuffer* buffer) : mBuffer(buffer) {}
    ~MemBufferSource() override = default;

    // Unchecked: a position past the end makes every later read fail.
    void consume(int64_t bytes) override;
    // Always a view, empty when the read fails (the failure is kept for getLastError). A maxSize
    // of SIZE_MAX means up to the end of the buffer.
    std::optional<BytesRef> getFrontBuffer(size_t maxSize) override;
    void cancel() override {}
    std::optional<DownloadError> getLastError() override { return mLastError; }
    // 0 to the reserved size (its end included); bufferOffset is not used.
    Result<void, DownloadError> seek(int64_t sourceOffset, int64_t bufferOffset) override;

private:
    std::optional<DownloadError> mLastError;
    foundation::MemBuffer* mBuffer;
    int64_t mPosition = -1;  // -1: not set yet
};

}  // namespace vel::services::downloader
