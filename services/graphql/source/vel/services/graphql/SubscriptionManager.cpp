/*
 * Moves one connection through its phases under the lock in mState. authenticate or resume leads
 * to connect, which posts the transport's connect as a task. The Connected report makes
 * onStatusChanged send connection_init, and the server's acknowledgement, handled in
 * processMessage, sets Connected and sends the stored subscriptions. An unplanned loss goes to
 * scheduleReconnect, whose timer calls connect again, while a planned one sets Disconnected first
 * so that nothing is scheduled. Connect time-out, ping clock and reconnect delay share one timer
 * slot, so starting one cancels the previous one.
 */
#include <vel/services/graphql/SubscriptionManager.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/memory/ThreadRandomEngine.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/graphql/SubscriptionOutgoing.h>
#include <vel/services/logging/Log.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vel::services::graphql {

namespace {

using namespace std::chrono_literals;
using domain::model::auth::AccessToken;
using foundation::WorkQueueHandle;
using foundation::WorkQueueTimer;
using foundation::WrappedTask;

constexpr std::chrono::milliseconds kConnectTimeout = 10000ms;
constexpr std::chrono::milliseconds kPingInterval = 300000ms;
constexpr std::chrono::milliseconds kReauthHoldOff = 600000ms;
constexpr int64_t kConnectedBaseDelaySec = 60;
constexpr int64_t kShortBaseDelaySec = 30;
// About 68 years: the timer's deadline, in nanoseconds of the steady clock, must not overflow.
constexpr int64_t kLongestDelaySec = int64_t{1} << 31;

constexpr const char* kTransportWs = "graphql-transport-ws";

// An empty token and the word offline both mean that no connection is wanted; connect and
// reauthenticate then disconnect instead of signing in.
bool isUsable(const AccessToken& token) { return !token.get().empty() && token != "offline"; }

int32_t phaseNumber(GlobalComputeSubscriptionManager::Phase phase) { return static_cast<int32_t>(phase); }

template <class T>
T readConfig(const char* key, T defaultValue) {
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<T>(key, defaultValue, false) : defaultValue;
}

// floor(factor x base) as the upper end of the offset; a negative or overflowing product (from
// an odd configuration) must not reach the unsigned conversion.
uint64_t jitterBound(double factor, int64_t base) {
    // With factor 0.5 and base 60 the bound is 30. The negated comparison below also catches NaN,
    // which a plain test for zero or less would let through.
    const double bound = std::floor(factor * static_cast<double>(base));
    if (!(bound > 0.0)) {
        return 0;
    }
    // The offset may only fill what is left up to kLongestDelaySec, so that base plus offset stays
    // within the limit in scheduleReconnect.
    const auto room = static_cast<double>(kLongestDelaySec - std::clamp<int64_t>(base, 0, kLongestDelaySec));
    return bound >= room ? static_cast<uint64_t>(room) : static_cast<uint64_t>(bound);
}

std::shared_ptr<WorkQueueTimer> queueTimer(WorkQueueHandle queue, WrappedTask<void()>&& task,
                                           std::chrono::milliseconds interval) {
    return queue.createTimer(std::move(task), foundation::WorkQueueTimerMode::SingleShot, interval);
}

}  // namespace

// Shared by the manager and its tasks, so a task that finishes last can still lock and notify
// after the manager is gone.
struct GlobalComputeSubscriptionManager::TaskGate {
    std::mutex mutex;
    std::condition_variable released;

    // Lets go of the token, then wakes a destructor that waits for it to expire.
    struct Hold {
        std::shared_ptr<TaskGate> gate;
        std::shared_ptr<std::monostate> token;
        ~Hold() {
            // The order matters: the token goes first, then the mutex is taken and freed, then the
            // notice is sent. Without the empty lock, the release could fall between the
            // destructor's check of the token and its sleep, and the wake-up would be lost.
            token.reset();
            { std::lock_guard lock(gate->mutex); }
            gate->released.notify_all();
        }
    };
};

GlobalComputeSubscriptionManager::State::State() { subscriptions.max_load_factor(1.0f); }

