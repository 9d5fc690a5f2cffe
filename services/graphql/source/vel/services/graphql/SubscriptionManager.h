#pragma once

#include <vel/domain/model/auth/AccessToken.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/services/graphql/Subscription.h>
#include <vel/services/graphql/SubscriptionTransport.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace vel::services::graphql {

// Holds the GraphQL subscriptions of the process over one transport: signs the
// connection in with the user's token, sends each subscription, keeps the
// connection alive with pings and reconnects after a loss with a jittered,
// doubling delay. Any thread may call it; the transport's callbacks arrive on
// its connection thread.
//
// One mutex (in mState) guards the whole state. The transport's disconnect and
// send are called with it held; its connect only from a "global-compute" task
// and its ping from the ping clock's task, both without it. Subscriber
// callbacks never run under it: every event is a task on the subscriber's queue.
class alignas(64) GlobalComputeSubscriptionManager {
public:
    enum class Phase : int32_t {
        Disconnected = 0,
        Connecting = 1,
        Connected = 2,
        Reconnecting = 3,
        Shutdown = 4,
    };

    // Makes the single-shot timer that runs task on queue after interval. Every
    // timer of the manager goes through it, so tests can fire them at will.
    using TimerFactory = std::function<std::shared_ptr<foundation::WorkQueueTimer>(
            foundation::WorkQueueHandle queue, foundation::WrappedTask<void()>&& task,
            std::chrono::milliseconds interval)>;

    // Without a factory, timers are the work queues' own.
    explicit GlobalComputeSubscriptionManager(std::unique_ptr<ISubscriptionTransport> transport,
                                              TimerFactory timers = {});
    // Expects shutdown() first. A task already running (a blocked connect, a
    // ping) ends before the transport is destroyed; tasks that start later do
    // nothing.
    ~GlobalComputeSubscriptionManager();
    GlobalComputeSubscriptionManager(const GlobalComputeSubscriptionManager&) = delete;
    GlobalComputeSubscriptionManager& operator=(const GlobalComputeSubscriptionManager&) = delete;

    void authenticate(const domain::model::auth::AccessToken& token);
    void clearAuthToken();
    void suspend();
    void resume();
    void shutdown();

    // Never 0. The record waits in the map until the connection is acknowledged.
    SubscriptionHandle addSubscription(const std::string& query, SubscriptionCallback&& callback,
                                       foundation::WorkQueueHandle queue, const std::string& name);
    void removeSubscription(SubscriptionHandle handle);

    // The transport's callbacks.
    void onStatusChanged(ISubscriptionTransport::ConnectionStatus status, const std::string& protocol);
    void processMessage(std::string&& message);
    void onPong();

    Phase getPhase();

private:
    struct State {
        State();

        std::unordered_map<SubscriptionHandle, std::unique_ptr<GlobalComputeSubscription>> subscriptions;
        std::string protocol;
        domain::model::auth::AccessToken token;
        uint32_t nextHandle = 1;
        // One slot for the connect time-out, the ping clock or the reconnect
        // delay; replacing or emptying it cancels the timer it held.
        std::shared_ptr<foundation::WorkQueueTimer> timer;
        // Set for the hold-off after a re-authentication.
        std::shared_ptr<foundation::WorkQueueTimer> reauthTimer;
        int64_t reconnectDelaySec = 60;
        Phase phase = Phase::Disconnected;
    };
    using StateAccess = foundation::LockedValue<State>::Access;

    // Wakes the destructor when a guarded task lets go of the lifetime token.
    struct TaskGate;

    // All with the state lock held.
    void connect(StateAccess& state);
    void disconnectTransport(StateAccess& state);
    void setPingClock(StateAccess& state);
    void reauthenticate(StateAccess& state);
    void sendSubscribe(StateAccess& state, SubscriptionHandle handle, const GlobalComputeSubscription& record);
    void scheduleReconnect(StateAccess& state);

    // body runs only while the manager lives; the destructor waits for a run in progress.
    foundation::WrappedTask<void()> guarded(std::function<void()> body, const char* function) const;
    std::shared_ptr<foundation::WorkQueueTimer> makeTimer(foundation::WorkQueueHandle queue,
                                                          std::chrono::milliseconds interval,
                                                          std::function<void()> body, const char* function) const;

    std::unique_ptr<ISubscriptionTransport> mTransport;
    foundation::LockedValue<State> mState;
    // Withdrawn first thing by the destructor.
    std::optional<foundation::Lifetime> mLifetime;
    // Taken once, so the connection thread (a late pong) never reads mLifetime while it goes.
    const std::weak_ptr<std::monostate> mLifetimeToken;
    std::shared_ptr<TaskGate> mGate;
    TimerFactory mTimers;
};

}  // namespace vel::services::graphql
