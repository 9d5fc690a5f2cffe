#include <vel/services/updater/UpdaterStateMachine.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/ui/ShowErrorDialog.h>
#include <vel/domain/messages/update/UpdateRunMessages.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/DetachedProcess.h>
#include <vel/services/platform/NetworkState.h>

#include <thread>
#include <utility>

namespace vel::services::updater {

namespace {

namespace update = vel::domain::messages::update;
using vel::foundation::utils::Singleton;
using vel::services::DownloadResult;

// The updater's feature area for network availability.
constexpr vel::domain::model::FeatureArea kFeatureArea{2};
constexpr std::chrono::milliseconds kProgressInterval{250};
constexpr std::chrono::seconds kTermWait{1};
constexpr std::chrono::milliseconds kTermPause{50};

template <class T>
T setting(const char* key, T fallback) {
    const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<T>(key, fallback) : fallback;
}

// Test hooks: a release build keeps their defaults.
template <class T>
T qaSetting(const char* key, T fallback) {
    return vel::isConfigurableBuild ? setting<T>(key, fallback) : fallback;
}

bool updatesDisabled() { return qaSetting<bool>("qa.disableAppUpdates", false); }

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

vel::SystemTimePoint processNow() {
    if (const auto* clock = Singleton<vel::IClock>::getMutableUnchecked()) return clock->now();
    return std::chrono::time_point_cast<vel::SystemTimePoint::duration>(std::chrono::system_clock::now());
}

update::UpdateInfo idleInfo(update::UpdateInfoSource source) {
    update::UpdateInfo info;
    info.type = update::UpdateType::None;
    info.activationTime = {};
    info.status = update::Status::UpdateIdle;
    info.state = update::State::None;
    info.source = source;
    return info;
}

template <class M>
void broadcast(M message) {
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<M>>(std::move(message)));
}

// Reports an empty callback and leaves a default that does nothing in its place.
template <class F, class Fallback>
void ensureCallback(F& callback, const char* name, Fallback fallback) {
    if (callback) return;
    vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, name, "", __LINE__, "onInit", 0, {});
    callback = fallback;
}

// n.minVer above the version turns the flag to n.disabledValue, else n.enabledValue.
bool versionedFlag(const std::string& name, int32_t version, bool enabledValue, bool disabledValue) {
    const int32_t minVer = setting<int32_t>((name + ".minVer").c_str(), version);
    if (version < minVer) return setting<bool>((name + ".disabledValue").c_str(), disabledValue);
    return setting<bool>((name + ".enabledValue").c_str(), enabledValue);
}

void noDestroy(void*) {}

using Host = UpdaterStateMachine;

}  // namespace

const char* UpdaterStateMachine::stateName(int32_t id) {
    static constexpr const char* kNames[] = {"",
                                             "Startup",
                                             "Idle",
                                             "UpdateCheck",
                                             "UpdateDownload",
                                             "UpdateStaging",
                                             "Destage",
                                             "WaitAsyncOperationsDone",
                                             "UpdateCancel",
                                             "Stopped"};
    return id >= 0 && id <= kStopped ? kNames[id] : "";
}

UpdaterStateMachine::UpdaterStateMachine(const bgs::Config& config)
    : mComputeQueue(vel::foundation::getGlobalComputeQueue()),
      mIoQueue(vel::foundation::getGlobalIoQueue()),
      mProgressThrottle(std::make_shared<vel::foundation::LimitStopwatch<Steady>>(kProgressInterval, 0)),
      mPendingDownloadResult(
              std::make_shared<vel::foundation::LockedValue<std::optional<vel::services::DownloadResult>>>()),
      mConfig(config),
      mLastUserActivity(Steady::now()),
      mUpdateTarget(config) {
    mCallbacks.stepCompleteCB = [](update::Step step, update::Status status) {
        broadcast(update::UpdateStepCompleted{step, status});
    };
    mCallbacks.sendUpdateNotificationCB = [](const update::UpdateInfo& info) { broadcast(info); };
    mErrorAccumulator.notificationCallback() = [this] { onPersistentErrorThreshold(); };
}

void UpdaterStateMachine::onPersistentErrorThreshold() const {
    VEL_LOG(DEBUG, "Persistent update error detected, threshold reached");
    if (getUpdateInfo().isUpdateRequired()) {
        broadcast(vel::domain::messages::ui::ShowErrorDialog{
                vel::domain::messages::ui::ShowErrorDialog::kPersistentUpdateError, nullptr});
    }
}

UpdaterStateMachine::~UpdaterStateMachine() { VEL_LOG(DEBUG, "Destroying Updater State machine Host"); }

vel::foundation::concurrency::Executor UpdaterStateMachine::createExecutor() const {
    return vel::foundation::concurrency::WorkQueueExecutor(mWorkQueueHandle);
}

void UpdaterStateMachine::pushTask(std::function<void()> task, const char* name) const {
    if (!mWorkQueueHandle.isValid()) return;
    mWorkQueueHandle.push(vel::foundation::WrappedTask<void()>(mLifetime.guardedCall(std::move(task)), {"", name, 0}));
}

