#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/HttpClient.h>

#include <atomic>
#include <type_traits>
#include <utility>

namespace vel::services {

namespace {

using ClientSingleton = vel::foundation::utils::Singleton<IHttpClient>;

struct ContextHolder {
    uint32_t requestId = kInvalidRequestHandle;
    std::atomic<bool> completed{false};

    ContextHolder() = default;
    ContextHolder(const ContextHolder&) = delete;
    ContextHolder& operator=(const ContextHolder&) = delete;
    ~ContextHolder() {
        if (completed.load() || requestId == kInvalidRequestHandle) return;
        if (IHttpClient* client = ClientSingleton::getMutableUnchecked()) client->cancelRequest(requestId);
    }
};

}  // namespace

IHttpClient& getHttpClient() { return ClientSingleton::getMutable(); }

bool isHttpClientReady() { return getHttpClient().isReady(); }

void preconnectHttp(std::string url, vel::domain::model::FeatureArea area) { getHttpClient().preconnect(url, area); }

uint32_t executeHttpRequest(HttpRequest&& request, vel::foundation::WorkQueueHandle queue,
                            std::function<void(HttpRequest&&, HttpResponse&&)>&& callback,
                            const vel::foundation::SourceLocation& location) {
    IHttpClient& client = getHttpClient();
    HttpResultHandler handler(
            [callback = std::move(callback)](HttpResultPair&& pair) mutable {
                callback(std::move(pair.request), std::move(pair.response));
            },
            location);
    return client.sendRequest(std::move(request), std::move(handler),
                              vel::foundation::concurrency::WorkQueueExecutor(std::move(queue)));
}

std::unique_ptr<HttpStreamingResponse> sendStreamingHttpRequest(const HttpRequest& request, size_t maxBufferedBytes,
                                                                std::function<void(HttpStreamingError)>&& onError) {
    return getHttpClient().sendStreamingRequest(request, maxBufferedBytes, std::move(onError));
}

void cancelHttpRequest(uint32_t requestId) {
    if (IHttpClient* client = ClientSingleton::getMutableUnchecked()) client->cancelRequest(requestId);
}

void clearHttpConnectionPool() { getHttpClient().clearConnectionPool(); }

std::optional<vel::BytesRef> readStreamingData(HttpStreamingResponse& response, size_t maxBytes) {
    while (true) {
        HttpStreamingEvent event = response.getNextEvent(maxBytes);
        if (event.valueless_by_exception()) throw std::bad_variant_access();
        if (auto* data = std::get_if<HttpStreamingData>(&event)) return data->bytes;
        if (std::holds_alternative<HttpStreamingComplete>(event)) return std::nullopt;
    }
}

std::shared_ptr<void> HttpClient::execute(HttpRequest&& request, HttpResultHandler&& handler, Executor&& executor) {
    auto holder = std::make_shared<ContextHolder>();
    std::weak_ptr<ContextHolder> weak = holder;
    IHttpClient::Dispatcher wrapped = [weak,
                                       executor = std::move(executor)](vel::foundation::UniqueFunction<void()>&& task) {
        const auto strong = weak.lock();
        if (!strong) return;
        strong->completed.exchange(true);
        executor(std::move(task));
    };
    holder->requestId = getHttpClient().sendRequest(std::move(request), std::move(handler), std::move(wrapped));
    return holder;
}

namespace httpUtils {

HttpLink makeDefaultLink() { return HttpLink(&HttpClient::execute); }

HttpResultPair executeAsFuture(HttpRequest&& request) {
    auto context = vel::foundation::concurrency::toFutureContext<HttpRequest, HttpResultPair>(makeDefaultLink(),
                                                                                              std::move(request));
    std::future<HttpResultPair> future = std::move(context->future);
    HttpResultPair pair = future.get();
    context.reset();
    return pair;
}

}  // namespace httpUtils

}  // namespace vel::services
