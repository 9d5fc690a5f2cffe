#pragma once

// The HTTP client over the networking SDK. It does no networking itself: it numbers requests,
// wraps each in a request handler and hands commands to its one worker thread. Any thread may
// call any operation at once; destruction must not overlap them.

#include <vel/services/http/IHttpClient.h>
#include <vel/services/tolmHttp/HttpStreamingBufferPool.h>
#include <vel/services/tolmHttp/TolmHttpClientWorker.h>

#include <memory>

namespace vel::services::tolmHttp {

class TolmHttpClient : public IHttpClient {
public:
    // The limit is kept within 1 to 4. Returns once the worker thread runs (or failed to start).
    explicit TolmHttpClient(size_t maxConnectionsPerHost);
    // Over a worker made beforehand, not yet started.
    explicit TolmHttpClient(std::unique_ptr<TolmHttpClientWorker> worker);
    // Every request not yet completed completes once, as cancelled.
    ~TolmHttpClient() override;
    TolmHttpClient(const TolmHttpClient&) = delete;
    TolmHttpClient& operator=(const TolmHttpClient&) = delete;

    bool isReady() override { return mIsReady; }
    void preconnect(const std::string& url, vel::domain::model::FeatureArea area) override;
    uint32_t sendRequest(HttpRequest&& request, Completion&& onComplete, Dispatcher&& dispatcher) override;
    std::unique_ptr<HttpStreamingResponse> sendStreamingRequest(
            const HttpRequest& request, size_t maxBufferedBytes,
            std::function<void(HttpStreamingError)>&& onError) override;
    void cancelRequest(uint32_t requestId) override;
    void clearConnectionPool() override;

private:
    std::unique_ptr<TolmHttpClientWorker> mWorker;
    std::shared_ptr<HttpStreamingBufferPool> mBufferPool;
    bool mIsReady = false;
    // A worker without a wake pipe never runs: requests are failed at once rather than left
    // waiting until destruction.
    bool mWorkerRunning = false;
};

// The next process-wide request identifier; the first is 1.
uint32_t nextRequestId();

}  // namespace vel::services::tolmHttp
