#pragma once

// The gRPC backend of the IPC client and the reactors of its calls. Internal
// to the client module.

#include <vel/services/ipc/IpcClient.h>
#include <vel/services/ipc/PartialMessageHandler.h>
#include <vel/services/ipc/Server.grpc.pb.h>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vel::services::ipc {

inline constexpr std::chrono::milliseconds kIpcConnectionPollInterval{200};

class ClientReactorBase {
public:
    ClientReactorBase(IpcClient::Impl& impl, uint64_t requestId);
    virtual ~ClientReactorBase() = default;
    ClientReactorBase(const ClientReactorBase&) = delete;
    ClientReactorBase& operator=(const ClientReactorBase&) = delete;

    virtual bool isStream() const = 0;
    virtual const IpcClient::Subscriptions& subscriptions() const = 0;

    // By the backend, with none of its locks held.
    void cancel() {
        mContext.TryCancel();
        mCancelled = true;
    }

    // Set by the connection thread and by a failed read on a gRPC thread.
    std::atomic<bool> mCancelled{false};
    const uint64_t mRequestId;
    grpc::ClientContext mContext;
    IpcClient::Impl* const mImpl;
};

// One CreateRequest call, started in one batch of operations as gRPC's unary callback call
// does; gRPC calls OnDone once the call is over.
class ClientUnaryReactor : public ClientReactorBase {
public:
    ClientUnaryReactor(IpcClient::Impl& impl, uint64_t requestId, BinaryMessage&& request)
        : ClientReactorBase(impl, requestId), mRequest(std::move(request)) {}
    bool isStream() const override { return false; }
    const IpcClient::Subscriptions& subscriptions() const override;
    void OnDone(const grpc::Status& status);

    BinaryMessage mRequest;
    google::protobuf::Empty mResponse;
};

// The SubscribeEvent stream of the subscription plan.
class ClientStreamReactor : public ClientReactorBase, public grpc::ClientReadReactor<BinaryMessage> {
public:
    ClientStreamReactor(IpcClient::Impl& impl, uint64_t requestId, IpcClient::Subscriptions subscriptions,
                        const BinaryMessage& request);
    bool isStream() const override { return true; }
    const IpcClient::Subscriptions& subscriptions() const override { return mSubscriptions; }
    void OnReadDone(bool ok) override;
    void OnReadInitialMetadataDone(bool ok) override;
    void OnDone(const grpc::Status& status) override;

    IpcClient::Subscriptions mSubscriptions;
    BinaryMessage mRequest;
    BinaryMessage mResponse;  // every read fills it; reads are strictly one after another
};

enum class SubscriptionPlanState : uint32_t {
    NoSubscriptions = 0,
    Unsubscribed = 1,
    Subscribing = 2,
    Subscribed = 3,
    Broken = 4,
};

class IpcClient::Impl {
public:
    using Subscriptions = IpcClient::Subscriptions;
    using Lock = std::unique_lock<std::mutex>;

    Impl(IpcClient& owner, std::function<IpcPort()> portResolver, std::optional<grpc::SslCredentialsOptions> tls,
         std::string name, std::vector<std::string> plan, bool subscriptionsCheck, uint64_t disconnectGraceMs,
         std::optional<uint32_t> expectedListenerUid);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    bool isConnected() const;
    vel::Result<void, ConnectError> connect(std::chrono::milliseconds timeout);
    void disconnect();
    void stop();
    vel::Result<void, std::string> drain(std::chrono::milliseconds timeout);

    vel::Result<IpcClient::SendOutcome, std::string> send(const foundation::messaging::MessagePtr& message);
    Subscriptions subscriptions() const;
    Subscriptions querySubscriptions();

    // From the reactors, on gRPC callback threads.
    void onUnaryDone(uint64_t requestId, const grpc::Status& status);
    void onSubscriptionPlanAcked();
    void processNotification(const BinaryMessage& message);
    void destroyReactor(ClientReactorBase& reactor);
    const std::string& name() const { return mName; }  // set once at construction

private:
    struct DeferredUnaryRequest {
        BinaryMessage message;
    };
    struct InFlightUnaryRequest {};
    enum class TargetState : uint32_t { Disconnected = 0, Connected = 1 };

