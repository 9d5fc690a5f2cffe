/*
 * Keeps one client connected to a pipe IPC server and carries requests, notifications and
 * subscription registration over it. Callers change the shared state under mState and signal
 * mStateChanged; a dedicated lifecycle thread reacts by running connect attempts, while reactor
 * callbacks bring in connections, data and losses. attemptGeneration ties those callbacks
 * together: it moves on with each attempt or release, and a callback carrying an old number is
 * ignored. startLifecycleThread has to run before connect can succeed, stop leaves the object
 * ready for another connect, and term is final. Closing pipes, cancelling connects and calling the
 * owner's handlers happen with mState released.
 */
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/NamedThread.h>
#include <vel/services/ipc/IpcClientPipe.h>
#include <vel/services/ipc/IpcRecords.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace vel::services::ipc {
namespace {

using Status = IpcClient::PipeImpl::ConnectAttempt::Status;
using Lifecycle = IpcClient::PipeImpl::Lifecycle;

// Used for the attempts the lifecycle thread makes by itself. The first attempt after connect()
// uses the caller's timeout instead, so connect(500 ms) gives one attempt of 500 ms, and later
// retries get 3000 ms each.
constexpr std::chrono::milliseconds kAttemptBudget{3000};
// Counted from the end of a failed attempt, not from its start.
constexpr std::chrono::seconds kRetryDelay{1};
// 64 MiB, that is 64 * 1024 * 1024 bytes.
constexpr uint32_t kMaxMessageSize = 67'108'864;

// Turns a fixed deadline into the time still left, so that successive steps share one budget. With
// a budget of 3000 ms and 1200 ms spent on connecting, registration gets 1800 ms. The cast drops
// fractions of a millisecond.
std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already passed gives zero rather than a negative timeout.
    return std::max(left, std::chrono::milliseconds(0));
}

ConnectError stopping() { return ConnectError(ConnectErrorIpcClientStopping{}); }

}  // namespace

// The lifecycle thread is not started here, because it needs shared_from_this(), which works only
// once a shared_ptr owns the object. The endpoint's fields are moved from, so the reactor is
// created from the member mEndpointUrl, which must therefore be declared before mReactor.
IpcClient::PipeImpl::PipeImpl(IpcClient& owner, apps::PipeIpcEndpoint endpoint, std::string clientName,
                              const std::vector<std::string>& subscriptions, std::optional<uint32_t> expectedServerUid)
    : mOwner(owner),
      mPreSharedKey(std::move(endpoint.preSharedKey)),
      mEndpointUrl(std::move(endpoint.url)),
      mClientName(std::move(clientName)),
      mSubscriptions(subscriptions),
      mExpectedServerUid(expectedServerUid),
      mReactor(net::PipeReactor::create(mEndpointUrl)) {
    VEL_ASSERT(Fatal, mReactor, "Failed to create PipeReactor for IPC client");
    if (mReactor) mReactor->start();
}

// Runs on whichever thread drops the last reference. That can be the lifecycle thread itself,
// since its function holds a strong reference until it ends.
IpcClient::PipeImpl::~PipeImpl() {
    try {
        term();
        std::lock_guard threadLock(mThreadMutex);
        // term() joins the thread unless it was called on that very thread, so a thread still
        // joinable here is the current one. A thread cannot join itself, and destroying a joinable
        // std::thread ends the process, hence the detach.
        if (mLifecycleThread.joinable()) {
            VEL_ASSERT(Error, mLifecycleThread.get_id() == std::this_thread::get_id(),
                       "Pipe lifecycle thread must only self-detach during destruction");
            mLifecycleThread.detach();
        }
        // Needed for the same case: on the lifecycle thread term() leaves the reactor running, and
        // it is stopped here. Otherwise mReactor is already null and nothing happens.
        net::PipeReactorRef last;
        {
            std::lock_guard lock(mReactorMutex);
            last = std::move(mReactor);
        }
        if (last) last->stop();
    } catch (...) {
        // An exception may not leave a destructor; this makes the outcome explicit.
        std::terminate();
    }
}

// Returns a copy of the reference, so the reactor stays alive for the caller even if term() moves
// mReactor out meanwhile. The result is null after that, and callers check for it.
net::PipeReactorRef IpcClient::PipeImpl::reactor() const {
    std::lock_guard lock(mReactorMutex);
    return mReactor;
}

// mLifecycleThreadId is written under mState in startLifecycleThread, so it is read under the same
// lock.
bool IpcClient::PipeImpl::onLifecycleThread() const {
    auto state = mState.lock();
    return mLifecycleThreadId == std::this_thread::get_id();
}

