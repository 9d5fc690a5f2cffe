/*
 * Runs a GraphQL subscription websocket on a thread of its own. connect ends the previous thread,
 * prepares the socket and starts run, which waits for the handshake and then takes turns sending
 * queued texts, pinging and receiving until it is stopped or the socket fails. Other threads reach
 * it through the outgoing queue and the stop and ping flags, and it answers through the callbacks.
 * The busy flag lets one connect work at a time, while the generation number lets a later connect
 * or disconnect supersede an earlier one.
 */
#include <vel/services/tolmHttp/TolmWebsocketSubsTransport.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/http/HttpText.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/NamedThread.h>
#include <vel/foundation/redaction/Redaction.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/HttpHeaders.h>
#include <vel/services/http/HttpRequest.h>
#include <vel/services/logging/Log.h>
#include <vel/services/tolmHttp/TolmHttpUtils.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <strings.h>
#include <utility>

namespace vel::services::graphql {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(60);
constexpr std::int32_t kInactivitySeconds = 86400;
constexpr std::int32_t kPongWaitMs = 10000;
constexpr std::int32_t kNormalClose = 1000;
// The SDK's code for a received close code outside 1000-1015.
constexpr std::int32_t kOtherClose = 1100;
constexpr std::size_t kProtocolValueSize = 1024;
// The server picks one of these, and run passes its choice on with the Connected status.
constexpr const char* kOfferedProtocols = "graphql-ws, graphql-transport-ws";

// The array reference admits literals of exactly four characters plus the terminator, so a
// selector of another length does not compile.
std::int32_t status(NetWebSocketRefT* socket, const char (&selector)[5], void* buffer = nullptr,
                    std::int32_t size = 0) {
    return NetWebSocketStatus(socket, TolmFourCc(selector), buffer, size);
}

std::int32_t control(NetWebSocketRefT* socket, const char (&selector)[5], std::int32_t value,
                     const char* text = nullptr) {
    return NetWebSocketControl(socket, TolmFourCc(selector), value, 0, const_cast<char*>(text));
}

// The manager's texts can carry the bearer token ("authorization"); the log shows the mask.
std::string masked(std::string_view text, const std::string& tokenText) {
    return foundation::obfuscateTokens(text, tokenText, {});
}

std::string endpointUrl() {
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<std::string>("graphql.subscriptionUrl", "") : std::string{};
}

}  // namespace

void TolmWebsocketSubsTransport::SocketDeleter::operator()(NetWebSocketRefT* socket) const {
    NetWebSocketDestroy(socket);
}

TolmWebsocketSubsTransport::TolmWebsocketSubsTransport() : mSocket(NetWebSocketCreate(kSocketBufferSize)) {
    // The object stays usable without a socket: startConnection refuses to run, and connect then
    // reports Disconnected.
    if (mSocket == nullptr) {
        VEL_LOG(ERROR, "Failed to create graphql websocket");
    }
}

TolmWebsocketSubsTransport::~TolmWebsocketSubsTransport() {
    {
        auto state = mConnectState.lock();
        // A connect in progress joins and replaces mThread outside the lock, so the destructor
        // must not touch the thread until busy has fallen.
        mConnectCondition.wait(state.lockHandle(), [&] { return !state->busy; });
        stop();
        state->busy = true;
    }
    if (mThread.joinable()) {
        requestThreadEnd();
        mThread.join();
    }
    // mSocket goes with the members, after the thread that used it.
}

// The callbacks are stored without a lock and run reads them on the socket thread, so they have to
// be set before connect.
void TolmWebsocketSubsTransport::setCallbacks(StatusCallback onStatus, MessageCallback onMessage, PongCallback onPong) {
    mOnStatus = std::move(onStatus);
    mOnMessage = std::move(onMessage);
    mOnPong = std::move(onPong);
}

