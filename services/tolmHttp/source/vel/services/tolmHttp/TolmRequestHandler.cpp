#include <netsdk/core/SocketAddrText.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/http/HttpText.h>
#include <netsdk/http/NetHttp.h>
#include <quarn/io/FileStream.h>
#include <vel/foundation/QuarnIOStringStream.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/services/http/HttpRanges.h>
#include <vel/services/logging/Log.h>
#include <vel/services/tolmHttp/HttpDebugLog.h>
#include <vel/services/tolmHttp/TolmRequestHandler.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vel::services::tolmHttp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultContentType = "application/x-www-form-urlencoded";
constexpr size_t kHeaderNameSize = 1024;
constexpr size_t kHeaderValueSize = 1024;
constexpr int32_t kInputBufferStep = 0x8000;

int32_t status(NetHttpRefT* connection, const char (&selector)[5], void* buffer = nullptr, int32_t size = 0) {
    return NetHttpStatus(connection, TolmFourCc(selector), buffer, size);
}

uint32_t hex(int32_t code) { return static_cast<uint32_t>(code); }

uint32_t connectionTag(const NetHttpRefT* connection) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(connection) & 0xffffffffu);
}

bool isSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// The URL as split by hand: no URL library, so what NetHttp sees stays what the caller gave.
struct UrlParts {
    std::string scheme;
    bool hasAuthority = false;
    bool hasUserInfo = false;
    std::string user;
    std::string password;
    std::string host;
    std::string port;
    std::string path;
    std::string query;
    bool hasFragment = false;
};

bool splitUrl(const std::string& url, UrlParts& parts) {
    size_t at = 0;
    while (at < url.size() && isSchemeChar(url[at])) ++at;
    if (url.empty() || at == url.size() || url[at] != ':') return false;
    parts.scheme = url.substr(0, at);
    ++at;
    if (url.compare(at, 2, "//") == 0) {
        at += 2;
        const size_t end = std::min(url.find_first_of("/?#", at), url.size());
        const std::string authority = url.substr(at, end - at);
        at = end;
        parts.hasAuthority = true;
        std::string hostPort = authority;
        const size_t atSign = authority.rfind('@');
        if (atSign != std::string::npos) {
            parts.hasUserInfo = true;
            const std::string userInfo = authority.substr(0, atSign);
            hostPort = authority.substr(atSign + 1);
            const size_t colon = userInfo.find(':');
            parts.user = userInfo.substr(0, colon);
            if (colon != std::string::npos) parts.password = userInfo.substr(colon + 1);
        }
        const size_t colon = hostPort.rfind(':');
        parts.host = hostPort.substr(0, colon);
        if (colon != std::string::npos) parts.port = hostPort.substr(colon + 1);
        if (!authority.empty() && parts.host.empty()) return false;
    }
    const size_t hash = url.find('#', at);
    parts.hasFragment = hash != std::string::npos;
    const std::string beforeFragment = url.substr(at, hash == std::string::npos ? std::string::npos : hash - at);
    const size_t question = beforeFragment.find('?');
    parts.path = beforeFragment.substr(0, question);
    if (question != std::string::npos) parts.query = beforeFragment.substr(question);
    return true;
}