// Must be called on an object owned by a shared_ptr. The thread's strong reference keeps the
// object alive until runLifecycle returns, which happens only after term() sets Terminated;
// dropping outside references alone does not end it.
void IpcClient::PipeImpl::startLifecycleThread() {
    // The thread's first step waits for this lock: its id is known before it runs.
    auto state = mState.lock();
    auto thread =
            vel::makeNamedThread(fmt::format("IpcClientPipe-{}", mClientName), [self = shared_from_this()]() mutable {
                self->runLifecycle();
                self.reset();
            });
    if (thread.isError()) {
        // There is no return value to carry the failure, so it is kept in the state, and connect()
        // reports it to its caller.
        state->threadStartError = thread.unwrapErrorUnchecked();
        return;
    }
    std::lock_guard threadLock(mThreadMutex);
    mLifecycleThread = std::move(thread.unwrapUnchecked());
    mLifecycleThreadId = mLifecycleThread.get_id();
}

// Asks the lifecycle thread for a connection and waits for the first result. It makes no attempt
// itself. A failure or timeout leaves the lifecycle at Connecting, so the thread goes on retrying
// in the background after this returns an error.
vel::Result<void, ConnectError> IpcClient::PipeImpl::connect(std::chrono::milliseconds timeout) {
    // The attempt being waited for can only run on that thread, so waiting here would block until
    // the timeout.
    if (onLifecycleThread()) {
        VEL_LOG(ERROR, "connect() must not be called from the pipe lifecycle thread");
        return vel::makeError(ConnectError(ConnectErrorReentrantCall{"connect"}));
    }
    const auto deadline = Clock::now() + timeout;
    auto state = mState.lock();
    if (state->lifecycle == Lifecycle::Terminated || state->draining) return vel::makeError(stopping());
    if (state->threadStartError) {
        return vel::makeError(ConnectError(ConnectErrorFailedToStartConnectionThread{*state->threadStartError}));
    }
    if (state->connected) {
        VEL_LOG(DEBUG, "IPC client {} already connected to {}", mClientName, mEndpointUrl);
        return vel::makeOk();
    }
    state->lifecycle = Lifecycle::Connecting;
    state->nextAttemptTimeout = timeout;
    // Clearing retryAt ends a retry delay early: the lifecycle thread sees that it differs from
    // the value it was waiting on, loops and starts an attempt at once with the new timeout.
    state->retryAt.reset();
    // Remembered under the lock so that only an attempt finishing after this point ends the wait.
    // If the count is 4 now, the wait ends when it reaches 5. An attempt already running when
    // connect() is called counts too.
    const uint64_t completed = state->completedAttempts;
    mStateChanged.notify_all();
    mStateChanged.wait_until(state.lockHandle(), deadline, [&] {
        return state->connected || state->lifecycle != Lifecycle::Connecting || state->completedAttempts > completed;
    });
    if (state->connected) {
        VEL_LOG(DEBUG, "IPC client {} connected to {}", mClientName, mEndpointUrl);
        return vel::makeOk();
    }
    // stop() or term() took the lifecycle away from Connecting while this call waited.
    if (state->lifecycle != Lifecycle::Connecting) return vel::makeError(stopping());
    // The stored error is used only if an attempt finished during this call; otherwise it would
    // describe an older failure. Without a new attempt the wait ran out, and the general connect
    // error below is returned.
    if (state->completedAttempts > completed && state->lastConnectError) {
        return vel::makeError(ConnectError(*state->lastConnectError));
    }
    return vel::makeError(ConnectError(ConnectErrorFailedToConnectToTarget{mEndpointUrl}));
}

bool IpcClient::PipeImpl::isConnected() const { return mState.lock()->connected; }

// The list given at construction, whether or not the server has confirmed it.
IpcClient::Subscriptions IpcClient::PipeImpl::subscriptions() const {
    return IpcClient::Subscriptions(mSubscriptions.begin(), mSubscriptions.end());
}

// Answers from local state without asking the server. The configured list stands for the active
// one because an attempt succeeds only if the server's registration answer matches it.
IpcClient::Subscriptions IpcClient::PipeImpl::querySubscriptions() const {
    if (!isConnected()) return {};
    return subscriptions();
}