template <class E>
void UpdaterStateMachine::postEvent() {
    // Not started, halted, or never to start (updates disabled): dropped without a word.
    if (!mStateMachine.isRunning()) return;
    mStateMachine.queueEvent<E>();
}

void UpdaterStateMachine::onInit(vel::foundation::WorkQueueHandle workQueueHandle) {
    ensureCallback(mCallbacks.stepCompleteCB, "mCallbacks.stepCompleteCB", [](update::Step, update::Status) {});
    ensureCallback(mCallbacks.sendUpdateNotificationCB, "mCallbacks.sendUpdateNotificationCB",
                   [](const update::UpdateInfo&) {});
    ensureCallback(mCallbacks.launchDestagerCB, "mCallbacks.launchDestagerCB", [](const vel::fs::Path&, bool, bool) {});
    ensureCallback(mCallbacks.updateCheckCompleteCB, "mCallbacks.updateCheckCompleteCB", [](bool) {});
    ensureCallback(mCallbacks.isLaunchHelperRunningCB, "mCallbacks.isLaunchHelperRunningCB", [] { return false; });
    ensureCallback(mCallbacks.hasPendingExternalActionCB, "mCallbacks.hasPendingExternalActionCB",
                   [] { return false; });
    VEL_ASSERT(Fatal, workQueueHandle.isValid(), "Work queue is invalid");
    mWorkQueueHandle = workQueueHandle;

    initDownloadManager();
    registerCallbacks();
    loadDefinition();

    if (updatesDisabled()) {
        VEL_LOG(INFO, "Updates disabled by configuration.");
        return;
    }
    startClientStartingTimer();
    // The observer is the platform's; a process without one keeps the network available.
    if (auto* connectivity = Singleton<vel::services::platform::IFeatureConnectivity>::getMutableUnchecked()) {
        mNetworkObserver = connectivity->addNetworkAvailabilityChangedCb(
                kFeatureArea,
                mLifetime.guardedCall([this](bool available) { handleNetworkAvailabilityChanged(available); }));
        mNetworkAvailable.exchange(connectivity->isNetworkAvailable(kFeatureArea));
    }
    pushTask(
            [this] {
                mStateMachine.start();
                refreshStateMirror();
            },
            "onInit");
}

