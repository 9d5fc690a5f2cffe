#pragma once

// A sink over one memory buffer that the source has already filled: a write only confirms that
// the bytes lie where the sink's position says. Used by one worker at a time; no locks.

#include <vel/foundation/memory/MemBuffer.h>
#include <vel/services/downloader/StreamInterfaces.h>

#include <cstddef>
#include <cstdint>

namespace vel::services::downloader {

class MemBufferSink : public SinkIO {
public:
    // The buffer is borrowed and outlives the sink.
    explicit MemBufferSink(foundation::MemBuffer* buffer) : mBuffer(buffer) {}
    ~MemBufferSink() override = default;

    // Below the reserved size only; past it the assertion handler hears of it and the position stays.
    bool seek(int64_t destOffset) override;
    // Copies nothing: data must be the buffer's own bytes at the position.
    Result<void, DownloadError> write(const uint8_t* data, size_t size) override;

private:
    foundation::MemBuffer* mBuffer;
    int64_t mPosition = 0;
};

}  // namespace vel::services::downloader
