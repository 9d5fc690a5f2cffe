#pragma once

#include <vel/domain/model/auth/AccessToken.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vel::services::graphql {

// One WebSocket connection to the subscription endpoint, as the subscription
// manager drives it. The transport speaks no GraphQL: it carries texts.
class ISubscriptionTransport {
public:
    enum class ConnectionStatus : int32_t { Disconnected = 0, Connected = 1 };

    // Connected carries the sub-protocol the server accepted; Disconnected an empty text.
    using StatusCallback = std::function<void(ConnectionStatus, const std::string&)>;
    using MessageCallback = std::function<void(std::string&&)>;
    using PongCallback = std::function<void()>;

    // Ends the connection.
    virtual ~ISubscriptionTransport() = default;

    // Set once, before any other call; called on the transport's connection thread.
    virtual void setCallbacks(StatusCallback onStatus, MessageCallback onMessage, PongCallback onPong) = 0;
    // Ends a running connection, then opens one with the token. May block while
    // the previous connection's thread ends; the outcome comes through onStatus.
    virtual void connect(const domain::model::auth::AccessToken& token) = 0;
    // Ends the current connection without waiting.
    virtual void disconnect() = 0;
    // Queues one text message; returns at once.
    virtual void send(std::string&& text) = 0;
    // Asks for a WebSocket ping; the answer comes through onPong.
    virtual void ping() = 0;
};

}  // namespace vel::services::graphql
