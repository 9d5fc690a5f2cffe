/*
 * Finds the background service's published target, builds an IPC client for it and passes the
 * client's events on through the launcher's queue. Both ways of connecting go through
 * prepareConnection(), which creates or reuses the client and binds the handlers before any
 * connect call is made. They differ in how they wait: connect() spends one time budget on the
 * search and the connection, while connectInBackground() looks once and leaves the rest to a
 * timer. The send methods need a client, which exists only after a first successful preparation.
 */
#include <vel/apps/launchHelper/IpcClientLauncher.h>

#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messages/application/SystemConfigMessages.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>

#include <algorithm>

namespace vel::apps {

namespace {

using foundation::messaging::MessagePtr;
template <class M>
using ConcreteMessage = foundation::messaging::detail::ConcreteMessage<M>;

// The separator depends on the text gathered so far, so a single name comes out without one.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

}  // namespace

// The array's size is fixed in the header and has to change with this list. With fewer names than
// the size, the remaining elements would be null pointers and would reach the registry lookup.
const std::array<const char*, 11> IpcClientLauncher::kSubscriptionPlan = {
        "vel::domain::messages::ui::ChangeSplashVisibility",
        "vel::domain::messages::ui::SplashArtworkUpdated",
        "vel::domain::messages::ui::ShowSplashErrorDialog",
        "vel::domain::messages::gls::GameLaunchProgressUpdate",
        "vel::domain::messages::application::ClientRunningStatus",
        "vel::domain::messages::application::ExternalActionHeldForUpdate",
        "vel::domain::messages::update::UpdateInfo",
        "vel::domain::messages::update::UpdateStepCompleted",
        "vel::domain::messages::update::UpdateDownloadProgress",
        "vel::domain::messages::update::UpdateStagingProgress",
        "vel::domain::messages::application::ShutdownAppSuite",
};

IpcClientLauncher::IpcClientLauncher(foundation::WorkQueueHandle queue) : mQueue(std::move(queue)) {}

// The timer goes first, then the client, which waits for its deliveries in flight; those and any
// retry already queued find the lifetime gone.
IpcClientLauncher::~IpcClientLauncher() {
    mRetryTimer.reset();
    mClient.reset();
}

// Leaves a client ready to connect, but does not connect it. When no target is found, an existing
// client stays as it was. An existing client is kept when the new target is of the same kind, pipe
// or not pipe; otherwise it is replaced.
Result<void, std::string> IpcClientLauncher::prepareConnection(TargetWaitMode waitMode,
                                                               std::chrono::milliseconds timeout) {
    auto target = determineBgsIpcTarget(ServiceStartMode::DontStart, waitMode, timeout);
    if (target.isError()) return makeError(target.unwrapErrorUnchecked());
    const bool pipe = target.peekUnchecked().isPipe();
    if (mClient && mPipeTransport == pipe) return makeOk();

    // The old client is gone before its successor, which uses the same client name, is created.
    mClient.reset();
    mClient = makeBgsIpcClient(target.peekUnchecked(), kClientName, subscribeRegistered(),
                               services::ipc::IpcClient::SubscriptionsCheck::Disabled, getIpcClientCredentials());
    mPipeTransport = pipe;
    // The events belong to the client, so each new client has to be bound again. Doing it here,
    // before the callers connect, means that the first connection change is not missed.
    bindRpcHandlers();
    return makeOk();
}

std::vector<std::string> IpcClientLauncher::subscribeRegistered() const {
    const auto& registry = foundation::messaging::getMessageRegistryBinary();
    std::vector<std::string> plan;
    std::vector<std::string> unregistered;
    for (const char* type : kSubscriptionPlan) {
        if (registry.find(type) == registry.end()) unregistered.emplace_back(type);
        // Kept either way: the service may know it.
        plan.emplace_back(type);
    }
    // All unknown names go into one report. With two of the eleven unregistered, the returned plan
    // still has eleven entries and a single error names both.
    if (!unregistered.empty()) {
        foundation::detail::assertFailed(foundation::AssertLevel::Error, "unregisteredTypes.empty()", "", __LINE__,
                                         "subscribeRegistered", 0,
                                         expandFormatToStr("Non-registered types [{}]", joined(unregistered)));
    }
    return plan;
}

// Relays the client's two events through mQueue. The handlers capture this, and mLifetime keeps
// them from running once the launcher is gone.
void IpcClientLauncher::bindRpcHandlers() {
    mClient->connectionChanged.add(mQueue, mLifetime, [this](bool connected) { connectionChanged.notify(connected); },
                                   {"", "bindRpcHandlers", __LINE__});
    mClient->messageReceived.add(mQueue, mLifetime,
                                 [this](const MessagePtr& message) { messageReceived.notify(message); },
                                 {"", "bindRpcHandlers", __LINE__});
}

Result<void, services::ipc::ConnectError> IpcClientLauncher::connect(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto prepared = prepareConnection(TargetWaitMode::Wait, timeout);
    if (prepared.isError()) {
        VEL_LOG(ERROR, "Failed to prepare BGS IPC connection, error: [{}]", prepared.peekErrorUnchecked());
        return makeError(services::ipc::ConnectError(services::ipc::ConnectErrorInvalidPort{services::ipc::IpcPort()}));
    }
    // The search and the connection share the timeout: of 5000 ms with 1200 ms spent on the
    // search, 3800 ms remain. If the search overran to 5200 ms, the difference of -200 is raised
    // to 0.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return mClient->connect(std::max(timeout - spent, std::chrono::milliseconds(0)));
}

void IpcClientLauncher::connectInBackground() {
    // Drops a retry still waiting, so a direct call replaces the current chain of retries and does
    // not start a second one.
    mRetryTimer.reset();
    auto prepared = prepareConnection(TargetWaitMode::NoWait, std::chrono::milliseconds(0));
    if (prepared.isError()) {
        VEL_LOG(DEBUG, "Waiting for BGS IPC target: [{}]", prepared.peekErrorUnchecked());
        // The timer fires once. Each failed look creates the next one, and the chain ends when a
        // target is found, because no timer is made on that path.
        mRetryTimer = mQueue.createTimer(
                foundation::WrappedTask<void()>(mLifetime.guardedCall([this] { connectInBackground(); }),
                                                {"", "connectInBackground", __LINE__}),
                foundation::WorkQueueTimerMode::SingleShot, kRetryInterval);
        return;
    }
    // The outcome comes through the connection event.
    (void)mClient->connect(std::chrono::milliseconds(0));
}

bool IpcClientLauncher::isConnected() const { return mClient && mClient->isConnected(); }

// The caller gets no result: a missing client is logged, and a failed send is reported as a
// warning with the message's type name and the error.
void IpcClientLauncher::forwardAsAnyMessage(const MessagePtr& message) {
    if (!mClient) {
        VEL_LOG(ERROR, "Cannot forward message to BGS: IPC client is not initialized");
        return;
    }
    auto sent = mClient->send(message);
    if (sent.isError()) {
        foundation::detail::assertFailed(foundation::AssertLevel::Warning, "false", "", __LINE__, "forwardAsAnyMessage",
                                         0,
                                         expandFormatToStr("Failed to forward message [{}] to BGS: {}",
                                                           message->getTypeName(), sent.peekErrorUnchecked()));
    }
}

void IpcClientLauncher::sendClearAppCache() {
    // Before the first successful preparation there is no client, and the request is dropped
    // without a log entry.
    if (!mClient) return;
    (void)mClient->send(std::make_shared<const ConcreteMessage<domain::messages::application::ClearAppCache>>(
            domain::messages::application::ClearAppCache{false}));
}

void IpcClientLauncher::sendSplashVisibility(const domain::messages::ui::ChangeSplashVisibility& visibility) {
    if (!mClient) return;
    (void)mClient->send(
            std::make_shared<const ConcreteMessage<domain::messages::ui::ChangeSplashVisibility>>(visibility));
}

}  // namespace vel::apps
