#pragma once

// One HTTP exchange over one SDK HTTP handle: the request's preparation, the state machine that
// sends its body and receives the response, the response header block with its range check and
// content decoding, and the terminal dispatch to the subclass. A handler is driven by its
// connection on one worker thread (start, then update every turn); its callbacks (progress,
// onData, onError, onResponseComplete) run there too. No lock except the process-wide
// certificate cache.

#include <vel/domain/model/FeatureArea.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/services/http/HttpRequest.h>
#include <vel/services/http/HttpStreaming.h>
#include <vel/services/tolmHttp/ContentDecoder.h>
#include <vel/services/tolmHttp/HttpStreamingBufferPool.h>
#include <vel/services/tolmHttp/TolmHttpUtils.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct NetHttpRefT;

namespace Quarn::IO {
class IStream;
}

namespace vel::services::tolmHttp {

// One pump's outcome: a value below, or the error code.
using TransferResult = vel::Result<int32_t, int32_t>;

inline constexpr int32_t kTransferFinished = -1;
inline constexpr int32_t kTransferNoData = -3;
inline constexpr int32_t kTransferQueued = -100;
inline constexpr int32_t kTransferBodySent = -101;
inline constexpr int32_t kTransferReady = -106;
inline constexpr int32_t kTransferPending = -109;
inline constexpr int32_t kTransferIdle = -113;

// Error codes: bit 31 failure, bit 29 customer, an 11-bit facility, a 16-bit code.
inline constexpr int32_t kFacilitySocket = 128;
inline constexpr int32_t kFacilityNetHttp = 129;
inline constexpr int32_t kFacilityTls = 130;
inline constexpr int32_t kFacilityHandler = 200;

constexpr int32_t makeErrorCode(int32_t facility, int32_t code) {
    return static_cast<int32_t>(0xA0000000u | ((static_cast<uint32_t>(facility) & 0x7FFu) << 16) |
                                (static_cast<uint32_t>(code) & 0xFFFFu));
}
constexpr int32_t errorFacility(int32_t error) {
    return static_cast<int32_t>((static_cast<uint32_t>(error) >> 16) & 0x7FFu);
}

inline constexpr int32_t kErrorCancelled = static_cast<int32_t>(0xA0C8FF97u);
inline constexpr int32_t kErrorNoNetwork = static_cast<int32_t>(0xA0C8FF92u);
inline constexpr int32_t kErrorResponseTooLarge = static_cast<int32_t>(0xA0C8FF90u);
inline constexpr int32_t kErrorInvalidRange = static_cast<int32_t>(0xA0C8FF8Eu);
inline constexpr int32_t kErrorTransportFailed = static_cast<int32_t>(0xA0C8FF8Du);
inline constexpr int32_t kErrorTimeout = static_cast<int32_t>(0xA081FFEFu);
inline constexpr int32_t kErrorNoBuffer = static_cast<int32_t>(0xA081FFF0u);
inline constexpr int32_t kErrorReceiveFailed = static_cast<int32_t>(0xA081FFFEu);

// The 16-bit codes of makeHandlerError.
inline constexpr uint16_t kHandlerBodyStreamMissing = 0x0066;
inline constexpr uint16_t kHandlerBodyStreamRead = 0x0067;
inline constexpr uint16_t kHandlerDecodeFailed = 0x0068;
inline constexpr uint16_t kHandlerUnhandledState = 0x006B;
inline constexpr uint16_t kHandlerHeaderRefused = 0x006F;

// Each slice of sending or receiving stops after this long.
inline constexpr int64_t kSliceMs = 200;
inline constexpr int64_t kDefaultTimeoutMs = 30000;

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

// The state's name; "<Unknown>" outside the enumeration.
const char* toString(RequestState state);
inline bool isTerminalState(RequestState state) { return state == RequestState::Done || state == RequestState::Error; }

// The outcome a finished request reports for its last error and HTTP status.
HttpStatus toHttpResultCode(int32_t error, int32_t status);
// Needed input-buffer size rounded up to 32 KiB; true when the SDK took it.
bool resizeInputBuffer(NetHttpRefT* connection);
// Dotted text of the IPv4 address in a 16-byte socket address; empty for an all-zero one.
std::string sockaddrInText(const uint8_t (&address)[16]);

class TolmRequestHandler {
public:
    struct CertificateInfo {
        TolmCertificateRecord record;
        bool valid = false;
    };
    using Span = std::span<uint8_t>;

    TolmRequestHandler(uint32_t requestId, HttpRequest&& request, std::shared_ptr<HttpStreamingBufferPool> pool);
    virtual ~TolmRequestHandler();
    TolmRequestHandler(const TolmRequestHandler&) = delete;
    TolmRequestHandler& operator=(const TolmRequestHandler&) = delete;

