#pragma once

// The gRPC backend of the IPC server: serves the GrpcServer service on a
// loopback port with mutual TLS, keeps every live call and stream in its
// tables, and writes broadcasts to the streams subscribed to their type.

#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/foundation/messaging/Message.h>
#include <vel/services/ipc/IpcSender.h>
#include <vel/services/ipc/PartialMessageHandler.h>
#include <vel/services/ipc/PeerIdentity.h>
#include <vel/services/ipc/RefusalLog.h>
#include <vel/services/ipc/Server.grpc.pb.h>
#include <vel/services/ipc/ServerReactors.h>
#include <vel/services/ipc/StreamWriteStarter.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vel::services::ipc {

class IpcServer;

struct IpcServerOptions {
    std::string name;         // "Server[{}]" of every log line; the server thread's suffix
    int keepaliveTimeMs = 0;  // 0: gRPC's own keepalive
    // Largest number of bytes a stream (the pipe road: a connection) may have
    // waiting; 0 reads the setting "ipc.server.maxWriteQueueBytes" (256 MiB by default).
    std::size_t maxWriteQueueBytes = 0;
    // Pipe road: requests of one connection handed to the owner and not yet
    // let go of, past which its reading pauses; 0 reads the setting
    // "ipc.server.maxRequestsInFlight" (kDefaultMaxRequestsInFlight).
    std::size_t maxRequestsInFlight = 0;
    // The client names served; a client under any other is refused as a failed peer check
    // is (at registration on the pipe road, at every call on the gRPC road), with no message
    // and no connectivity event. Empty: any name.
    std::vector<std::string> admittedClientNames{};
};

// Whether the options admit the name (any name when they list none); logs the refusal.
bool clientNameAdmitted(const IpcServerOptions& options, const std::string& clientName);

inline constexpr std::size_t kDefaultMaxWriteQueueBytes = 256u * 1024 * 1024;
inline constexpr std::size_t kDefaultMaxRequestsInFlight = 64;
// gRPC road: a connection that has not finished its TLS handshake by then is closed.
inline constexpr int kGrpcHandshakeTimeoutMs = 5000;
// gRPC road: the calls one connection may have open at once.
inline constexpr int kGrpcMaxConcurrentStreams = 64;
// gRPC road: the memory gRPC's buffers of all connections may take.
inline constexpr std::size_t kGrpcMemoryQuotaBytes = 512u * 1024 * 1024;

// gRPC 1.51 gives its listener up on any accept error but EAGAIN and ECONNABORTED ("Failed
// accept4", EMFILE for one): the server then listens again on its port after this delay.
inline constexpr std::chrono::milliseconds kGrpcListenerRestartDelay{200};

// The setting key, or defaultValue without a configuration; read by both roads.
int64_t ipcConfigInt(const std::string& key, int64_t defaultValue);

class IpcServerImpl;

class GrpcServiceImpl : public GrpcServer::CallbackService {
public:
    explicit GrpcServiceImpl(IpcServerImpl* server) : mServer(server) {}

    grpc::ServerWriteReactor<BinaryMessage>* SubscribeEvent(grpc::CallbackServerContext* context,
                                                            const BinaryMessage* request) override;
    grpc::ServerUnaryReactor* GetSubscriptions(grpc::CallbackServerContext* context,
                                               const google::protobuf::Empty* request,
                                               BinaryMessage* response) override;
    grpc::ServerUnaryReactor* CreateRequest(grpc::CallbackServerContext* context, const BinaryMessage* request,
                                            google::protobuf::Empty* response) override;

private:
    IpcServerImpl* const mServer;
};

// gRPC road: the requests of one connection handed to the owner and not yet let go of. Past
// the limit a call's answer waits until one of them is let go of, so a peer that sends faster
// than it is served holds at most limit requests and its open calls (ipc.grpc.maxConcurrentStreams).
struct GrpcInFlight {
    std::mutex mutex;
    std::size_t count = 0;  // guarded by mutex, like waiting
    std::size_t limit = 0;
    std::deque<UnaryReactor*> waiting;  // answered in order as requests are let go of
};

class IpcServerImpl : public std::enable_shared_from_this<IpcServerImpl> {
public:
    IpcServerImpl(IpcServer& owner, IpcServerOptions options);
    ~IpcServerImpl();
    IpcServerImpl(const IpcServerImpl&) = delete;
    IpcServerImpl& operator=(const IpcServerImpl&) = delete;

    void runInternal(int port, const grpc::SslServerCredentialsOptions& tls);
    void runInternal(int port, const std::shared_ptr<grpc::ServerCredentials>& credentials);
    bool buildAndStart(const char* telemetryId, const std::string& address,
                       const std::shared_ptr<grpc::ServerCredentials>& credentials);

