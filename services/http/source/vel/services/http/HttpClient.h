#pragma once

// The way every caller reaches the process-wide HTTP client: send with a completion, cancel,
// wait, or pass a request through a chain of links whose end is HttpClient::execute. Any thread.

#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/event/AsyncOperationContext.h>
#include <vel/services/http/HttpRequest.h>
#include <vel/services/http/HttpStreamingResponse.h>
#include <vel/services/http/IHttpClient.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vel::services {

using Executor = vel::foundation::concurrency::Executor;
using HttpResultHandler = vel::foundation::WrappedTask<void(HttpResultPair&&)>;
using HttpLink = std::function<std::shared_ptr<void>(HttpRequest&&, HttpResultHandler&&, Executor&&)>;

// The installed client; with none installed a fatal assertion and std::logic_error.
IHttpClient& getHttpClient();
bool isHttpClientReady();
void preconnectHttp(std::string url, vel::domain::model::FeatureArea area);
// The callback runs once on the queue, also when the request fails; cancelHttpRequest stops it.
uint32_t executeHttpRequest(HttpRequest&& request, vel::foundation::WorkQueueHandle queue,
                            std::function<void(HttpRequest&&, HttpResponse&&)>&& callback,
                            const vel::foundation::SourceLocation& location);
std::unique_ptr<HttpStreamingResponse> sendStreamingHttpRequest(const HttpRequest& request, size_t maxBufferedBytes,
                                                                std::function<void(HttpStreamingError)>&& onError);
// Without an installed client nothing happens.
void cancelHttpRequest(uint32_t requestId);
void clearHttpConnectionPool();
// The next chunk of data; empty at the end of the response.
std::optional<vel::BytesRef> readStreamingData(HttpStreamingResponse& response, size_t maxBytes);

class HttpClient {
public:
    // The end of every link chain. Dropping the last copy of the handle before the completion
    // was handed to the executor cancels the request; its completion then never runs.
    static std::shared_ptr<void> execute(HttpRequest&& request, HttpResultHandler&& handler, Executor&& executor);
};

namespace httpUtils {
HttpLink makeDefaultLink();
// Blocks until the request completes; transport failures come back as the response's status.
HttpResultPair executeAsFuture(HttpRequest&& request);
}  // namespace httpUtils

}  // namespace vel::services
