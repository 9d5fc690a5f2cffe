#pragma once

// Source and sink controllers that add the memory buffers of a cache to a wrapped controller: a
// job side that names a buffer is served over that buffer, a path goes to the wrapped controller.
// The cache and the wrapped controller must allow what the wrapped one allows (see FileSource.h
// and FileSink.h); the buffers themselves are used by one worker at a time.

#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/DownloadTypes.h>
#include <vel/services/downloader/FileSink.h>
#include <vel/services/downloader/FileSource.h>
#include <vel/services/downloader/MemBufferCacheManager.h>
#include <vel/services/downloader/StreamInterfaces.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace vel::services::downloader {

// The buffer of the cache, or the cache's error as an OutOfBounds error.
Result<foundation::MemBuffer*, DownloadError> cacheBuffer(MemBufferCacheManager& cache, MemoryBufferId id);

template <class Wrapped>
class BufferedSourceController : public SourceIOController {
public:
    // The cache outlives the controller; the wrapped controller is made from the arguments.
    template <class... Args>
    explicit BufferedSourceController(MemBufferCacheManager& cache, Args&&... args)
        : mCache(cache), mWrapped(std::forward<Args>(args)...) {}

    Result<std::unique_ptr<SourceIO>, DownloadError> makeRequest(int workerIndex, const DownloadJob& job) override;
    void release(int workerIndex) override { mWrapped.release(workerIndex); }
    void setMaxSourceRateBps(int64_t) override {}

    Wrapped& wrapped() { return mWrapped; }

private:
    MemBufferCacheManager& mCache;
    Wrapped mWrapped;
};

template <class Wrapped>
class BufferedSinkController : public SinkIOController {
public:
    template <class... Args>
    explicit BufferedSinkController(MemBufferCacheManager& cache, Args&&... args)
        : mCache(cache), mWrapped(std::forward<Args>(args)...) {}

    Result<std::unique_ptr<SinkIO>, DownloadError> createSink(const PathOrBuffer& destination) override;

    Wrapped& wrapped() { return mWrapped; }

private:
    MemBufferCacheManager& mCache;
    Wrapped mWrapped;
};

extern template class BufferedSourceController<DirectorySourceController>;
extern template class BufferedSinkController<FileSinkController>;

}  // namespace vel::services::downloader