    grpc::ServerUnaryReactor* processRpcCreateRequest(grpc::CallbackServerContext* context,
                                                      const BinaryMessage* request);
    grpc::ServerUnaryReactor* processRpcGetSubscriptions(grpc::CallbackServerContext* context,
                                                         BinaryMessage* response) const;
    grpc::ServerWriteReactor<BinaryMessage>* processRpcSubscribeEvent(grpc::CallbackServerContext* context,
                                                                      const BinaryMessage* request);

    void onReactorDone(UnaryReactor& reactor);
    void onReactorDone(StreamReactor& reactor);

    void notifyPeerConnected(const std::string& clientName);
    void notifyPeerDisconnected(const std::string& clientName);

    void broadcastAsAnyMessage(const foundation::messaging::MessagePtr& message);
    // To the streams of one connection (its number in the senders it marks) subscribed to the
    // message's type; false when it has none or is gone.
    bool sendToConnection(uint64_t connection, const foundation::messaging::MessagePtr& message);
    // To the streams subscribed to the message's type on the connections whose peer is uid.
    void broadcastToUser(uint32_t uid, const foundation::messaging::MessagePtr& message);
    // Before the server runs.
    void setSenderServer(uint64_t server) { mSenderServer = server; }
    void stop();

    int port() const { return mPort; }
    bool listening() const { return mPort != 0; }
    bool hasNoClients() const;

private:
    // Whether the call's peer may be served, decided once per connection id
    // and logged when it may not.
    bool peerAllowed(const CallIdentity& identity) const;
    // Listens again after gRPC gave its listener up, until it works or the server stops.
    void restartLoop();
    // Drops the reactor from its connection; true when that was the connection's last.
    bool removeFromConnection(ReactorBase& reactor);  // mTablesMutex held
    // Adds the reactor to its connection, numbering a new one; true when it is new.
    bool addToConnection(ReactorBase& reactor);  // mTablesMutex held
    // Queues every part on each stream, then starts the writes of the streams that were idle.
    // mTablesMutex held: none of the streams ends before its write is started.
    bool deliver(const PackedAnyMessage& any, const std::vector<StreamReactor*>& streams);

    IpcServer& mOwner;
    const std::string mName;
    const IpcServerOptions mAdmission;  // its name and admitted names only
    const int mKeepaliveTimeMs;
    const std::size_t mMaxWriteQueueBytes;
    const std::size_t mMaxRequestsInFlight;
    const uint32_t mServerUid;
    std::atomic<int> mPort{0};  // read by the peer check on gRPC's threads
    std::unique_ptr<GrpcServiceImpl> mService;
    std::mutex mServerMutex;  // guards mGrpcServer once the server thread runs
    std::unique_ptr<grpc::Server> mGrpcServer;
    std::string mServerThreadName;
    std::thread mServerThread;
    mutable std::mutex mTablesMutex;
    std::atomic<bool> mStopping{false};
    std::unordered_set<ReactorBase*> mActiveCalls;
    std::unordered_map<std::string, std::unordered_set<ReactorBase*>> mActiveStreamsMap;
    std::unordered_map<std::string, std::unordered_set<ReactorBase*>> mConnectedPeers;
    // A connection's number from its first call to its last one's end (guarded by mTablesMutex,
    // like the map back): a later connection of the same peer text gets a new one.
    std::unordered_map<std::string, uint64_t> mConnectionNumbers;
    std::unordered_map<uint64_t, std::string> mConnectionsByNumber;
    uint64_t mSenderServer = 0;  // set before the server runs
    uint64_t mNextNonce = 0;
    // Made at the first delivery to many streams; guarded by mTablesMutex.
    std::unique_ptr<StreamWriteStarter> mWriteStarter;
    mutable PartialMessageTable mPartialMessages;
    mutable std::mutex mPeerChecksMutex;
    mutable std::unordered_map<std::string, bool> mPeerChecks;  // connection id -> allowed
    mutable std::unordered_map<std::string, uint32_t> mPeerUids;
    mutable std::unordered_map<std::string, int32_t> mPeerPids;  // connection id -> pid, as mPeerUids
    // Peer -> the gate its calls share (each call holds it); guarded by mTablesMutex.
    std::unordered_map<std::string, std::weak_ptr<AckGate>> mAckGates;
    // Connection id -> its requests in flight; guarded by mTablesMutex, gone with the connection.
    std::unordered_map<std::string, std::shared_ptr<GrpcInFlight>> mInFlight;
    // The restart of a given-up listener: the address and credentials it first listened with.
    std::string mListenAddress;
    std::shared_ptr<grpc::ServerCredentials> mCredentials;
    uint64_t mErrorWatcher = 0;
    std::mutex mRestartMutex;
    std::condition_variable mRestartWake;
    bool mRestartWanted = false;  // guarded by mRestartMutex
    std::thread mRestartThread;   // connection id -> uid, as mPeerChecks
    std::unique_ptr<PartialMessageSweeper> mSweeper = std::make_unique<PartialMessageSweeper>(mPartialMessages);
    RefusalLog mRefusals{"IPC server refused input "};
};

}  // namespace vel::services::ipc
