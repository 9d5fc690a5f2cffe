/*
 * Runs the worker loop: take the queued commands, act on them, pump every connection, then choose
 * how long to sleep from what the transfers reported. Other threads reach the loop only through
 * the locked command list and the wake signal; the host table has no lock and belongs to the
 * thread while it runs. A request is bound to a free connection of its host or waits in that
 * host's queue until a connection finishes, fails or is cancelled. Stopping travels through the
 * same list, after which held requests are cancelled.
 */
#include <netsdk/core/NetConn.h>
#include <netsdk/core/Tolm.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/tolmHttp/TolmHttpClientWorker.h>
#include <vel/services/tolmHttp/TolmHttpUtils.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace vel::services::tolmHttp {

namespace {

std::atomic<uint64_t> gNextWorkerIndex{0};

constexpr auto kPendingTick = std::chrono::milliseconds(30);

bool networkingBlocked(vel::domain::model::FeatureArea area) {
    auto* connectivity =
            vel::foundation::utils::Singleton<vel::services::platform::IFeatureConnectivity>::getMutableUnchecked();
    // With no connectivity service registered, nothing counts as blocked.
    return connectivity != nullptr && connectivity->isNetworkingBlocked(area);
}

std::string proxyFor(const std::string& url) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    // Without a configuration the proxy is empty, and the connection then sets none.
    return config != nullptr ? proxyForUrl(*config, url) : std::string{};
}

void cancelHeld(std::vector<Command>& commands) {
    for (auto& command : commands) {
        // A start command handled earlier in the same batch has given its handler away, so its
        // entry is empty here.
        if (command.handler) command.handler->cancel();
    }
    commands.clear();
}

}  // namespace

TolmHttpClientWorker::TolmHttpClientWorker(size_t maxConnectionsPerHost)
    : mWorkerIndex(gNextWorkerIndex.fetch_add(1)),
      mMaxConnectionsPerHost(std::clamp<size_t>(maxConnectionsPerHost, 1, 4)),
      mWakeSignal(mWorkerIndex) {}

TolmHttpClientWorker::~TolmHttpClientWorker() {
    stop();
    // The hosts may be touched from this thread only because stop has waited for the worker to
    // end.
    mHosts.clear();
}

bool TolmHttpClientWorker::isRunning() const { return mThread.GetStatus() == Quarn::Thread::Thread::kStatusRunning; }

bool TolmHttpClientWorker::start() {
    if (!hasWakePipe()) return false;
    if (isRunning()) return true;
    {
        auto shared = mShared.lock();
        shared->commands.clear();
        mWakeSignal.resetPending();
        // Cleared before the thread begins, so the wait below is ended by this run and not by an
        // earlier one.
        shared->started = false;
    }
    if (mThread.Begin(&TolmHttpClientWorker::threadMain, this, nullptr,
                      Quarn::Thread::Thread::GetGlobalRunnableFunctionUserWrapper()) == 0) {
        return false;
    }
    auto shared = mShared.lock();
    // The predicate covers a thread that reported before the wait began as well as a spurious
    // wake-up.
    mStartedCondition.wait(shared.lockHandle(), [&] { return shared->started; });
    return shared->networkOpen;
}

void TolmHttpClientWorker::stop() {
    if (isRunning()) {
        // Commands queued before this one are still handled; those queued too late for the thread
        // are collected below. A second stop finds no running thread and only does the collecting.
        queueCommand(Command{CommandType::Stop});
        mThread.WaitForEnd();
    }
    std::vector<Command> taken;
    {
        auto shared = mShared.lock();
        // The list is taken under the lock and cancelled after it is released, so no handler code
        // runs with the lock held.
        taken.swap(shared->commands);
    }
    cancelHeld(taken);
}

void TolmHttpClientWorker::queueCommand(Command&& command) {
    {
        auto shared = mShared.lock();
        shared->commands.push_back(std::move(command));
    }
    // Signalled after the lock is released, so the woken worker need not wait for this thread. The
    // function may be empty.
    if (const auto& wake = mWakeSignal.getSignalFunction()) (*wake)();
}

intptr_t TolmHttpClientWorker::threadMain(void* context) {
    static_cast<TolmHttpClientWorker*>(context)->run();
    return 0;
}

void TolmHttpClientWorker::run() {
    vel::PlatformUtils::setCurrentThreadName(fmt::format("http-worker-{}", mWorkerIndex));
    {
        auto shared = mShared.lock();
        // Published under the lock together with started, so start reads the value of this run.
        shared->networkOpen = NetConnStatus(TolmFourCc("open"), 0, nullptr, 0) != 0;
        shared->started = true;
    }
    mStartedCondition.notify_one();
    mHosts.clear();

    std::vector<Command> pendingCommands;
    int32_t state = kTransferIdle;
    Clock::time_point lastPass = Clock::now();
    while (true) {
        // An idle pass sleeps until something wakes it, a ready one does not sleep, and any other
        // waits for the tick. If a pending pass began at 100 ms and took 12 ms, the deadline is
        // 130 ms and 18 ms of sleep remain.
        Clock::time_point deadline;
        if (state == kTransferIdle) {
            deadline = Clock::time_point::max();
        } else if (state == kTransferReady) {
            deadline = Clock::time_point::min();
        } else {
            deadline = lastPass + kPendingTick;
        }
        pollCommandQueue(pendingCommands, deadline);
        // Taken after the sleep and before the work, so the time spent on commands and transfers
        // counts towards the next tick.
        lastPass = Clock::now();
        // Stop leaves the loop before another update; shutDown then cancels what the hosts still
        // hold.
        if (!processCommands(pendingCommands)) break;
        state = update();
    }
    shutDown();
}

