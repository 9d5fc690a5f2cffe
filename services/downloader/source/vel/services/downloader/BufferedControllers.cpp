/*
 * Chooses by the alternative held in a job's variant: a MemoryBufferId is looked up in the cache
 * and wrapped in a memory source or sink, and anything else is passed on to the wrapped
 * controller. Both controllers look buffers up through cacheBuffer, so a failed lookup reaches
 * their callers as the same kind of error.
 */
#include <vel/services/downloader/BufferedControllers.h>

#include <vel/services/downloader/MemBufferSink.h>
#include <vel/services/downloader/MemBufferSource.h>

#include <optional>
#include <variant>

namespace vel::services::downloader {

Result<foundation::MemBuffer*, DownloadError> cacheBuffer(MemBufferCacheManager& cache, MemoryBufferId id) {
    // A cache without buffers answers as no cache at all.
    std::optional<std::reference_wrapper<MemBufferCacheManager>> manager;
    if (cache.bufferCount() > 0) manager = cache;
    auto buffer = getMemBuffer(manager, id);
    if (buffer.isError()) {
        return makeError(makeDownloadError(DownloadErrorCode::OutOfBounds, buffer.unwrapErrorUnchecked()));
    }
    return makeOk(buffer.unwrapUnchecked());
}

template <class Wrapped>
Result<std::unique_ptr<SourceIO>, DownloadError> BufferedSourceController<Wrapped>::makeRequest(
        int workerIndex, const DownloadJob& job) {
    const auto* id = std::get_if<MemoryBufferId>(&job.source);
    // get_if gives null for another alternative instead of throwing, so a path takes this branch
    // with the job unchanged.
    if (id == nullptr) return mWrapped.makeRequest(workerIndex, job);
    auto buffer = cacheBuffer(mCache, *id);
    if (buffer.isError()) return makeError(std::move(buffer).unwrapErrorUnchecked());
    return makeOk(std::unique_ptr<SourceIO>(std::make_unique<MemBufferSource>(buffer.unwrapUnchecked())));
}

template <class Wrapped>
Result<std::unique_ptr<SinkIO>, DownloadError> BufferedSinkController<Wrapped>::createSink(
        const PathOrBuffer& destination) {
    const auto* id = std::get_if<MemoryBufferId>(&destination);
    if (id == nullptr) return mWrapped.createSink(destination);
    auto buffer = cacheBuffer(mCache, *id);
    if (buffer.isError()) return makeError(std::move(buffer).unwrapErrorUnchecked());
    return makeOk(std::unique_ptr<SinkIO>(std::make_unique<MemBufferSink>(buffer.unwrapUnchecked())));
}

// The member templates are defined only in this file and the header declares these instantiations
// extern, so a controller over another wrapped type needs its own line here.
template class BufferedSourceController<DirectorySourceController>;
template class BufferedSinkController<FileSinkController>;

}  // namespace vel::services::downloader
