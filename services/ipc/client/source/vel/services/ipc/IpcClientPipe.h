#pragma once

// The pipe backend of the IPC client: one connection to the IPC server's
// socket at a time, registered with the client's name and subscriptions,
// kept up by the lifecycle thread "IpcClientPipe-<name>" while a connection
// is wanted. Transport callbacks run on the backend's reactor thread; each
// holds a weak reference and the connection generation it was made for, and
// changes nothing once that generation has passed. Internal to the client.
//
// Locks, in this order: an attempt's mutex, mState's, the partial-message
// store's. None is held while the owner is called.

#include <vel/apps/PipeIpcEndpoint.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/net/PipeReactor.h>
#include <vel/services/ipc/IpcClient.h>
#include <vel/services/ipc/PartialMessageHandler.h>
#include <vel/services/ipc/PipeEnvelope.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vel::services::ipc {

class IpcClient::PipeImpl : public std::enable_shared_from_this<IpcClient::PipeImpl> {
public:
    using Clock = std::chrono::steady_clock;

    enum class Lifecycle : uint32_t { Idle = 0, Connecting = 1, Terminated = 2 };

    struct State {
        net::PipeRef pipe;
        uint64_t pendingConnectId = 0;
        bool connectPending = false;
        Lifecycle lifecycle = Lifecycle::Idle;
        bool connected = false;
        bool attemptInProgress = false;
        uint64_t attemptGeneration = 0;
        uint64_t completedAttempts = 0;
        uint64_t nextRequestId = 1;
        uint64_t nextNonce = 1;
        uint64_t pendingRegistrationRequestId = 0;
        std::optional<std::vector<std::string>> pendingRegistrationResponse;
        std::optional<ConnectError> lastConnectError;
        std::optional<std::string> threadStartError;
        std::chrono::milliseconds nextAttemptTimeout{3000};
        std::optional<Clock::time_point> retryAt;
        std::unordered_set<uint64_t> pendingRequestIds;
        bool draining = false;
        bool drainFailed = false;
    };

    struct ConnectAttempt {
        enum class Status : uint32_t { Pending = 0, Completing = 1, Completed = 2, Abandoned = 3 };
        std::mutex mutex;
        std::condition_variable changed;
        Status status = Status::Pending;  // guarded by mutex, like the fields below
        uint64_t connectionId = 0;
        bool connectStarted = false;
        std::optional<ConnectError> error;  // the outcome once Completed; empty: connected
    };

    // Makes and starts the reactor. expectedServerUid: a uid besides root and
    // this process's own that the server may run as.
    PipeImpl(IpcClient& owner, apps::PipeIpcEndpoint endpoint, std::string clientName,
             const std::vector<std::string>& subscriptions, std::optional<uint32_t> expectedServerUid);
    ~PipeImpl();
    PipeImpl(const PipeImpl&) = delete;
    PipeImpl& operator=(const PipeImpl&) = delete;

    // Once, right after construction.
    void startLifecycleThread();

    vel::Result<void, ConnectError> connect(std::chrono::milliseconds timeout);
    bool isConnected() const;
    IpcClient::Subscriptions subscriptions() const;
    IpcClient::Subscriptions querySubscriptions() const;
    void stop();
    void term();

    vel::Result<IpcClient::SendOutcome, std::string> sendAsAnyMessage(const foundation::messaging::MessagePtr& message);
    vel::Result<void, std::string> drain(std::chrono::milliseconds timeout);

private:
    using StateAccess = foundation::LockedValue<State>::Access;

    void runLifecycle();
    vel::Result<void, ConnectError> connectOnce(std::chrono::milliseconds budget);
    static void onConnectComplete(const std::weak_ptr<PipeImpl>& weak, const std::shared_ptr<ConnectAttempt>& attempt,
                                  uint64_t generation, const std::string& url,
                                  net::PipeResult<std::shared_ptr<net::IPipeConnection>> result);
    vel::Result<void, ConnectError> handleConnected(const net::PipeRef& pipe, uint64_t generation);
    vel::Result<void, ConnectError> sendRegistrationEnvelope(const net::PipeRef& pipe,
                                                             std::chrono::milliseconds timeout,
                                                             uint64_t generation) const;
    net::PipeResult<void> sendEnvelope(const net::PipeRef& pipe, const PipeEnvelope& envelope) const;
    IpcClient::SendOutcome sendRequest(const std::string& bytes);
    void handleData(uint64_t generation, vel::BytesRefMut bytes);
    void handleNotification(const std::string& payload);
    void handleLoss(uint64_t generation, const net::Error* error);
    // Whether the server's process may be trusted, as the kernel names it; logged when not.
    bool serverTrusted(const net::PipeRef& pipe) const;
    // What a stop or term takes out of the state: the connection and what belongs to it.
    struct Released {
        std::optional<net::ConnectionId> pendingConnect;
        net::PipeRef pipe;
        bool wasConnected = false;
        std::shared_ptr<ConnectAttempt> attempt;
    };
    Released releaseConnectionLocked(State& state);
    void finishRelease(Released& released);
    bool onLifecycleThread() const;
    net::PipeReactorRef reactor() const;

    IpcClient& mOwner;
    const std::vector<uint8_t> mPreSharedKey;
    const std::string mEndpointUrl;
    const std::string mClientName;
    const std::vector<std::string> mSubscriptions;
    const std::optional<uint32_t> mExpectedServerUid;
    mutable std::mutex mReactorMutex;
    net::PipeReactorRef mReactor;  // guarded by mReactorMutex; dropped by term
    mutable foundation::LockedValue<State> mState;
    mutable std::condition_variable mStateChanged;
    mutable std::condition_variable mDrainProgress;
    mutable std::condition_variable mRegistrationChanged;
    PartialMessageTable mPartialMessages;  // its own lock
    // The attempt in flight, so that stop and term can end its wait; guarded by mState's mutex.
    std::shared_ptr<ConnectAttempt> mCurrentAttempt;
    std::mutex mThreadMutex;  // guards mLifecycleThread's join and detach
    std::thread mLifecycleThread;
    std::thread::id mLifecycleThreadId;  // guarded by mState's mutex
};

}  // namespace vel::services::ipc
