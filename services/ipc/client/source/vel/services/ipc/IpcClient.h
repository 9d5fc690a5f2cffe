#pragma once

// The IPC client: sends domain messages to an IPC server of the background
// service or of the per-user agent, each as an AnyMessage envelope, and
// receives the messages the server pushes for the client's subscription
// plan. Results reach users through the two events; their handlers run on the
// work queues they were added with, never under a lock of the client.

#include <vel/apps/PipeIpcEndpoint.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/messaging/Message.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/ipc/IpcPort.h>

#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace vel::services::ipc {

struct ConnectErrorIpcClientStopping {};
struct ConnectErrorEmptyHost {};
struct ConnectErrorInvalidPort {
    IpcPort port;
};
struct ConnectErrorFailedToCreateChannel {};
struct ConnectErrorFailedToCreateStub {};
struct ConnectErrorFailedToStartConnectionThread {
    std::string error;
};
struct ConnectErrorReentrantCall {
    std::string method;
};
struct ConnectErrorFailedToConnectToTarget {
    std::string target;  // "port {}"
};
struct ConnectErrorFailedToSubscribe {};

using ConnectError = std::variant<ConnectErrorIpcClientStopping, ConnectErrorEmptyHost, ConnectErrorInvalidPort,
                                  ConnectErrorFailedToCreateChannel, ConnectErrorFailedToCreateStub,
                                  ConnectErrorFailedToStartConnectionThread, ConnectErrorReentrantCall,
                                  ConnectErrorFailedToConnectToTarget, ConnectErrorFailedToSubscribe>;

std::string toString(const ConnectError& error);

class IpcClient {
public:
    class Impl;
    class PipeImpl;
    class UserCallbackGate;
    using Subscriptions = std::unordered_set<std::string>;

    enum class SubscriptionsCheck : uint32_t { Disabled = 0, Enabled = 1 };

    // What send handed to the backend last: its request id, and whether it was refused.
    struct SendOutcome {
        uint64_t requestId = 0;
        bool refused = true;
    };

    // The gRPC backend. No connection is tried before connect. A listener on
    // the port is trusted when it belongs to root, to this process's user or
    // to expectedListenerUid.
    IpcClient(std::function<IpcPort()> portResolver, std::optional<grpc::SslCredentialsOptions> tls, std::string name,
              std::vector<std::string> subscriptionPlan, const foundation::messaging::MessageRegistryBinary& registry,
              SubscriptionsCheck check, uint64_t disconnectGraceMs,
              std::optional<uint32_t> expectedListenerUid = std::nullopt);
    // The pipe backend: connects to the endpoint's socket once connect asks
    // for it and keeps reconnecting while a connection is wanted. A server is
    // trusted when it runs as root, as this process's user or as
    // expectedServerUid.
    IpcClient(apps::PipeIpcEndpoint endpoint, std::string name, std::vector<std::string> subscriptionPlan,
              const foundation::messaging::MessageRegistryBinary& registry,
              std::optional<uint32_t> expectedServerUid = std::nullopt);
    // Waits at most 3 seconds in all for pending requests and for deliveries
    // in flight, then stops the backend. Must not run inside one of this
    // client's own deliveries.
    ~IpcClient();
    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    bool isConnected() const;
    // Waits for the connection thread's next step and gives its outcome.
    vel::Result<void, ConnectError> connect(std::chrono::milliseconds timeout);
    void disconnect();
    // Error: the message could not be packed. Refusals are logged.
    vel::Result<SendOutcome, std::string> send(const foundation::messaging::MessagePtr& message);
    Subscriptions subscriptions() const;
    // What the server holds for this client; empty when it cannot tell.
    Subscriptions querySubscriptions();

    foundation::Event<const foundation::messaging::MessagePtr&> messageReceived;
    foundation::Event<bool> connectionChanged;

    // For the backends: fire an event through the user-callback gate.
    void invokeRequired(bool connected);
    void invokeRequired(const foundation::messaging::MessagePtr& message);
    const foundation::messaging::MessageRegistryBinary& registry() const { return mRegistry; }

private:
    template <class Fire>
    void deliver(Fire&& fire);

    // The registry goes last: the backend decodes with it until it is gone.
    foundation::messaging::MessageRegistryBinary mRegistry;
    std::unique_ptr<UserCallbackGate> mGate;
    std::variant<std::unique_ptr<Impl>, std::shared_ptr<PipeImpl>> mBackend;
};

}  // namespace vel::services::ipc