// Body of the lifecycle thread: wait until a connection is wanted, sit out a retry delay, make one
// attempt, record the result, repeat. Since attempts run only here, two never overlap. After a
// lost connection the lifecycle is still Connecting and connected is false, which is enough to
// start the next round.
void IpcClient::PipeImpl::runLifecycle() {
    for (;;) {
        std::chrono::milliseconds budget{0};
        {
            auto state = mState.lock();
            mStateChanged.wait(state.lockHandle(), [&] {
                return state->lifecycle == Lifecycle::Terminated ||
                       (state->lifecycle == Lifecycle::Connecting && !state->connected && !state->attemptInProgress);
            });
            if (state->lifecycle == Lifecycle::Terminated) return;
            // Set only after a failed attempt. A connection that was established and then lost has
            // no retryAt, so reconnecting starts without the one second delay.
            if (state->retryAt) {
                const Clock::time_point at = *state->retryAt;
                // Returns false when the delay simply ran out, and the attempt goes ahead. True
                // means something changed in the meantime, so everything is evaluated again from
                // the top. Comparing with the saved time also catches a retryAt that connect() has
                // reset.
                const bool changed = mStateChanged.wait_until(state.lockHandle(), at, [&] {
                    return state->lifecycle != Lifecycle::Connecting || state->connected || state->retryAt != at;
                });
                if (changed) continue;
            }
            budget = state->nextAttemptTimeout;
            // The caller's timeout is good for one attempt; the following ones fall back to the
            // default budget.
            state->nextAttemptTimeout = kAttemptBudget;
            // stop() waits for this flag to clear, so it must be set before the lock is released
            // and the attempt begins.
            state->attemptInProgress = true;
            state->retryAt.reset();
        }
        auto result = connectOnce(budget);
        bool nowConnected = false;
        {
            auto state = mState.lock();
            state->attemptInProgress = false;
            // Counts failures as well as successes; connect() compares it with its saved value to
            // notice that an attempt has ended.
            ++state->completedAttempts;
            if (result.isError()) {
                state->lastConnectError = result.peekErrorUnchecked();
                // No retry is planned if stop() or term() ended the connecting phase during the
                // attempt.
                if (state->lifecycle == Lifecycle::Connecting) state->retryAt = Clock::now() + kRetryDelay;
            } else {
                state->lastConnectError.reset();
                // Read again rather than taken from the result, because the connection may have
                // been lost since connectOnce returned. The owner is then not told about a
                // connection that is already gone.
                nowConnected = state->connected;
            }
        }
        mStateChanged.notify_all();
        // Called after the lock is released and attemptInProgress is cleared, so a handler running
        // on this thread can call stop() without waiting for its own attempt.
        if (nowConnected) mOwner.invokeRequired(true);
    }
}

