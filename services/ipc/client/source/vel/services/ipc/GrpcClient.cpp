/*
 * Runs a gRPC client to a loopback server: a connection thread brings the channel up, checks which
 * user owns the listener, keeps the subscription stream open and reports connection changes to the
 * owner. Callers post a numbered request in connect or disconnect and wait until the loop has
 * completed that number. Messages sent before the server acknowledges the subscription plan are
 * kept and go out on the ack. State shared by callers, the loop and gRPC's callback threads is
 * guarded by mMutex; a method taking Lock& may release it meanwhile, so its callers test mStopping
 * and mTargetState again afterwards.
 */
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/NamedThread.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/ProcNetTcp.h>
#include <vel/services/ipc/IpcClientImpl.h>
#include <vel/services/ipc/IpcRecords.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpc/support/time.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace vel::services::ipc {
namespace {

using Clock = std::chrono::steady_clock;

// One address to try. Both entries below are loopback; the numeric one has its certificate checked
// against "localhost", the name the first entry uses anyway.
struct Target {
    const char* host;
    const char* nameOverride;  // TLS name checked in place of the host; null for none
};
constexpr Target kTargets[] = {{"localhost", nullptr}, {"127.0.0.1", "localhost"}};

// A steady-clock deadline as gRPC's monotonic time.
gpr_timespec grpcDeadline(Clock::time_point deadline) {
    // Rounded down to whole milliseconds and clamped at zero: 250.9 ms left becomes 250, and a
    // deadline 5 ms in the past becomes 0, a wait that returns at once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                        gpr_time_from_millis(std::max<int64_t>(0, left.count()), GPR_TIMESPAN));
}

// Asks the channel to connect until it is READY, the deadline passes or the connection is no
// longer wanted, which is seen within one poll.
bool waitForReady(const std::shared_ptr<grpc::Channel>& channel, Clock::time_point deadline,
                  const std::function<bool()>& unwanted) {
    // Passing true asks an idle channel to connect; a mere query would leave it idle. READY is
    // tested before the deadline, so a timeout of zero still succeeds on a channel that is already
    // up.
    grpc_connectivity_state state = channel->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
        const auto now = Clock::now();
        // unwanted may take mMutex, so the caller must not hold it here.
        if (now >= deadline || unwanted()) return false;
        (void)channel->WaitForStateChange(state, grpcDeadline(std::min(deadline, now + kIpcConnectionPollInterval)));
        state = channel->GetState(true);
    }
    return true;
}

// When gRPC's last object goes on one of gRPC's own threads, as a channel's callback queue does
// after the channel, gRPC shuts down on a detached thread that can still be freeing its state
// while the process exits. Held from the first client on, gRPC is never shut down before exit.
void keepGrpcUntilExit() {
    // The static runs its body once per process, even when several threads make clients at the
    // same time. No grpc_shutdown is paired with this grpc_init.
    static const bool kept = [] {
        grpc_init();
        return true;
    }();
    (void)kept;
}

// Falls back to the default when the configuration system does not exist, so a client also works
// in a process that has not set one up.
int64_t configInt(const std::string& key, int64_t defaultValue) {
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<int64_t>(key, defaultValue) : defaultValue;
}

bool configBool(const std::string& key, bool defaultValue) {
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<bool>(key, defaultValue) : defaultValue;
}

}  // namespace

// Reactors.

ClientReactorBase::ClientReactorBase(IpcClient::Impl& impl, uint64_t requestId) : mRequestId(requestId), mImpl(&impl) {
    // Metadata must be in the context before the call starts, so it is added while the reactor is
    // being built.
    mContext.AddMetadata("client-name", impl.name());
}

const IpcClient::Subscriptions& ClientUnaryReactor::subscriptions() const {
    // Handed out by reference, so the empty set has to outlive the call.
    static const IpcClient::Subscriptions kNone;
    return kNone;
}

void ClientUnaryReactor::OnDone(const grpc::Status& status) {
    // The request is settled while the reactor is still listed in mReactors. A drain woken by this
    // may be followed by a stop, whose teardown then still finds the reactor and waits for it.
    mImpl->onUnaryDone(mRequestId, status);
    mImpl->destroyReactor(*this);  // normally destroys this reactor
}

ClientStreamReactor::ClientStreamReactor(IpcClient::Impl& impl, uint64_t requestId,
                                         IpcClient::Subscriptions subscriptions, const BinaryMessage& request)
    : ClientReactorBase(impl, requestId), mSubscriptions(std::move(subscriptions)), mRequest(request) {
    // openSubscriptionStreamLocked returns early for an empty plan, so a stream reactor without
    // subscriptions means a broken caller.
    VEL_ASSERT(Fatal, !mSubscriptions.empty());
}

void ClientStreamReactor::OnReadInitialMetadataDone(bool ok) {
    // The call has failed. OnDone follows and resets the plan, so a later connection step opens a
    // new stream.
    if (!ok) return;
    const auto& metadata = mContext.GetServerInitialMetadata();
    const auto entry = metadata.find("subscription-plan-ack");
    const bool hasExpectedAck = entry != metadata.end() && entry->second == "1";
    VEL_ASSERT(Error, !ok || hasExpectedAck,
               "Subscription stream initial metadata is missing the subscription plan ack");
    // Taken as acknowledged either way, so deferred requests are not held back for good.
    mImpl->onSubscriptionPlanAcked();
}

void ClientStreamReactor::OnReadDone(bool ok) {
    if (!ok) {
        // A failed read means that no more messages will come. Cancelling lets the call finish,
        // and the cleanup happens in OnDone.
        cancel();
        return;
    }
    // mResponse is reused for every read, so the message must be fully handled before the next
    // read may overwrite it. Notifications are therefore handled one at a time, and a slow handler
    // holds back the next.
    mImpl->processNotification(mResponse);
    StartRead(&mResponse);
}