    void startConnectionThread();
    void runConnectionLoop();
    // The steps below run on the connection thread with mMutex held through
    // lock; they release it around waits and user callbacks. Those that can
    // fire an event answer false when the client was destroyed meanwhile
    // (from a handler run on this thread): the caller then returns at once
    // and touches nothing.
    bool disconnectedStepLocked(Lock& lock);
    void completeStepLocked(uint64_t seq);
    void waitForWorkLocked(Lock& lock);
    bool maintainConnectionLocked(Lock& lock);
    void bringChannelUpLocked(Lock& lock);
    vel::Result<void, ConnectError> establishLocked(Lock& lock);
    void teardownChannelLocked(Lock& lock);
    bool notifyConnectionLocked(Lock& lock, bool connected);
    bool runPeriodicSubscriptionCheckLocked(Lock& lock);
    vel::Result<void, std::string> checkSubscriptions();
    void openSubscriptionStreamLocked();
    void closeSubscriptionStreamLocked(Lock& lock);
    std::shared_ptr<ClientReactorBase> getSubscriptionStreamLocked();

    IpcClient::SendOutcome sendChunk(BinaryMessage&& message);
    IpcClient::SendOutcome createUnaryRequestLocked(uint64_t requestId, BinaryMessage&& message);
    void erasePendingLocked(uint64_t requestId);
    void resetPlanLocked();
    bool planStreamValidLocked() const;
    bool onConnectionThreadLocked() const;
    // Stopping, or disconnect asked for: a wait for the channel ends early. Takes mMutex.
    bool connectionUnwanted() const;
    IpcPort resolvePort() const;
    // Whether every loopback listener on port belongs to a trusted uid; logs why not.
    bool listenerTrustedLocked(IpcPort port) const;
    void logError(bool subscribe, const std::string& reason, const std::string& uri) const;
    static std::string typeNameOf(const BinaryMessage& message);
    static ConnectError failedToConnect(IpcPort port);

    IpcClient& mOwner;
    mutable std::mutex mMutex;
    // Everything below is guarded by mMutex unless its line says otherwise.
    TargetState mTargetState = TargetState::Disconnected;
    bool mStopping = false;
    bool mTearingDown = false;
    uint64_t mConnectTimeoutMs = 3000;
    uint64_t mRequestedSeq = 0;
    uint64_t mCompletedSeq = 0;
    std::optional<ConnectError> mConnectResult = ConnectError(ConnectErrorIpcClientStopping{});
    std::deque<std::pair<uint64_t, std::optional<ConnectError>>> mStepOutcomes;  // (step's seq, outcome), latest last
    std::optional<std::string> mThreadError;
    std::condition_variable mWake;
    std::condition_variable mStepDone;
    std::condition_variable mReactorsChanged;
    std::condition_variable mDrainChanged;
    bool mConnectedNotified = false;
    bool mDisconnectGraceStarted = false;
    std::chrono::nanoseconds mGraceLength{0};
    std::chrono::steady_clock::time_point mGraceDeadline = std::chrono::steady_clock::time_point::max();
    std::chrono::nanoseconds mCheckPeriod{0};
    std::chrono::steady_clock::time_point mNextCheck = std::chrono::steady_clock::time_point::max();
    const bool mSubscriptionsCheck;
    const uint64_t mDisconnectGraceMs;
    const std::string mName;
    const std::function<IpcPort()> mGetIpcPortFn;
    const std::optional<uint32_t> mExpectedListenerUid;
    std::shared_ptr<grpc::ChannelCredentials> mCredentials;  // set once at construction
    std::thread mThread;
    pthread_t mConnectionThreadId{};
    bool mConnectionThreadIdSet = false;
    // Points at the connection loop's own flag, which the destructor clears
    // when it runs on that thread.
    bool* mConnectionThreadAlive = nullptr;
    std::shared_ptr<grpc::Channel> mChannel;
    std::unique_ptr<GrpcServer::Stub> mStub;
    IpcPort mPort;
    // The owners of the channel's listeners were checked since it was last seen not READY.
    bool mListenerVerified = false;
    uint64_t mNextRequestId = 0;
    std::unordered_map<uint64_t, std::shared_ptr<ClientReactorBase>> mReactors;
    uint64_t mReactorsBeingDestroyed = 0;  // left mReactors, destructor still running
    std::map<uint64_t, std::variant<DeferredUnaryRequest, InFlightUnaryRequest>> mPendingRequests;
    bool mDraining = false;
    bool mDrainFailed = false;
    const Subscriptions mPlan;
    uint64_t mPlanStreamId = 0;
    SubscriptionPlanState mPlanState;
    bool mChannelStateChanged = false;
    PartialMessageTable mPartialMessages;  // its own lock
    uint64_t mNextPartialNonce = 0;
};

}  // namespace vel::services::ipc