void TolmWebsocketSubsTransport::stop() {
    VEL_LOG(DEBUG, "Disconnecting from graphql endpoint [{}]", mEndpointUrl);
    std::vector<std::string> dropped;
    {
        std::lock_guard lock(mOutgoingMutex);
        // Swapped out under the lock, so the dropped texts are freed after it is released and a
        // send is not held up.
        dropped.swap(mOutgoing);
    }
    mPingRequested = false;
    mStopRequested = true;
    // The flag is set before this mutex is taken. A thread that has tested the flag but not yet
    // begun to wait still holds the mutex, so it cannot miss the notification.
    std::lock_guard wake(mWakeMutex);
    mWakeCondition.notify_all();
}

void TolmWebsocketSubsTransport::requestThreadEnd() {
    mStopRequested = true;
    mWakeCondition.notify_all();
}

void TolmWebsocketSubsTransport::connect(const domain::model::auth::AccessToken& token) {
    std::uint64_t ticket = 0;
    {
        auto state = mConnectState.lock();
        // Each connect or disconnect raises the number. If one connect holds ticket 5 and waits
        // while another takes 6, the first wakes, finds 6 and returns without touching the
        // connection.
        ticket = ++state->generation;
    }
    // Whatever happens below, busy falls back and the waiters hear of it.
    struct BusyGuard {
        TolmWebsocketSubsTransport& self;
        // Armed once this call has set busy itself, so a superseded call does not clear the flag
        // of another one.
        bool armed = false;
        ~BusyGuard() {
            if (!armed) return;
            {
                auto state = self.mConnectState.lock();
                state->busy = false;
            }
            self.mConnectCondition.notify_all();
        }
    } guard{*this};
    {
        auto state = mConnectState.lock();
        mConnectCondition.wait(state.lockHandle(), [&] { return !state->busy; });
        if (state->generation != ticket) return;
        stop();
        state->busy = true;
        guard.armed = true;
    }
    // Joined outside every lock, so a disconnect arriving meanwhile can supersede this call.
    if (mThread.joinable()) {
        requestThreadEnd();
        mThread.join();
    }
    bool current = false;
    bool started = false;
    {
        auto state = mConnectState.lock();
        // A disconnect may have come in during the join. Starting under the lock puts a disconnect
        // either before this test, which cancels the start, or after it, where its stop reaches
        // the new thread.
        current = state->generation == ticket;
        if (current) started = startConnection(token);
    }
    // A failed start has no thread to report it, so it is reported here; a superseded call stays
    // silent. The lock is free again, so the callback can call disconnect.
    if (current && !started && mOnStatus) mOnStatus(ConnectionStatus::Disconnected, std::string{});
}

// Does not wait for the thread. run ends by itself and reports Disconnected; the next connect or
// the destructor joins it.
void TolmWebsocketSubsTransport::disconnect() {
    auto state = mConnectState.lock();
    ++state->generation;
    stop();
}

void TolmWebsocketSubsTransport::send(std::string&& text) {
    {
        std::lock_guard lock(mOutgoingMutex);
        mOutgoing.push_back(std::move(text));
    }
    // Without mWakeMutex: a notification that misses the wait costs at most one poll interval.
    mWakeCondition.notify_all();
}

// Several requests made before the thread looks at the flag become one ping.
void TolmWebsocketSubsTransport::ping() {
    mPingRequested = true;
    mWakeCondition.notify_all();
}