// The status makes no difference: however the stream ended, removing its reactor resets the plan,
// and the connection thread opens another stream at its next connected step.
void ClientStreamReactor::OnDone(const grpc::Status&) { mImpl->destroyReactor(*this); }

// Construction and the connection thread.

IpcClient::Impl::Impl(IpcClient& owner, std::function<IpcPort()> portResolver,
                      std::optional<grpc::SslCredentialsOptions> tls, std::string name, std::vector<std::string> plan,
                      bool subscriptionsCheck, uint64_t disconnectGraceMs, std::optional<uint32_t> expectedListenerUid)
    : mOwner(owner),
      mSubscriptionsCheck(subscriptionsCheck),
      mDisconnectGraceMs(disconnectGraceMs),
      mName(std::move(name)),
      mGetIpcPortFn(std::move(portResolver)),
      mExpectedListenerUid(expectedListenerUid),
      mPlan(plan.begin(), plan.end()),
      mPlanState(mPlan.empty() ? SubscriptionPlanState::NoSubscriptions : SubscriptionPlanState::Unsubscribed) {
    VEL_ASSERT(Error, mGetIpcPortFn, "IpcClient requires a port resolver (use fixedIpcPort(port) for a known port)");
    keepGrpcUntilExit();
    mCredentials = tls ? grpc::SslCredentials(*tls) : grpc::InsecureChannelCredentials();
    // Last, because the loop may run at once and uses the members set above.
    startConnectionThread();
}

IpcClient::Impl::~Impl() {
    // Points to a local variable of runConnectionLoop, so it can still be written after stop and
    // is read by the loop once this object is gone. It is null when no loop is running.
    bool* alive = nullptr;
    const bool onThread = [&] {
        std::lock_guard lock(mMutex);
        alive = mConnectionThreadAlive;
        return onConnectionThreadLocked();
    }();
    stop();
    if (onThread) {
        // Destroyed from a handler run on the connection thread: the loop
        // must return without touching this object again.
        if (alive != nullptr) *alive = false;
        // A thread cannot join itself, and destroying a joinable thread object would end the
        // process.
        if (mThread.joinable()) mThread.detach();
    }
}

void IpcClient::Impl::startConnectionThread() {
    auto thread = makeNamedThread(fmt::format("IpcClientConnection-{}", mName), [this] { runConnectionLoop(); });
    if (thread.isOk()) {
        mThread = thread.unwrapUnchecked();
        return;
    }
    const std::string error = thread.unwrapErrorUnchecked();
    VEL_ASSERT_UNCONDITIONAL(Error, "{}", error);
    // The client stays usable without its thread: connect returns this error, disconnect does
    // nothing, and sends are refused because no stub is ever made.
    std::lock_guard lock(mMutex);
    mThreadError = error;
    mConnectResult = ConnectErrorFailedToStartConnectionThread{error};
}

// Takes mMutex itself, so it is called only while the connection thread has released it in
// waitForReady.
bool IpcClient::Impl::connectionUnwanted() const {
    std::lock_guard lock(mMutex);
    return mStopping || mTargetState != TargetState::Connected;
}

bool IpcClient::Impl::onConnectionThreadLocked() const {
    // The flag comes first because a pthread_t has no value that means "none".
    return mConnectionThreadIdSet && pthread_equal(pthread_self(), mConnectionThreadId) != 0;
}

void IpcClient::Impl::runConnectionLoop() {
    bool alive = true;
    Lock lock(mMutex);
    // The thread records its own id, since mThread may not have been assigned yet when the loop
    // starts.
    mConnectionThreadId = pthread_self();
    mConnectionThreadIdSet = true;
    mConnectionThreadAlive = &alive;
    while (!mStopping) {
        // Read before the step, so a request posted while the step has the lock released is not
        // taken as served. With request 3 being served and 4 arriving midway, 3 is completed,
        // waitForWorkLocked returns at once because 4 differs from 3, and the next round serves 4.
        const uint64_t seq = mRequestedSeq;
        if (mTargetState == TargetState::Connected) {
            // False means that a handler destroyed this object: return without touching a member,
            // the lock included.
            if (!maintainConnectionLocked(lock)) return;
        } else if (!disconnectedStepLocked(lock)) {
            return;
        }
        completeStepLocked(seq);
        waitForWorkLocked(lock);
    }
    // After stop, one more disconnected step takes the channel down, and then all request numbers
    // issued so far are completed.
    if (!disconnectedStepLocked(lock)) return;
    completeStepLocked(mRequestedSeq);
    // The local it points to is about to go out of scope.
    mConnectionThreadAlive = nullptr;
    lock.unlock();
    mStepDone.notify_all();
}

void IpcClient::Impl::completeStepLocked(uint64_t seq) {
    // max keeps the number from going backwards.
    mCompletedSeq = std::max(mCompletedSeq, seq);
    // A caller may get the lock only after later steps ran: it reads the
    // outcome of the step that served it from here.
    mStepOutcomes.emplace_back(seq, mConnectResult);
    // Idle polls add entries as well, so the sixteen kept are steps and not calls. A caller whose
    // entry has been dropped falls back to mConnectResult.
    if (mStepOutcomes.size() > 16) mStepOutcomes.pop_front();
    mStepDone.notify_all();
}

bool IpcClient::Impl::disconnectedStepLocked(Lock& lock) {
    mChannelStateChanged = false;
    // Reactors are tested too, because a call can still be listed when there is no channel.
    if (mChannel || !mReactors.empty()) teardownChannelLocked(lock);
    if (!notifyConnectionLocked(lock, false)) return false;
    // Also the answer to a connect overtaken by a disconnect: if 5 asked to connect and 6 to
    // disconnect before a step ran, that step serves both and the caller of 5 gets this error.
    mConnectResult = ConnectErrorIpcClientStopping{};
    return true;
}