GlobalComputeSubscriptionManager::GlobalComputeSubscriptionManager(std::unique_ptr<ISubscriptionTransport> transport,
                                                                   TimerFactory timers)
    : mTransport(std::move(transport)),
      mLifetime(std::in_place),
      mLifetimeToken(mLifetime->weak()),
      mGate(std::make_shared<TaskGate>()),
      mTimers(timers ? std::move(timers) : TimerFactory(&queueTimer)) {
    // These callbacks hold a bare this and no lifetime token. The destructor therefore has to end
    // the transport while the other members still exist.
    mTransport->setCallbacks([this](ISubscriptionTransport::ConnectionStatus status,
                                    const std::string& protocol) { onStatusChanged(status, protocol); },
                             [this](std::string&& message) { processMessage(std::move(message)); },
                             [this] { onPong(); });
}

// Must not run inside a guarded task: that task holds the token the wait below needs to see
// expire, so it would wait for itself.
GlobalComputeSubscriptionManager::~GlobalComputeSubscriptionManager() {
    // A logic_error from this block is logged and the teardown goes on, because an exception
    // leaving a destructor would end the process.
    try {
        auto stateLock = mState.lock();
        VEL_ASSERT(Error, stateLock->phase == Phase::Shutdown, "Unexpected shutdown phase=[{}]",
                   phaseNumber(stateLock->phase));
        // Shutdown makes onStatusChanged ignore the reports that arrive while the transport is
        // being destroyed.
        stateLock->phase = Phase::Shutdown;
        stateLock->timer.reset();
    } catch (const std::logic_error&) {
        VEL_LOG(ERROR, "Could not lock and set value for subs manager");
    }

    // A task that holds the token (a connect blocked in the transport, a ping) still uses the
    // transport: wait for it without the state lock, which it may need to finish.
    mLifetime.reset();
    {
        std::unique_lock lock(mGate->mutex);
        mGate->released.wait(lock, [&] { return mLifetimeToken.expired(); });
    }

    // The connection thread may still report while the transport ends it (its last act is a
    // Disconnected report, ignored in Shutdown): mTransport keeps pointing at it meanwhile.
    delete mTransport.get();
    (void)mTransport.release();
}

WrappedTask<void()> GlobalComputeSubscriptionManager::guarded(std::function<void()> body, const char* function) const {
    return WrappedTask<void()>(
            [weak = mLifetimeToken, gate = mGate, body = std::move(body)] {
                // Holding the token for the whole run keeps the captured this valid, since the
                // destructor waits until it is released. If the token has already expired, the
                // body is skipped and nothing of the manager is touched.
                TaskGate::Hold hold{gate, weak.lock()};
                if (hold.token != nullptr) {
                    body();
                }
            },
            foundation::SourceLocation{"", function, __LINE__});
}

std::shared_ptr<WorkQueueTimer> GlobalComputeSubscriptionManager::makeTimer(WorkQueueHandle queue,
                                                                            std::chrono::milliseconds interval,
                                                                            std::function<void()> body,
                                                                            const char* function) const {
    return mTimers(queue, guarded(std::move(body), function), interval);
}

auto GlobalComputeSubscriptionManager::getPhase() -> Phase { return mState.lock()->phase; }

// Accepts Disconnected, Connecting and Reconnecting. A call during Connecting starts over with the
// current token, which is how authenticate replaces a token in the middle of an attempt.
void GlobalComputeSubscriptionManager::connect(StateAccess& state) {
    if (!isUsable(state->token)) {
        disconnectTransport(state);
        return;
    }
    if (state->phase == Phase::Shutdown || state->phase == Phase::Connected) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Connecting subscription in unexpected phase=[{}]", phaseNumber(state->phase));
        return;
    }
    state->phase = Phase::Connecting;
    // The transport's connect may wait for the old connection's thread, whose last report takes
    // the state lock: it runs from a task, never under the lock.
    foundation::getGlobalComputeQueue().push(
            guarded([this, token = state->token] { mTransport->connect(token); }, "connect"));
    // Takes the slot from a reconnect delay or an earlier time-out. If it fires, the phase is
    // still Connecting, so the Disconnected report that follows counts as a loss and schedules a
    // retry.
    state->timer = makeTimer(
            foundation::getGlobalIoQueue(), kConnectTimeout,
            [this] {
                auto locked = mState.lock();
                mTransport->disconnect();
            },
            "connectTimeout");
}

