#pragma once

// The reader's handle on a streaming request. The worker's connection holds the handler too,
// so buffered bytes and the completion stay readable after the connection moved on. The error
// callback runs at most once, on the reader thread, without the handler's lock.

#include <vel/services/http/HttpStreamingResponse.h>
#include <vel/services/tolmHttp/TolmStreamingRequestHandler.h>

#include <functional>
#include <memory>

namespace vel::services::tolmHttp {

class TolmStreamingResponse : public HttpStreamingResponse {
public:
    TolmStreamingResponse(std::shared_ptr<TolmStreamingRequestHandler> handler,
                          std::function<void(HttpStreamingError)> onStreamError);
    // Cancels, then lets go of the callback and the handler.
    ~TolmStreamingResponse() override;
    TolmStreamingResponse(const TolmStreamingResponse&) = delete;
    TolmStreamingResponse& operator=(const TolmStreamingResponse&) = delete;

    void finishedBytes(size_t n) override;
    HttpStreamingEvent getNextEvent(size_t maxBytes) override;
    void setBufferSize(int64_t bytes) override;
    int64_t getBufferSize() override;
    void cancel() override;

private:
    std::shared_ptr<TolmStreamingRequestHandler> mHandler;
    std::function<void(HttpStreamingError)> mOnStreamError;
};

}  // namespace vel::services::tolmHttp