// One full attempt on the lifecycle thread: start the transport connect, wait for its callback,
// check the peer's uid, register, and only then set connected. All steps share one deadline. State
// is checked again after each wait, since stop(), term() or a loss can come in between.
vel::Result<void, ConnectError> IpcClient::PipeImpl::connectOnce(std::chrono::milliseconds budget) {
    const auto deadline = Clock::now() + budget;
    const net::PipeReactorRef reactor = this->reactor();
    if (!reactor) return vel::makeError(ConnectError(ConnectErrorFailedToConnectToTarget{mEndpointUrl}));
    uint64_t generation = 0;
    // Shared with the reactor callback, which can fire after this function has given up or the
    // client has been destroyed. Its status decides which side settles the attempt.
    auto attempt = std::make_shared<ConnectAttempt>();
    {
        auto state = mState.lock();
        if (state->lifecycle != Lifecycle::Connecting) return vel::makeError(stopping());
        if (state->connected) return vel::makeOk();
        // Taken in the same locked step that publishes mCurrentAttempt, so a later release both
        // makes this generation stale and finds the attempt it has to wake.
        generation = ++state->attemptGeneration;
        mCurrentAttempt = attempt;
    }
    // Compares first, so it clears only this attempt's entry.
    const auto forget = [&] {
        auto state = mState.lock();
        if (mCurrentAttempt == attempt) mCurrentAttempt.reset();
    };

    net::ConnectOptions options;
    // Holds the client weakly, so a pending connect does not keep it alive, but the attempt
    // strongly, so it can be completed even when the client is gone.
    options.onConnect = [weak = weak_from_this(), attempt, generation,
                         url = mEndpointUrl](net::PipeResult<std::shared_ptr<net::IPipeConnection>> result) {
        onConnectComplete(weak, attempt, generation, url, std::move(result));
    };
    options.timeout = remaining(deadline).count();
    options.preSharedKey = mPreSharedKey;
    options.mode = net::PipeMode::Datagram;
    options.maxMessageSize = kMaxMessageSize;
    auto started = reactor->connect(mEndpointUrl, options);
    if (started.isError()) {
        VEL_LOG(ERROR, "Failed to start pipe IPC connect url:[{}], error:[{}]", mEndpointUrl,
                net::toString(started.peekErrorUnchecked()));
        forget();
        return vel::makeError(ConnectError(ConnectErrorFailedToConnectToTarget{mEndpointUrl}));
    }
    const net::ConnectionId connectId = started.peekUnchecked();
    bool cancel = false;
    {
        // Lock order is the attempt's mutex first, then mState. Code holding mState must not take
        // an attempt's mutex; finishRelease therefore works on its copy of the attempt after
        // mState is released.
        std::lock_guard attemptLock(attempt->mutex);
        attempt->connectionId = connectId;
        attempt->connectStarted = true;
        auto state = mState.lock();
        if (state->lifecycle == Lifecycle::Connecting && state->attemptGeneration == generation) {
            state->pendingConnectId = connectId;
            state->connectPending = true;
        } else {
            // stop() or term() ran after the connect was started but before its id was stored, so
            // the release had no id to cancel. The cancelling is done here instead.
            cancel = true;
        }
    }
    if (cancel) (void)reactor->cancelPendingConnection(connectId);

    std::optional<ConnectError> outcome;
    bool abandoned = false;
    {
        std::unique_lock attemptLock(attempt->mutex);
        attempt->changed.wait_until(attemptLock, deadline, [&] { return attempt->status == Status::Completed; });
        // A completion already running is waited for: it may have adopted the connection.
        if (attempt->status == Status::Completing) {
            attempt->changed.wait(attemptLock, [&] { return attempt->status == Status::Completed; });
        }
        if (attempt->status == Status::Completed) {
            outcome = attempt->error;
        } else {
            // Makes a callback that comes later close its connection and return without touching
            // the client.
            attempt->status = Status::Abandoned;
            abandoned = true;
        }
    }
    forget();

    if (abandoned) {
        net::PipeRef late;
        {
            auto state = mState.lock();
            if (state->attemptGeneration == generation) {
                // Done only if no release has already moved the generation on.
                ++state->attemptGeneration;  // a connection arriving now is not adopted
                state->connectPending = false;
                late = std::move(state->pipe);
            }
        }
        (void)reactor->cancelPendingConnection(connectId);
        if (late) (void)late->close();
        return vel::makeError(ConnectError(ConnectErrorFailedToConnectToTarget{mEndpointUrl}));
    }
    if (outcome) return vel::makeError(ConnectError(*outcome));

    net::PipeRef pipe;
    {
        auto state = mState.lock();
        // The callback may run before the connection id is stored above. In that case
        // connectPending is set after handleConnected cleared it, and this clears it again, so
        // that a later release does not try to cancel a finished connect.
        if (state->attemptGeneration == generation && state->connectPending) state->connectPending = false;
        pipe = state->pipe;
    }
    // Checked before registration, so the client name and subscriptions are not sent to a peer
    // that is refused.
    if (pipe && !serverTrusted(pipe)) {
        {
            auto state = mState.lock();
            if (state->attemptGeneration == generation && state->pipe == pipe) state->pipe.reset();
        }
        (void)pipe->close();
        return vel::makeError(ConnectError(ConnectErrorFailedToConnectToTarget{mEndpointUrl}));
    }
    // pipe can be null here if the connection was lost after being adopted; the call then returns
    // an error at once.
    auto registered = sendRegistrationEnvelope(pipe, remaining(deadline), generation);
    if (registered.isOk()) {
        {
            auto state = mState.lock();
            // The answer was received, but stop(), term() or a loss may have followed it. Setting
            // connected without this check would announce a pipe that is no longer the current
            // one. This is the only place where connected becomes true.
            if (state->lifecycle == Lifecycle::Connecting && state->attemptGeneration == generation &&
                state->pipe == pipe && pipe) {
                state->connected = true;
                return vel::makeOk();
            }
        }
        if (pipe) (void)pipe->close();
        return vel::makeError(stopping());
    }
    bool current = false;
    {
        auto state = mState.lock();
        // Tells a real registration failure from one caused by stop() or term(). Only the first is
        // reported as a subscribe error and has its close failure logged.
        current = state->lifecycle == Lifecycle::Connecting && state->attemptGeneration == generation;
        if (current && state->pipe == pipe) state->pipe.reset();
    }
    if (pipe) {
        auto closed = pipe->close();
        if (current && closed.isError()) {
            VEL_LOG(WARN, "Failed to close pipe IPC client after registration failure url:[{}], error:[{}]",
                    mEndpointUrl, net::toString(closed.peekErrorUnchecked()));
        }
    }
    return vel::makeError(current ? ConnectError(ConnectErrorFailedToSubscribe{}) : stopping());
}

// Reactor callback for a finished connect. It is static because the client may be gone by then. It
// claims the attempt, adopts the connection or records an error, and then wakes connectOnce.
void IpcClient::PipeImpl::onConnectComplete(const std::weak_ptr<PipeImpl>& weak,
                                            const std::shared_ptr<ConnectAttempt>& attempt, uint64_t generation,
                                            const std::string& url,
                                            net::PipeResult<std::shared_ptr<net::IPipeConnection>> result) {
    {
        std::lock_guard attemptLock(attempt->mutex);
        // The attempt was already settled by a timeout or a release, so a connection that still
        // arrived has no owner and is closed here.
        if (attempt->status != Status::Pending) {
            if (result.isOk() && result.peekUnchecked()) (void)result.peekUnchecked()->close();
            return;
        }
        // Claims the attempt while the mutex is released for the work below. connectOnce will not
        // abandon it in this status, and finishRelease will not complete it.
        attempt->status = Status::Completing;
    }
    std::optional<ConnectError> outcome;
    {
        const std::shared_ptr<PipeImpl> self = weak.lock();
        if (!self) {
            if (result.isOk() && result.peekUnchecked()) (void)result.peekUnchecked()->close();
            outcome = stopping();
        } else if (result.isError()) {
            VEL_LOG(ERROR, "Failed to connect pipe IPC client url:[{}], error:[{}]", url,
                    net::toString(result.peekErrorUnchecked()));
            outcome = ConnectErrorFailedToConnectToTarget{url};
        } else {
            auto handled = self->handleConnected(result.peekUnchecked(), generation);
            if (handled.isError()) outcome = handled.peekErrorUnchecked();
        }
        // self may be the last reference: it goes here, before the attempt is completed.
    }
    {
        std::lock_guard attemptLock(attempt->mutex);
        if (attempt->status == Status::Completing) {
            attempt->status = Status::Completed;
            attempt->error = outcome;
        }
    }
    attempt->changed.notify_all();
}