void GlobalComputeSubscriptionManager::disconnectTransport(StateAccess& state) {
    if (state->phase == Phase::Disconnected || state->phase == Phase::Shutdown) {
        return;
    }
    // The phase is set before the transport is told, so that its Disconnected report finds
    // Disconnected and does not start a reconnect.
    state->phase = Phase::Disconnected;
    state->timer.reset();
    mTransport->disconnect();
}

// Arms one ping only. The next is armed by onPong, so an unanswered ping is not followed by
// another on the same connection.
void GlobalComputeSubscriptionManager::setPingClock(StateAccess& state) {
    state->timer = makeTimer(
            foundation::getGlobalComputeQueue(), kPingInterval, [this] { mTransport->ping(); }, "pingClock");
}

void GlobalComputeSubscriptionManager::reauthenticate(StateAccess& state) {
    if (!isUsable(state->token)) {
        disconnectTransport(state);
        return;
    }
    // A set reauthTimer means a sign-in was repeated within the last ten minutes. Further requests
    // are dropped until it fires, which keeps a server that rejects the token from causing an
    // endless loop.
    if (state->phase != Phase::Connected || state->reauthTimer != nullptr) {
        return;
    }
    state->reauthTimer = makeTimer(
            foundation::getGlobalComputeQueue(), kReauthHoldOff, [this] { mState.lock()->reauthTimer.reset(); },
            "reauthHoldOff");
    // Back to Connecting on the same connection: the next acknowledgement sets Connected and sends
    // the stored subscriptions again.
    state->phase = Phase::Connecting;
    mTransport->send(outgoing::connectionTerminate());
    mTransport->send(outgoing::connectionInit(state->token));
}

// The protocol accepted by the server decides the word: subscribe for graphql-transport-ws, start
// for anything else. Subscribed tells the callback that the request was handed to the transport,
// not that the server accepted it.
void GlobalComputeSubscriptionManager::sendSubscribe(StateAccess& state, SubscriptionHandle handle,
                                                     const GlobalComputeSubscription& record) {
    const char* type = state->protocol == kTransportWs ? "subscribe" : "start";
    mTransport->send(outgoing::subscribe(handle, type, record.query));
    record.sendEvent(SubscriptionEventType::Subscribed);
}

// Uses the current base for this delay, then stores the base for the next loss. With base 60 and
// factor 0.5 the wait is 60 to 90 seconds; with base 0 it is none.
void GlobalComputeSubscriptionManager::scheduleReconnect(StateAccess& state) {
    const double factor = readConfig<double>("graphql.reconnectDelayJitterFactor", 0.5);
    const int64_t base = state->reconnectDelaySec;
    const uint64_t bound = jitterBound(factor, base);
    std::uniform_int_distribution<uint64_t> distribution(0, bound);
    const uint64_t offset = distribution(foundation::getThreadRandomEngine());
    const int64_t delay = std::clamp<int64_t>(base, -kLongestDelaySec, kLongestDelaySec) + static_cast<int64_t>(offset);
    VEL_LOG(VERBOSE, "Disconnected, will attempt to reconnect after {} (offset {})", delay, offset);
    state->timer = makeTimer(
            foundation::getGlobalComputeQueue(), std::chrono::milliseconds(delay * 1000),
            [this] {
                auto locked = mState.lock();
                connect(locked);
            },
            "reconnectDelay");

    const int64_t maximum = readConfig<int64_t>("graphql.maxReconnectDelaySec", 3600);
    // Doubling saturates rather than overflow under a huge configured maximum.
    const int64_t doubled =
            base > std::numeric_limits<int64_t>::max() / 2 ? std::numeric_limits<int64_t>::max() : 2 * base;
    // Under the default maximum, repeated losses use bases of 60, 120, 240, 480, 960, 1920 and
    // then 3600. A base below 30, such as the 0 left by a pong, is followed by 60 rather than
    // doubled, since doubling 0 would retry without pause.
    state->reconnectDelaySec = base >= kShortBaseDelaySec ? std::min(maximum, doubled) : kConnectedBaseDelaySec;
}