int32_t requestType(HttpRequestMethod method) {
    switch (method) {
    case HttpRequestMethod::GET: return kNetHttpGet;
    case HttpRequestMethod::HEAD: return kNetHttpHead;
    case HttpRequestMethod::POST: return kNetHttpPost;
    case HttpRequestMethod::PUT: return kNetHttpPut;
    case HttpRequestMethod::DELETE: return kNetHttpDelete;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Unknown http request method {}", static_cast<int32_t>(method));
    return kNetHttpGet;
}

// NetHttp frames a body only for these; bytes sent after any other request would reach the
// server as the start of a new request.
bool carriesBody(HttpRequestMethod method) {
    return method == HttpRequestMethod::POST || method == HttpRequestMethod::PUT;
}

TolmRequestHandler* matchingHandler(NetHttpRefT* connection, void* userData) {
    auto* handler = static_cast<TolmRequestHandler*>(userData);
    if (handler != nullptr && connection != nullptr && handler->getConnection() == connection) {
        return handler;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Connection mismatch: callback[{:08x}] handler[{:08x}]", connectionTag(connection),
                             handler != nullptr ? handler->getConnectionId() : 0u);
    return nullptr;
}

int32_t onResponseHeaders(NetHttpRefT* connection, const char* header, uint32_t, void* userData) {
    if (TolmRequestHandler* handler = matchingHandler(connection, userData)) handler->readResponseHeaders(header);
    return 0;
}

int32_t logRequestHeaders(NetHttpRefT* connection, char* header, uint32_t, void* userData) {
    if (TolmRequestHandler* handler = matchingHandler(connection, userData)) {
        // The SDK hands the text terminated; space is what is left after it.
        const std::string_view text(header, std::strlen(header));
        VEL_LOG(DEBUG, "conn[{:08x}] req[{}]\n{}", handler->getConnectionId(), handler->getRequestId(),
                maskHeaderSecrets(text));
    }
    return 0;
}

// The certificates last seen per endpoint and server address, for requests on reused
// connections, which see no handshake.
struct CertificateCache {
    std::mutex mutex;
    std::unordered_map<uint64_t, TolmCertificateRecord> records;
};

CertificateCache& certificateCache() {
    static CertificateCache cache;
    return cache;
}

uint64_t fnv1a64Continue(uint64_t hash, std::string_view text) {
    for (const char c : text) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The TLS layer files a failed name lookup (-1) or TCP connect (-10) under its own facility,
// though no TLS was involved: they are socket errors, not a secure-connection failure.
int32_t socketLevel(int32_t code) {
    const auto low = static_cast<uint16_t>(static_cast<uint32_t>(code) & 0xFFFFu);
    if (errorFacility(code) == kFacilityTls && (low == 0xFFFFu || low == 0xFFF6u)) {
        return makeErrorCode(kFacilitySocket, low);
    }
    return code;
}

std::string formatName(const X509NameT& name) {
    return fmt::format("{}/{}/{}/{}/{}/{}", name.country, name.state, name.city, name.organization, name.unit,
                       name.common);
}

int64_t millisecondsOf(std::chrono::nanoseconds elapsed) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace

const char* toString(RequestState state) {
    static constexpr const char* kNames[] = {
            "Queued", "WaitingToSend", "SendingRequest", "WaitingForResponse", "ReceivingResponse", "ReceiveBufferFull",
            "Done",   "Error"};
    const auto value = static_cast<int32_t>(state);
    return value >= 0 && value < static_cast<int32_t>(std::size(kNames)) ? kNames[value] : "<Unknown>";
}

HttpStatus toHttpResultCode(int32_t error, int32_t statusCode) {
    if (error == 0) return static_cast<HttpStatus>(statusCode);
    static constexpr std::pair<int32_t, HttpStatus> kKnownErrors[] = {
            {kErrorCancelled, HttpStatus::OperationManuallyCancelled},
            {kErrorNoNetwork, HttpStatus::NetworkDisabledError},
            {kErrorTimeout, HttpStatus::ConnectionToServerTimedOut},
    };
    for (const auto& [code, result] : kKnownErrors) {
        if (code == error) return result;
    }
    if (errorFacility(error) == kFacilityTls) return HttpStatus::SecureConnectionError;
    static constexpr int32_t kReportedStatuses[] = {401, 403, 404, 405, 407, 409, 410, 500, 501, 503};
    if (std::find(std::begin(kReportedStatuses), std::end(kReportedStatuses), statusCode) !=
        std::end(kReportedStatuses)) {
        return static_cast<HttpStatus>(statusCode);
    }
    return HttpStatus::UnknownNetworkError;
}

bool resizeInputBuffer(NetHttpRefT* connection) {
    const int32_t needed = status(connection, "iovr");
    const int64_t size = (static_cast<int64_t>(needed) + kInputBufferStep - 1) / kInputBufferStep * kInputBufferStep;
    VEL_LOG(INFO, "conn[{:08x}] Resizing input buffer to {}", connectionTag(connection), size);
    if (size <= 0 || size > INT32_MAX) return false;
    return NetHttpControl(connection, TolmFourCc("ires"), static_cast<int32_t>(size), 0, nullptr) == 0;
}

std::string sockaddrInText(const uint8_t (&address)[16]) {
    // sockaddr_in: family, port, then the address in network order.
    uint32_t networkOrder = 0;
    std::memcpy(&networkOrder, address + 4, sizeof networkOrder);
    if (networkOrder == 0) return {};
    char text[16] = {};
    SocketInetText(SocketNtohl(networkOrder), text);
    return text;
}

TolmRequestHandler::TolmRequestHandler(uint32_t requestId, HttpRequest&& request,
                                       std::shared_ptr<HttpStreamingBufferPool> pool)
    : mRequestId(requestId), mRequest(std::move(request)), mBufferPool(std::move(pool)) {
    applyUrlRules();
    mHasRangeHeader = mRequest.headers.contains("Range");
    mConnectionClose = false;
    mAcceptEncodingAdded = true;
    mUrl = mRequest.url;
    mConnectionKey = hostKeyFromUrl(mUrl);
}

TolmRequestHandler::~TolmRequestHandler() {
    VEL_ASSERT(Fatal, isTerminalState(mRequestState), "isTerminalState(mRequestState)");
    if (mBufferPool) mBufferPool->release(std::move(mTransferBuffer));
}

void TolmRequestHandler::applyUrlRules() {
    UrlParts parts;
    // An unusable URL goes to NetHttp as given; it refuses it there.
    if (!splitUrl(mRequest.url, parts)) return;
    if (!parts.user.empty() || !parts.password.empty()) {
        const std::string credentials =
                fmt::format("{}:{}", foundation::urlDecode(parts.user), foundation::urlDecode(parts.password));
        mRequest.headers.addIfMissing("Authorization", "Basic " + foundation::base64Encode(credentials));
    }
    if (!parts.hasUserInfo && !parts.hasFragment) return;
    std::string url = parts.scheme;
    if (!parts.scheme.empty()) url += ':';
    if (!parts.host.empty()) url += "//" + parts.host;
    if (!parts.port.empty()) url += ':' + parts.port;
    url += parts.path;
    url += parts.query;
    mRequest.url = std::move(url);
}

uint32_t TolmRequestHandler::getConnectionId() const { return connectionTag(mNetHttp); }

void TolmRequestHandler::start(NetHttpRefT* connection) {
    if (isTerminalState(mRequestState)) return;
    mNetHttp = connection;
    mRequestTimer.start();

    std::unique_ptr<Quarn::IO::IStream> stream;
    if (carriesBody(mRequest.method) && !mRequest.body.empty()) {
        stream = std::make_unique<foundation::QuarnIOStringStream>(&mRequest.body);
    } else if (carriesBody(mRequest.method) && !mRequest.bodyFilePath.empty()) {
        auto file = std::make_unique<Quarn::IO::FileStream>(mRequest.bodyFilePath.c_str());
        file->Open(Quarn::IO::FileStream::kAccessFlagRead, Quarn::IO::FileStream::kCDOpenExisting);
        stream = std::move(file);
    }
    mBodyStream = std::move(stream);
    RequestState first = RequestState::WaitingForResponse;
    if (mBodyStream) {
        const Quarn::IO::size_type size = mBodyStream->GetSize();
        if (mBodyStream->GetState() != Quarn::IO::kStateSuccess || size == Quarn::IO::kSizeError) {
            setLastError(makeHandlerError(kHandlerBodyStreamMissing));
            return;
        }
        mBodySize = static_cast<int64_t>(size);
        if (mBodySize >= 1) first = RequestState::WaitingToSend;
    }
    setRequestState(first);

    HttpHeaders& headers = mRequest.headers;
    if (isImageServiceUrl(mUrl)) headers.set(kImageResolutionHeader, kImageResolutionValue);
    headers.addIfMissing("User-Agent", getUserAgent());
    headers.addIfMissing("Accept", "*/*");
    headers.addIfMissing("Connection", "close");
    mConnectionClose = foundation::equalsIgnoreCase(headers.get("Connection"), "close");
    if (mHasRangeHeader) {
        headers.set("Accept-Encoding", "identity");
        mAcceptEncodingAdded = false;
    } else {
        mAcceptEncodingAdded = headers.addIfMissing("Accept-Encoding", "gzip, deflate, identity").second;
    }
    headers.erase("Content-Length");
    if (mRequest.method == HttpRequestMethod::POST && mBodySize > 0 &&
        headers.addIfMissing("Content-Type", kDefaultContentType).second) {
        VEL_LOG(WARN, "conn[{:08x}] req[{}] content-type missing in HTTP POST, defaulting to {}", getConnectionId(),
                mRequestId, kDefaultContentType);
    }

    std::string headerText = formatHeaderLines(headers);
    if (NetHttpControl(mNetHttp, TolmFourCc("apnd"), 0, 0, headerText.data()) < 0) {
        setLastError(makeHandlerError(kHandlerHeaderRefused));
        return;
    }
    const int64_t timeoutMs = mRequest.timeout.count() < 1 ? kDefaultTimeoutMs : mRequest.timeout.count();
    NetHttpControl(mNetHttp, TolmFourCc("time"), static_cast<int32_t>(std::min<int64_t>(timeoutMs, INT32_MAX)), 0,
                   nullptr);

    const std::string url = foundation::replaceAll(mUrl, " ", "%20");
    for (;;) {
        const int32_t rc = issueRequest(url);
        if (rc >= 0) return;
        if (rc == kNetHttpHeaderTooLarge) {
            if (resizeInputBuffer(mNetHttp)) continue;
            setLastError(kErrorNoBuffer);
            return;
        }
        setLastError(makeErrorCode(kFacilityNetHttp, rc));
        return;
    }
}

int32_t TolmRequestHandler::issueRequest(const std::string& url) {
    const NetHttpCustomHeaderCbT headerLog = httpDebugSwitches().logRequestHeaders ? logRequestHeaders : nullptr;
    return NetHttpRequestWithCallbacks(mNetHttp, url.c_str(), nullptr, mBodySize, requestType(mRequest.method), nullptr,
                                       headerLog, onResponseHeaders, this);
}

TransferResult TolmRequestHandler::update() {
    TransferResult cancelled = checkCancel();
    if (cancelled.isError()) return cancelled;
    switch (mRequestState) {
    case RequestState::Queued: return makeOk(kTransferQueued);
    case RequestState::WaitingToSend:
    case RequestState::SendingRequest: return sendStep();
    case RequestState::WaitingForResponse: return responseWaitStep();
    case RequestState::ReceivingResponse: return receiveSomeResponseBody();
    case RequestState::ReceiveBufferFull: return makeOk(kTransferPending);
    case RequestState::Done: return makeOk(kTransferFinished);
    case RequestState::Error: return makeError(mLastError);
    }
    VEL_LOG(FATAL, "Unhandled request state {}", static_cast<int32_t>(mRequestState));
    return makeError(setLastError(makeHandlerError(kHandlerUnhandledState)));
}

void TolmRequestHandler::cancel() {
    if (isTerminalState(mRequestState)) return;
    mLastError = kErrorCancelled;
    setRequestState(RequestState::Error);
}

int32_t TolmRequestHandler::abortWithError(int32_t error) {
    mRequestTimer.start();
    return setLastError(error);
}

TransferResult TolmRequestHandler::checkCancel() { return makeOk(kTransferPending); }

void TolmRequestHandler::setRequestState(RequestState next) {
    if (next == mRequestState) return;
    if (isTerminalState(mRequestState)) {
        VEL_ASSERT_UNCONDITIONAL(Error, "conn[{:08x}] req[{}] Trying to set request state to {} while in {} state",
                                 getConnectionId(), mRequestId, toString(next), toString(mRequestState));
        return;
    }
    if (next == RequestState::Done && mContentLength > 0 && mContentLength != mBytesReceived) {
        VEL_LOG(ERROR, "conn[{:08x}] req[{}] Done after only receiving {}/{} bytes", getConnectionId(), mRequestId,
                mBytesReceived, mContentLength);
        // A body cut short is no success.
        if (mBytesReceived < mContentLength) {
            mLastError = kErrorTransportFailed;
            next = RequestState::Error;
        }
    }
    mVisitedStates |= 1u << (static_cast<uint32_t>(next) & 31u);
    mRequestState = next;
    if (next == RequestState::Error) {
        if (mLastError == kErrorCancelled) {
            onResponseComplete();
            return;
        }
        HttpStreamingError error;
        error.codes.push_back(static_cast<int64_t>(mLastError));
        if (mLastError == kErrorTransportFailed) error.type = 2;
        else if (mLastError == kErrorInvalidRange) error.type = 3;
        else if (errorFacility(mLastError) == kFacilityTls) error.type = 1;
        onError(error);
    }
    if (isTerminalState(mRequestState)) onResponseComplete();
}

int32_t TolmRequestHandler::setLastError(int32_t error) {
    if (error == 0) {
        const int32_t resolved = resolveLastError();
        VEL_LOG(ERROR, "conn[{:08x}] req[{}] setLastError(0) called: state[{}] last[{:08x}] error[{:08x}]",
                getConnectionId(), mRequestId, static_cast<int32_t>(mRequestState), hex(mLastError), hex(resolved));
        error = resolved;
    }
    mLastError = error;
    setRequestState(RequestState::Error);
    return error;
}

int32_t TolmRequestHandler::resolveLastError() const {
    if (mLastError != 0) return mLastError;
    if (mNetHttp != nullptr) {
        if (const int32_t result = status(mNetHttp, "hres"); result != 0) return socketLevel(result);
        if (const int32_t tls = status(mNetHttp, "fail"); tls != 0)
            return socketLevel(makeErrorCode(kFacilityTls, tls));
        if (const int32_t socket = status(mNetHttp, "serr"); socket != 0) return makeErrorCode(kFacilitySocket, socket);
    }
    return makeErrorCode(kFacilityHandler, static_cast<int32_t>(mVisitedStates & 0xFFFFu));
}

int32_t TolmRequestHandler::resolveLastErrorUnlessStatus() const {
    return mStatusCode != 0 ? mLastError : resolveLastError();
}

int32_t TolmRequestHandler::makeHandlerError(uint16_t code) const {
    return makeErrorCode(kFacilityHandler + static_cast<int32_t>(mRequestState), code);
}

std::string TolmRequestHandler::peerAddressText() const {
    if (mNetHttp == nullptr) return {};
    uint8_t address[16] = {};
    if (status(mNetHttp, "addr", address, sizeof address) == 0) std::memset(address, 0, sizeof address);
    return sockaddrInText(address).substr(0, 255);
}

std::string TolmRequestHandler::certificateSummary() const {
    if (!mCertificateInfo.valid) return {};
    const NetSSLCertInfo info = mCertificateInfo.record.info();
    return fmt::format("issuer[{}] subject[{}]", formatName(info.issuer), formatName(info.subject));
}

int32_t TolmRequestHandler::toTransportError() const {
    if (mNetHttp == nullptr) return kErrorTransportFailed;
    if (const int32_t tls = status(mNetHttp, "fail"); tls != 0) return socketLevel(makeErrorCode(kFacilityTls, tls));
    if (const int32_t socket = status(mNetHttp, "serr"); socket != 0) return makeErrorCode(kFacilitySocket, socket);
    if (const int32_t result = status(mNetHttp, "hres"); result != 0) return socketLevel(result);
    return kErrorTransportFailed;
}

void TolmRequestHandler::reportProgress(int64_t done, int64_t total) {
    // Once the request has ended its record may already be with the caller.
    if (isTerminalState(mRequestState) || !mRequest.progressCallback) return;
    mRequest.progressCallback(done, total);
}

bool TolmRequestHandler::takeTransferBuffer() {
    if (!mTransferBuffer && mBufferPool) mTransferBuffer = mBufferPool->acquire();
    return mTransferBuffer != nullptr;
}

TransferResult TolmRequestHandler::sendStep() {
    TransferResult sent = sendSomeRequestBody();
    if (sent.isError()) return makeError(setLastError(sent.peekErrorUnchecked()));
    const int32_t value = sent.peekUnchecked();
    if (value == kTransferBodySent) {
        setRequestState(RequestState::WaitingForResponse);
        return makeOk(kTransferPending);
    }
    if (value == 0) {
        setRequestState(RequestState::WaitingToSend);
        return makeOk(kTransferPending);
    }
    setRequestState(RequestState::SendingRequest);
    return makeOk(kTransferReady);
}

TransferResult TolmRequestHandler::sendSomeRequestBody() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSliceMs);
    if (!mBodyStream || mBodyStream->GetState() != Quarn::IO::kStateSuccess) {
        return makeError(makeHandlerError(kHandlerBodyStreamMissing));
    }
    if (!takeTransferBuffer()) return makeError(kErrorNoBuffer);
    const bool logBody = httpDebugSwitches().logRequestBody;
    HttpStreamingBuffer& buffer = *mTransferBuffer;
    int32_t total = 0;
    for (;;) {
        if (buffer.consumed.load() == buffer.committed.load()) {
            buffer.committed.store(0);
            buffer.consumed.store(0);
            const Quarn::IO::size_type got = mBodyStream->Read(buffer.data.data(), buffer.data.size());
            if (mBodyStream->GetState() != Quarn::IO::kStateSuccess || got == Quarn::IO::kSizeError) {
                return makeError(makeHandlerError(kHandlerBodyStreamRead));
            }
            buffer.committed.store(got);
            if (got == 0) {
                if (mBodyBytesSent == mBodySize) {
                    mBodyStream.reset();
                    return makeOk(kTransferBodySent);
                }
                VEL_ASSERT_UNCONDITIONAL(Fatal, "Fatal error reading request body");
                return makeError(makeHandlerError(kHandlerBodyStreamRead));
            }
        }
        NetHttpUpdate(mNetHttp);
        const uint64_t consumed = buffer.consumed.load();
        const auto pending = static_cast<int32_t>(buffer.committed.load() - consumed);
        const char* data = reinterpret_cast<const char*>(buffer.data.data()) + consumed;
        const int32_t accepted = NetHttpSend(mNetHttp, data, pending);
        if (accepted < 0) return makeError(resolveLastError());
        if (logBody && accepted > 0) {
            VEL_LOG(DEBUG, "conn[{:08x}] req[{}] Sent request: url: [{}], body: [{}]", getConnectionId(), mRequestId,
                    mUrl, printableMasked(std::string_view(data, static_cast<size_t>(accepted))));
        }
        buffer.consumed.fetch_add(static_cast<uint64_t>(accepted));
        mBodyBytesSent += accepted;
        if (accepted > 0) reportProgress(mBodyBytesSent, mBodySize);
        total += accepted;
        if (buffer.consumed.load() != buffer.committed.load() || Clock::now() > deadline) return makeOk(total);
    }
}