void IpcClient::Impl::waitForWorkLocked(Lock& lock) {
    // Work is already waiting, so the loop goes round again without sleeping.
    if (mStopping || mRequestedSeq != mCompletedSeq) return;
    if (mTargetState == TargetState::Connected && mChannel && mChannel->GetState(false) == GRPC_CHANNEL_READY) {
        // The copy keeps the channel alive while the lock is released. This wait ends on a state
        // change or after one poll interval; mWake does not interrupt it, so a new request may
        // wait that long.
        const auto channel = mChannel;
        lock.unlock();
        const bool changed = channel->WaitForStateChange(GRPC_CHANNEL_READY,
                                                         grpcDeadline(Clock::now() + kIpcConnectionPollInterval));
        lock.lock();
        if (changed) mChannelStateChanged = true;
        return;
    }
    // A wake without cause is harmless, since the loop reads the state afresh. Running into the
    // timeout is what makes a client that wants a connection try again.
    mWake.wait_for(lock, kIpcConnectionPollInterval);
}

bool IpcClient::Impl::maintainConnectionLocked(Lock& lock) {
    // A channel seen leaving READY is reported lost before the bring-up
    // waits for it, so users learn of the loss within one poll.
    if (mChannel && mChannelStateChanged && mChannel->GetState(false) != GRPC_CHANNEL_READY) {
        // Whoever accepts the next connection need not be the process checked before.
        mListenerVerified = false;
        // Broken means that a stream was opened and must be closed before another one is opened;
        // an Unsubscribed plan has nothing to close.
        if (mPlanState == SubscriptionPlanState::Subscribing || mPlanState == SubscriptionPlanState::Subscribed) {
            mPlanState = SubscriptionPlanState::Broken;
        }
        if (!notifyConnectionLocked(lock, false)) return false;
        // The handler ran with the lock released and may have asked for a disconnect; returning
        // true lets the loop serve that next.
        if (mStopping || mTargetState != TargetState::Connected) return true;
    }
    bringChannelUpLocked(lock);
    if (mStopping || mTargetState != TargetState::Connected) return true;
    if (mChannel) {
        const grpc_connectivity_state state = mChannel->GetState(false);
        // Read and cleared in one go, so each observed change leads to one new listener check and
        // one loss notice.
        const bool changed = std::exchange(mChannelStateChanged, false);
        if (state == GRPC_CHANNEL_READY) {
            // gRPC reconnects by itself: whoever listens now is checked
            // again before anything goes out on the channel.
            if (changed) mListenerVerified = false;
            if (!mListenerVerified) {
                const IpcPort port = mPort;
                if (!listenerTrustedLocked(port)) {
                    // Taking the whole channel down also cancels its calls and drops deferred
                    // messages, so nothing more goes to that listener.
                    teardownChannelLocked(lock);
                    if (!notifyConnectionLocked(lock, false)) return false;
                    mConnectResult = failedToConnect(port);
                    return true;
                }
                mListenerVerified = true;
            }
            if (changed || mPlanState == SubscriptionPlanState::Unsubscribed ||
                mPlanState == SubscriptionPlanState::Broken) {
                // Reopening the stream counts as a loss, but the grace period starts here and ends
                // at the connected notice below. With a grace of 2000 ms a quick reopen goes
                // unreported; with 0 the owner hears of a loss and then of a connection.
                if (!notifyConnectionLocked(lock, false)) return false;
                if (mStopping || mTargetState != TargetState::Connected) return true;
            }
            // The close must come first, since openSubscriptionStreamLocked does nothing while the
            // plan is Broken.
            if (!mTearingDown && mStub &&
                (mPlanState == SubscriptionPlanState::Unsubscribed || mPlanState == SubscriptionPlanState::Broken)) {
                closeSubscriptionStreamLocked(lock);
                openSubscriptionStreamLocked();
            }
            if (!runPeriodicSubscriptionCheckLocked(lock)) return false;
            // Reported once the stream has been started, not once it is acknowledged. Messages
            // sent in between are deferred by sendChunk.
            if (!notifyConnectionLocked(lock, true)) return false;
            mConnectResult.reset();
            return true;
        }
        mListenerVerified = false;
    } else {
        mChannelStateChanged = false;
    }
    // The channel is gone or not READY, so its stream has to be replaced once it is back.
    if (mPlanState == SubscriptionPlanState::Subscribing || mPlanState == SubscriptionPlanState::Subscribed) {
        mPlanState = SubscriptionPlanState::Broken;
    }
    if (!notifyConnectionLocked(lock, false)) return false;
    // A more exact error from bringChannelUpLocked is kept. It is empty here if the channel came
    // up and left READY again before its state was read.
    if (!mConnectResult) mConnectResult = failedToConnect(mPort);
    return true;
}

IpcPort IpcClient::Impl::resolvePort() const {
    // Without a resolver no port is known: the attempt fails as for port 0
    // instead of throwing on the connection thread.
    return mGetIpcPortFn ? mGetIpcPortFn() : IpcPort();
}

ConnectError IpcClient::Impl::failedToConnect(IpcPort port) {
    return ConnectErrorFailedToConnectToTarget{fmt::format("port {}", port)};
}

void IpcClient::Impl::bringChannelUpLocked(Lock& lock) {
    if (mChannel) {
        // The last outcome is left as it is; maintainConnectionLocked clears it after its own
        // checks.
        if (mChannel->GetState(false) == GRPC_CHANNEL_READY) return;
        mListenerVerified = false;
        const IpcPort port = resolvePort();
        // The channel is rebuilt only if both ports are known and differ: 5000 to 5001 rebuilds
        // it, while a resolver that has no port at the moment leaves the old channel to reconnect.
        if (!port.isNone() && !mPort.isNone() && port != mPort) {
            VEL_LOG(INFO, "IPC client [{}], target port changed [{} -> {}], rebuilding channel", mName, mPort, port);
            teardownChannelLocked(lock);
        }
        // Tested again because the teardown above clears mChannel; a new one is then established
        // below.
        if (mChannel) {
            const auto channel = mChannel;
            const auto deadline = Clock::now() + std::chrono::milliseconds(mConnectTimeoutMs);
            // waitForReady may block for the whole timeout and its test takes mMutex, so the lock
            // is released, with a copy of the channel held meanwhile.
            lock.unlock();
            const bool ready = waitForReady(channel, deadline, [this] { return connectionUnwanted(); });
            lock.lock();
            if (ready) {
                mConnectResult.reset();
            } else {
                mConnectResult = failedToConnect(mPort);
            }
            return;
        }
    }
    auto established = establishLocked(lock);
    if (established.isOk()) {
        mConnectResult.reset();
    } else {
        mConnectResult = established.unwrapErrorUnchecked();
    }
}