// Needs the connect lock held and the previous thread joined, because run uses the socket and
// mEndpointUrl without a lock.
bool TolmWebsocketSubsTransport::startConnection(const domain::model::auth::AccessToken& token) {
    mEndpointUrl = endpointUrl();
    if (mSocket == nullptr) {
        VEL_LOG(ERROR, "No websocket for graphql endpoint [{}]", mEndpointUrl);
        return false;
    }
    HttpHeaders headers;
    headers.set("Cookie", fmt::format("authorization=Bearer {}", token.get()));
    headers.set("Sec-WebSocket-Protocol", kOfferedProtocols);
    headers.set("User-Agent", getUserAgent());
    const std::string headerText = tolmHttp::formatHeaderLines(headers);

    std::string url = mEndpointUrl;
    if (url.size() >= 4 && strncasecmp(url.c_str(), "http", 4) == 0) url.replace(0, 4, "ws");
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    const std::string proxy = config != nullptr ? tolmHttp::proxyForUrl(*config, url) : std::string{};

    NetWebSocketRefT* socket = mSocket.get();
    control(socket, "apnd", 0, headerText.c_str());
    control(socket, "time", kInactivitySeconds);
    NetWebSocketCallback(socket, &TolmWebsocketSubsTransport::onPongFrame, this);
    if (control(socket, "prxy", 0, proxy.empty() ? nullptr : proxy.c_str()) < 0) {
        VEL_LOG(ERROR, "Invalid HTTP proxy configured for graphql websocket");
        return false;
    }
    NetWebSocketConnect(socket, url.c_str());
    // Cleared before the thread starts; with the flag left over from stop, run would leave its
    // loops at once.
    mStopRequested = false;

    // The token text is captured by value, since the thread outlives the caller's reference.
    auto thread = makeNamedThread("TolmWebsocket", [this, tokenText = token.get()] { run(tokenText); });
    if (thread.isError()) {
        VEL_LOG(ERROR, "Failed to start tolm websocket thread: {}", thread.peekErrorUnchecked());
        mStopRequested = true;
        return false;
    }
    mThread = thread.unwrapUnchecked();
    VEL_LOG(DEBUG, "Connecting to graphql subscription endpoint [{}] with AuthToken [{}]", mEndpointUrl,
            foundation::kRedactionMask);
    return true;
}

void TolmWebsocketSubsTransport::onPongFrame(NetWebSocketRefT*, const std::uint8_t*, std::int32_t, void* userData) {
    auto* self = static_cast<TolmWebsocketSubsTransport*>(userData);
    VEL_LOG(VERBOSE, "Received websocket pong from [{}]", self->mEndpointUrl);
    if (self->mOnPong) self->mOnPong();
}

