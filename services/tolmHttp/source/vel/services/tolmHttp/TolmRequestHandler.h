#pragma once

// What a connection needs of the request handler it carries: the request's identity and
// state, and the calls that start, pump and cancel it. Handlers run on their worker's thread.

#include <vel/domain/model/FeatureArea.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/http/HttpRequest.h>

#include <cstdint>
#include <memory>
#include <string>

struct NetHttpRefT;

namespace vel::services::tolmHttp {

// One pump's outcome: a value below, or the handler's error.
using TransferResult = vel::Result<int32_t, int32_t>;

inline constexpr int32_t kTransferQueued = -100;
inline constexpr int32_t kTransferIdle = -113;
inline constexpr int32_t kTransferPending = -109;
inline constexpr int32_t kTransferReady = -106;
inline constexpr int32_t kTransferFinished = -1;

// The error a cancelled request ends with.
inline constexpr uint32_t kErrorCancelled = 0xA0C8FF97;

enum class RequestState : int32_t {
    Queued = 0,
    WaitingToSend = 1,
    SendingRequest = 2,
    WaitingForResponse = 3,
    ReceivingResponse = 4,
    ReceiveBufferFull = 5,
    Done = 6,
    Error = 7,
};

// "Queued" ... "Error"; "Unknown" for any other value.
const char* toString(RequestState state);

class TolmRequestHandler {
public:
    TolmRequestHandler(uint32_t requestId, const HttpRequest& request);
    virtual ~TolmRequestHandler() = default;
    TolmRequestHandler(const TolmRequestHandler&) = delete;
    TolmRequestHandler& operator=(const TolmRequestHandler&) = delete;

    uint32_t getRequestId() const { return mRequestId; }
    RequestState getState() const { return mState; }
    vel::domain::model::FeatureArea getFeatureArea() const { return mFeatureArea; }
    uint64_t getHostKey() const { return mHostKey; }
    const std::string& getUrl() const { return mUrl; }
    // The request or its response carried "Connection: close".
    bool shouldCloseConnection() const { return mCloseConnection; }

    // Binds the handler to the SDK handle and begins the request; nothing once Done or Error.
    virtual void start(NetHttpRefT* handle) = 0;
    // One pump of the request, just after the caller pumped the SDK handle.
    virtual TransferResult update() = 0;
    // Ends the request as cancelled; a finished or failed handler keeps its state.
    virtual void cancel();

protected:
    uint32_t mRequestId;
    RequestState mState = RequestState::Queued;
    vel::domain::model::FeatureArea mFeatureArea;
    uint64_t mHostKey;
    std::string mUrl;
    bool mCloseConnection = false;
    uint32_t mLastError = 0;
};

using TolmRequestHandlerRef = std::shared_ptr<TolmRequestHandler>;

}  // namespace vel::services::tolmHttp