TransferResult TolmRequestHandler::responseWaitStep() {
    NetHttpUpdate(mNetHttp);
    if (mRequestState == RequestState::Error) return makeError(mLastError);
    if (mRequestState == RequestState::Done) return makeOk(kTransferFinished);
    const int32_t data = status(mNetHttp, "data");
    if (data > 0) {
        setRequestState(RequestState::ReceivingResponse);
        return receiveSomeResponseBody();
    }
    if (data < 0) {
        if (status(mNetHttp, "time") != 0) {
            mLastError = kErrorTimeout;
            setRequestState(RequestState::Error);
            return makeError(kErrorTimeout);
        }
        return makeError(setLastError(resolveLastError()));
    }
    // A header block larger than the input buffer waits here until the buffer grows.
    if (status(mNetHttp, "iovr") > 0) {
        if (!resizeInputBuffer(mNetHttp)) return makeError(setLastError(kErrorNoBuffer));
        return makeOk(kTransferReady);
    }
    if (status(mNetHttp, "done") <= 0) return makeOk(kTransferNoData);
    setRequestState(RequestState::Done);
    return mRequestState == RequestState::Error ? TransferResult(makeError(mLastError))
                                                : TransferResult(makeOk(kTransferFinished));
}

TransferResult TolmRequestHandler::receiveSomeResponseBody() {
    TransferResult received = receiveLoop();
    if (received.isError()) {
        int32_t code = received.peekErrorUnchecked();
        if (code == kErrorReceiveFailed) code = toTransportError();
        return makeError(setLastError(code));
    }
    const int32_t value = received.peekUnchecked();
    if (value == kTransferFinished) {
        setRequestState(RequestState::Done);
        if (mRequestState == RequestState::Error) return makeError(mLastError);
        return makeOk(kTransferFinished);
    }
    return makeOk(value <= 0 ? kTransferPending : kTransferReady);
}