void TolmWebsocketSubsTransport::sendText(const std::string& text) {
    NetWebSocketRefT* socket = mSocket.get();
    // The SDK takes at most a frame per call and nothing while the previous frame drains: the
    // rest follows as continuation frames, so no text is cut or dropped.
    std::size_t at = 0;
    // For a text of 10 bytes, calls that take 4, 0 and 6 move the position to 4, leave it there
    // for one update and a short sleep, then bring it to 10 and end the loop.
    do {
        const std::int32_t taken = NetWebSocketSendMessageText(socket, text.c_str() + at);
        if (taken < 0) return;  // the connection failed; the receive step reports it
        if (text.empty()) return;
        at += static_cast<std::size_t>(taken);
        if (taken == 0) {
            // Lets a stop end a send that the socket keeps refusing.
            if (mStopRequested) return;
            NetWebSocketUpdate(socket);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } while (at < text.size());
}

void TolmWebsocketSubsTransport::run(const std::string& tokenText) {
    NetWebSocketRefT* socket = mSocket.get();
    std::vector<char> buffer(kInitialReceiveBuffer, '\0');

    std::int32_t state = 0;
    while (!mStopRequested) {
        {
            std::unique_lock wake(mWakeMutex);
            // The predicate looks at the stop flag alone, so a send or ping during the handshake
            // does not cut the wait short.
            mWakeCondition.wait_for(wake, kPollInterval, [&] { return mStopRequested.load(); });
        }
        NetWebSocketUpdate(socket);
        state = status(socket, "stat");
        if (state != 0) VEL_LOG(VERBOSE, "New socket state {}", state);
        if (state > 0) {
            status(socket, "hshd", buffer.data(), static_cast<std::int32_t>(buffer.size()));
            char protocol[kProtocolValueSize] = {};
            if (HttpTextFieldValue(nullptr, buffer.data(), "Sec-Websocket-Protocol", protocol, sizeof protocol,
                                   nullptr) == 0) {
                VEL_LOG(DEBUG, "Connected to graphql endpoint [{}] using subProtocol [{}]", mEndpointUrl, protocol);
                if (mOnStatus) mOnStatus(ConnectionStatus::Connected, std::string(protocol));
            }
        }
        if (state != 0) break;
    }

    // A state of 0 means the first loop was stopped before the handshake ended, and then this loop
    // does not run either. A negative state is a failed connection and skips it.
    if (state >= 0) {
        while (!mStopRequested) {
            std::vector<std::string> taken;
            {
                std::lock_guard lock(mOutgoingMutex);
                // Taking the whole queue at once keeps the order and frees the lock before
                // sending, so callers of send do not wait for the network.
                taken.swap(mOutgoing);
            }
            for (const std::string& text : taken) {
                VEL_LOG(DEBUG, "Sending graphql websocket message to endpoint [{}]: {}", mEndpointUrl,
                        masked(text, tokenText));
                sendText(text);
            }
            // Read and cleared in one step, so a ping requested after this is kept for the next
            // turn.
            const bool pinged = mPingRequested.exchange(false);
            if (pinged) {
                const std::int32_t current = status(socket, "stat");
                VEL_LOG(VERBOSE, "pinging websocket server [{}]: isValid [{}], state [{}]", mEndpointUrl, current > 0,
                        current);
                control(socket, "ping", kPongWaitMs);
            }
            NetWebSocketUpdate(socket);

            bool received = false;
            std::int32_t r = 0;
            // Receives until nothing is left. A message that does not fit makes the buffer grow by
            // half and the receive is tried again, for example 1000, 1500, then 2250 bytes.
            for (;;) {
                r = NetWebSocketRecvMessage(socket, buffer.data(), static_cast<std::int32_t>(buffer.size()));
                if (r > 0) {
                    received = true;
                    std::string text(buffer.data(), static_cast<std::size_t>(r));
                    VEL_LOG(DEBUG, "Received graphql websocket message from endpoint [{}]: {}", mEndpointUrl,
                            masked(text, tokenText));
                    if (mOnMessage) mOnMessage(std::move(text));
                    continue;
                }
                if (r == kNetWebSocketMessageFull) {
                    if (buffer.size() < kMaxReceiveBuffer) {
                        buffer.resize(buffer.size() + buffer.size() / 2, '\0');
                        VEL_LOG(VERBOSE, "Receive buffer of graphql websocket grown to {} bytes", buffer.size());
                        continue;
                    }
                    if (mOnMessage) mOnMessage(std::string("buffer over capacity"));
                    mStopRequested = true;
                    // With 0 this end is not taken for a socket error; the stop flag ends the
                    // outer loop and the normal close below follows.
                    r = 0;
                }
                break;
            }
            if (r < 0) {
                const std::int32_t reason = status(socket, "crsn");
                if (reason == kNormalClose || reason == kOtherClose) {
                    VEL_LOG(DEBUG, "Socked closed for graphql: err[{}] recv[{}] url[{}]", reason, r, mEndpointUrl);
                } else {
                    VEL_LOG(ERROR, "SocketError in connection to graphql endpoint: err[{}] recv[{}] url[{}]", reason, r,
                            mEndpointUrl);
                }
                break;
            }
            // Sleeps only after a turn with nothing to do. There is no predicate, so a send, a
            // ping or a stop can each end the wait early.
            if (taken.empty() && !pinged && !received) {
                std::unique_lock wake(mWakeMutex);
                mWakeCondition.wait_for(wake, kPollInterval);
            }
        }
    }

    // Still connected after a stop, so the server is sent a normal close, and one more update
    // gives the SDK a chance to pass it on.
    if (status(socket, "stat") > 0) {
        control(socket, "clse", kNormalClose);
        NetWebSocketUpdate(socket);
    }
    VEL_LOG(DEBUG, "Disconnected from graphql endpoint [{}]", mEndpointUrl);
    // Each way out of run leads here, a failed handshake included, so a started thread reports
    // Disconnected once.
    if (mOnStatus) mOnStatus(ConnectionStatus::Disconnected, std::string{});
}

}  // namespace vel::services::graphql