vel::Result<void, ConnectError> IpcClient::Impl::establishLocked(Lock& lock) {
    // One channel at a time: teardownChannelLocked must have run before a second one is built.
    VEL_ASSERT(Error, !mChannel);
    VEL_ASSERT(Error, !mStub);
    VEL_ASSERT(Error, mReactors.empty());
    const IpcPort port = resolvePort();
    if (port.isNone()) return vel::makeError(ConnectError(ConnectErrorInvalidPort{port}));
    grpc::ChannelArguments base;
    // Makes gRPC retry at a steady one-second interval instead of backing off for longer after
    // each failure.
    base.SetInt("grpc.testing.fixed_reconnect_backoff_ms", 1000);
    for (const Target& entry : kTargets) {
        // Copied for each target, so a name override does not carry over to another one.
        grpc::ChannelArguments arguments = base;
        if (entry.nameOverride != nullptr) arguments.SetString("grpc.ssl_target_name_override", entry.nameOverride);
        const std::string target = fmt::format("{}:{}", entry.host, port);
        VEL_LOG(INFO, "IPC client [{}], target: [{}]", mName, target);
        std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, mCredentials, arguments);
        if (!channel) continue;
        std::unique_ptr<GrpcServer::Stub> stub = GrpcServer::NewStub(channel);
        if (!stub) continue;
        // Each target gets the full timeout: with 500 ms and both targets failing, the attempt
        // takes about 1000 ms.
        const auto deadline = Clock::now() + std::chrono::milliseconds(mConnectTimeoutMs);
        lock.unlock();
        const bool ready = waitForReady(channel, deadline, [this] { return connectionUnwanted(); });
        lock.lock();
        // The lock was released during the wait, so the result may no longer be wanted. The local
        // channel and stub are simply dropped.
        if (mStopping || mTargetState != TargetState::Connected) {
            return vel::makeError(ConnectError(ConnectErrorIpcClientStopping{}));
        }
        // The channel is kept only when whoever listens may be trusted.
        if (ready && listenerTrustedLocked(port)) {
            // Until here the channel and stub are locals, so sends are refused for want of a stub
            // and nothing goes out to a listener that has not been checked.
            mChannel = std::move(channel);
            mStub = std::move(stub);
            mPort = port;
            mListenerVerified = true;
            VEL_LOG(INFO, "IPC client [{}], connected to [{}]", mName, target);
            return vel::makeOk();
        }
    }
    return vel::makeError(failedToConnect(port));
}

// Accepts a port only if each loopback listener on it belongs to root, to this process's effective
// user or to the expected uid. For user 1000, listeners of uid 0 and 1000 pass, but one more of
// uid 1001 on the same port fails them all. An empty table fails too, so not knowing the owner
// counts as a refusal.
bool IpcClient::Impl::listenerTrustedLocked(IpcPort port) const {
    std::vector<platform::TcpSocketEntry> table;
    platform::readProcNetTcp(table);
    const auto listeners = platform::loopbackListenersOnPort(table, port.value());
    if (listeners.empty()) {
        VEL_LOG(ERROR, "IPC client [{}], no listener found on port [{}]: not trusted", mName, port);
        return false;
    }
    const uint32_t self = ::geteuid();
    for (const auto& listener : listeners) {
        if (listener.uid == 0 || listener.uid == self ||
            (mExpectedListenerUid && listener.uid == *mExpectedListenerUid)) {
            continue;
        }
        VEL_LOG(ERROR, "IPC client [{}], listener on port [{}] belongs to uid [{}]: not trusted", mName, port,
                listener.uid);
        return false;
    }
    return true;
}

void IpcClient::Impl::teardownChannelLocked(Lock& lock) {
    // Set before the lock is released, so sends, acks and new streams are turned away while the
    // channel is being taken apart.
    mTearingDown = true;
    std::vector<uint64_t> deferred;
    // The ids are gathered first because erasing inside the loop would invalidate its iterator.
    // Deferred messages have no call whose completion would remove them, so they are removed here;
    // those in flight are left to onUnaryDone.
    for (const auto& [id, request] : mPendingRequests) {
        if (std::holds_alternative<DeferredUnaryRequest>(request)) deferred.push_back(id);
    }
    for (const uint64_t id : deferred) {
        mPendingRequests.erase(id);
        if (mDraining) {
            mDrainFailed = true;
            mDrainChanged.notify_all();
        }
    }
    mDrainChanged.notify_all();
    // Cancelling leads to OnDone, which needs mMutex, so it happens without the lock, on copies
    // that keep the reactors alive.
    auto reactors = mReactors;
    lock.unlock();
    for (auto& [id, reactor] : reactors) reactor->cancel();
    // The copies go before the wait, or they would keep the reactors, and the channel their
    // contexts hold, alive beyond it.
    reactors.clear();
    lock.lock();
    // Both tests are needed: destroyReactor takes a reactor off the map first and destroys it
    // afterwards, counted in mReactorsBeingDestroyed.
    const auto allGone = [&] { return mReactors.empty() && mReactorsBeingDestroyed == 0; };
    if (!allGone()) mReactorsChanged.wait_for(lock, std::chrono::seconds(30), allGone);
    const bool destroyed = allGone();
    VEL_ASSERT(Error, destroyed, "failed to destroy reactors");
    resetPlanLocked();
    mStub.reset();
    mChannel.reset();
    mPort = IpcPort();
    mListenerVerified = false;
    mChannelStateChanged = false;
    mTearingDown = false;
}

