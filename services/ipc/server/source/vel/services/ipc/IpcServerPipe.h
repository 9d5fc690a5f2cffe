#pragma once

// The pipe backend of the IPC server: listens on the endpoint's unix-domain
// socket, registers each connection's client, hands every request to the
// façade's messageReceived and acknowledges it, and pushes broadcasts as
// notifications to the registered connections subscribed to their type.
// Every transport callback runs on the backend's reactor thread and holds
// only a weak reference to the backend.

#include <vel/apps/PipeIpcEndpoint.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/messaging/Message.h>
#include <vel/net/PipeReactor.h>
#include <vel/services/ipc/IpcServer.h>
#include <vel/services/ipc/PartialMessageHandler.h>
#include <vel/services/ipc/PipeEnvelope.h>
#include <vel/services/ipc/RefusalLog.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vel::services::ipc {

class IpcServer::PipeImpl : public std::enable_shared_from_this<IpcServer::PipeImpl> {
public:
    enum class RegistrationState : uint32_t { Accepted = 0, Registering = 1, Registered = 2 };

    // The requests of one connection handed to the owner and not yet let go of.
    struct InFlight {
        std::atomic<std::size_t> count{0};
        std::size_t limit = 0;
        net::PipeRef pipe;  // paused while count reaches limit; reset when the connection goes
        std::mutex mutex;   // guards pipe
    };

    struct ConnectionInfo {
        net::PipeRef pipe;
        std::string peerName;  // the registration's client name
        std::unordered_set<std::string> subscriptions;
        RegistrationState state = RegistrationState::Accepted;
        std::optional<net::PeerCredentials> credentials;  // as the kernel saw the peer at accept
        std::shared_ptr<InFlight> inFlight;
    };

    // The reactor is made here and started by start().
    PipeImpl(IpcServer& owner, apps::PipeIpcEndpoint endpoint, IpcServerOptions options);
    ~PipeImpl();
    PipeImpl(const PipeImpl&) = delete;
    PipeImpl& operator=(const PipeImpl&) = delete;

    void start();
    // Idempotent; fires no event.
    void stop();
    void broadcastAsAnyMessage(const foundation::messaging::MessagePtr& message);
    // To one registered connection subscribed to the message's type; false when it is not, or gone.
    bool sendToConnection(uint64_t connection, const foundation::messaging::MessagePtr& message);
    // To the registered connections of that peer uid subscribed to the message's type.
    void broadcastToUser(uint32_t uid, const foundation::messaging::MessagePtr& message);
    // Before start.
    void setSenderServer(uint64_t server) { mSenderServer = server; }
    int port() const { return 0; }
    bool listening() const { return mListening.load(); }
    bool hasNoClients() const;

private:
    void handleAccept(const net::PipeRef& pipe);
    void handleData(net::ConnectionId id, vel::BytesRefMut bytes);
    void handleRegisterClient(net::ConnectionId id, uint64_t requestId, const PipeRegisterClient& record);
    void handleMessage(net::ConnectionId id, uint64_t requestId, const std::string& payload);
    void handleError(net::ConnectionId id, const net::Error& error);
    // Answers the request with a PipeErrorAnswer; the reason is logged, rate-limited.
    void refuse(net::ConnectionId id, uint64_t requestId, const std::string& reason);
    // A send refused for the connection's write-queue cap closes the connection.
    void closeIfOverfull(net::ConnectionId id, const net::PipeResult<void>& sent);
    void removeConnection(net::ConnectionId id);
    void dropPartialMessages(net::ConnectionId id);
    std::optional<PipeEnvelope> tryParseEnvelope(vel::BytesRefMut bytes) const;
    net::PipeResult<void> sendResponse(net::ConnectionId id, uint64_t requestId, std::string payload);
    net::PipeResult<void> sendEnvelope(const net::PipeRef& pipe, const PipeEnvelope& envelope) const;
    std::vector<std::pair<net::ConnectionId, net::PipeRef>> collectSubscribers(const std::string& typeName);
    // Writes the message's chunks as notifications to the pipes; a reader past its cap is closed.
    // False when the chunks could not be made; reached: the whole message reached some pipe.
    bool sendNotification(const PackedAnyMessage& any, std::vector<std::pair<net::ConnectionId, net::PipeRef>> pipes,
                          bool& reached);
    // Whether the peer the kernel names may use the client name it registers with; logged when not.
    bool peerMayRegister(net::ConnectionId id, const std::optional<net::PeerCredentials>& credentials,
                         const std::string& clientName) const;

    IpcServer& mOwner;
    const std::string mName;
    const IpcServerOptions mAdmission;  // its name and admitted names only
    const std::vector<uint8_t> mPreSharedKey;
    const std::string mEndpointUrl;
    const uint32_t mServerUid;
    const std::size_t mMaxWriteQueueBytes;
    const std::size_t mMaxRequestsInFlight;
    net::PipeReactorRef mReactor;  // owner threads: start and stop
    foundation::LockedValue<std::shared_ptr<net::IPipeListener>> mListener;
    std::atomic<bool> mListening{false};  // set once start's listen succeeded
    mutable foundation::LockedValue<std::unordered_map<net::ConnectionId, ConnectionInfo>> mConnections;
    PartialMessageTable mPartialMessages;  // its own lock
    std::unique_ptr<PartialMessageSweeper> mSweeper;
    RefusalLog mRefusals{"Pipe IPC server refused input "};
    foundation::LockedValue<uint64_t> mNextNonce{0};
    std::atomic<bool> mStopped{false};
    uint64_t mSenderServer = 0;  // set before start
};

}  // namespace vel::services::ipc
