#pragma once

// What every source and sink of the engine implements. Implementations are owned by
// std::unique_ptr; a controller outlives every source or sink it made.

#include <vel/foundation/resources/ByteReader.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/DownloadTypes.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vel::services::downloader {

class SourceIO;
class SinkIO;

// One per download, shared by all workers: every operation may run on several workers at once.
class SourceIOController {
public:
    virtual ~SourceIOController() = default;

    // A source for this job and worker, positioned nowhere yet.
    virtual Result<std::unique_ptr<SourceIO>, DownloadError> makeRequest(int workerIndex, const DownloadJob& job) = 0;
    // Drops what is kept for the worker; called when the worker ends.
    virtual void release(int workerIndex) = 0;
    // A no-op for local sources.
    virtual void setMaxSourceRateBps(int64_t bytesPerSecond) = 0;
};

// One per job, used by one worker.
class SourceIO {
public:
    virtual ~SourceIO() = default;

    // The caller used that many bytes of the front buffer.
    virtual void consume(int64_t bytes) = 0;
    // At most maxSize bytes at the current position. A non-empty view is data; an empty one means
    // nothing at the moment and no view means nothing more will come: then ask getLastError.
    virtual std::optional<BytesRef> getFrontBuffer(size_t maxSize) = 0;
    // Stops any outstanding transfer and wakes any waiting call.
    virtual void cancel() = 0;
    virtual std::optional<DownloadError> getLastError() = 0;
    // bufferOffset is the destination offset when the source fills a memory buffer directly, else 0.
    virtual Result<void, DownloadError> seek(int64_t sourceOffset, int64_t bufferOffset) = 0;
};

// One per download, shared by all workers.
class SinkIOController {
public:
    virtual ~SinkIOController() = default;

    // For a job, the worker passes sinkDestination(job).
    virtual Result<std::unique_ptr<SinkIO>, DownloadError> createSink(const PathOrBuffer& destination) = 0;
};

// One per job.
class SinkIO {
public:
    virtual ~SinkIO() = default;

    // False when the position cannot be taken.
    virtual bool seek(int64_t destOffset) = 0;
    virtual Result<void, DownloadError> write(const uint8_t* data, size_t size) = 0;
};

}  // namespace vel::services::downloader