// Reports a change of connection at most once per change and returns false only if the handler
// destroyed this object. Repeated calls with the same value are expected, as every step makes one.
bool IpcClient::Impl::notifyConnectionLocked(Lock& lock, bool connected) {
    // Copied to a local, because no member may be read once the handler has returned.
    bool* const alive = mConnectionThreadAlive;
    const auto fire = [&](bool value) {
        // Released so that the handler can call back into the client. If the object is destroyed
        // meanwhile, the lock stays released and the callers unwind without touching the dead
        // mutex.
        lock.unlock();
        mOwner.invokeRequired(value);
        if (alive != nullptr && !*alive) return false;  // this object is gone
        lock.lock();
        return true;
    };
    const auto now = Clock::now();
    if (connected) {
        // A connection that returns within the grace period cancels it, and the owner hears
        // nothing of the gap.
        mDisconnectGraceStarted = false;
        if (mConnectedNotified) return true;
        mConnectedNotified = true;
        mCheckPeriod = std::chrono::seconds(configInt("ipc.client.subscriptionsCheckIntervalSec", 60));
        mNextCheck = now + std::chrono::duration_cast<Clock::duration>(mCheckPeriod);
        return fire(true);
    }
    if (!mConnectedNotified) return true;
    // The grace applies only while a connection is wanted; after a disconnect the loss is told at
    // once. With 2000 ms, a loss first seen at 0 is held back at 1900 and told by the first step
    // at 2000 or later. With 0 the deadline is now, so it is told immediately.
    if (mTargetState == TargetState::Connected) {
        if (!mDisconnectGraceStarted) {
            mDisconnectGraceStarted = true;
            mGraceLength = std::chrono::milliseconds(mDisconnectGraceMs);
            mGraceDeadline = now + std::chrono::duration_cast<Clock::duration>(mGraceLength);
        }
        if (now < mGraceDeadline) return true;
    }
    mConnectedNotified = false;
    mDisconnectGraceStarted = false;
    // The state is cleared, but a client that is stopping or draining does not tell its owner.
    if (mStopping || mDraining) return true;
    return fire(false);
}

// Caller requests.

vel::Result<void, ConnectError> IpcClient::Impl::connect(std::chrono::milliseconds timeout) {
    Lock lock(mMutex);
    // Waiting here on the connection thread would be waiting for a step that cannot run until this
    // call returns.
    if (onConnectionThreadLocked()) return vel::makeError(ConnectError(ConnectErrorReentrantCall{"connect"}));
    if (mStopping || mDraining) return vel::makeError(ConnectError(ConnectErrorIpcClientStopping{}));
    if (mThreadError) return vel::makeError(ConnectError(ConnectErrorFailedToStartConnectionThread{*mThreadError}));
    mTargetState = TargetState::Connected;
    // A negative timeout becomes 0. It limits each wait for the channel on the connection thread,
    // not the wait for the step below.
    mConnectTimeoutMs = static_cast<uint64_t>(std::max<int64_t>(0, timeout.count()));
    const uint64_t seq = ++mRequestedSeq;
    mWake.notify_all();
    mStepDone.wait(lock, [&] { return mStopping || mCompletedSeq >= seq; });
    // Woken by a stop before the request was served.
    if (mCompletedSeq < seq) return vel::makeError(ConnectError(ConnectErrorIpcClientStopping{}));
    std::optional<ConnectError> outcome = mConnectResult;
    // The oldest entry that covers this request is the one that served it: for request 7 and
    // outcomes 6 ok, 7 failed, 8 ok, the answer is the failure of 7.
    for (const auto& [served, result] : mStepOutcomes) {
        if (served >= seq) {
            outcome = result;
            break;
        }
    }
    if (outcome) return vel::makeError(ConnectError(*outcome));
    return vel::makeOk();
}

void IpcClient::Impl::disconnect() {
    Lock lock(mMutex);
    // Called from a handler, it can only post the request; the loop serves it after the handler
    // has returned. Other threads wait for the step.
    if (onConnectionThreadLocked()) {
        if (mStopping || mDraining) return;
        mTargetState = TargetState::Disconnected;
        ++mRequestedSeq;
        mWake.notify_all();
        return;
    }
    if (mStopping || mDraining || mThreadError) return;
    mTargetState = TargetState::Disconnected;
    const uint64_t seq = ++mRequestedSeq;
    mWake.notify_all();
    mStepDone.wait(lock, [&] { return mStopping || mCompletedSeq >= seq; });
}

bool IpcClient::Impl::isConnected() const {
    std::shared_ptr<grpc::Channel> channel;
    {
        std::lock_guard lock(mMutex);
        channel = mChannel;
    }
    // Asked on a copy outside the lock; passing false only looks and does not start a connection.
    return channel && channel->GetState(false) == GRPC_CHANNEL_READY;
}

// May be called again: the flags stay set, and a later call from another thread still joins if the
// thread is joinable.
void IpcClient::Impl::stop() {
    Lock lock(mMutex);
    if (!mStopping) {
        mStopping = true;
        mTargetState = TargetState::Disconnected;
    }
    const bool onThread = onConnectionThreadLocked();
    if (onThread) {
        // The loop is suspended in a user callback further up this thread:
        // take the channel down here, since it will never run again.
        mChannelStateChanged = false;
        if (mChannel || !mReactors.empty()) teardownChannelLocked(lock);
        mConnectedNotified = false;
        // Callers in connect or disconnect are counted as served, since no further step will do
        // it.
        mCompletedSeq = mRequestedSeq;
    }
    lock.unlock();
    // Each condition has its own sleepers: the loop, a drain, and callers waiting for a step.
    // Their tests include mStopping or are run again by the loop.
    mWake.notify_all();
    mDrainChanged.notify_all();
    mStepDone.notify_all();
    if (!onThread && mThread.joinable()) mThread.join();
}