TransferResult TolmRequestHandler::receiveLoop() {
    if (mRequestState != RequestState::ReceivingResponse) return makeOk(kTransferNoData);
    const auto startTime = Clock::now();
    int32_t count = 0;
    while (Clock::now() - startTime <= std::chrono::milliseconds(kSliceMs)) {
        auto span = getReceiveBuffer();
        if (span.isError()) return makeError(span.peekErrorUnchecked());
        Span area = span.peekUnchecked();
        int32_t n = 0;
        TransferResult read =
                readResponseBody(area.data(), static_cast<int32_t>(std::min<size_t>(area.size(), INT32_MAX)), &n);
        if (n > 0) {
            mBytesReceived += n;
            bool decoded = true;
            if (mContentDecoder) {
                decoded = mContentDecoder->decode(reinterpret_cast<const char*>(area.data()), static_cast<size_t>(n))
                                  .isOk();
            } else {
                commitReceiveBuffer(area.data(), static_cast<size_t>(n));
            }
            count += n;
            reportProgress(mBytesReceived, mContentLength);
            if (mRequestState == RequestState::Error) return makeError(mLastError);
            if (!decoded) return makeError(makeHandlerError(kHandlerDecodeFailed));
        }
        if (read.isError()) return read;
        const int32_t value = read.peekUnchecked();
        if (value < 0) {
            if (value == kTransferFinished && mContentDecoder) {
                const bool finished = mContentDecoder->finish().isOk();
                if (mRequestState == RequestState::Error) return makeError(mLastError);
                if (!finished) return makeError(makeHandlerError(kHandlerDecodeFailed));
            }
            if (mRequestState == RequestState::Error) return makeError(mLastError);
            if (value == kTransferFinished) return makeOk(kTransferFinished);
            break;
        }
        if (n == 0 || mRequestState != RequestState::ReceivingResponse) break;
    }
    if (mRequestState == RequestState::Error) return makeError(mLastError);
    return makeOk(count < 1 ? kTransferNoData : count);
}

