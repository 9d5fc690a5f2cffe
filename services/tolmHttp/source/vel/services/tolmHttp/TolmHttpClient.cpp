/*
 * Turns each call into a command for the worker and gives each request a process-wide number and a
 * handler. Buffered and streaming requests take the same path: the handler is made on the calling
 * thread, then moved into a StartRequest command. The constructor starts the worker, and a client
 * whose thread does not run fails requests on the spot.
 */
#include <vel/services/tolmHttp/TolmDownloadRequestHandler.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>
#include <vel/services/tolmHttp/TolmStreamingRequestHandler.h>
#include <vel/services/tolmHttp/TolmStreamingResponse.h>

#include <atomic>

namespace vel::services::tolmHttp {

namespace {
std::atomic<uint32_t> gLastRequestId{0};
}  // namespace

uint32_t nextRequestId() { return gLastRequestId.fetch_add(1) + 1; }

TolmHttpClient::TolmHttpClient(size_t maxConnectionsPerHost)
    : TolmHttpClient(std::make_unique<TolmHttpClientWorker>(maxConnectionsPerHost)) {}

TolmHttpClient::TolmHttpClient(std::unique_ptr<TolmHttpClientWorker> worker)
    : mWorker(std::move(worker)), mBufferPool(std::make_shared<HttpStreamingBufferPool>()) {
    // The two flags can differ: the thread may run although the SDK was not open, and requests are
    // then still queued.
    mIsReady = mWorker->start();
    mWorkerRunning = mWorker->isRunning();
}

TolmHttpClient::~TolmHttpClient() {
    // Stopping comes first, so the thread has ended before the client drops its buffer pool and
    // the worker.
    mWorker->stop();
    mBufferPool.reset();
    mWorker.reset();
}

void TolmHttpClient::preconnect(const std::string& url, vel::domain::model::FeatureArea area) {
    if (!mWorkerRunning) return;
    Command command{CommandType::Preconnect};
    command.url = url;
    command.featureArea = area;
    mWorker->queueCommand(std::move(command));
}

uint32_t TolmHttpClient::sendRequest(HttpRequest&& request, Completion&& onComplete, Dispatcher&& dispatcher) {
    const uint32_t id = nextRequestId();
    auto handler = std::make_shared<TolmDownloadRequestHandler>(id, std::move(request), std::move(onComplete),
                                                                std::move(dispatcher), mBufferPool);
    if (!mWorkerRunning) {
        // No thread would take the command, so the request fails on the calling thread; its number
        // is returned all the same.
        handler->abortWithError(kErrorTransportFailed);
        return id;
    }
    Command command{CommandType::StartRequest, id};
    command.handler = std::move(handler);
    mWorker->queueCommand(std::move(command));
    return id;
}

std::unique_ptr<HttpStreamingResponse> TolmHttpClient::sendStreamingRequest(
        const HttpRequest& request, size_t maxBufferedBytes, std::function<void(HttpStreamingError)>&& onError) {
    const uint32_t id = nextRequestId();
    // The caller keeps its request; the handler owns this copy.
    HttpRequest copy = request;
    auto handler = std::make_shared<TolmStreamingRequestHandler>(
            id, std::move(copy), static_cast<int64_t>(maxBufferedBytes), mBufferPool, mWorker->getWakeFunction());
    // The response shares the handler, and is made before the abort below so that it is returned
    // in the failed case too.
    auto response = std::make_unique<TolmStreamingResponse>(handler, std::move(onError));
    if (!mWorkerRunning) {
        handler->abortWithError(kErrorTransportFailed);
        return response;
    }
    Command command{CommandType::StartRequest, id};
    command.handler = std::move(handler);
    mWorker->queueCommand(std::move(command));
    return response;
}

void TolmHttpClient::cancelRequest(uint32_t requestId) {
    Command command{CommandType::CancelRequest, requestId};
    mWorker->queueCommand(std::move(command));
}

void TolmHttpClient::clearConnectionPool() { mWorker->queueCommand(Command{CommandType::ClearConnectionPool}); }

}  // namespace vel::services::tolmHttp