// Installs the callbacks, then makes the pipe current if the attempt is still wanted. The
// callbacks come first so that the pipe is not published before its data and losses can be
// handled.
vel::Result<void, ConnectError> IpcClient::PipeImpl::handleConnected(const net::PipeRef& pipe, uint64_t generation) {
    const auto weak = weak_from_this();
    net::PipeCallbacks callbacks;
    // The callbacks hold the client weakly: the client's state owns the pipe, and a strong
    // reference kept by the pipe would form a cycle that is never freed. The generation lets the
    // handlers drop events from an earlier connection.
    callbacks.onData = [weak, generation](vel::BytesRefMut bytes) {
        if (auto self = weak.lock()) self->handleData(generation, bytes);
    };
    callbacks.onClose = [weak, generation] {
        if (auto self = weak.lock()) self->handleLoss(generation, nullptr);
    };
    callbacks.onError = [weak, generation](const net::Error& error) {
        if (auto self = weak.lock()) self->handleLoss(generation, &error);
    };
    auto installed = pipe ? pipe->setCallbacks(std::move(callbacks))
                          : net::PipeResult<void>(net::pipeError(net::ErrorType::Invalid, "no connection"));
    if (installed.isError()) {
        VEL_LOG(ERROR, "Failed to register pipe IPC client callbacks url:[{}], error:[{}]", mEndpointUrl,
                net::toString(installed.peekErrorUnchecked()));
        return vel::makeError(ConnectError(ConnectErrorFailedToConnectToTarget{mEndpointUrl}));
    }
    {
        auto state = mState.lock();
        if (state->lifecycle == Lifecycle::Connecting && state->attemptGeneration == generation) {
            state->pipe = pipe;
            state->connectPending = false;
            return vel::makeOk();
        }
    }
    // Closed outside the lock: the transport may report the close on this thread.
    auto closed = pipe->close();
    if (closed.isError()) {
        VEL_LOG(WARN, "Failed to close stale pipe IPC client connect url:[{}], error:[{}]", mEndpointUrl,
                net::toString(closed.peekErrorUnchecked()));
    }
    return vel::makeError(stopping());
}

// Accepts a server running as root, as this process's effective user, or as the expected uid if
// one was given. Without peer credentials the server is refused. For example, a client with
// effective uid 1000 and expected uid 1200 accepts 0, 1000 and 1200, but not 1300.
bool IpcClient::PipeImpl::serverTrusted(const net::PipeRef& pipe) const {
    const auto credentials = pipe->peerCredentials();
    const uint32_t self = static_cast<uint32_t>(::geteuid());
    if (credentials && (credentials->uid == 0 || credentials->uid == self ||
                        (mExpectedServerUid && credentials->uid == *mExpectedServerUid))) {
        return true;
    }
    VEL_LOG(ERROR, "IPC client [{}], pipe server uid [{}] is not trusted", mClientName,
            credentials ? std::to_string(credentials->uid) : std::string("unknown"));
    return false;
}