TransferResult TolmRequestHandler::readResponseBody(void* buffer, int32_t size, int32_t* received) {
    *received = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSliceMs);
    auto* out = static_cast<char*>(buffer);
    for (;;) {
        NetHttpUpdate(mNetHttp);
        int32_t rc = NetHttpRecv(mNetHttp, out, 1, size);
        if (rc == kNetHttpHeadOnly) {
            rc = kNetHttpComplete;
        } else if (rc == kNetHttpHeaderTooLarge) {
            if (!resizeInputBuffer(mNetHttp)) return makeError(kErrorNoBuffer);
        } else if (rc < 0 && rc != kNetHttpComplete && rc != kNetHttpNotYet && rc != -18) {
            return makeError(makeErrorCode(kFacilityNetHttp, rc));
        } else if (rc > 0) {
            *received += rc;
            out += rc;
            size -= rc;
        }
        const int32_t reported = rc == kNetHttpHeaderTooLarge ? kNetHttpNotYet : rc;
        if ((rc <= 0 && rc != kNetHttpHeaderTooLarge) || size == 0) {
            // The body may have ended exactly at the buffer's end.
            if (size == 0 && NetHttpRecv(mNetHttp, nullptr, 0, 0) == kNetHttpComplete) {
                return makeOk(kTransferFinished);
            }
            return makeOk(reported);
        }
        if (Clock::now() > deadline) return makeOk(reported);
    }
}