void TolmHttpClientWorker::shutDown() {
    for (auto& [key, host] : mHosts) {
        // Resetting a connection cancels the request bound to it; the waiting ones are cancelled
        // after that.
        for (auto& connection : host.connections) connection.reset();
        for (auto& handler : host.queuedRequests) handler->cancel();
        host.queuedRequests.clear();
    }
    mHosts.clear();
}

// Works in two locked steps with the sleep between them, so other threads can queue commands while
// the worker waits. The first step decides whether to sleep and the second takes whatever has
// arrived by then.
void TolmHttpClientWorker::pollCommandQueue(std::vector<Command>& pendingCommands, Clock::time_point deadline) {
    if (!VEL_VERIFY(Error, pendingCommands.empty(), "{} commands left in queue", pendingCommands.size())) {
        pendingCommands.clear();
    }
    bool wait = false;
    {
        auto shared = mShared.lock();
        mWakeSignal.drain();
        // A signal already pending means there may be work, so the sleep is skipped. Clearing the
        // flag before the wait lets a command queued after this check signal anew.
        const bool wasPending = mWakeSignal.resetPending();
        wait = !wasPending && shared->commands.empty() && deadline > Clock::now();
    }
    if (wait) {
        std::vector<PollHandle> sockets;
        for (auto& [key, host] : mHosts) {
            for (auto& connection : host.connections) {
                const PollHandle socket = connection.getReceiveSocket();
                // Connections that are not waiting for a response give -1 and depend on the tick
                // instead.
                if (socket >= 0) sockets.push_back(socket);
            }
        }
        mWakeSignal.waitForActivity(sockets, deadline, &TolmHttpWakeSignal::pollForActivity);
    }
    auto shared = mShared.lock();
    mWakeSignal.drain();
    // Takes the whole batch in one step and leaves the emptied vector for new commands.
    pendingCommands.swap(shared->commands);
    mWakeSignal.resetPending();
}

bool TolmHttpClientWorker::processCommands(std::vector<Command>& pendingCommands) {
    for (auto& command : pendingCommands) {
        switch (command.type) {
        case CommandType::StartRequest:
            if (command.handler) handleStartRequest(std::move(command.handler));
            break;
        case CommandType::CancelRequest: handleCancelRequest(command.requestId); break;
        case CommandType::ClearConnectionPool: handleClearConnectionPool(); break;
        case CommandType::Preconnect: handlePreconnect(command.url, command.featureArea); break;
        // Cancels the starts behind the stop in this batch as well. The list being looped over is
        // cleared here, so the return must follow at once.
        case CommandType::Stop: cancelHeld(pendingCommands); return false;
        default: VEL_ASSERT_UNCONDITIONAL(Error, "Unknown command {}", static_cast<int32_t>(command.type)); break;
        }
    }
    pendingCommands.clear();
    return true;
}

TolmHttpClientWorker::HostData& TolmHttpClientWorker::hostFor(uint64_t key, const std::string& url) {
    HostData& host = mHosts[key];
    // True only for a new entry, whose capacity is 0. Reserving the full limit now means later
    // additions never reallocate, so pointers and references to connections stay valid, and the
    // proxy is looked up once per host.
    if (host.connections.empty() && host.connections.capacity() < mMaxConnectionsPerHost) {
        host.connections.reserve(mMaxConnectionsPerHost);
        host.proxy = proxyFor(url);
    }
    return host;
}

void TolmHttpClientWorker::handleStartRequest(TolmRequestHandlerRef handler) {
    if (networkingBlocked(handler->getFeatureArea())) {
        handler->abortWithError(kErrorNoNetwork);
        return;
    }
    HostData& host = hostFor(handler->getConnectionKey(), handler->getUrl());
    if (TolmHttpConnection* connection = acquireConnection(host)) {
        connection->setRequestHandler(std::move(handler));
    } else {
        // Waits until startQueuedRequest finds it at the front.
        host.queuedRequests.push_back(std::move(handler));
    }
}

TolmHttpConnection* TolmHttpClientWorker::acquireConnection(HostData& host) {
    for (auto& connection : host.connections) {
        // A preconnecting connection also has no request, so it can be chosen here and the request
        // takes over its pending connect.
        if (connection.getRequestHandle() == kInvalidRequestHandle) return &connection;
    }
    if (host.connections.size() < mMaxConnectionsPerHost) {
        return &host.connections.emplace_back(host.proxy);
    }
    return nullptr;
}

