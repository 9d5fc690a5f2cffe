#include <vel/components/contentInstall/flow/ModifyContentFlow.h>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/component/NamedQuarnThread.h>
#include <vel/foundation/event/ListenerScope.h>
#include <vel/foundation/messaging/Mailbox.h>

#include <utility>

namespace vel::components::contentInstall {

namespace {

using vel::domain::model::download::DecidedUpdateMethod;

// The lowest priority the thread library maps; below normal it keeps the normal scheduling.
constexpr int kFlowThreadPriority = -128;

}  // namespace

ModifyContentFlow::ModifyContentFlow(Pipeline pipeline) : mPipeline(std::move(pipeline)) {
    // For the flow's life; the monitor is a member, so these never outlive the events.
    mMonitor.progressChanged.addListener(
            {[this] { progressChanged.notify(); }, vel::foundation::Event<>::nextId(), VEL_SOURCE_LOCATION});
    mMonitor.warningRecorded.addListener(
            {[this] { warningRecorded.notify(); }, vel::foundation::Event<>::nextId(), VEL_SOURCE_LOCATION});
}

ModifyContentFlow::~ModifyContentFlow() {
    VEL_ASSERT(Fatal, !mIsStarted, "install flow destroyed while active");
    if (mThread) {
        mControl.setCommand(AsyncCommand::CANCEL);
        mThread->WaitForEnd();
    }
}

void ModifyContentFlow::start(const ModifyContentFlowParams& params, AsyncCommand command,
                              vel::foundation::WorkQueueHandle ownerQueue) {
    if (!VEL_VERIFY(Fatal, isUnstarted(), "install flow already started")) return;
    if (!VEL_VERIFY(Fatal, command != AsyncCommand::PAUSE, "flow started paused")) return;

    mOwnerQueue = ownerQueue;
    mParams = params;
    mIsStarted = true;
    mControl.setCommand(command);

    Quarn::Thread::ThreadParameters parameters;
    parameters.mnPriority = kFlowThreadPriority;
    auto thread = vel::makeNamedQuarnThread(
            "ModifyContentFlow", [this] { runInstall(); }, parameters);
    if (thread.isError()) {
        // The run still ends, with an error the owner can collect.
        ModifyContentFlowError error;
        error.category = InstallFlowErrorCategory::Prepare;
        error.errorCode = static_cast<uint32_t>(PrepareErrorCode::InternalError);
        error.message = thread.peekErrorUnchecked();
        {
            std::lock_guard lock(mMutex);
            mResult = vel::makeError(std::move(error));
            mIsCompleted = true;
        }
        mCompletion.notify_all();
        completed.notify();
        return;
    }
    mThread.emplace(thread.unwrapUnchecked());
}

void ModifyContentFlow::stop(bool pause) {
    if (!VEL_VERIFY(Fatal, isStarted(), "install stopped while inactive")) return;
    mControl.setCommand(pause ? AsyncCommand::PAUSE : AsyncCommand::CANCEL);
}

void ModifyContentFlow::reset() {
    if (!VEL_VERIFY(Fatal, isCompleted(), "reset attempt while flow active")) return;
    if (mThread) mThread->WaitForEnd();
    mControl.setCommand(AsyncCommand::RUN);
    mMonitor.reset();
    mThread.reset();
    mParams = ModifyContentFlowParams{};
    {
        std::lock_guard lock(mMutex);
        mResult = ModifyContentFlowResult{};
    }
    mIsStarted = false;
    mIsCompleted = false;
}

const ModifyContentFlowParams& ModifyContentFlow::getParams() const {
    VEL_ASSERT(Fatal, isStarted(), "flow params not available before start");
    return mParams;
}

ModifyContentFlowResult ModifyContentFlow::collectResult() {
    if (!VEL_VERIFY(Fatal, isCompleted(), "result collected before completion")) return {};
    std::lock_guard lock(mMutex);
    if (!VEL_VERIFY(Fatal, mResult.valid(), "results already collected")) return {};
    ModifyContentFlowResult result = std::move(mResult);
    mResult = ModifyContentFlowResult{};
    return result;
}

void ModifyContentFlow::waitForCompletion() {
    if (!isStarted()) return;
    std::unique_lock lock(mMutex);
    mCompletion.wait(lock, [this] { return mIsCompleted.load(); });
}

bool ModifyContentFlow::waitForCompletion(std::chrono::milliseconds timeout) {
    if (!isStarted()) return true;
    std::unique_lock lock(mMutex);
    return mCompletion.wait_for(lock, timeout, [this] { return mIsCompleted.load(); });
}

void ModifyContentFlow::setAuthToken(const vel::domain::model::auth::AccessToken& token) {
    std::lock_guard lock(mMutex);
    mAccessToken = token;
}

void ModifyContentFlow::setClientConnected(bool connected) { mIsClientConnected = connected; }

void ModifyContentFlow::setClientVisible(bool visible) { mIsClientVisible = visible; }

void ModifyContentFlow::notifyClientActivity() { mLastClientActivity = std::chrono::steady_clock::now(); }

void ModifyContentFlow::setThrottleBandwidthKbps(int64_t kbps) { mControl.bandwidthChanged.notify(kbps); }

void ModifyContentFlow::runInstall() {
    ModifyContentFlowResult flowResult;
    vel::domain::model::InstallMetrics metrics;
    const std::string offerId = mParams.offerId;

    // Scoped: a downloader thread that fires late reaches nothing once the run is over.
    vel::foundation::ListenerScope<DecidedUpdateMethod> updateMethodForwarder(
            mMonitor.updateMethodDecided,
            [this, &metrics](DecidedUpdateMethod method) {
                updateMethodDecided.notify(method, static_cast<int32_t>(metrics.counters.startCount));
            },
            VEL_SOURCE_LOCATION);
    vel::foundation::ListenerScope<bool> kvpForwarder(
            mMonitor.kvpDecided, [this](bool isKvp) { kvpDecided.notify(isKvp); }, VEL_SOURCE_LOCATION);
    vel::foundation::ListenerScope<> refreshForwarder(
            mMonitor.catalogRefreshRequested,
            [offerId] {
                using Refresh = vel::domain::messages::content::CatalogRequestRefresh;
                vel::foundation::messaging::Mailbox::broadcast(
                        std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<Refresh>>(
                                Refresh{{vel::domain::model::OfferId(offerId)}}));
            },
            VEL_SOURCE_LOCATION);

    vel::domain::model::auth::AccessToken token;
    {
        std::lock_guard lock(mMutex);
        token = mAccessToken;
    }
    ++metrics.counters.startCount;
    ModifyContentFlowResult attempt = mPipeline(mParams, token, mControl, mMonitor);
    if (!attempt.valid()) {
        // Reported below; the run still completes.
    } else if (attempt.isOk()) {
        ModifyContentFlowOutcome outcome = attempt.unwrapUnchecked();
        if (std::holds_alternative<ModifyContentFlowPaused>(outcome)) ++metrics.counters.pauseCount;
        std::visit([&](auto& ended) { ended.metrics += metrics; }, outcome);
        flowResult = vel::makeOk(std::move(outcome));
    } else {
        ModifyContentFlowError error = attempt.unwrapErrorUnchecked();
        ++metrics.counters.errorCount;
        error.metrics += metrics;
        flowResult = vel::makeError(std::move(error));
    }

    updateMethodForwarder.detach();
    kvpForwarder.detach();
    refreshForwarder.detach();

    VEL_ASSERT(Fatal, flowResult.valid(), "Install flow attempts must produce a result");
    {
        std::lock_guard lock(mMutex);
        mResult = std::move(flowResult);
        mIsCompleted = true;
    }
    mCompletion.notify_all();
    completed.notify();
}

}  // namespace vel::components::contentInstall