vel::Result<TolmRequestHandler::Span, int32_t> TolmRequestHandler::getReceiveBuffer() {
    if (!takeTransferBuffer()) return makeError(kErrorNoBuffer);
    return makeOk(Span(mTransferBuffer->data.data(), mTransferBuffer->data.size()));
}

void TolmRequestHandler::commitReceiveBuffer(const void* data, size_t size) { onData(data, size); }

void TolmRequestHandler::onData(const void* data, size_t size) {
    VEL_ASSERT_UNCONDITIONAL(Fatal, "TolmRequestHandler::onData({:016x}, {}) called", reinterpret_cast<uintptr_t>(data),
                             size);
}

HttpHeaders& TolmRequestHandler::getResponseHeaders() {
    VEL_ASSERT_UNCONDITIONAL(Fatal, "TolmRequestHandler::getResponseHeaders() called");
    thread_local HttpHeaders empty;
    empty.clear();
    return empty;
}

void TolmRequestHandler::onResponseComplete() {
    const double seconds = static_cast<double>(mTransferTimer.elapsed().count()) / 1e9;
    const double rate = seconds > 0 ? static_cast<double>(mBytesReceived) / seconds / 131072.0 : 0.0;
    VEL_LOG(DEBUG,
            "conn[{:08x}] req[{}] HttpRequest completed: url[{}] status[{}/{}] error[{:08x}] totalBytes[{}] "
            "bitrate[{:.1f}Mbps]",
            getConnectionId(), mRequestId, mUrl, mStatusCode,
            static_cast<int32_t>(toHttpResultCode(mLastError, mStatusCode)), hex(mLastError), mBytesReceived, rate);
}

