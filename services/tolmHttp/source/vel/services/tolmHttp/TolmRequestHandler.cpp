#include <vel/services/tolmHttp/TolmHttpUtils.h>
#include <vel/services/tolmHttp/TolmRequestHandler.h>

namespace vel::services::tolmHttp {

const char* toString(RequestState state) {
    static constexpr const char* kNames[] = {
            "Queued", "WaitingToSend", "SendingRequest", "WaitingForResponse", "ReceivingResponse", "ReceiveBufferFull",
            "Done",   "Error"};
    const auto value = static_cast<int32_t>(state);
    return value >= 0 && value < static_cast<int32_t>(std::size(kNames)) ? kNames[value] : "Unknown";
}

TolmRequestHandler::TolmRequestHandler(uint32_t requestId, const HttpRequest& request)
    : mRequestId(requestId),
      mFeatureArea(request.featureArea),
      mHostKey(hostKeyFromUrl(request.url)),
      mUrl(request.url) {}

void TolmRequestHandler::cancel() {
    if (mState == RequestState::Done || mState == RequestState::Error) return;
    mLastError = kErrorCancelled;
    mState = RequestState::Error;
}

}  // namespace vel::services::tolmHttp