vel::Result<void, std::string> IpcClient::Impl::drain(std::chrono::milliseconds timeout) {
    Lock lock(mMutex);
    if (mStopping) return vel::makeOk();
    if (mDraining) return vel::makeError(fmt::format("IPC client [{}] already has a pending drain", mName));
    // Nothing here clears this again, so a drain is final even when it times out: later sends,
    // connects and drains are refused.
    mDraining = true;
    mDrainFailed = false;
    if (mTearingDown) return vel::makeError(fmt::format("IPC client [{}] is stopping", mName));
    if (mPendingRequests.empty()) return vel::makeOk();
    // Deferred messages count as pending too, so they have to be sent and completed, or dropped,
    // before the list is empty.
    const bool done = mDrainChanged.wait_for(lock, timeout, [&] { return mPendingRequests.empty() || mStopping; });
    if (!done) return vel::makeError(fmt::format("Timed out draining IPC client [{}] pending requests", mName));
    // An empty list is not enough: a call that ended in an error or a message dropped by a
    // teardown also leaves it empty, but sets mDrainFailed.
    if (mDrainFailed || mStopping) {
        return vel::makeError(fmt::format("Failed to drain IPC client [{}] pending requests", mName));
    }
    return vel::makeOk();
}

// Requests.

vel::Result<IpcClient::SendOutcome, std::string> IpcClient::Impl::send(
        const foundation::messaging::MessagePtr& message) {
    // A message that cannot be packed is returned as an error, while a refusal by the client is a
    // successful result with refused set.
    auto packed = packAnyMessage(message);
    if (packed.isError()) return vel::makeError(packed.unwrapErrorUnchecked());
    IpcClient::SendOutcome last;  // id 0, refused: nothing handed over yet
    // No lock may be held here, since both callbacks take mMutex themselves. The first refused
    // chunk ends the loop, and the outcome carries the id of the last chunk tried.
    const bool sent = forEachAnyMessageChunk(
            packed.peekUnchecked(),
            [this] {
                std::lock_guard lock(mMutex);
                return mNextPartialNonce++;
            },
            [&](BinaryMessage&& chunk) {
                last = sendChunk(std::move(chunk));
                return !last.refused;
            });
    // A message of which only some parts went out is refused as a whole.
    if (!sent) last.refused = true;
    return vel::makeOk(last);
}

IpcClient::SendOutcome IpcClient::Impl::sendChunk(BinaryMessage&& message) {
    std::lock_guard lock(mMutex);
    const char* reason = nullptr;
    if (mStopping || mTearingDown || mDraining) {
        reason = "stopping";
    } else if (!mStub) {
        reason = "stub invalid";
    }
    if (reason != nullptr) {
        logError(false, reason, typeNameOf(message));
        // Refused before a number was taken, hence id 0.
        return {0, true};
    }
    const uint64_t id = ++mNextRequestId;
    // Without subscriptions there is no ack to wait for. In the other states the message waits, so
    // that the server has the plan before it sees a request whose answer may come as a
    // notification.
    if (mPlanState == SubscriptionPlanState::NoSubscriptions || mPlanState == SubscriptionPlanState::Subscribed) {
        return createUnaryRequestLocked(id, std::move(message));
    }
    if (!mPendingRequests.contains(id)) mPendingRequests.emplace(id, DeferredUnaryRequest{std::move(message)});
    // Not refused means accepted for sending: a teardown before the ack still drops the message.
    return {id, false};
}

void IpcClient::Impl::erasePendingLocked(uint64_t requestId) {
    // Used for requests that will have no completion, so a waiting drain must be told here that
    // one was lost.
    if (mPendingRequests.erase(requestId) != 0 && mDraining) {
        mDrainFailed = true;
        mDrainChanged.notify_all();
    }
}

IpcClient::SendOutcome IpcClient::Impl::createUnaryRequestLocked(uint64_t requestId, BinaryMessage&& message) {
    const char* reason = nullptr;
    // Unlike sendChunk, this does not test mDraining: messages deferred before a drain began must
    // still go out for it to succeed.
    if (mStopping || mTearingDown) {
        reason = "stopping";
    } else if (!mStub || !mListenerVerified) {
        reason = "stub invalid";
    }
    if (reason != nullptr) {
        logError(false, reason, typeNameOf(message));
        erasePendingLocked(requestId);
        return {requestId, true};
    }
    auto reactor = std::make_shared<ClientUnaryReactor>(*this, requestId, std::move(message));
    // Completions take mMutex, so they wait until this call has finished.
    ClientUnaryReactor* const call = reactor.get();
    // gRPC uses the context, request and response until the call is done; they live in the
    // reactor, which mReactors keeps alive.
    mStub->async()->CreateRequest(&call->mContext, &call->mRequest, &call->mResponse,
                                  [call](grpc::Status status) { call->OnDone(status); });
    mReactors.emplace(requestId, reactor);
    // For a new id this inserts the entry. For a deferred one it finds the waiting entry, which
    // the assignment below turns into one in flight; finding an id already in flight would mean a
    // double send.
    auto [requestIt, inserted] = mPendingRequests.emplace(requestId, InFlightUnaryRequest{});
    VEL_ASSERT(Fatal, inserted || std::holds_alternative<DeferredUnaryRequest>(requestIt->second),
               "Unary request [{}] has an invalid state transition", requestId);
    requestIt->second = InFlightUnaryRequest{};
    return {requestId, false};
}

