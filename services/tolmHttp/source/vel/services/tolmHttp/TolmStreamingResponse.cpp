/*
 * Passes the reader's calls on to the shared handler and adds one thing: the first completion that
 * carries an error also goes to the error callback, before getNextEvent returns it. Destroying the
 * response cancels the stream, so the worker does not go on receiving for a reader that has left.
 */
#include <vel/services/tolmHttp/TolmStreamingResponse.h>

#include <utility>

namespace vel::services::tolmHttp {

TolmStreamingResponse::TolmStreamingResponse(std::shared_ptr<TolmStreamingRequestHandler> handler,
                                             std::function<void(HttpStreamingError)> onStreamError)
    : mHandler(std::move(handler)), mOnStreamError(std::move(onStreamError)) {}

TolmStreamingResponse::~TolmStreamingResponse() {
    cancel();
    mOnStreamError = nullptr;
    mHandler.reset();
}

void TolmStreamingResponse::finishedBytes(size_t n) { mHandler->finishedBytes(n); }

HttpStreamingEvent TolmStreamingResponse::getNextEvent(size_t maxBytes) {
    HttpStreamingEvent event = mHandler->getNextEvent(maxBytes);
    // A stream ended by cancel alone completes without an error, so it does not reach the
    // callback.
    if (auto* complete = std::get_if<HttpStreamingComplete>(&event); complete != nullptr && complete->error) {
        // Moved out first: a completion read again finds no callback.
        if (auto callback = std::exchange(mOnStreamError, nullptr)) callback(*complete->error);
    }
    return event;
}

void TolmStreamingResponse::setBufferSize(int64_t bytes) { mHandler->setBufferSize(bytes); }

int64_t TolmStreamingResponse::getBufferSize() { return mHandler->getBufferSize(); }

void TolmStreamingResponse::cancel() {
    if (mHandler) mHandler->cancelByReader();
}

}  // namespace vel::services::tolmHttp
