/*
 * Wraps one SDK HTTP handle and the single request or preconnect using it. A request handler is
 * bound, started on the handle and pumped by update until it finishes or fails; then it is let go
 * and the handle is kept for the next. A preconnect runs the same handle without a handler, and a
 * request that arrives meanwhile takes it over. The calls are meant for one thread, since nothing
 * here is locked.
 */
#include <netsdk/core/Socket.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/http/NetHttp.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>
#include <vel/services/tolmHttp/TolmHttpConnection.h>
#include <vel/services/tolmHttp/TolmHttpUtils.h>

#include <utility>

namespace vel::services::tolmHttp {

namespace {

constexpr std::int32_t kReceiveBufferSize = 32768;
constexpr std::int32_t kPreconnectTimeoutMs = 30000;
// The TLS 1.2 suites offered, in the SDK's numbering: ECDHE-ECDSA with AES-128/256-GCM,
// ChaCha20-Poly1305, AES-128-CBC-SHA256 and AES-256-CBC-SHA384; ECDHE-RSA with AES-256-GCM,
// ChaCha20-Poly1305 and both CBC suites; RSA with AES-128-GCM. The SDK adds TLS 1.3 itself.
constexpr std::int32_t kCipherSuites = 0x3FB4;

// The array of five admits only selectors of four characters plus the terminator. The cast is
// needed because the SDK takes a non-const pointer; a null text passes none.
std::int32_t control(NetHttpRefT* handle, const char (&selector)[5], std::int32_t value, const char* text = nullptr) {
    return NetHttpControl(handle, TolmFourCc(selector), value, 0, const_cast<char*>(text));
}

std::int32_t status(NetHttpRefT* handle, const char (&selector)[5], void* buffer = nullptr, std::int32_t size = 0) {
    return NetHttpStatus(handle, TolmFourCc(selector), buffer, size);
}

long long millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TolmHttpConnection::TolmHttpConnection(const std::string& proxy) : mHandle(NetHttpCreate(kReceiveBufferSize)) {
    // A failed creation leaves a connection without a handle, which setRequestHandler refuses and
    // update reports as an error.
    if (mHandle == nullptr) return;
    control(mHandle, "keep", 1);
    // TCP_NODELAY, as curl sets it: the TLS layer writes a handshake flight one record at a time,
    // and Nagle held each later record until the server's delayed ACK, some 40 ms per connection.
    control(mHandle, "snod", 1);
    // No fetch of a failed certificate's issuer from the CA service.
    control(mHandle, "tcrt", 0);
    control(mHandle, "ciph", kCipherSuites);
    // Redirects are the client's business, not the SDK's.
    control(mHandle, "rmax", 0);
    if (!proxy.empty()) control(mHandle, "prxy", 0, proxy.c_str());
}

TolmHttpConnection::~TolmHttpConnection() { release(); }

// The source gives up its handle and flags, so exactly one object destroys the handle. The
// source's destructor then finds nothing to release.
TolmHttpConnection::TolmHttpConnection(TolmHttpConnection&& other) noexcept
    : mHandle(std::exchange(other.mHandle, nullptr)),
      mHandler(std::move(other.mHandler)),
      mIsPreconnecting(std::exchange(other.mIsPreconnecting, false)),
      mPreconnected(std::exchange(other.mPreconnected, false)),
      mPreconnectStart(other.mPreconnectStart),
      mPreconnectDone(other.mPreconnectDone) {
    other.mHandler.reset();
}

TolmHttpConnection& TolmHttpConnection::operator=(TolmHttpConnection&& other) noexcept {
    if (this != &other) {
        // Cancels this object's own request and destroys its handle before the other's are taken
        // over, or they would be lost.
        release();
        mHandle = std::exchange(other.mHandle, nullptr);
        mHandler = std::move(other.mHandler);
        other.mHandler.reset();
        mIsPreconnecting = std::exchange(other.mIsPreconnecting, false);
        mPreconnected = std::exchange(other.mPreconnected, false);
        mPreconnectStart = other.mPreconnectStart;
        mPreconnectDone = other.mPreconnectDone;
    }
    return *this;
}

void TolmHttpConnection::release() {
    // The handler was given the raw handle at start, so it is cancelled and dropped before the
    // handle is destroyed.
    reset();
    if (mHandle != nullptr) {
        NetHttpDestroy(mHandle);
        mHandle = nullptr;
    }
}

// Returns the connection to idle but keeps the handle, so it can be used again. A bound request is
// cancelled first, then the transfer is aborted.
void TolmHttpConnection::reset() {
    mIsPreconnecting = false;
    mPreconnected = false;
    if (mHandler) {
        mHandler->cancel();
        mHandler.reset();
    }
    if (mHandle != nullptr) NetHttpAbort(mHandle);
}

uint32_t TolmHttpConnection::tag() const {
    // The low 32 bits of the handle's address, to match log lines: 0x7f1234567890 gives 34567890.
    // It is 0 without a handle and is no unique key.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mHandle) & 0xffffffffu);
}

uint32_t TolmHttpConnection::getRequestHandle() const {
    return mHandler ? mHandler->getRequestId() : kInvalidRequestHandle;
}

PollHandle TolmHttpConnection::getReceiveSocket() const {
    if (mHandle == nullptr || !mHandler) return -1;
    const RequestState state = mHandler->getState();
    // Only in these two states is incoming data awaited. In the others -1 keeps the connection out
    // of the worker's poll list.
    if (state != RequestState::WaitingForResponse && state != RequestState::ReceivingResponse) return -1;
    SocketT* socket = nullptr;
    if (status(mHandle, "sock", &socket, sizeof socket) < 0) {
        VEL_LOG(ERROR, "conn[{:08x}] Failed to query HTTP receive socket", tag());
        return -1;
    }
    // The query can succeed with no socket to report.
    if (socket == nullptr) return -1;
    return SocketStatus(socket, TolmFourCc("sock"), 0, nullptr, 0);
}

void TolmHttpConnection::preconnect(const std::string& url) {
    if (!VEL_VERIFY(Error, mHandle != nullptr && !mHandler && !mIsPreconnecting,
                    "conn[{:08x}] Preconnect requires an idle connection", tag())) {
        return;
    }
    const std::string host = hostFromUrl(url);
    control(mHandle, "time", kPreconnectTimeoutMs);
    // Forgets an earlier completed preconnect, so its time is not logged for a request that
    // follows this one.
    mPreconnected = false;
    const std::int32_t result = NetHttpPreconnect(mHandle, url.c_str());
    if (result >= 0) {
        mIsPreconnecting = true;
        mPreconnectStart = Clock::now();
        VEL_LOG(INFO, "conn[{:08x}] Preconnecting to [{}]", tag(), host);
    } else {
        // A failed start is only logged; the connection stays idle and can still take a request.
        VEL_LOG(WARN, "conn[{:08x}] Preconnect to [{}] could not start: error[{}]", tag(), host, result);
    }
}

void TolmHttpConnection::setRequestHandler(TolmRequestHandlerRef handler) {
    if (mHandle == nullptr) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Attempting to set a request handler with no connection");
        return;
    }
    if (mHandler) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Attempting to set a request handler when one is already set");
        return;
    }
    if (!handler) return;
    mHandler = std::move(handler);
    if (mIsPreconnecting) {
        // Clearing the flag makes update pump the handler from now on. The handle is not aborted,
        // so the connect already under way is kept.
        mIsPreconnecting = false;
        VEL_LOG(INFO, "conn[{:08x}] req[{}] Adopting pending preconnect started [{}ms] ago", tag(),
                mHandler->getRequestId(), millisecondsSince(mPreconnectStart));
    } else if (mPreconnected) {
        // Cleared so that only the first request after the preconnect reports it.
        mPreconnected = false;
        VEL_LOG(INFO, "conn[{:08x}] req[{}] First request after preconnect completed [{}ms] ago", tag(),
                mHandler->getRequestId(), millisecondsSince(mPreconnectDone));
    }
    // update does not pump an idle connection, so the handle is brought up to date here before the
    // request starts on it.
    NetHttpUpdate(mHandle);
    mHandler->start(mHandle);
}

