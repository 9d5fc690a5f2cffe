#pragma once

// The process-wide HTTP client as its callers see it. Every operation may be called from any
// thread at once; completions run through the dispatcher the caller gives.

#include <vel/domain/model/FeatureArea.h>
#include <vel/foundation/concurrency/UniqueFunction.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/services/http/HttpRequest.h>
#include <vel/services/http/HttpStreamingResponse.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vel::services {

class IHttpClient {
public:
    using Dispatcher = std::function<void(vel::foundation::UniqueFunction<void()>&&)>;
    using Completion = vel::foundation::WrappedTask<void(HttpResultPair&&)>;

    virtual ~IHttpClient() = default;
    virtual bool isReady() = 0;
    // Only the scheme, host and port of the URL count.
    virtual void preconnect(const std::string& url, vel::domain::model::FeatureArea area) = 0;
    // The completion runs once through the dispatcher, also when the request fails or is cancelled.
    virtual uint32_t sendRequest(HttpRequest&& request, Completion&& onComplete, Dispatcher&& dispatcher) = 0;
    // maxBufferedBytes: received but unread bytes at which reading pauses; 0 for no limit.
    virtual std::unique_ptr<HttpStreamingResponse> sendStreamingRequest(
            const HttpRequest& request, size_t maxBufferedBytes, std::function<void(HttpStreamingError)>&& onError) = 0;
    // A finished or unknown request is ignored.
    virtual void cancelRequest(uint32_t requestId) = 0;
    // Closes every connection that serves no request.
    virtual void clearConnectionPool() = 0;
};

}  // namespace vel::services