void TolmHttpClientWorker::handleCancelRequest(uint32_t requestId) {
    // A free connection reports the invalid id: a cancel of it would reset one.
    if (requestId == kInvalidRequestHandle) return;
    for (auto& [key, host] : mHosts) {
        for (auto& connection : host.connections) {
            if (connection.getRequestHandle() == requestId) {
                // The reset leaves the connection idle, and update starts queued requests only
                // after a finish or an error. The next request must therefore be started here, or
                // it could be left waiting.
                connection.reset();
                startQueuedRequest(host, connection);
                return;
            }
        }
        auto& queued = host.queuedRequests;
        const auto it = std::find_if(queued.begin(), queued.end(),
                                     [&](const TolmRequestHandlerRef& h) { return h->getRequestId() == requestId; });
        if (it != queued.end()) {
            // Taken off the queue before the cancel, so the queue no longer holds it when its
            // handler code runs. An id found nowhere is ignored.
            TolmRequestHandlerRef handler = std::move(*it);
            queued.erase(it);
            handler->cancel();
            return;
        }
    }
}

void TolmHttpClientWorker::handleClearConnectionPool() {
    for (auto& [key, host] : mHosts) {
        for (auto& connection : host.connections) {
            if (connection.getRequestHandle() != kInvalidRequestHandle) continue;
            VEL_LOG(DEBUG, "worker[{}] Closing idle connection {:08x}", mWorkerIndex, connection.tag());
            // A preconnect in progress is dropped too, since it reports no request. The object
            // stays in the list and can connect again.
            connection.reset();
        }
    }
}

void TolmHttpClientWorker::handlePreconnect(const std::string& url, vel::domain::model::FeatureArea area) {
    if (networkingBlocked(area)) {
        VEL_LOG(DEBUG, "worker[{}] Skipping preconnect: networking is intentionally blocked", mWorkerIndex);
        return;
    }
    // A later request profits only if its getConnectionKey gives this same key.
    HostData& host = hostFor(hostKeyFromUrl(url), url);
    for (auto& connection : host.connections) {
        // One busy or connecting connection is enough to skip; a free one is used again below.
        if (connection.getRequestHandle() != kInvalidRequestHandle || connection.isPreconnecting()) {
            VEL_LOG(INFO, "worker[{}] conn[{:08x}] Skipping preconnect: host already has an active connection",
                    mWorkerIndex, connection.tag());
            return;
        }
    }
    if (TolmHttpConnection* connection = acquireConnection(host)) connection->preconnect(url);
}

// Reduces all connections to one state for the loop: ready beats pending, and pending beats idle.
// For example pending, ready, idle gives ready, while idle, pending gives pending.
int32_t TolmHttpClientWorker::update() {
    int32_t result = kTransferIdle;
    for (auto& [key, host] : mHosts) {
        for (auto& connection : host.connections) {
            const TransferResult step = connection.update();
            const int32_t value = step.isError() ? 0 : step.peekUnchecked();
            if (step.isError() || value == kTransferFinished) {
                // A finished or failed step must have let go of its handler, or the next request
                // could not be bound.
                VEL_ASSERT(Fatal, connection.getRequestHandle() == kInvalidRequestHandle,
                           "connection.getRequestHandle() == kInvalidRequestHandle");
                // A newly started request needs pumping at once, so the loop must not sleep. With
                // an empty queue the result is left as it was.
                if (startQueuedRequest(host, connection)) result = kTransferReady;
            } else if (value == kTransferReady) {
                result = kTransferReady;
            } else if (result == kTransferIdle && value != kTransferIdle) {
                result = kTransferPending;
            }
        }
    }
    return result;
}

bool TolmHttpClientWorker::startQueuedRequest(HostData& host, TolmHttpConnection& connection) {
    if (host.queuedRequests.empty()) return false;
    // The front is the oldest request, which keeps the order of arrival.
    TolmRequestHandlerRef handler = std::move(host.queuedRequests.front());
    host.queuedRequests.erase(host.queuedRequests.begin());
    VEL_LOG(DEBUG, "worker[{}] conn[{:08x}] req[{}] Starting queued request", mWorkerIndex, connection.tag(),
            handler->getRequestId());
    connection.setRequestHandler(std::move(handler));
    return true;
}

// Reads the host table without a lock, so it must not overlap a pass of the worker.
void TolmHttpClientWorker::validateIdleState() {
    for (auto& [key, host] : mHosts) {
        for (auto& connection : host.connections) {
            VEL_ASSERT(Fatal, connection.getRequestHandle() == kInvalidRequestHandle,
                       "connection.getRequestHandle() == kInvalidRequestHandle");
            VEL_ASSERT(Fatal, !connection.isPreconnecting(), "!connection.isPreconnecting()");
        }
        VEL_ASSERT(Fatal, host.queuedRequests.empty(), "hostData.queuedRequests.empty()");
    }
}

}  // namespace vel::services::tolmHttp