// Sends the client name and subscriptions and blocks until handleData stores the matching answer,
// the connection goes away or the timeout ends. Each return path after the id is stored resets the
// pending id and answer, as the assertions at the start of the next registration require.
vel::Result<void, ConnectError> IpcClient::PipeImpl::sendRegistrationEnvelope(const net::PipeRef& pipe,
                                                                              std::chrono::milliseconds timeout,
                                                                              uint64_t generation) const {
    if (!pipe) return vel::makeError(ConnectError(ConnectErrorFailedToSubscribe{}));
    uint64_t requestId = 0;
    {
        auto access = mState.lock();
        State& state = *access;
        VEL_ASSERT(Fatal, state.pendingRegistrationRequestId == 0,
                   "Only one pending registration response is supported");
        VEL_ASSERT(Fatal, not state.pendingRegistrationResponse.has_value(),
                   "Pending registration response must be clear before waiting");
        // Registration and ordinary requests draw ids from the same counter, so an answer's id
        // tells which of them it belongs to. A pending id of 0 means that no registration is
        // waiting.
        requestId = state.nextRequestId++;
        // Stored before sending, because the answer may arrive on another thread before the send
        // returns.
        state.pendingRegistrationRequestId = requestId;
    }
    const auto clear = [this] {
        auto state = mState.lock();
        state->pendingRegistrationRequestId = 0;
        state->pendingRegistrationResponse.reset();
    };
    auto packed = Envelope::pack(PipeRegisterClient{mClientName, mSubscriptions});
    if (packed.isError()) {
        VEL_LOG(ERROR, "Failed to serialize pipe IPC registration, error:[{}]", packed.peekErrorUnchecked());
        clear();
        return vel::makeError(ConnectError(ConnectErrorFailedToSubscribe{}));
    }
    auto sent = sendEnvelope(pipe, PipeEnvelope{static_cast<uint8_t>(PipeEnvelopeType::RegisterClient), requestId,
                                                std::move(packed.unwrapUnchecked().data)});
    if (sent.isError()) {
        clear();
        return vel::makeError(ConnectError(ConnectErrorFailedToSubscribe{}));
    }
    auto state = mState.lock();
    // The predicate looks at stored state, so an answer that came before the wait began is not
    // missed. It also ends early on stop(), term() or a lost pipe instead of using up the timeout.
    mRegistrationChanged.wait_for(state.lockHandle(), timeout, [&] {
        return state->pendingRegistrationResponse.has_value() || state->lifecycle != Lifecycle::Connecting ||
               state->attemptGeneration != generation || !state->pipe;
    });
    if (state->pendingRegistrationResponse) {
        const std::vector<std::string> answer = std::move(*state->pendingRegistrationResponse);
        state->pendingRegistrationResponse.reset();
        state->pendingRegistrationRequestId = 0;
        // An answer alone is not enough: the server has to confirm the subscriptions that were
        // asked for, otherwise the attempt fails.
        if (sameSubscriptions(answer, mSubscriptions)) return vel::makeOk();
        return vel::makeError(ConnectError(ConnectErrorFailedToSubscribe{}));
    }
    state->pendingRegistrationRequestId = 0;
    state->pendingRegistrationResponse.reset();
    if (state->lifecycle == Lifecycle::Connecting && state->attemptGeneration == generation && state->pipe) {
        return vel::makeError(ConnectError(ConnectErrorFailedToSubscribe{}));
    }
    return vel::makeError(stopping());
}

net::PipeResult<void> IpcClient::PipeImpl::sendEnvelope(const net::PipeRef& pipe, const PipeEnvelope& envelope) const {
    return sendPipeEnvelope(pipe, envelope, mEndpointUrl);
}

// Handles one incoming envelope. Notifications go on to the owner; responses are matched by id,
// first against the waiting registration and then against the pending requests.
void IpcClient::PipeImpl::handleData(uint64_t generation, vel::BytesRefMut bytes) {
    if (mState.lock()->attemptGeneration != generation) return;
    auto envelope = parseEnvelopeOrLog(bytes);
    if (!envelope) return;
    switch (envelope->type) {
    case static_cast<uint8_t>(PipeEnvelopeType::Notification): handleNotification(envelope->payload); return;
    case static_cast<uint8_t>(PipeEnvelopeType::Response): {
        const uint64_t registrationId = mState.lock()->pendingRegistrationRequestId;
        if (registrationId != 0 && envelope->requestId == registrationId) {
            Envelope packed;
            packed.parse(std::move(envelope->payload));
            auto response = packed.unpack<PipeRegisterClientResponse>();
            if (response.isError()) {
                auto refusal = packed.unpack<PipeErrorAnswer>();
                if (refusal.isOk()) {
                    VEL_LOG(ERROR, "Pipe IPC server refused the registration, code:[{}], reason:[{}]",
                            refusal.peekUnchecked().code, refusal.peekUnchecked().message);
                    return;
                }
                VEL_LOG(ERROR, "Failed to parse pipe IPC registration response, error:[{}]",
                        response.peekErrorUnchecked());
                return;
            }
            {
                auto state = mState.lock();
                // The lock was released while the answer was parsed, so the registration may have
                // timed out meanwhile. Storing the answer then would leave a stale one behind for
                // the next attempt.
                if (state->pendingRegistrationRequestId != envelope->requestId) return;
                state->pendingRegistrationResponse = std::move(response.unwrapUnchecked().subscriptions);
            }
            mRegistrationChanged.notify_all();
            return;
        }
        // An empty payload is a plain acknowledgement. A refusal is logged, and below it removes
        // the id just as an acknowledgement does, so drain() stops waiting for that request either
        // way.
        if (!envelope->payload.empty()) {
            // The server refused the request: its answer says why.
            Envelope packed;
            packed.parse(std::move(envelope->payload));
            auto refusal = packed.unpack<PipeErrorAnswer>();
            VEL_LOG(WARN, "Pipe IPC server refused request:[{}], code:[{}], reason:[{}]", envelope->requestId,
                    refusal.isOk() ? refusal.peekUnchecked().code : 0u,
                    refusal.isOk() ? refusal.peekUnchecked().message : std::string("unreadable answer"));
        }
        bool wake = false;
        {
            auto state = mState.lock();
            // A drain is woken only if this answer really removed a pending id; unknown or
            // repeated ids change nothing.
            wake = state->pendingRequestIds.erase(envelope->requestId) != 0 && state->draining;
        }
        if (wake) mDrainProgress.notify_all();
        return;
    }
    default: VEL_LOG(ERROR, "Unsupported pipe IPC envelope type:[{}]", static_cast<unsigned>(envelope->type)); return;
    }
}