void IpcClient::Impl::onUnaryDone(uint64_t requestId, const grpc::Status& status) {
    // Told under the lock: a drain that returns may be followed at once by the client's end,
    // which destroys the condition this gRPC thread would still be notifying.
    std::lock_guard lock(mMutex);
    const bool erased = mPendingRequests.erase(requestId) != 0;
    if (mDraining && erased) {
        // Outside a drain the status of a request is not recorded.
        if (!status.ok()) mDrainFailed = true;
        mDrainChanged.notify_all();
    }
}

IpcClient::Subscriptions IpcClient::Impl::subscriptions() const {
    std::lock_guard lock(mMutex);
    return mPlan;
}

IpcClient::Subscriptions IpcClient::Impl::querySubscriptions() {
    // The lock is held through the blocking call: sends, completions and the
    // connection thread wait for it.
    std::lock_guard lock(mMutex);
    // Every failure gives an empty set, which checkSubscriptions compares with a plan that is not
    // empty, so a failed query counts as broken subscriptions.
    if (mStopping || mTearingDown || !mStub) return {};
    grpc::ClientContext context;
    context.AddMetadata("client-name", mName);
    // Bounds how long the lock can be held if the server does not answer.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
    google::protobuf::Empty request;
    BinaryMessage response;
    const grpc::Status status = mStub->GetSubscriptions(&context, request, &response);
    if (!status.ok()) {
        VEL_LOG(ERROR, "IPC client [{}], query subscriptions, error: [{}]", mName, status.error_message());
        return {};
    }
    Envelope envelope;
    envelope.parse(std::string(response.messagedata()));
    auto unpacked = envelope.unpack<SubscriptionsResponse>();
    if (unpacked.isError()) {
        VEL_LOG(ERROR, "IPC client [{}], invalid subscriptions response: [{}]", mName, unpacked.peekErrorUnchecked());
        return {};
    }
    const auto& types = unpacked.peekUnchecked().messageTypes;
    return Subscriptions(types.begin(), types.end());
}

void IpcClient::Impl::processNotification(const BinaryMessage& message) {
    static const std::string kPeer = "server";
    // A long message arrives in parts that gather in mPartialMessages; Pending means more are to
    // come. mMutex is not held, but a stream has one read outstanding at a time, so its calls do
    // not overlap.
    auto result = decodeIncomingAnyMessage(message.messagedata(), kPeer, mPartialMessages, mOwner.registry());
    switch (result.kind) {
    case IncomingAnyMessageResult::Kind::Unsupported:
        VEL_LOG(ERROR, "Unsupported IPC notification type:[{}]", typeNameOf(message));
        break;
    case IncomingAnyMessageResult::Kind::Decoded:
        if (result.message) mOwner.invokeRequired(*result.message);
        break;
    case IncomingAnyMessageResult::Kind::Pending:
    case IncomingAnyMessageResult::Kind::Failed: break;
    }
}

std::string IpcClient::Impl::typeNameOf(const BinaryMessage& message) {
    Envelope envelope;
    // Gives an empty name for bytes that do not parse. It decodes the whole envelope again, which
    // is acceptable because it is used only when reporting a failure.
    return envelope.parse(std::string(message.messagedata())) ? envelope.typeName : std::string();
}

void IpcClient::Impl::logError(bool subscribe, const std::string& reason, const std::string& uri) const {
    VEL_LOG(ERROR, "Can't {}, uri: [{}], error: [{}]", subscribe ? "subscribe to the message" : "create unary request",
            uri, reason);
    // The log line is written in any case; the event is sent only if a telemetry service exists.
    if (auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked()) {
        foundation::TelemetryEvent event(subscribe ? "ipc.sub.erro" : "ipc.send.erro");
        event.addParams(nlohmann::json{{"emsg", reason}, {"type", uri}});
        telemetry->logTelemetryEvent(event);
    }
}

// The subscription plan.

void IpcClient::Impl::resetPlanLocked() {
    // A client without a plan goes back to the state in which sends leave at once; any other has
    // to subscribe again first.
    mPlanState = mPlan.empty() ? SubscriptionPlanState::NoSubscriptions : SubscriptionPlanState::Unsubscribed;
}

bool IpcClient::Impl::planStreamValidLocked() const {
    // Broken is included because its stream may still be listed and has to be found to be closed.
    return mPlanState == SubscriptionPlanState::Subscribing || mPlanState == SubscriptionPlanState::Subscribed ||
           mPlanState == SubscriptionPlanState::Broken;
}

void IpcClient::Impl::openSubscriptionStreamLocked() {
    if (mStopping || mTearingDown || !mStub) {
        resetPlanLocked();
        return;
    }
    // This also holds back a Broken plan, so a second stream cannot be opened beside an old one.
    if (mPlan.empty() || planStreamValidLocked()) return;
    const uint64_t id = ++mNextRequestId;
    // The id and state are set before the call starts, so its callbacks find them when they get
    // the lock.
    mPlanStreamId = id;
    mPlanState = SubscriptionPlanState::Subscribing;
    SubscriptionRequest request;
    request.messageTypes.assign(mPlan.begin(), mPlan.end());
    auto envelope = Envelope::pack(request);
    if (envelope.isError()) {
        logError(true, envelope.peekErrorUnchecked(), *mPlan.begin());
        // Back to Unsubscribed, so the next connected step tries again.
        resetPlanLocked();
        return;
    }
    BinaryMessage message;
    message.set_messagedata(std::move(envelope.peekUnchecked().data));
    auto reactor = std::make_shared<ClientStreamReactor>(*this, id, mPlan, message);
    mStub->async()->SubscribeEvent(&reactor->mContext, &reactor->mRequest, reactor.get());
    // The first read is queued before StartCall sets the call going. OnDone cannot miss the map
    // entry made below, as destroyReactor waits for the lock held here.
    reactor->StartRead(&reactor->mResponse);
    reactor->StartCall();
    mReactors.emplace(id, reactor);
}

