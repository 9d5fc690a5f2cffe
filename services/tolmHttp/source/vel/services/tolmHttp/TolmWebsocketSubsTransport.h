#pragma once

// The subscription transport over the SDK's WebSocket client: one socket, driven by one
// connection thread ("TolmWebsocket") per connection. It offers the two GraphQL sub-protocols,
// sends the texts it is given, hands up every received text and answers ping requests; the
// subscription manager does the rest.
//
// Threads: the manager calls the five operations from its work queue; every callback runs on the
// connection thread, except the Disconnected report after a failed start, which runs on the
// thread that called connect. Lock order: mConnectState, mOutgoingMutex, mWakeMutex; the
// connection thread takes only the last two, never together.

#include <netsdk/websocket/NetWebSocket.h>
#include <vel/domain/model/auth/AccessToken.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/services/graphql/SubscriptionTransport.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::services::graphql {

class TolmWebsocketSubsTransport : public ISubscriptionTransport {
public:
    // The SDK socket's frame buffer.
    static constexpr std::int32_t kSocketBufferSize = 16384;
    // The receive buffer starts here and grows by half while a message does not fit, up to the cap.
    static constexpr std::size_t kInitialReceiveBuffer = 16384;
    static constexpr std::size_t kMaxReceiveBuffer = 536870912;

    TolmWebsocketSubsTransport();
    // Ends the connection (close 1000) and joins its thread before the socket goes.
    ~TolmWebsocketSubsTransport() override;
    TolmWebsocketSubsTransport(const TolmWebsocketSubsTransport&) = delete;
    TolmWebsocketSubsTransport& operator=(const TolmWebsocketSubsTransport&) = delete;

    void setCallbacks(StatusCallback onStatus, MessageCallback onMessage, PongCallback onPong) override;
    // The latest of overlapping connect and disconnect calls wins; blocks while an earlier
    // connection's thread ends.
    void connect(const domain::model::auth::AccessToken& token) override;
    void disconnect() override;
    void send(std::string&& text) override;
    void ping() override;

    // Opens the socket and starts the thread; false when nothing was started. Called by
    // connect with mConnectState held and no thread running.
    bool startConnection(const domain::model::auth::AccessToken& token);
    // The connection thread's body. The token text is only used to mask log lines.
    void run(const std::string& tokenText);
    // Asks the current connection to end; neither waits nor joins.
    void stop();

private:
    struct SocketDeleter {
        void operator()(NetWebSocketRefT* socket) const;
    };
    struct ConnectState {
        std::uint64_t generation = 0;
        bool busy = false;
    };

    static void onPongFrame(NetWebSocketRefT* socket, const std::uint8_t* payload, std::int32_t length, void* userData);
    // Sends one text as one message, continuation frames past the socket's frame size.
    void sendText(const std::string& text);
    void requestThreadEnd();

    // Written by startConnection (under mConnectState, no thread running); read by the thread.
    std::string mEndpointUrl;
    StatusCallback mOnStatus;
    MessageCallback mOnMessage;
    PongCallback mOnPong;
    // Used by the connection thread while it runs, otherwise under mConnectState.
    std::unique_ptr<NetWebSocketRefT, SocketDeleter> mSocket;
    // Started and joined by connect and the destructor.
    std::thread mThread;
    std::atomic<bool> mStopRequested{false};
    std::mutex mWakeMutex;
    std::condition_variable mWakeCondition;
    foundation::LockedValue<ConnectState> mConnectState;
    std::condition_variable mConnectCondition;
    std::mutex mOutgoingMutex;
    // Guarded by mOutgoingMutex.
    std::vector<std::string> mOutgoing;
    std::atomic<bool> mPingRequested{false};
};

}  // namespace vel::services::graphql