// A message may come in several notifications. mPartialMessages keeps the parts between calls, and
// the owner is called only when decoding yields a message. An unsupported type is logged, and
// other results are dropped without a log line.
void IpcClient::PipeImpl::handleNotification(const std::string& payload) {
    const auto result = decodeIncomingAnyMessage(payload, "server", mPartialMessages, mOwner.registry());
    using Kind = IncomingAnyMessageResult::Kind;
    if (result.kind == Kind::Unsupported) {
        Envelope head;
        head.parse(std::string(payload));
        VEL_LOG(ERROR, "Unsupported pipe IPC notification type:[{}]", head.typeName);
    } else if (result.kind == Kind::Decoded && result.message) {
        mOwner.invokeRequired(*result.message);
    }
}

// Reached from both onClose and onError; error is null for a plain close. If both fire for one
// connection, the second finds connected already false and does not tell the owner again.
void IpcClient::PipeImpl::handleLoss(uint64_t generation, const net::Error* error) {
    bool wasConnected = false;
    {
        auto state = mState.lock();
        // A release moves the generation on first, so the close it causes itself ends here and is
        // not handled as a loss.
        if (state->lifecycle != Lifecycle::Connecting || state->attemptGeneration != generation) return;
        state->pipe.reset();  // it has ended: nothing to close
        wasConnected = std::exchange(state->connected, false);
        // Answers to these requests can no longer arrive, because a new connection does not resend
        // them. A running drain must then fail even though the set is now empty.
        const auto pending = std::exchange(state->pendingRequestIds, {});
        if (state->draining && !pending.empty()) state->drainFailed = true;
        // Parts from the lost connection must not be joined with parts from the next one. Here
        // mPartialMessages is locked while mState is held, so taking mState while holding
        // mPartialMessages could deadlock.
        mPartialMessages.lock()->clear();
    }
    if (error) VEL_LOG(WARN, "Pipe IPC client error url:[{}], error:[{}]", mEndpointUrl, net::toString(*error));
    mRegistrationChanged.notify_all();
    // Wakes the lifecycle thread, which reconnects because the lifecycle is still Connecting.
    mStateChanged.notify_all();
    mDrainProgress.notify_all();
    if (wasConnected) mOwner.invokeRequired(false);
}

// The caller holds mState. This only detaches things from the state and makes old callbacks stale;
// the caller passes the result to finishRelease after unlocking, because closing a pipe can call
// back on the same thread.
IpcClient::PipeImpl::Released IpcClient::PipeImpl::releaseConnectionLocked(State& state) {
    Released released;
    ++state.attemptGeneration;
    if (std::exchange(state.connectPending, false)) released.pendingConnect = state.pendingConnectId;
    released.pipe = std::move(state.pipe);
    released.wasConnected = std::exchange(state.connected, false);
    const auto pending = std::exchange(state.pendingRequestIds, {});
    if (state.draining && !pending.empty()) state.drainFailed = true;
    mPartialMessages.lock()->clear();
    released.attempt = mCurrentAttempt;
    return released;
}

// Must be called without mState held. An empty Released is fine: then it only notifies the
// waiters.
void IpcClient::PipeImpl::finishRelease(Released& released) {
    mRegistrationChanged.notify_all();
    mStateChanged.notify_all();
    mDrainProgress.notify_all();
    const net::PipeReactorRef reactor = this->reactor();
    if (released.pendingConnect && reactor) (void)reactor->cancelPendingConnection(*released.pendingConnect);
    // A cancelled connect is never reported: its attempt would otherwise wait out its budget.
    if (released.attempt) {
        {
            std::lock_guard attemptLock(released.attempt->mutex);
            // If a callback is already completing the attempt, it is left to finish:
            // handleConnected sees the changed generation, closes the pipe and reports stopping
            // itself.
            if (released.attempt->status == Status::Pending) {
                released.attempt->status = Status::Completed;
                released.attempt->error = stopping();
            }
        }
        released.attempt->changed.notify_all();
    }
    if (released.pipe) {
        auto closed = released.pipe->close();
        if (closed.isError()) {
            VEL_LOG(WARN, "Failed to close pipe IPC client url:[{}], error:[{}]", mEndpointUrl,
                    net::toString(closed.peekErrorUnchecked()));
        }
    }
}

// Disconnects and ends automatic reconnecting, but keeps the thread and the reactor, so connect()
// can be used again. It does nothing after term() or once a drain has begun.
void IpcClient::PipeImpl::stop() {
    Released released;
    {
        auto state = mState.lock();
        if (state->lifecycle == Lifecycle::Terminated || state->draining) return;
        state->lifecycle = Lifecycle::Idle;
        released = releaseConnectionLocked(*state);
    }
    finishRelease(released);
    {
        auto state = mState.lock();
        // Waits for a running attempt to unwind, so that no attempt from before the stop is still
        // active when this returns. finishRelease has already woken the places where an attempt
        // waits.
        mStateChanged.wait(state.lockHandle(), [&] { return !state->attemptInProgress; });
    }
    mDrainProgress.notify_all();
    if (released.wasConnected) mOwner.invokeRequired(false);
}