TransferResult TolmHttpConnection::update() {
    if (mHandle == nullptr) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Updating a null connection");
        return makeError(int32_t{-1});
    }
    if (mHandler) {
        NetHttpUpdate(mHandle);
        TransferResult result = mHandler->update();
        if (result.isError()) {
            // The abort keeps the rest of a broken transfer from reaching the next request.
            // Dropping the handler makes getRequestHandle report the invalid id, as the worker
            // asserts after an error.
            NetHttpAbort(mHandle);
            mHandler.reset();
            return result;
        }
        // An unfinished transfer keeps its handler for the next pass.
        if (result.peekUnchecked() != kTransferFinished) return result;
        // Without keep-alive the socket closes now, so the next request reconnects.
        if (mHandler->shouldCloseConnection()) NetHttpAbort(mHandle);
        mHandler.reset();
        return result;
    }
    if (mIsPreconnecting) return updatePreconnect();
    return makeOk(kTransferIdle);
}

// Reports finished for success and failure alike, because either way the connection is free and a
// queued request may use it.
TransferResult TolmHttpConnection::updatePreconnect() {
    NetHttpUpdate(mHandle);
    const std::int32_t done = status(mHandle, "done");
    // Zero means still connecting, a negative value failure and a positive one success.
    if (done == 0) return makeOk(kTransferPending);
    mIsPreconnecting = false;
    const long long elapsed = millisecondsSince(mPreconnectStart);
    if (done < 0) {
        // The details are read before the abort below, which ends the attempt they describe.
        char sslText[256] = {};
        const std::int32_t sslError = status(mHandle, "essl", sslText, sizeof sslText);
        const auto result = static_cast<uint32_t>(status(mHandle, "hres"));
        const std::int32_t timedOut = status(mHandle, "time");
        VEL_LOG(WARN, "conn[{:08x}] Preconnect failed after [{}ms]: ssl[{}] hres[{:08x}] timeout[{}]", tag(), elapsed,
                sslError, result, timedOut);
        NetHttpAbort(mHandle);
    } else {
        mPreconnected = true;
        mPreconnectDone = Clock::now();
        VEL_LOG(INFO, "conn[{:08x}] Preconnected in [{}ms]", tag(), elapsed);
    }
    return makeOk(kTransferFinished);
}

}  // namespace vel::services::tolmHttp