void TolmRequestHandler::onError(const HttpStreamingError& error) {
    VEL_LOG(ERROR, "conn[{:08x}] req[{}] url[{}] error[{:08x}]", getConnectionId(), mRequestId, mUrl,
            error.codes.empty() ? 0u : static_cast<uint32_t>(error.codes.front()));
}

void TolmRequestHandler::readResponseHeaders(const char* headerText) {
    if (httpDebugSwitches().logResponseHeaders) {
        VEL_LOG(DEBUG, "conn[{:08x}] req[{}] Headers received\n{}", getConnectionId(), mRequestId,
                maskHeaderSecrets(headerText));
    }
    HttpHeaders& headers = getResponseHeaders();
    headers.clear();
    mContentDecoder.reset();
    mContentLength = -1;
    updateCertificateInfo();
    mTransferTimer.start();
    mStatusCode = mNetHttp != nullptr ? status(mNetHttp, "code") : 0;
    VEL_LOG(DEBUG, "conn[{:08x}] req[{}] Initial response received after {}ms", getConnectionId(), mRequestId,
            millisecondsOf(mRequestTimer.elapsed()));
    parseHeaderBlock(headerText, headers);

    std::optional<int64_t> length;
    auto parsed = parseContentLength(headers);
    if (parsed.isOk()) length = parsed.peekUnchecked();
    if (length && mRequest.method != HttpRequestMethod::HEAD) mContentLength = *length;

    if (mHasRangeHeader) {
        switch (validateRangeResponse(mRequest.method, mRequest.headers, mStatusCode, headers)) {
        case RangeValidation::AlreadyComplete:
            if (length) {
                // The body is not read, so the connection cannot carry another request.
                mConnectionClose = true;
                mStatusCode = 416;
                mContentLength = 0;
                headers.erase("Content-Length");
                headers.set("Content-Range", fmt::format("bytes */{}", *length));
                setRequestState(RequestState::Done);
                return;
            }
            VEL_LOG(ERROR, "conn[{:08x}] req[{}] Completed range validation requires a known response content length",
                    getConnectionId(), mRequestId);
            mLastError = kErrorInvalidRange;
            setRequestState(RequestState::Error);
            return;
        case RangeValidation::Invalid:
            VEL_LOG(ERROR,
                    "conn[{:08x}] req[{}] Invalid range response status [{}] content range [{}] for requested range "
                    "[{}]",
                    getConnectionId(), mRequestId, mStatusCode, headers.get("Content-Range"),
                    mRequest.headers.get("Range"));
            mLastError = kErrorInvalidRange;
            setRequestState(RequestState::Error);
            return;
        case RangeValidation::Satisfied:
        case RangeValidation::NotApplicable: break;
        }
    }
    if (!mConnectionClose) mConnectionClose = foundation::equalsIgnoreCase(headers.get("Connection"), "close");
    configureContentDecoder(headers);
}