void UpdaterStateMachine::registerCallbacks() {
    VEL_LOG(DEBUG, "StateMachine Host registering callbacks");
    auto& sm = mStateMachine;
    sm.setTrace(setting<bool>("updater.fsmtrace", false));
    sm.setHost(this);
    // Each dispatch task reaches the machine only while the host lives, and leaves the mirror of
    // its state for the synchronous queries of other threads.
    sm.setExecutor(
            [inner = createExecutor(), weak = mLifetime.weak(), this](vel::foundation::UniqueFunction<void()>&& work) {
                inner([weak, this, work = std::move(work)]() mutable {
                    const auto token = weak.lock();
                    if (!token) return;
                    work();
                    refreshStateMirror();
                });
            });
    sm.setName("UpdaterStateMachine");

    auto event = [&sm]<class E>(E*) {
        sm.registerEvent(vel::foundation::eventIdOf<E>(), 1, 1, &noDestroy, E::kNameShort);
    };
    event(static_cast<EventIdle*>(nullptr));
    event(static_cast<EventTimeToCheckUpdate*>(nullptr));
    event(static_cast<EventUpdateCheckComplete*>(nullptr));
    event(static_cast<EventDownloadComplete*>(nullptr));
    event(static_cast<EventStagingComplete*>(nullptr));
    event(static_cast<EventDestageUpdate*>(nullptr));
    event(static_cast<EventPauseUpdate*>(nullptr));
    event(static_cast<EventCancelUpdate*>(nullptr));

    using vel::foundation::INVALID_EVENT;
#define VEL_UPDATER_ACTION(name) \
    sm.registerAction(#name, INVALID_EVENT, [](void* host, const void*) { static_cast<Host*>(host)->name(); })
    VEL_UPDATER_ACTION(doStartup);
    VEL_UPDATER_ACTION(doEnterIdleState);
    VEL_UPDATER_ACTION(doStartUpdateCheck);
    VEL_UPDATER_ACTION(doStartUpdateDownload);
    VEL_UPDATER_ACTION(doUpdateDownloadCleanup);
    VEL_UPDATER_ACTION(doUpdateStaging);
    VEL_UPDATER_ACTION(doDestage);
    VEL_UPDATER_ACTION(doCancelUpdate);
    VEL_UPDATER_ACTION(doMarkUpdatePaused);
    VEL_UPDATER_ACTION(doMarkUpdateCheckStep);
    VEL_UPDATER_ACTION(doNotifyUpdateInfo);
    VEL_UPDATER_ACTION(doNotifyStepComplete);
    VEL_UPDATER_ACTION(doRecordUpdateAttempt);

#define VEL_UPDATER_CONDITION(name) \
    sm.registerCondition(#name, INVALID_EVENT, [](void* host, const void*) { return static_cast<Host*>(host)->name(); })
    VEL_UPDATER_CONDITION(isUpdateAvailable);
    VEL_UPDATER_CONDITION(isClientStateBlocksDownload);
    VEL_UPDATER_CONDITION(isUpdateAccepted);
    VEL_UPDATER_CONDITION(isUpdatesEnabled);
    VEL_UPDATER_CONDITION(isDownloadComplete);
    VEL_UPDATER_CONDITION(isStagingSuccessful);
    VEL_UPDATER_CONDITION(isUpdateStaged);
    VEL_UPDATER_CONDITION(isFailureCountAboveThreshold);
    VEL_UPDATER_CONDITION(isExternalActionBlocking);
}

void UpdaterStateMachine::loadDefinition() {
    VEL_LOG(DEBUG, "Loading definitions of the state machine");
    using vel::foundation::Action;
    using vel::foundation::Condition;
    using vel::foundation::INVALID_EVENT;
    using vel::foundation::State;
    auto& sm = mStateMachine;

    const Action doStartupA = sm.getAction("doStartup");
    const Action doEnterIdleStateA = sm.getAction("doEnterIdleState");
    const Action doStartUpdateCheckA = sm.getAction("doStartUpdateCheck");
    const Action doStartUpdateDownloadA = sm.getAction("doStartUpdateDownload");
    const Action doUpdateDownloadCleanupA = sm.getAction("doUpdateDownloadCleanup");
    const Action doUpdateStagingA = sm.getAction("doUpdateStaging");
    const Action doDestageA = sm.getAction("doDestage");
    const Action doCancelUpdateA = sm.getAction("doCancelUpdate");
    const Action doMarkUpdatePausedA = sm.getAction("doMarkUpdatePaused");
    const Action doMarkUpdateCheckStepA = sm.getAction("doMarkUpdateCheckStep");
    const Action doNotifyUpdateInfoA = sm.getAction("doNotifyUpdateInfo");
    const Action doNotifyStepCompleteA = sm.getAction("doNotifyStepComplete");
    const Action doRecordUpdateAttemptA = sm.getAction("doRecordUpdateAttempt");
    const Action doClearOldStagedContentA = VEL_UPDATER_ACTION(doClearOldStagedContent);

    const Condition isUpdateAvailableC = sm.getCondition("isUpdateAvailable");
    const Condition isClientStateBlocksDownloadC = sm.getCondition("isClientStateBlocksDownload");
    const Condition isUpdateAcceptedC = sm.getCondition("isUpdateAccepted");
    const Condition isUpdatesEnabledC = sm.getCondition("isUpdatesEnabled");
    const Condition isDownloadCompleteC = sm.getCondition("isDownloadComplete");
    const Condition isStagingSuccessfulC = sm.getCondition("isStagingSuccessful");
    const Condition isUpdateStagedC = sm.getCondition("isUpdateStaged");
    const Condition isFailureCountAboveThresholdC = sm.getCondition("isFailureCountAboveThreshold");
    const Condition isExternalActionBlockingC = sm.getCondition("isExternalActionBlocking");
    const Condition isNetworkAvailableC = VEL_UPDATER_CONDITION(isNetworkAvailable);
#undef VEL_UPDATER_ACTION
#undef VEL_UPDATER_CONDITION
    const auto negated = [&sm](const Condition& c) { return Condition(&sm, -c.id()); };

    const State startup = sm.addState("Startup");
    const State idle = sm.addState("Idle");
    const State updateCheck = sm.addState("UpdateCheck");
    const State updateDownload = sm.addState("UpdateDownload");
    const State updateStaging = sm.addState("UpdateStaging");
    const State destage = sm.addState("Destage");
    const State waitAsync = sm.addState("WaitAsyncOperationsDone");
    const State updateCancel = sm.addState("UpdateCancel");
    const State stopped = sm.addState("Stopped");
    sm.setStart(startup);
    sm.setTerminal(stopped.id());

    const Condition none;
    const auto add = [&sm](const State& from, vel::foundation::EventId event, const Condition& guard,
                           std::initializer_list<Action> actions, const State& to) {
        sm.addStateTransition(from, event, guard, actions.size() != 0 ? actions.begin() : nullptr, actions.size(), to);
    };
    using vel::foundation::eventIdOf;
    const auto timeToCheck = eventIdOf<EventTimeToCheckUpdate>();
    const auto checkComplete = eventIdOf<EventUpdateCheckComplete>();
    const auto downloadComplete = eventIdOf<EventDownloadComplete>();
    const auto stagingComplete = eventIdOf<EventStagingComplete>();
    const auto pauseE = eventIdOf<EventPauseUpdate>();
    const auto cancelE = eventIdOf<EventCancelUpdate>();

    {
        const Action enter[] = {doStartupA};
        sm.setOnEnter(startup, enter, 1);
        add(startup, timeToCheck, negated(isNetworkAvailableC), {doMarkUpdateCheckStepA}, idle);
        add(startup, timeToCheck, none, {}, updateCheck);
    }
    {
        const Action enter[] = {doNotifyStepCompleteA, doEnterIdleStateA, doNotifyUpdateInfoA};
        sm.setOnEnter(idle, enter, 3);
        add(idle, timeToCheck, isNetworkAvailableC, {}, updateCheck);
        add(idle, timeToCheck, none, {doMarkUpdateCheckStepA, doNotifyStepCompleteA, doNotifyUpdateInfoA}, idle);
        add(idle, cancelE, none, {}, stopped);
        add(idle, pauseE, none, {doNotifyUpdateInfoA}, idle);
    }
    {
        const Action enter[] = {doMarkUpdateCheckStepA, doStartUpdateCheckA, doNotifyUpdateInfoA};
        sm.setOnEnter(updateCheck, enter, 3);
        add(updateCheck, checkComplete, negated(isUpdateAvailableC), {doClearOldStagedContentA}, idle);
        add(updateCheck, checkComplete, negated(isUpdateAcceptedC), {}, idle);
        add(updateCheck, checkComplete, negated(isUpdatesEnabledC), {}, idle);
        add(updateCheck, checkComplete, isClientStateBlocksDownloadC, {}, idle);
        add(updateCheck, checkComplete, isFailureCountAboveThresholdC, {}, idle);
        add(updateCheck, checkComplete, isExternalActionBlockingC, {}, idle);
        add(updateCheck, checkComplete, negated(isNetworkAvailableC), {}, idle);
        add(updateCheck, checkComplete, isUpdateStagedC, {doNotifyStepCompleteA, doRecordUpdateAttemptA}, destage);
        add(updateCheck, checkComplete, none, {doNotifyStepCompleteA, doRecordUpdateAttemptA}, updateDownload);
        add(updateCheck, pauseE, none, {}, waitAsync);
        add(updateCheck, cancelE, none, {}, updateCancel);
    }
    {
        const Action enter[] = {doStartUpdateDownloadA, doNotifyUpdateInfoA};
        const Action exit[] = {doUpdateDownloadCleanupA, doNotifyUpdateInfoA};
        sm.setOnEnter(updateDownload, enter, 2);
        sm.setOnExit(updateDownload, exit, 2);
        add(updateDownload, downloadComplete, isDownloadCompleteC, {doNotifyStepCompleteA}, updateStaging);
        add(updateDownload, downloadComplete, none, {}, idle);
        add(updateDownload, pauseE, none, {}, waitAsync);
        add(updateDownload, cancelE, none, {}, updateCancel);
    }
    {
        const Action enter[] = {doUpdateStagingA, doNotifyUpdateInfoA};
        const Action exit[] = {doNotifyUpdateInfoA};
        sm.setOnEnter(updateStaging, enter, 2);
        sm.setOnExit(updateStaging, exit, 1);
        add(updateStaging, stagingComplete, isStagingSuccessfulC, {doNotifyStepCompleteA}, destage);
        add(updateStaging, stagingComplete, none, {}, idle);
        add(updateStaging, pauseE, none, {}, waitAsync);
        add(updateStaging, cancelE, none, {}, updateCancel);
    }
    {
        const Action enter[] = {doDestageA, doNotifyUpdateInfoA};
        sm.setOnEnter(destage, enter, 2);
        add(destage, eventIdOf<EventIdle>(), none, {}, idle);
        add(destage, pauseE, none, {doMarkUpdatePausedA}, idle);
        add(destage, cancelE, none, {}, stopped);
    }
    {
        const Action exit[] = {doMarkUpdatePausedA};
        sm.setOnExit(waitAsync, exit, 1);
        add(waitAsync, checkComplete, none, {}, idle);
        add(waitAsync, downloadComplete, none, {}, idle);
        add(waitAsync, stagingComplete, none, {}, idle);
        add(waitAsync, cancelE, none, {}, updateCancel);
    }
    {
        const Action enter[] = {doCancelUpdateA, doNotifyUpdateInfoA};
        sm.setOnEnter(updateCancel, enter, 2);
        add(updateCancel, checkComplete, none, {}, stopped);
        add(updateCancel, downloadComplete, none, {}, stopped);
        add(updateCancel, stagingComplete, none, {}, stopped);
    }
}

// The small actions.

void UpdaterStateMachine::doEnterIdleState() {
    auto target = mUpdateTarget.lock();
    mStatus.exchange(update::Status::UpdateIdle);
    if (mCurrentStep.has_value()) mCurrentStep.reset();
    mUpdateApproved.exchange(false);
    std::shared_ptr<vel::foundation::WorkQueueTimer> previous;
    std::lock_guard lock(mTimerMutex);
    if (mUpdateCheckTimer == nullptr) return;
    // A full interval from now: a check that took a while does not shorten the next wait.
    previous = std::exchange(mUpdateCheckTimer,
                             mWorkQueueHandle.createTimer(
                                     vel::foundation::WrappedTask<void()>(
                                             mLifetime.guardedCall([this] { postEvent<EventTimeToCheckUpdate>(); }),
                                             {"", "doEnterIdleState", __LINE__}),
                                     vel::foundation::WorkQueueTimerMode::Repeating, mUpdateCheckTimer->getInterval()));
}

void UpdaterStateMachine::doCancelUpdate() {
    VEL_LOG(DEBUG, "Do update cancel");
    mStatus.exchange(update::Status::UpdateCancelled);
}

void UpdaterStateMachine::doMarkUpdatePaused() {
    VEL_LOG(DEBUG, "Do mark update paused");
    mStatus.exchange(update::Status::UpdatePaused);
}

void UpdaterStateMachine::doMarkUpdateCheckStep() {
    VEL_LOG(DEBUG, "Do mark update check step");
    mCurrentStep = update::Step::UpdateCheck;
}

// The stand-ins of the work the later steps build; each ends with its completion event.

void UpdaterStateMachine::doStartup() {
    if (mHoldStartupForTests.load()) return;
    finishStartup();
}

void UpdaterStateMachine::finishStartup() {
    mStartupComplete.exchange(true);
    startUpdateCheckTimer();
    postEvent<EventTimeToCheckUpdate>();
}

void UpdaterStateMachine::finishStartupForTests() {
    pushTask([this] { finishStartup(); }, "finishStartupForTests");
}

void UpdaterStateMachine::doStartUpdateCheck() {
    mStatus.exchange(update::Status::UpdateChecking);
    if (mHoldCheckForTests.load()) return;
    finishUpdateCheck();
}

void UpdaterStateMachine::finishCheckForTests() {
    pushTask([this] { finishUpdateCheck(); }, "finishCheckForTests");
}

void UpdaterStateMachine::finishUpdateCheck() {
    {
        auto target = mUpdateTarget.lock();
        if (mUpdateCheckForTests) {
            const NewUpdateInfo answer = mUpdateCheckForTests();
            if (answer.isValid()) {
                target->updateInfo = answer;
                target->source = update::UpdateInfoSource::Network;
            }
        }
    }
    const bool first = !mCheckCompleted.exchange(true);
    mCallbacks.updateCheckCompleteCB(first);
    postEvent<EventUpdateCheckComplete>();
}

void UpdaterStateMachine::doNotifyUpdateInfo() const { mCallbacks.sendUpdateNotificationCB(getUpdateInfo()); }

void UpdaterStateMachine::doNotifyStepComplete() const {
    if (mCurrentStep.has_value()) mCallbacks.stepCompleteCB(*mCurrentStep, mStatus.load());
}

void UpdaterStateMachine::doRecordUpdateAttempt() { ++mUpdateAttempts; }

void UpdaterStateMachine::doClearOldStagedContent() { ++mOldContentClearings; }

void UpdaterStateMachine::doStartUpdateDownload() {
    VEL_LOG(DEBUG, "Downloading update");
    mCurrentStep = update::Step::Download;
    mStatus.exchange(update::Status::UpdateDownloading);
    mDownloadInProgress = true;
    mProgressThrottle->nextAllowedTimeNs.store(0);
    const auto started = startUpdateDownload();
    if (started.isError()) {
        const DownloadResult refused = started.peekErrorUnchecked();
        VEL_LOG(ERROR, "Failed to start update download: {}", vel::services::toString(refused));
        onDownloadComplete(refused);
    }
}

vel::Result<vel::services::DownloadStart, DownloadResult> UpdaterStateMachine::startUpdateDownload() {
    DownloadStartForTests start;
    {
        auto target = mUpdateTarget.lock();
        start = mDownloadStartForTests;
    }
    if (!start || mDownloadManager == nullptr) return vel::makeError(DownloadResult::UnknownError);
    return start(*mDownloadManager);
}

void UpdaterStateMachine::onDownloadComplete(DownloadResult result) {
    mLastDownloadResult.exchange(result);
    switch (result) {
    case DownloadResult::Success: mStatus.exchange(update::Status::UpdateDownloaded); break;
    case DownloadResult::Paused:
    case DownloadResult::PausedOnError: mStatus.exchange(update::Status::UpdatePaused); break;
    case DownloadResult::InsufficientDiskSpace: mStatus.exchange(update::Status::UpdateInsufficientDiskSpace); break;
    case DownloadResult::Canceled: mStatus.exchange(update::Status::UpdateCancelled); break;
    default: mStatus.exchange(update::Status::UpdateError); break;
    }
    if (result != DownloadResult::Success && result != DownloadResult::Paused && result != DownloadResult::Canceled &&
        result != DownloadResult::PausedOnError) {
        ++mDownloadFailureCount;
    }
    mDownloadInProgress = false;
    postEvent<EventDownloadComplete>();
}

void UpdaterStateMachine::doUpdateDownloadCleanup() {
    if (mDownloadInProgress) pauseDownloads();
}

void UpdaterStateMachine::pauseDownloads() {
    VEL_LOG(DEBUG, "Pausing update download.");
    if (mDownloadManager != nullptr) mDownloadManager->pause();
}

void UpdaterStateMachine::doUpdateStaging() {
    mCurrentStep = update::Step::Stage;
    mStatus.exchange(update::Status::UpdateStaging);
    if (mHoldStagingForTests.load()) return;
    mLastStagingResult.exchange(mStagingCodeForTests.load());
    postEvent<EventStagingComplete>();
}

void UpdaterStateMachine::finishStagingForTests(int32_t code) {
    pushTask(
            [this, code] {
                mLastStagingResult.exchange(code);
                postEvent<EventStagingComplete>();
            },
            "finishStagingForTests");
}

void UpdaterStateMachine::doDestage() {
    mCurrentStep = update::Step::Destage;
    mStatus.exchange(update::Status::UpdateDestaging);
    if (mHoldDestageForTests.load()) return;
    // No hand-over yet: the machine goes back to Idle.
    postEvent<EventIdle>();
}

// The conditions: configuration is read at every evaluation.

bool UpdaterStateMachine::isUpdateAvailable() const { return mUpdateTarget.lock()->updateInfo.hasUpdate(); }

bool UpdaterStateMachine::isClientStateBlocksDownload() const {
    const ClientState state = getClientState();
    return state == 2 || state >= 6;
}

bool UpdaterStateMachine::isUpdateAccepted() const {
    return setting<bool>("machine.autoUpdate", true) || mUpdateAccepted.load();
}

bool UpdaterStateMachine::isUpdatesEnabled() const { return !updatesDisabled(); }

bool UpdaterStateMachine::isDownloadComplete() const { return mLastDownloadResult.load() == DownloadResult::Success; }

bool UpdaterStateMachine::isStagingSuccessful() const { return mLastStagingResult.load() == 0; }

bool UpdaterStateMachine::isUpdateStaged() const { return checkAvailableUpdateStaged(); }

bool UpdaterStateMachine::isFailureCountAboveThreshold() const {
    const int32_t threshold = setting<int32_t>("updater.failureCountThreshold", 0);
    return threshold >= 1 && mDownloadFailureCount.load() >= static_cast<uint32_t>(threshold);
}

bool UpdaterStateMachine::isExternalActionBlocking() const {
    if (!mCallbacks.hasPendingExternalActionCB || !mCallbacks.hasPendingExternalActionCB()) return false;
    return static_cast<int32_t>(getUpdateInfo().state) < static_cast<int32_t>(update::State::Required);
}

bool UpdaterStateMachine::isNetworkAvailable() const { return mNetworkAvailable.load(); }

ClientState UpdaterStateMachine::getClientState() const {
    if (!isClientRunning()) {
        if (isLaunchHelperRunning()) return 3;
        return steadyNowNs() < mClientStartingDeadlineNs.load() ? 1 : 0;
    }
    const int32_t approved = mUpdateApproved.load() ? 1 : 0;
    if (isUserIdle() || qaSetting<bool>("qa.updater.ignoreActiveClient", false)) return 4 + approved;
    return 2 + approved;
}

bool UpdaterStateMachine::isUserIdle() const {
    const int64_t limit = qaSetting<int64_t>("qa.idleTimeToUpdateInSeconds", 300);
    Steady::time_point last;
    {
        auto activity = mLastUserActivity.lock();
        last = *activity;
    }
    const auto idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - last).count();
    return idleMs >= limit * 1000;
}

bool UpdaterStateMachine::isClientRunning() const { return vel::services::platform::isDesktopAppRunning(); }

bool UpdaterStateMachine::isLaunchHelperRunning() const { return mCallbacks.isLaunchHelperRunningCB(); }

// The download manager.

vel::services::DownloaderConfig UpdaterStateMachine::downloaderConfig() const {
    vel::services::DownloaderConfig config;
    // Not the shared temporary folder: any user could make it, or plant links at the partial
    // files this root service writes and resumes.
    config.tempFileFolder = vel::fs::normalizePath(vel::fs::joinPath(mConfig.mStagingParentPath, "partial"), true);
    config.pauseOnDownloadError = versionedFlag("updater.pauseOnDownloadError", 4, true, false);
    config.markFullPausedFilesComplete = versionedFlag("updater.markFullPausedFilesComplete", 1, true, false);
    config.featureArea = kFeatureArea;
    config.telemetryType = "client-update";
    config.correlationIdConfigKey = "machine.telemetry.updateCorrelationId";
    return config;
}

std::unique_ptr<StreamingDownloadManager> UpdaterStateMachine::createDownloadManager(
        StreamingDownloadManager::ProgressCallback progressCallback,
        StreamingDownloadManager::CompletionCallback completionCallback,
        StreamingDownloadManager::TelemetryErrorCodeMap telemetryCodeCallback) {
    return std::make_unique<StreamingDownloadManager>(downloaderConfig(), std::move(progressCallback),
                                                      std::move(completionCallback), std::move(telemetryCodeCallback),
                                                      mComputeQueue);
}

void UpdaterStateMachine::initDownloadManager() {
    // Progress is broadcast by the download itself once it is built; until then it is dropped.
    auto progress = [throttle = mProgressThrottle](long long, long long) { (void)throttle; };
    // On the completion queue: the result waits in its slot, and the machine's queue takes it.
    auto completion = mLifetime.guardedCall([this, slot = mPendingDownloadResult](DownloadResult result) {
        {
            auto pending = slot->lock();
            *pending = result;
        }
        pushTask([this] { drainPendingDownloadResult(); }, "initDownloadManager");
    });
    auto telemetryCode = [](DownloadResult result) { return static_cast<int>(result); };
    mDownloadManager = createDownloadManager(std::move(progress), std::move(completion), std::move(telemetryCode));
}

void UpdaterStateMachine::drainPendingDownloadResult() {
    std::optional<DownloadResult> result;
    {
        auto pending = mPendingDownloadResult->lock();
        result = std::exchange(*pending, std::nullopt);
    }
    if (result.has_value()) onDownloadComplete(*result);
}

// Queries.

update::UpdateInfo UpdaterStateMachine::getUpdateInfo() const {
    auto target = mUpdateTarget.lock();
    if (updatesDisabled()) return idleInfo(update::UpdateInfoSource::Disabled);
    if (!mNetworkAvailable.load()) return idleInfo(update::UpdateInfoSource::Offline);

    const NewUpdateInfo& record = target->updateInfo;
    update::UpdateInfo info;
    info.type = record.updateType;
    info.activationTime = record.activationTime;
    info.status = mStatus.load();
    info.source = target->source;
    if (!record.isValid()) {
        info.state = update::State::Unknown;
    } else if (record.updateType == update::UpdateType::Minimum) {
        info.state = processNow() >= record.activationTime ? update::State::Blocking : update::State::Required;
    } else if (checkAvailableUpdateStaged()) {
        info.state = update::State::Staged;
    } else {
        info.state = record.updateType == update::UpdateType::None ? update::State::None : update::State::Available;
    }
    return info;
}

int32_t UpdaterStateMachine::beginUpdate() {
    using R = BeginUpdateResult;
    auto result = [&]() -> R {
        if (updatesDisabled()) return R::UpdatesDisabled;
        if (!mNetworkAvailable.load()) return R::NetworkUnavailable;
        const int32_t state = mStateMirror.load();
        if (state == 0 || state == kStopped) return R::NotRunning;
        if (!mStartupComplete.load()) return R::NotReady;
        if (!mUpdateTarget.lock()->updateInfo.hasUpdate()) return R::NoUpdate;
        // Outside the target's lock: the callback takes the request handler's, whose holder may
        // ask this machine for its update information.
        if (mCallbacks.hasPendingExternalActionCB && mCallbacks.hasPendingExternalActionCB() &&
            static_cast<int32_t>(getUpdateInfo().state) < static_cast<int32_t>(update::State::Required)) {
            return R::ExternalActionPending;
        }
        if (isFailureCountAboveThreshold()) return R::FailureThresholdReached;
        if (!setting<bool>("machine.autoUpdate", true) && !mUpdateAccepted.load()) return R::NotAccepted;
        return R::Started;
    }();
    if (result == R::Started) {
        mUpdateApproved.exchange(true);
        wakeFromIdle();
    }
    return static_cast<int32_t>(result);
}

void UpdaterStateMachine::recordUserActivity() {
    auto activity = mLastUserActivity.lock();
    *activity = Steady::now();
}

std::chrono::steady_clock::time_point UpdaterStateMachine::lastUserActivity() const {
    return *mLastUserActivity.lock();
}

// Triggers.

void UpdaterStateMachine::acceptUpdate() {
    mUpdateAccepted.exchange(true);
    wakeFromIdle();
}

void UpdaterStateMachine::wakeFromIdle() {
    pushTask([this] { postEvent<EventTimeToCheckUpdate>(); }, "wakeFromIdle");
}

void UpdaterStateMachine::pause() {
    pushTask(
            [this] {
                ++mRuns->pauses;
                postEvent<EventPauseUpdate>();
            },
            "pause");
}

void UpdaterStateMachine::endClientStartingPeriod() {
    std::shared_ptr<vel::foundation::WorkQueueTimer> previous;
    mClientStartingPeriodNs.exchange(0);
    mClientStartingDeadlineNs.exchange(steadyNowNs());
    std::lock_guard lock(mTimerMutex);
    previous = std::exchange(mClientStartingTimer, nullptr);
}

void UpdaterStateMachine::handleClientConnected() {
    pushTask(
            [this] {
                ++mRuns->clientConnections;
                endClientStartingPeriod();
            },
            "handleClientConnected");
}

void UpdaterStateMachine::beginActiveUpdateCheck() {
    pushTask(
            [this] {
                auto target = mUpdateTarget.lock();
                endClientStartingPeriod();
                mDownloadFailureCount.exchange(0);
                const int32_t status = static_cast<int32_t>(mStatus.load());
                if (target->updateInfo.hasUpdate() || (status >= 5 && status <= 9)) doNotifyUpdateInfo();
                wakeFromIdle();
            },
            "beginActiveUpdateCheck");
}

void UpdaterStateMachine::handleNetworkAvailabilityChanged(const bool available) {
    mNetworkAvailable.exchange(available);
    pushTask(
            [this] {
                const bool now = mNetworkAvailable.load();
                VEL_LOG(DEBUG, "Network {} for client updates", now ? "available" : "unavailable");
                if (now) {
                    if (!mCheckCompleted.load()) wakeFromIdle();
                } else {
                    VEL_LOG(DEBUG, "Network unavailable => pausing the updates");
                    postEvent<EventPauseUpdate>();
                }
            },
            "handleNetworkAvailabilityChanged");
}

void UpdaterStateMachine::startClientStartingTimer() {
    const int64_t seconds = setting<int64_t>("updater.clientStartingPeriodInSeconds", 300);
    const int64_t periodNs = seconds * 1'000'000'000;
    mClientStartingPeriodNs.exchange(periodNs);
    mClientStartingDeadlineNs.exchange(steadyNowNs() + periodNs);
    std::shared_ptr<vel::foundation::WorkQueueTimer> previous;
    std::lock_guard lock(mTimerMutex);
    previous = std::exchange(mClientStartingTimer, nullptr);
    if (seconds < 1) return;
    mClientStartingTimer = mWorkQueueHandle.createTimer(
            vel::foundation::WrappedTask<void()>(mLifetime.guardedCall([this] { wakeFromIdle(); }),
                                                 {"", "startClientStartingTimer", __LINE__}),
            vel::foundation::WorkQueueTimerMode::SingleShot, std::chrono::milliseconds(seconds * 1000));
}

void UpdaterStateMachine::startUpdateCheckTimer() {
    if (!mWorkQueueHandle.isValid()) return;
    if (!vel::foundation::isCurrentThreadQueue(mWorkQueueHandle)) {
        pushTask([this] { startUpdateCheckTimer(); }, "startUpdateCheckTimer");
        return;
    }
    int64_t seconds = qaSetting<int32_t>("qa.checkUpdatesIntervalInSeconds", -1);
    if (seconds == -1) seconds = int64_t{qaSetting<int32_t>("qa.checkUpdatesIntervalInMinutes", 15)} * 60;
    std::shared_ptr<vel::foundation::WorkQueueTimer> previous;
    std::lock_guard lock(mTimerMutex);
    if (seconds <= 0) {
        VEL_LOG(WARN, "UpdateCheck interval negative or zero, disabling periodic update checks");
        previous = std::exchange(mUpdateCheckTimer, nullptr);
        return;
    }
    previous = std::exchange(
            mUpdateCheckTimer,
            mWorkQueueHandle.createTimer(vel::foundation::WrappedTask<void()>(
                                                 mLifetime.guardedCall([this] { postEvent<EventTimeToCheckUpdate>(); }),
                                                 {"", "startUpdateCheckTimer", __LINE__}),
                                         vel::foundation::WorkQueueTimerMode::Repeating,
                                         std::chrono::milliseconds(seconds * 1000)));
}

// Shut-down.

void UpdaterStateMachine::onPreTerm() {
    if (mShuttingDown.exchange(true)) return;
    VEL_LOG(INFO, "Application stopping; pausing client updates");
    std::shared_ptr<vel::foundation::WorkQueueTimer> check;
    std::shared_ptr<vel::foundation::WorkQueueTimer> starting;
    {
        std::lock_guard lock(mTimerMutex);
        check = std::exchange(mUpdateCheckTimer, nullptr);
        starting = std::exchange(mClientStartingTimer, nullptr);
    }
    // The kernel calls this on the machine's queue; from elsewhere the post goes there first.
    if (vel::foundation::isCurrentThreadQueue(mWorkQueueHandle)) {
        postEvent<EventPauseUpdate>();
    } else {
        pushTask([this] { postEvent<EventPauseUpdate>(); }, "onPreTerm");
    }
}

void UpdaterStateMachine::onTerm() {
    if (mNetworkObserver.has_value()) {
        if (auto* connectivity = Singleton<vel::services::platform::IFeatureConnectivity>::getMutableUnchecked()) {
            connectivity->removeNetworkAvailabilityChangedCb(kFeatureArea, *mNetworkObserver);
        }
        mNetworkObserver.reset();
    }
    mShuttingDown.exchange(true);
    const auto start = Steady::now();
    VEL_LOG(DEBUG, "Service stopped event received. ");
    if (!mStateMachine.isStarted()) return;
    postEvent<EventCancelUpdate>();
    // The queue no longer runs: the machine runs here, and takes a download's late report itself.
    while (!mStateMachine.isStopped() && Steady::now() - start < kTermWait) {
        drainPendingDownloadResult();
        mStateMachine.update();
        const int32_t dispatched = mStateMachine.dispatchQueued(mStateMachine.getQueueSize());
        refreshStateMirror();
        if (dispatched == 0) std::this_thread::sleep_for(kTermPause);
    }
    refreshStateMirror();
}

void UpdaterStateMachine::setUpdateInfoForTests(const NewUpdateInfo& info, bool staged,
                                                update::UpdateInfoSource source) {
    auto target = mUpdateTarget.lock();
    target->updateInfo = info;
    target->source = source;
    mStagedForTests.exchange(staged);
}

void UpdaterStateMachine::setUpdateCheckForTests(std::function<NewUpdateInfo()> check) {
    auto target = mUpdateTarget.lock();
    mUpdateCheckForTests = std::move(check);
}

void UpdaterStateMachine::setDownloadStartForTests(DownloadStartForTests start) {
    auto target = mUpdateTarget.lock();
    mDownloadStartForTests = std::move(start);
}

}  // namespace vel::services::updater