std::shared_ptr<ClientReactorBase> IpcClient::Impl::getSubscriptionStreamLocked() {
    if (!planStreamValidLocked()) return nullptr;
    const auto reactorIt = mReactors.find(mPlanStreamId);
    if (reactorIt == mReactors.end()) return nullptr;
    if (!VEL_VERIFY(Error, reactorIt->second->isStream(),
                    "subscription plan stream request id does not reference a stream reactor")) {
        return nullptr;
    }
    return reactorIt->second;
}

void IpcClient::Impl::closeSubscriptionStreamLocked(Lock& lock) {
    auto reactor = getSubscriptionStreamLocked();
    if (!reactor) {
        resetPlanLocked();
        return;
    }
    const uint64_t id = reactor->mRequestId;
    // Released because the cancelled stream's OnDone has to take mMutex to remove the reactor.
    // That removal also resets the plan, which allows the reopening that follows.
    lock.unlock();
    reactor->cancel();
    // Dropped before the wait, so this reference does not keep the reactor alive.
    reactor.reset();
    lock.lock();
    const auto gone = [&] { return !mReactors.contains(id) && mReactorsBeingDestroyed == 0; };
    mReactorsChanged.wait_for(lock, std::chrono::seconds(30), gone);
    const bool destroyed = gone();
    VEL_ASSERT(Error, destroyed, "failed to destroy subscription reactor before reopening plan");
}

void IpcClient::Impl::onSubscriptionPlanAcked() {
    std::lock_guard lock(mMutex);
    // Only a plan still Subscribing can be acknowledged; an ack that arrives after it was marked
    // Broken changes nothing.
    if (mStopping || mTearingDown || mPlanState != SubscriptionPlanState::Subscribing) return;
    mPlanState = SubscriptionPlanState::Subscribed;
    // Collected first, because createUnaryRequestLocked may erase entries from the map being
    // walked.
    std::vector<std::pair<uint64_t, BinaryMessage>> deferred;
    for (auto& [id, request] : mPendingRequests) {
        if (auto* waiting = std::get_if<DeferredUnaryRequest>(&request))
            deferred.emplace_back(id, std::move(waiting->message));
    }
    for (auto& [id, message] : deferred) createUnaryRequestLocked(id, std::move(message));
}

void IpcClient::Impl::destroyReactor(ClientReactorBase& reactor) {
    std::shared_ptr<ClientReactorBase> owned;
    {
        std::lock_guard lock(mMutex);
        const uint64_t id = reactor.mRequestId;
        const bool stream = reactor.isStream();
        const auto it = mReactors.find(id);
        if (it == mReactors.end()) {
            VEL_ASSERT_UNCONDITIONAL(Error, "Failed to destroy requestId: {}", id);
            return;
        }
        owned = std::move(it->second);
        mReactors.erase(it);
        ++mReactorsBeingDestroyed;
        // Only the current plan stream resets the plan, so a stream left over from before cannot
        // undo the state of its successor.
        if (stream && planStreamValidLocked() && id == mPlanStreamId) resetPlanLocked();
    }
    // The reactor goes here, inside its own OnDone; nothing touches it
    // afterwards. Its context holds the channel: waiters are told only once
    // it is gone, so the last reference to a channel is never dropped on a
    // gRPC callback thread (gRPC joins those threads when its last channel goes).
    owned.reset();
    // Told under the lock: the waiter that sees the count reach zero may destroy this object.
    std::lock_guard lock(mMutex);
    --mReactorsBeingDestroyed;
    mReactorsChanged.notify_all();
}

vel::Result<void, std::string> IpcClient::Impl::checkSubscriptions() {
    Subscriptions plan;
    {
        std::lock_guard lock(mMutex);
        if (!mSubscriptionsCheck) return vel::makeOk();
        // Copied so that the lock is free again: querySubscriptions takes mMutex itself.
        plan = mPlan;
    }
    if (!configBool("ipc.client.enableSubscriptionsCheck", true)) return vel::makeOk();
    if (plan.empty()) return vel::makeOk();
    const Subscriptions server = querySubscriptions();
    if (server == plan) return vel::makeOk();
    return vel::makeError(std::string("broken subscriptions"));
}

bool IpcClient::Impl::runPeriodicSubscriptionCheckLocked(Lock& lock) {
    // Checks run only while the owner has been told of a connection, and the first is due one full
    // period after that notice.
    if (!mConnectedNotified || Clock::now() < mNextCheck) return true;
    lock.unlock();
    auto checked = checkSubscriptions();
    lock.lock();
    // The time of the next check is left unchanged, so it is still due if the connection
    // continues.
    if (mStopping || mTearingDown || mTargetState != TargetState::Connected) return true;
    if (checked.isError()) {
        VEL_LOG(WARN, "IPC client [{}], subscriptions check, error: [{}]", mName, checked.peekErrorUnchecked());
        if (mPlanState == SubscriptionPlanState::Subscribing || mPlanState == SubscriptionPlanState::Subscribed) {
            mPlanState = SubscriptionPlanState::Broken;
        }
        if (!mStopping && !mTearingDown && mStub &&
            (mPlanState == SubscriptionPlanState::Unsubscribed || mPlanState == SubscriptionPlanState::Broken)) {
            // A reopened stream is reported as a loss and a new connection, as at a connected step.
            if (!notifyConnectionLocked(lock, false)) return false;
            if (mStopping || mTearingDown || mTargetState != TargetState::Connected) return true;
            closeSubscriptionStreamLocked(lock);
            openSubscriptionStreamLocked();
        }
    }
    const auto period = std::chrono::seconds(configInt("ipc.client.subscriptionsCheckIntervalSec", 60));
    mCheckPeriod = period;
    // Counted from the end of the check, with the period read again, so a changed setting takes
    // effect after the check in progress.
    mNextCheck = Clock::now() + period;
    VEL_ASSERT(Error, kIpcConnectionPollInterval < period);
    return true;
}

}  // namespace vel::services::ipc
