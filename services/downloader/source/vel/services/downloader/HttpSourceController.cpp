#include <vel/services/downloader/HttpSourceController.h>

#include <vel/services/downloader/HttpSourceStream.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <utility>
#include <vector>

namespace vel::services::downloader {

HttpSourceController::HttpSourceController(std::string url)
    : mUrl(std::move(url)), mThrottler(kDefaultBuildTimerFn, kDefaultBuildTimerFn) {}

HttpSourceController::~HttpSourceController() = default;

Result<std::unique_ptr<SourceIO>, DownloadError> HttpSourceController::makeRequest(int workerIndex,
                                                                                   const DownloadJob& job) {
    IHttpClient* client = nullptr;
    {
        std::lock_guard lock(mClientsMutex);
        std::unique_ptr<IHttpClient>& slot = mClients[workerIndex];
        if (!slot) slot = std::make_unique<tolmHttp::TolmHttpClient>(1);
        client = slot.get();
    }
    std::vector<Range> ranges;
    ranges.reserve(job.spans.size());
    for (const Span& span : job.spans) ranges.push_back(span.src);
    return makeOk(std::unique_ptr<SourceIO>(
            std::make_unique<HttpSourceStream>(workerIndex, *client, mThrottler, std::move(ranges), mUrl)));
}

void HttpSourceController::release(int workerIndex) {
    mThrottler.releaseWorker(workerIndex);
    std::unique_ptr<IHttpClient> client;
    {
        std::lock_guard lock(mClientsMutex);
        const auto found = mClients.find(workerIndex);
        if (found == mClients.end()) return;
        client = std::move(found->second);
        mClients.erase(found);
    }
    // Its thread is joined here, outside the lock, so other workers' requests go on meanwhile.
    client.reset();
}

void HttpSourceController::setMaxSourceRateBps(int64_t bytesPerSecond) {
    mThrottler.setMaxSourceRateBps(bytesPerSecond);
}

}  // namespace vel::services::downloader