// Final shutdown, and repeatable: a second call releases nothing but still joins the thread if
// that is left to do. Unlike stop(), it does not report the disconnect to the owner.
void IpcClient::PipeImpl::term() {
    Released released;
    {
        auto state = mState.lock();
        if (state->lifecycle != Lifecycle::Terminated) {
            state->lifecycle = Lifecycle::Terminated;
            released = releaseConnectionLocked(*state);
        }
    }
    finishRelease(released);
    mDrainProgress.notify_all();
    const bool onThread = onLifecycleThread();
    // On the lifecycle thread, joining would wait for itself, and the loop still has to return.
    // The join and the reactor stop are then left to the destructor.
    if (!onThread) {
        std::lock_guard threadLock(mThreadMutex);
        if (mLifecycleThread.joinable()) mLifecycleThread.join();
    }
    if (!onThread) {
        net::PipeReactorRef last;
        {
            std::lock_guard lock(mReactorMutex);
            // Moved out under the lock and stopped after it, so reactor() callers get null instead
            // of waiting for the stop. The join above comes first, so no attempt is still using
            // the reactor.
            last = std::move(mReactor);
        }
        if (last) last->stop();
    }
}

IpcClient::SendOutcome IpcClient::PipeImpl::sendRequest(const std::string& bytes) {
    // Held across the send: ids leave in order, and each is pending before its answer can come.
    auto state = mState.lock();
    // Id 0 with refused set means that nothing was sent and no id was used.
    if (state->draining || !state->connected || !state->pipe) return {0, true};
    const uint64_t id = state->nextRequestId++;
    state->pendingRequestIds.insert(id);
    auto sent = sendEnvelope(state->pipe, PipeEnvelope{static_cast<uint8_t>(PipeEnvelopeType::Request), id, bytes});
    if (sent.isError()) {
        // No answer will come for a failed send, and an id left in the set would hold up drain()
        // until its timeout.
        state->pendingRequestIds.erase(id);
        return {id, true};
    }
    return {id, false};
}

// Splits a message into chunks and sends each as its own request, stopping at the first refusal.
// The result describes the last chunk tried: with ids 7, 8 and 9 all sent it is {9, false}, and if
// 8 is refused it is {8, true} and 9 is not sent. mState is taken separately for each nonce and
// send, so it must not be held here.
vel::Result<IpcClient::SendOutcome, std::string> IpcClient::PipeImpl::sendAsAnyMessage(
        const foundation::messaging::MessagePtr& message) {
    auto packed = packAnyMessage(message);
    if (packed.isError()) return vel::makeError(packed.unwrapErrorUnchecked());
    std::optional<IpcClient::SendOutcome> last;
    const bool walked = forEachAnyMessageChunk(
            packed.peekUnchecked(), [this] { return mState.lock()->nextNonce++; },
            [&](BinaryMessage&& chunk) {
                last = sendRequest(chunk.messagedata());
                return !last->refused;
            });
    // No chunk was produced, so nothing was sent, and that counts as refused.
    if (!last) return vel::makeOk(IpcClient::SendOutcome{0, true});
    // A part that could not be packed ends the walk: the message did not go whole.
    if (!walked) last->refused = true;
    return vel::makeOk(*last);
}

// Blocks new requests and waits until the pending ones are answered. From then on sendRequest and
// connect refuse and stop returns at once, which leaves term() as the way to shut down.
vel::Result<void, std::string> IpcClient::PipeImpl::drain(std::chrono::milliseconds timeout) {
    auto state = mState.lock();
    if (state->lifecycle == Lifecycle::Terminated) return vel::makeOk();
    if (state->draining)
        return vel::makeError(fmt::format("Pipe IPC client [{}] already has a pending drain", mClientName));
    state->draining = true;
    state->drainFailed = false;
    if (state->pendingRequestIds.empty()) return vel::makeOk();
    mDrainProgress.wait_for(state.lockHandle(), timeout, [&] {
        // handleData, handleLoss and a release all signal after changing the set, so the wait ends
        // on the last answer, a loss or term().
        return state->pendingRequestIds.empty() || state->lifecycle == Lifecycle::Terminated;
    });
    const bool terminated = state->lifecycle == Lifecycle::Terminated;
    if (!state->pendingRequestIds.empty() && !terminated) {
        return vel::makeError(fmt::format("Timed out draining pipe IPC client [{}] pending requests", mClientName));
    }
    // An empty set does not prove that the requests were answered, since a loss or term() empties
    // it too. If two requests are pending when the connection drops, the set becomes empty, but
    // drainFailed turns the result into an error.
    if (state->drainFailed || terminated) {
        return vel::makeError(fmt::format("Failed to drain pipe IPC client [{}] pending requests", mClientName));
    }
    return vel::makeOk();
}

}  // namespace vel::services::ipc