    // Binds the SDK handle and issues the request; nothing once Done or Error.
    virtual void start(NetHttpRefT* connection);
    // One bounded pump, just after the caller pumped the SDK handle.
    virtual TransferResult update();
    // Ends the request as cancelled; a finished or failed handler keeps its state.
    virtual void cancel();
    // Fails a request that cannot be sent.
    virtual int32_t abortWithError(int32_t error);

    uint32_t getRequestId() const { return mRequestId; }
    RequestState getState() const { return mRequestState; }
    int32_t getLastError() const { return mLastError; }
    int32_t getStatusCode() const { return mStatusCode; }
    int64_t getContentLength() const { return mContentLength; }
    int64_t getBytesReceived() const { return mBytesReceived; }
    uint32_t getVisitedStates() const { return mVisitedStates; }
    vel::domain::model::FeatureArea getFeatureArea() const { return mRequest.featureArea; }
    uint64_t getConnectionKey() const { return mConnectionKey; }
    const std::string& getUrl() const { return mUrl; }
    const HttpRequest& getRequest() const { return mRequest; }
    const CertificateInfo& getCertificateInfo() const { return mCertificateInfo; }
    bool acceptEncodingAdded() const { return mAcceptEncodingAdded; }
    // The connection is not to be reused after this exchange.
    bool shouldCloseConnection() const { return mConnectionClose; }
    // The SDK handle between start and the end of the request; not owned.
    NetHttpRefT* getConnection() const { return mNetHttp; }
    // The low 32 bits of the SDK handle, as logs show it.
    uint32_t getConnectionId() const;

    // Called by the SDK's header callback.
    virtual void readResponseHeaders(const char* headerText);

protected:
    virtual HttpHeaders& getResponseHeaders() = 0;
    virtual TransferResult checkCancel();
    virtual TransferResult receiveSomeResponseBody();
    virtual TransferResult readResponseBody(void* buffer, int32_t size, int32_t* received);
    virtual vel::Result<Span, int32_t> getReceiveBuffer();
    virtual void commitReceiveBuffer(const void* data, size_t size);
    virtual void onData(const void* data, size_t size) = 0;
    virtual void onResponseComplete();
    virtual void onError(const HttpStreamingError& error);

    void setRequestState(RequestState next);
    int32_t setLastError(int32_t error);
    // mLastError, else what the connection says, else the visited states.
    int32_t resolveLastError() const;
    // mLastError unchanged (even 0) once an HTTP status arrived, else resolveLastError.
    int32_t resolveLastErrorUnlessStatus() const;
    int32_t makeHandlerError(uint16_t code) const;
    // The connection's peer address as text (at most 255 characters); empty without one.
    std::string peerAddressText() const;
    // "issuer[...] subject[...]" of the captured certificate; empty when none was captured.
    std::string certificateSummary() const;
    void reportProgress(int64_t done, int64_t total);

    RequestState mRequestState = RequestState::Queued;
    uint32_t mVisitedStates = 1;
    int32_t mLastError = 0;
    NetHttpRefT* mNetHttp = nullptr;
    uint32_t mRequestId;
    HttpRequest mRequest;
    bool mHasRangeHeader = false;
    bool mConnectionClose = false;
    bool mAcceptEncodingAdded = true;
    std::string mUrl;
    uint64_t mConnectionKey = 0;
    std::unique_ptr<Quarn::IO::IStream> mBodyStream;
    int64_t mBodySize = 0;
    int64_t mBodyBytesSent = 0;
    HttpStreamingBufferPool::BufferPtr mTransferBuffer;
    std::shared_ptr<HttpStreamingBufferPool> mBufferPool;
    std::unique_ptr<ContentDecoder> mContentDecoder;
    CertificateInfo mCertificateInfo;
    vel::foundation::SimpleTimer mRequestTimer;
    vel::foundation::SimpleTimer mTransferTimer;
    int32_t mStatusCode = 0;
    int64_t mContentLength = -1;
    int64_t mBytesReceived = 0;

private:
    void applyUrlRules();
    int32_t issueRequest(const std::string& url);
    TransferResult sendStep();
    TransferResult sendSomeRequestBody();
    TransferResult responseWaitStep();
    TransferResult receiveLoop();
    int32_t toTransportError() const;
    bool takeTransferBuffer();
    void configureContentDecoder(const HttpHeaders& headers);
    void updateCertificateInfo();
    void parseHeaderBlock(const char* headerText, HttpHeaders& headers);
};

using TolmRequestHandlerRef = std::shared_ptr<TolmRequestHandler>;

}  // namespace vel::services::tolmHttp
