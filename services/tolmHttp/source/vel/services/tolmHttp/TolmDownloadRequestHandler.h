#pragma once

// The buffered request: the whole body in memory, the request and its response handed together
// to the caller's completion, once, through the caller's poster. Driven on one worker thread;
// the completion runs wherever the poster puts it and owns all it uses.

#include <vel/foundation/concurrency/UniqueFunction.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/services/tolmHttp/TolmRequestHandler.h>

#include <functional>

namespace vel::services::tolmHttp {

class TolmDownloadRequestHandler : public TolmRequestHandler {
public:
    using Poster = std::function<void(vel::foundation::UniqueFunction<void()>&&)>;
    using Completion = vel::foundation::WrappedTask<void(HttpResultPair&&)>;

    // The body kept ahead of the bytes that arrive; it grows past this as they come.
    static constexpr size_t kMaxReserve = 4u << 20;
    static constexpr const char* kNoNetworkBody = "No internet, abort sending HttpRequest";

    // post must not be empty.
    TolmDownloadRequestHandler(uint32_t requestId, HttpRequest&& request, Completion&& onComplete, Poster&& post,
                               std::shared_ptr<HttpStreamingBufferPool> pool);

    int32_t abortWithError(int32_t error) override;
    void readResponseHeaders(const char* headerText) override;

protected:
    HttpHeaders& getResponseHeaders() override { return mResponse.headers; }
    void onData(const void* data, size_t size) override;
    void onResponseComplete() override;

private:
    void fail(int32_t error);

    Poster mPost;
    Completion mOnComplete;
    HttpResponse mResponse;
};

}  // namespace vel::services::tolmHttp