void TolmRequestHandler::parseHeaderBlock(const char* headerText, HttpHeaders& headers) {
    std::vector<char> name(kHeaderNameSize);
    std::vector<char> value(kHeaderValueSize);
    const char* position = headerText;
    while (position != nullptr && *position != '\0') {
        const char* next = nullptr;
        const int32_t rc = HttpTextNextField(nullptr, position, name.data(), static_cast<int32_t>(name.size()),
                                             value.data(), static_cast<int32_t>(value.size()), &next);
        if (rc < 0) {
            const char* ignored = nullptr;
            const int32_t needed = HttpTextNextField(nullptr, position, name.data(), static_cast<int32_t>(name.size()),
                                                     nullptr, 0, &ignored);
            // The end of the block, or a name too long to keep.
            if (needed < 0 || static_cast<size_t>(needed) <= value.size()) break;
            value.resize(static_cast<size_t>(needed));
            continue;
        }
        headers.add(std::string(name.data()), std::string(value.data()));
        if (next == nullptr || next == position) break;
        position = next;
    }
}

void TolmRequestHandler::configureContentDecoder(const HttpHeaders& headers) {
    const auto found = headers.find("Content-Encoding");
    if (found != headers.end() && mAcceptEncodingAdded) {
        mContentDecoder.reset();
        if (found->second == "gzip") {
            mContentDecoder = std::make_unique<ZlibDecoder>(vel::archive::CompressionFormat::Gzip);
        } else if (found->second == "deflate") {
            mContentDecoder = std::make_unique<ZlibDecoder>(vel::archive::CompressionFormat::Zlib);
        } else {
            VEL_LOG(ERROR, "conn[{:08x}] req[{}] Invalid encoding {}", getConnectionId(), mRequestId, found->second);
        }
    }
    if (mContentDecoder) {
        mContentDecoder->output = [this](const char* data, size_t size) { onData(data, size); };
    }
}

void TolmRequestHandler::updateCertificateInfo() {
    uint8_t address[16] = {};
    if (mNetHttp == nullptr || status(mNetHttp, "addr", address, sizeof address) == 0) {
        std::memset(address, 0, sizeof address);
    }
    const uint64_t key = fnv1a64Continue(mConnectionKey, sockaddrInText(address));
    const std::optional<TolmCertificateRecord> record =
            mNetHttp != nullptr ? tolmHttp::getCertificateInfo(mNetHttp) : std::nullopt;
    CertificateCache& cache = certificateCache();
    std::lock_guard lock(cache.mutex);
    if (record) {
        cache.records[key] = *record;
        mCertificateInfo.record = *record;
        mCertificateInfo.valid = true;
        return;
    }
    const auto found = cache.records.find(key);
    if (found != cache.records.end()) {
        mCertificateInfo.record = found->second;
        mCertificateInfo.valid = true;
    }
}

}  // namespace vel::services::tolmHttp