void GlobalComputeSubscriptionManager::onStatusChanged(ISubscriptionTransport::ConnectionStatus status,
                                                       const std::string& protocol) {
    auto state = mState.lock();
    if (state->phase == Phase::Shutdown) {
        return;
    }
    const bool connected = status == ISubscriptionTransport::ConnectionStatus::Connected;
    if (connected) {
        // An open socket is not yet Connected; only the acknowledgement of connection_init makes
        // it so.
        state->phase = Phase::Connecting;
    } else {
        // Disconnected here means the manager ended the connection itself, so it stays; any other
        // phase means a loss to recover from.
        state->phase = state->phase != Phase::Disconnected ? Phase::Reconnecting : Phase::Disconnected;
    }
    state->protocol = protocol;

    if (connected) {
        // Replaces the connect time-out, which would otherwise cut the new connection.
        setPingClock(state);
        state->reconnectDelaySec = kConnectedBaseDelaySec;
        mTransport->send(outgoing::connectionInit(state->token));
        return;
    }
    state->timer.reset();
    // The records stay in the map after this event, and the next acknowledgement subscribes them
    // again.
    for (const auto& [handle, record] : state->subscriptions) {
        record->sendEvent(SubscriptionEventType::Unsubscribed);
    }
    if (state->phase == Phase::Reconnecting) {
        scheduleReconnect(state);
    }
}

void GlobalComputeSubscriptionManager::onPong() {
    auto state = mState.lock();
    setPingClock(state);
    // An answered ping proves that the connection worked, so the first attempt after a loss comes
    // at once; later ones start from 60 seconds.
    state->reconnectDelaySec = 0;
}

SubscriptionHandle GlobalComputeSubscriptionManager::addSubscription(const std::string& query,
                                                                     SubscriptionCallback&& callback,
                                                                     WorkQueueHandle queue, const std::string& name) {
    auto state = mState.lock();
    const SubscriptionHandle handle = state->nextHandle++;
    auto& slot = state->subscriptions[handle];
    slot = std::make_unique<GlobalComputeSubscription>(query, std::move(callback), queue, name);
    // In other phases the record just waits for the acknowledgement. When it is sent here, the
    // Subscribed task may run on its queue before the caller has the returned handle.
    if (state->phase == Phase::Connected) {
        sendSubscribe(state, handle, *slot);
    }
    return handle;
}

void GlobalComputeSubscriptionManager::removeSubscription(SubscriptionHandle handle) {
    if (handle == 0) {
        VEL_LOG(ERROR, "Attempting to unsubscribe from an invalid handle");
        return;
    }
    auto state = mState.lock();
    // An unknown handle is no error: a completed subscription has already been erased by
    // processMessage.
    if (state->subscriptions.erase(handle) == 0) {
        return;
    }
    // In other phases erasing is enough, because an acknowledgement subscribes only what is still
    // in the map.
    if (state->phase == Phase::Connected) {
        mTransport->send(outgoing::stop(handle, state->protocol == kTransportWs ? "complete" : "stop"));
    }
}

void GlobalComputeSubscriptionManager::authenticate(const AccessToken& token) {
    auto state = mState.lock();
    if (state->phase == Phase::Shutdown) {
        return;
    }
    state->token = token;
    // A new token must not be held back by the hold-off of the old one.
    state->reauthTimer.reset();
    if (state->phase == Phase::Connected) {
        reauthenticate(state);
    } else {
        connect(state);
    }
}

void GlobalComputeSubscriptionManager::clearAuthToken() {
    auto state = mState.lock();
    // Emptied before disconnecting, so that a later resume finds no usable token and stays
    // disconnected.
    state->token = AccessToken();
    if (state->phase != Phase::Shutdown) {
        disconnectTransport(state);
    }
}

// Keeps the token and the records, which lets resume restore everything without the caller's help.
void GlobalComputeSubscriptionManager::suspend() {
    auto state = mState.lock();
    if (state->phase != Phase::Shutdown) {
        disconnectTransport(state);
    }
}

void GlobalComputeSubscriptionManager::resume() {
    auto state = mState.lock();
    if (state->phase != Phase::Shutdown) {
        // connect refuses Connected, and disconnectTransport does nothing in Disconnected.
        // Reconnecting passes both, so a usable token always starts a fresh connection and an
        // unusable one ends in Disconnected.
        state->phase = Phase::Reconnecting;
        connect(state);
    }
}

// Final: no other method leaves Shutdown. As the phase is set before the disconnect, the closing
// report is ignored and subscribers get no Unsubscribed event.
void GlobalComputeSubscriptionManager::shutdown() {
    auto state = mState.lock();
    state->phase = Phase::Shutdown;
    state->timer.reset();
    mTransport->disconnect();
}

}  // namespace vel::services::graphql
