/*
 * Runs the client's self-update as a state machine on one work queue: check, download, staging and
 * the hand-over to the destager. onInit binds methods by name, builds the transition table and
 * starts the machine. Entry actions start the work; its completion handlers store the outcome and
 * then post an event, and guard methods read that outcome to choose the next state. The targeted
 * update and its paths are shared under a recursive lock, and the pending-action callback is asked
 * before that lock is taken. At shut-down onTerm drives the machine itself for a limited time.
 */
#include <vel/services/updater/UpdaterStateMachine.h>

#include <vel/apps/BuildVersion.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/ui/ShowErrorDialog.h>
#include <vel/domain/messages/update/UpdateRunMessages.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utilities/Encodings.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/DetachedProcess.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/telemetry/ITelemetry.h>
#include <vel/services/updater/UpdaterUtils.h>
#include <vel/services/updater/stager/TelemetryStatus.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <thread>
#include <utility>

namespace vel::services::updater {

namespace {

namespace update = vel::domain::messages::update;
using vel::foundation::utils::Singleton;
using vel::services::DownloadResult;

// The updater's feature area for network availability.
constexpr vel::domain::model::FeatureArea kFeatureArea{2};
// The shortest gap between two progress broadcasts of a download, which makes about four a second
// at most, apart from the final one.
constexpr std::chrono::milliseconds kProgressInterval{250};
// onTerm gives the machine this long to stop. With a pause of 50 ms after a round that did
// nothing, an idle wait is about twenty rounds.
constexpr std::chrono::seconds kTermWait{1};
constexpr std::chrono::milliseconds kTermPause{50};

vel::config::ConfigSystem& configStore() { return Singleton<vel::config::ConfigSystem>::getMutable(); }

std::string versionText(const vel::foundation::file::VersionInfo& v) {
    return fmt::format("{}.{}.{}.{}", v.major, v.minor, v.build, v.rev);
}

// Reads a value but accepts that no config system is registered, in which case the caller's
// fallback is the answer.
template <class T>
T setting(const char* key, T fallback) {
    const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<T>(key, fallback) : fallback;
}

// Test hooks: a release build keeps their defaults.
template <class T>
T qaSetting(const char* key, T fallback) {
    // In a build that is not configurable the store is not read at all, so a "qa." key left in it
    // has no effect.
    return vel::isConfigurableBuild ? setting<T>(key, fallback) : fallback;
}

bool updatesDisabled() { return qaSetting<bool>("qa.disableAppUpdates", false); }

// Steady time as a plain integer, for deadlines that other threads read. A change of the wall
// clock does not move them.
int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// Wall-clock time for activation, cache expiry and telemetry. Durations that must not jump use the
// steady clock instead.
vel::SystemTimePoint processNow() {
    if (const auto* clock = Singleton<vel::IClock>::getMutableUnchecked()) return clock->now();
    return std::chrono::time_point_cast<vel::SystemTimePoint::duration>(std::chrono::system_clock::now());
}

// The answer for a machine that cannot update at the moment. The source is the one field that
// tells a disabled updater from an offline one.
update::UpdateInfo idleInfo(update::UpdateInfoSource source) {
    update::UpdateInfo info;
    info.type = update::UpdateType::None;
    info.activationTime = {};
    info.status = update::Status::UpdateIdle;
    info.state = update::State::None;
    info.source = source;
    return info;
}

// onTerm runs the machine under the kernel's broadcast prohibition: what it would announce
// then has no listener left and is dropped without an assertion.
template <class M>
void broadcast(M message) {
    auto concrete = std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<M>>(std::move(message));
    if (vel::foundation::messaging::ScopedBroadcastProhibition::active()) {
        VEL_LOG(DEBUG, "Update message not sent: the service is stopping");
        return;
    }
    vel::foundation::messaging::Mailbox::broadcast(concrete);
}

// Reports an empty callback and leaves a default that does nothing in its place.
template <class F, class Fallback>
void ensureCallback(F& callback, const char* name, Fallback fallback) {
    if (callback) return;
    // The missing callback is reported, and the replacement below lets later code call it without
    // a check.
    vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, name, "", __LINE__, "onInit", 0, {});
    callback = fallback;
}

// n.minVer above the version turns the flag to n.disabledValue, else n.enabledValue.
bool versionedFlag(const std::string& name, int32_t version, bool enabledValue, bool disabledValue) {
    // The caller's own version is the fallback for minVer. With version 4 and nothing configured,
    // 4 < 4 is false and the enabled value applies; a configured minVer of 5 switches to the
    // disabled value.
    const int32_t minVer = setting<int32_t>((name + ".minVer").c_str(), version);
    if (version < minVer) return setting<bool>((name + ".disabledValue").c_str(), disabledValue);
    return setting<bool>((name + ".enabledValue").c_str(), enabledValue);
}

void noDestroy(void*) {}

using Host = UpdaterStateMachine;

}  // namespace

const char* UpdaterStateMachine::stateName(int32_t id) {
    // Indexed by state id, with an empty name for id 0, which stands for no state. The order has
    // to follow the addState calls in loadDefinition, and kStopped has to be the index of the last
    // name.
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

// Installs default callbacks for step completion and update information. The other callbacks have
// to be set before onInit, which reports those still empty. User activity starts at the present
// moment, so the user counts as active for the first idle period.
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
    // Set before a report can happen. The handler captures this object, which owns the
    // accumulator, so it does not outlive what it uses.
    mErrorAccumulator.notificationCallback() = [this] { onPersistentErrorThreshold(); };
}

// Shows the error dialog if the update is a required one. For an optional update the repeated
// failure is logged and nothing more.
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

// Puts a task on the machine's queue, which is how other threads reach the machine. Without a
// valid queue the task is dropped, and the guard turns it into nothing once the host's lifetime
// has ended.
void UpdaterStateMachine::pushTask(std::function<void()> task, const char* name) const {
    if (!mWorkQueueHandle.isValid()) return;
    mWorkQueueHandle.push(vel::foundation::WrappedTask<void()>(mLifetime.guardedCall(std::move(task)), {"", name, 0}));
}

template <class E>
void UpdaterStateMachine::postEvent() {
    // Not started, halted, or never to start (updates disabled): dropped without a word.
    if (!mStateMachine.isRunning()) return;
    // The event is queued and not handled on the spot. That lets an entry action post an event, as
    // doDestage does, and finish before the transition takes place.
    mStateMachine.queueEvent<E>();
}

// Prepares the machine in a fixed order: callbacks, queue, download manager, named methods,
// transition table, and last the timer, the network observer and the start. The later parts rely
// on the earlier ones being in place.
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

    // registerCallbacks has to come before loadDefinition, which looks up the actions and
    // conditions by the names registered there.
    initDownloadManager();
    registerCallbacks();
    loadDefinition();

    // The table is loaded but the machine is not started, so postEvent drops what reaches it. No
    // timer and no network observer is created either.
    if (updatesDisabled()) {
        VEL_LOG(INFO, "Updates disabled by configuration.");
        return;
    }
    startClientStartingTimer();
    // The observer is the platform's; a process without one keeps the network available.
    if (auto* connectivity = Singleton<vel::services::platform::IFeatureConnectivity>::getMutableUnchecked()) {
        // The observer is added before the present state is read. A change that falls between the
        // two steps is therefore not lost.
        mNetworkObserver = connectivity->addNetworkAvailabilityChangedCb(
                kFeatureArea,
                mLifetime.guardedCall([this](bool available) { handleNetworkAvailabilityChanged(available); }));
        mNetworkAvailable.exchange(connectivity->isNetworkAvailable(kFeatureArea));
    }
    // The start runs on the machine's own queue. It does not pass through the executor that
    // refreshes the mirror, so the mirror is refreshed by hand.
    pushTask(
            [this] {
                mStateMachine.start();
                refreshStateMirror();
            },
            "onInit");
}

// Binds the host's methods to the machine under their own names. A method used in the table must
// be registered before loadDefinition asks for it.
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
// The method name becomes the registered string, so renaming a method also changes the name that
// getAction must use. The lambda captures nothing and gets the host from setHost. The macro is an
// expression, and loadDefinition uses the action it yields.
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

// Builds the transition table. For one state and event the guarded rows stand before the row
// without a guard, which takes whatever is left, so the order of the add calls is part of the
// logic.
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
    // Registered at this point and used through the returned handle. isNetworkAvailable below is
    // treated the same way, as registerCallbacks handles neither of them.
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
    // The negated id stands for the opposite of a condition, so one registered method can guard
    // both outcomes.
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
        // Offline, the first check is skipped. The step is marked all the same, so that the entry
        // into Idle has a step to report.
        add(startup, timeToCheck, negated(isNetworkAvailableC), {doMarkUpdateCheckStepA}, idle);
        add(startup, timeToCheck, none, {}, updateCheck);
    }
    {
        // The order matters. doNotifyStepComplete needs the step and status that doEnterIdleState
        // then clears, and the update information sent last already shows the idle status.
        const Action enter[] = {doNotifyStepCompleteA, doEnterIdleStateA, doNotifyUpdateInfoA};
        sm.setOnEnter(idle, enter, 3);
        add(idle, timeToCheck, isNetworkAvailableC, {}, updateCheck);
        // While offline a timer tick still reports a check step and the update information,
        // without asking the update service.
        add(idle, timeToCheck, none, {doMarkUpdateCheckStepA, doNotifyStepCompleteA, doNotifyUpdateInfoA}, idle);
        // Nothing asynchronous is running in Idle, so a cancel can stop the machine at once.
        add(idle, cancelE, none, {}, stopped);
        add(idle, pauseE, none, {doNotifyUpdateInfoA}, idle);
    }
    {
        // The step is marked first. The notification comes last, so that listeners see the
        // checking status that doStartUpdateCheck sets.
        const Action enter[] = {doMarkUpdateCheckStepA, doStartUpdateCheckA, doNotifyUpdateInfoA};
        sm.setOnEnter(updateCheck, enter, 3);
        // From here to the network row, each guard is a reason to go back to Idle without a
        // download. The answer that no update is available also triggers the clean-up of old
        // staged copies.
        add(updateCheck, checkComplete, negated(isUpdateAvailableC), {doClearOldStagedContentA}, idle);
        add(updateCheck, checkComplete, negated(isUpdateAcceptedC), {}, idle);
        add(updateCheck, checkComplete, negated(isUpdatesEnabledC), {}, idle);
        add(updateCheck, checkComplete, isClientStateBlocksDownloadC, {}, idle);
        add(updateCheck, checkComplete, isFailureCountAboveThresholdC, {}, idle);
        add(updateCheck, checkComplete, isExternalActionBlockingC, {}, idle);
        add(updateCheck, checkComplete, negated(isNetworkAvailableC), {}, idle);
        // Asked after the other guards because it may search the staging folder. A copy already on
        // disk skips both download and staging, and the attempt is counted either way.
        add(updateCheck, checkComplete, isUpdateStagedC, {doNotifyStepCompleteA, doRecordUpdateAttemptA}, destage);
        add(updateCheck, checkComplete, none, {doNotifyStepCompleteA, doRecordUpdateAttemptA}, updateDownload);
        // A pause does not abandon the running check. WaitAsyncOperationsDone holds the machine
        // until the completion event arrives, so that a late result cannot reach a new round.
        add(updateCheck, pauseE, none, {}, waitAsync);
        add(updateCheck, cancelE, none, {}, updateCancel);
    }
    {
        const Action enter[] = {doStartUpdateDownloadA, doNotifyUpdateInfoA};
        // The exit actions run on success, failure, pause and cancel alike.
        // doUpdateDownloadCleanup tells these apart by the in-progress flag and the last result.
        const Action exit[] = {doUpdateDownloadCleanupA, doNotifyUpdateInfoA};
        sm.setOnEnter(updateDownload, enter, 2);
        sm.setOnExit(updateDownload, exit, 2);
        // A finished download goes on to staging. Any other result, a paused download included,
        // leads back to Idle, where the next tick starts with a new check.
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
        // Success means that onStagingComplete stored result 0 before it posted the event. A
        // failed staging goes back to Idle by the next row.
        add(updateStaging, stagingComplete, isStagingSuccessfulC, {doNotifyStepCompleteA}, destage);
        add(updateStaging, stagingComplete, none, {}, idle);
        add(updateStaging, pauseE, none, {}, waitAsync);
        add(updateStaging, cancelE, none, {}, updateCancel);
    }
    {
        // doDestage posts EventIdle when it declines to hand over. After a hand-over it posts
        // nothing, so the machine stays in this state until a pause or a cancel.
        const Action enter[] = {doDestageA, doNotifyUpdateInfoA};
        sm.setOnEnter(destage, enter, 2);
        add(destage, eventIdOf<EventIdle>(), none, {}, idle);
        add(destage, pauseE, none, {doMarkUpdatePausedA}, idle);
        add(destage, cancelE, none, {}, stopped);
    }
    {
        // The completion handler has already set its own status, such as a finished download. This
        // exit action replaces it with the paused status before Idle reports the step.
        const Action exit[] = {doMarkUpdatePausedA};
        sm.setOnExit(waitAsync, exit, 1);
        add(waitAsync, checkComplete, none, {}, idle);
        add(waitAsync, downloadComplete, none, {}, idle);
        add(waitAsync, stagingComplete, none, {}, idle);
        add(waitAsync, cancelE, none, {}, updateCancel);
    }
    {
        // The cancelled status is announced at once, but the machine stops when the outstanding
        // operation reports its completion, whatever the result.
        const Action enter[] = {doCancelUpdateA, doNotifyUpdateInfoA};
        sm.setOnEnter(updateCancel, enter, 2);
        add(updateCancel, checkComplete, none, {}, stopped);
        add(updateCancel, downloadComplete, none, {}, stopped);
        add(updateCancel, stagingComplete, none, {}, stopped);
    }
}

// The small actions.

void UpdaterStateMachine::doEnterIdleState() {
    // Held for the whole entry, so that a reader who asks for the update information under the
    // target's lock does not see a half-reset state.
    auto target = mUpdateTarget.lock();
    mStatus.exchange(update::Status::UpdateIdle);
    if (mCurrentStep.has_value()) mCurrentStep.reset();
    // An approval covers one round. The next entry into Idle takes it back, and beginUpdate has to
    // give it again.
    mUpdateApproved.exchange(false);
    // Declared before the lock guard and therefore destroyed after it: the replaced timer is
    // released when the mutex is free again. The other methods that swap timers use the same
    // order.
    std::shared_ptr<vel::foundation::WorkQueueTimer> previous;
    std::lock_guard lock(mTimerMutex);
    // No timer means that periodic checks are disabled or that shut-down has taken it; this entry
    // must not bring it back.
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

// Sets the step but leaves the status alone, because the table also uses it for a check that is
// skipped while offline.
void UpdaterStateMachine::doMarkUpdateCheckStep() {
    VEL_LOG(DEBUG, "Do mark update check step");
    mCurrentStep = update::Step::UpdateCheck;
}

// Start-up.

void UpdaterStateMachine::doStartup() {
    // Tests can stop the machine here and go on later with finishStartupForTests.
    if (mHoldStartupForTests.load()) return;
    runStartup();
}

void UpdaterStateMachine::finishStartupForTests() {
    pushTask([this] { runStartup(); }, "finishStartupForTests");
}

// Restores what earlier runs left behind: the cached update record, the pending flag and the
// destager's reports. Then it starts the periodic timer and asks for the first check. A cache that
// cannot be used is logged, and start-up continues without it.
void UpdaterStateMachine::runStartup() {
    const auto start = Steady::now();
    auto& store = configStore();
    auto loaded = loadUpdateInfoFromCache();
    if (loaded.isError()) {
        VEL_LOG(DEBUG, "Failed to load update-info from cache, error:[{}]", loaded.peekErrorUnchecked().message);
    } else {
        NewUpdateInfo info = loaded.unwrapUnchecked();
        VEL_LOG(INFO, "Cached update-info: [{}]", updateInfoStoredForm(info));
        if (info.hasUpdate() && currentClientVersion() >= info.version) {
            VEL_LOG(DEBUG, "Ignore update-info cache: already applied");
            info = NewUpdateInfo();
        }
        if (info.updateType == update::UpdateType::None) {
            // Expiry applies to a cached answer of no update; a cached update stays until it is
            // applied or replaced. The default of 43200 seconds is 12 hours, so an answer received
            // at 08:00 is dropped from 20:00 on.
            const int64_t expiry = store.get<int64_t>("updater.updateInfoCacheExpSec", 43200);
            if (processNow() >= info.receivedTime + std::chrono::seconds(expiry)) {
                VEL_LOG(DEBUG, "Ignore update-info cache: expired");
                info = NewUpdateInfo();
            }
        }
        auto target = mUpdateTarget.lock();
        target->setUpdateInfo(info);
        // An emptied record leaves the source as it was, so the cache is not named as the origin
        // of nothing.
        if (info.isValid()) target->source = update::UpdateInfoSource::Cache;
    }
    // Without this flag checkAvailableUpdateStaged does not look at the disk, so a copy staged
    // before a restart would not be found.
    mUpdatePending.exchange(store.get<bool>("machine.updatePending", false));
    sendDestagerTelemetry();
    const int32_t result = store.get<int32_t>("machine.destageResult", 0);
    // A positive result is cleared once it has been read, so it is logged for one start. The local
    // copy still goes into the telemetry below.
    if (result > 0) {
        VEL_LOG(ERROR, "Destager Error State found [{}]", result);
        store.set("machine.destageResult", int32_t{0}, vel::config::ConfigScope::Machine);
    }
    const int32_t duration = store.get<int32_t>("machine.destageDuration", 0);
    sendDestageResultTelemetry(result, duration);
    initializeUpdateBucket();
    startUpdateCheckTimer();
    VEL_LOG(VERBOSE, "Updater startup took {}ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
    // beginUpdate answers NotReady until this is set, because the target and the pending flag are
    // not yet restored before it.
    mStartupComplete.exchange(true);
    // The first check follows start-up directly instead of waiting for a full timer interval.
    postEvent<EventTimeToCheckUpdate>();
}

// Reads the cached record in steps, each with its own error: code 1 for a disabled cache, 2 for
// empty text, 3 for an incomplete record and 4 for a failed signature. Text that cannot be parsed
// gives code 0. The caller gets a record or an error, not a partly filled record.
vel::Result<NewUpdateInfo, UpdateInfoCacheError> UpdaterStateMachine::loadUpdateInfoFromCache() const {
    const auto& store = configStore();
    if (!store.get<bool>("updater.updateInfoCacheEnabled", true)) {
        return vel::makeError(UpdateInfoCacheError{"Disabled", 1});
    }
    const std::string text = store.get<std::string>(kUpdateInfoCacheKey, "");
    if (text.empty()) return vel::makeError(UpdateInfoCacheError{"Empty or no update-info in config", 2});
    auto object = vel::foundation::json::parseObject(text);
    if (object.isError()) return vel::makeError(UpdateInfoCacheError{object.unwrapErrorUnchecked(), 0});
    vel::KVPs pairs;
    pairs.addFromJson(object.peekUnchecked());
    auto info = newUpdateInfoFromKVPs(pairs);
    if (info.isError()) return vel::makeError(UpdateInfoCacheError{info.unwrapErrorUnchecked(), 0});
    NewUpdateInfo record = info.unwrapUnchecked();
    if (!record.isValid()) return vel::makeError(UpdateInfoCacheError{"Invalid or incomplete update-info", 3});
    // A cached update has to pass the same signature function over its address and hash before it
    // is used again. A record without an update has nothing to download and skips this step.
    if (record.hasUpdate() && isRovanSignatureEnforced()) {
        auto verified = verifyUpdateSignature(record.downloadUrl, record.hash);
        if (verified.isError()) return vel::makeError(UpdateInfoCacheError{verified.unwrapErrorUnchecked(), 4});
    }
    return vel::makeOk(std::move(record));
}

void UpdaterStateMachine::sendDestagerTelemetry() const {
    auto& store = configStore();
    // The stored text is a list joined by "&". An entry's own separators are encoded, so they do
    // not split it here.
    const std::vector<std::string> entries = store.get("machine.destageErrors", std::vector<std::string>{}, "&");
    // Emptied first: an event that fails below is not sent again at the next start.
    store.set("machine.destageErrors", std::string(), vel::config::ConfigScope::Machine);
    auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
    for (const std::string& entry : entries) {
        if (entry.empty()) continue;
        vel::KVPs pairs;
        // Decoded once as a whole to bring out the pairs, and once more for the values below. The
        // entry "a%3D1%26b%3Dx%2520y" becomes "a=1&b=x%20y", which gives a = "1" and b = "x y".
        pairs.addFromString(vel::foundation::urlDecode(entry), "=", "&", false);
        if (pairs.pairs.empty()) {
            VEL_LOG(ERROR, "Invalid encoded event [{}]", entry);
            continue;
        }
        vel::foundation::TelemetryEvent event("updt.dstg.erro");
        for (const auto& [key, value] : pairs.pairs) event.setParam(key, vel::foundation::urlDecode(value));
        if (telemetry != nullptr) telemetry->logTelemetryEvent(event);
    }
}

bool UpdaterStateMachine::hasPendingExternalAction() const {
    return mCallbacks.hasPendingExternalActionCB && mCallbacks.hasPendingExternalActionCB();
}

void UpdaterStateMachine::sendUpdateTelemetry(std::string_view eventId, const vel::KVPs& attributes) {
    // Asked before the target's lock: the callback takes the request handler's lock, whose
    // holders ask this machine for its update information.
    sendUpdateTelemetry(eventId, attributes, hasPendingExternalAction());
}

void UpdaterStateMachine::sendUpdateTelemetry(std::string_view eventId, const vel::KVPs& attributes,
                                              const bool pendingExternalAction) {
    // The lock is recursive, so callers such as onUpdateCheckComplete may already hold it. It
    // keeps the version in the event in line with the record.
    auto target = mUpdateTarget.lock();
    const auto& store = configStore();
    vel::foundation::TelemetryEvent event{std::string(eventId)};
    const auto running = vel::apps::getBuildVersion();
    const auto& aimed = target->updateInfo.version;
    // A value of -1 in the event means that no attempt count is stored.
    event.setParam("attempt", store.get<int32_t>("machine.updateAttemptCount", -1));
    event.setParam("fvers", versionText(running));
    event.setParam("fvers_rev", running.rev);
    event.setParam("tvers", versionText(aimed));
    event.setParam("tvers_rev", aimed.rev);
    event.setParam("ubkt", retrieveUpdateBucket());
    // An update counts as attended if an external action is pending, if it was accepted, or if the
    // client state lies between 2 and 5. States 0 and 1, where neither the client nor its launch
    // helper runs, count as background.
    bool attended = pendingExternalAction || mUpdateAccepted.load();
    if (!attended) {
        const ClientState state = getClientState();
        attended = state >= 2 && state <= 5;
    }
    event.setParam("ctx", std::string(attended ? "attended" : "background"));
    event.setParam("shut", mShuttingDown.load());
    for (const auto& [key, value] : attributes.pairs) event.setParam(key, value);
    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

// The update check.

void UpdaterStateMachine::doStartUpdateCheck() {
    VEL_LOG(DEBUG, "Starting update check");
    mStatus.exchange(update::Status::UpdateChecking);
    // Tests hold the machine in UpdateCheck here and end the check with finishCheckForTests.
    if (mHoldCheckForTests.load()) return;
    UpdateDiscoverer::Params params;
    params.currentVersion = applyStartingVersionOverrides(vel::apps::getBuildVersion());
    params.locale = mConfig.mLanguage;
    params.platform = kDiscoveryPlatform;
    params.repair = false;
    // Guarded before the hop and again when the task runs.
    auto handler =
            mLifetime.guardedCall([this, queue = mWorkQueueHandle, weak = mLifetime.weak()](const NewUpdateInfo& info) {
                // The record is copied into the task, since the reference is good for the length
                // of the callback while the task runs later on the machine's queue.
                queue.push(vel::foundation::WrappedTask<void()>(
                        [this, copy = info, weak] {
                            if (const auto token = weak.lock()) onUpdateCheckComplete(copy);
                        },
                        {"", "doStartUpdateCheck", __LINE__}));
            });
    sendUpdateQuery(params, std::move(handler));
}

// Finds out who answers the check: a test hook, a default record when there is nobody to ask, or
// the discoverer. The early exits call the handler instead of just returning, because without a
// completion event the machine would stay in UpdateCheck until a pause or cancel.
void UpdaterStateMachine::sendUpdateQuery(const UpdateDiscoverer::Params& params, NewUpdateInfoHandler handler) {
    std::function<NewUpdateInfo()> check;
    {
        // The target's lock also protects the test hook. The hook is copied out and then called
        // without the lock.
        auto target = mUpdateTarget.lock();
        check = mUpdateCheckForTests;
    }
    if (check) {
        handler(check());
        return;
    }
    // Nothing to ask: no client in this process, or no service address configured.
    if (Singleton<vel::services::IHttpClient>::getMutableUnchecked() == nullptr) {
        VEL_LOG(WARN, "No HTTP client, the update check finds nothing");
        handler(NewUpdateInfo());
        return;
    }
    if (setting<std::string>("updater.url", "").empty()) {
        VEL_LOG(WARN, "No update service address configured, the update check finds nothing");
        handler(NewUpdateInfo());
        return;
    }
    // The discoverer is kept in a member so that it lives on while its query runs. A new check
    // replaces the one before it.
    mDiscoverer = std::make_unique<UpdateDiscoverer>(params, &mErrorAccumulator, mComputeQueue);
    mDiscoverer->sendGrUpgradeQuery(std::move(handler));
}

void UpdaterStateMachine::finishCheckForTests() {
    pushTask([this] { finishUpdateCheck(); }, "finishCheckForTests");
}

void UpdaterStateMachine::finishUpdateCheck() {
    std::function<NewUpdateInfo()> check;
    NewUpdateInfo answer;  // invalid, of the target's version: the target stays as it is
    {
        auto target = mUpdateTarget.lock();
        check = mUpdateCheckForTests;
        // The same version also keeps onUpdateCheckComplete from resetting the count of failed
        // downloads.
        answer.version = target->updateInfo.version;
    }
    onUpdateCheckComplete(check ? check() : answer);
}

// Takes the answer of a check into the target, the cache and the discovery record, then tells the
// callback and posts the event. It is called on the machine's queue. An answer that is not valid
// leaves the earlier record in place, and the rest of the method works with that.
void UpdaterStateMachine::onUpdateCheckComplete(const NewUpdateInfo& info) {
    const bool pendingExternalAction = hasPendingExternalAction();  // before the lock, see sendUpdateTelemetry
    {
        auto target = mUpdateTarget.lock();
        auto& store = configStore();
        // Compared before setUpdateInfo replaces the record. Failures of one version do not count
        // against the next.
        if (!(target->updateInfo.version == info.version)) mDownloadFailureCount.exchange(0);
        if (info.isValid()) {
            // A quarter of the expiry time: the default of 43200 seconds gives 10800, or three
            // hours. A record that isSameAs accepts within this tolerance is not written again,
            // which saves a config write at frequent checks.
            const int64_t tolerance = static_cast<int64_t>(
                    static_cast<double>(store.get<int64_t>("updater.updateInfoCacheExpSec", 43200)) * 0.25);
            if (!target->updateInfo.isSameAs(info, tolerance)) {
                store.set(kUpdateInfoCacheKey, updateInfoStoredForm(info), vel::config::ConfigScope::Machine);
                target->setUpdateInfo(info);
            }
            // Set even if the record did not change, because the service has now confirmed it.
            target->source = update::UpdateInfoSource::Network;
        }
        const NewUpdateInfo& current = target->updateInfo;
        if (current.hasUpdate()) {
            VEL_LOG(DEBUG, "Update version [{}] is available from the download URL [{}]", versionText(current.version),
                    current.downloadUrl);
            if (current.updateType == update::UpdateType::Minimum) {
                VEL_LOG(DEBUG, "Client version is below minimum, minimum update required");
                store.set("machine.updatePending", true, vel::config::ConfigScope::Machine);
            } else {
                VEL_LOG(DEBUG,
                        "Client version at or after minimum, recommended update available but no immediate user "
                        "action required");
            }
            sendCheckTelemetry(current.updateType, pendingExternalAction);
        } else {
            VEL_LOG(INFO, "Update is NOT available");
        }
        updateVersionDiscoveryTimeStats(store, current);
    }
    // After the lock: the callback takes the request handler's lock, whose holders ask for the
    // update info.
    const bool first = !mCheckCompleted.exchange(true);
    // The exchange gives the old value, so the callback gets true for the first completed check of
    // this object and false after that.
    mCallbacks.updateCheckCompleteCB(first);
    // Posted last, so that the guards of UpdateCheck see the new target.
    postEvent<EventUpdateCheckComplete>();
}

// Minimum updates and other updates have separate throttles, so a recent report of one kind does
// not hold back the other. A report that comes too early is dropped, not sent later.
void UpdaterStateMachine::sendCheckTelemetry(update::UpdateType type, const bool pendingExternalAction) {
    CheckThrottle& throttle = type == update::UpdateType::Minimum ? mMinimumCheckThrottle : mOtherCheckThrottle;
    const auto now = Steady::now();
    if (now < throttle.next) return;
    throttle.next = now + throttle.interval;
    sendUpdateTelemetry("updt.dnld.chck", vel::KVPs{{"upst", std::string(update::toString(type))}},
                        pendingExternalAction);
}

// The notifications and book-keeping around a check.

void UpdaterStateMachine::doNotifyUpdateInfo() const {
    VEL_LOG(DEBUG, "Notify update info");
    mCallbacks.sendUpdateNotificationCB(getUpdateInfo());
}

void UpdaterStateMachine::doNotifyStepComplete() const {
    // The step is empty when no step has run since the last entry into Idle, and then there is
    // nothing to report.
    if (!mCurrentStep.has_value()) return;
    VEL_LOG(DEBUG, "Notify step complete. Current state: [{}]", stateName(mStateMachine.getCurrentStateId()));
    update::Status status = mStatus.load();
    // Once the machine is in Idle, a status of work in progress is out of date. A check that found
    // nothing still carries the checking status and is reported as idle, while the five outcomes
    // named here are passed on unchanged.
    if (mStateMachine.getCurrentStateId() == kIdle && status != update::Status::UpdateError &&
        status != update::Status::UpdateCancelled && status != update::Status::UpdatePaused &&
        status != update::Status::UpdateComplete && status != update::Status::UpdateInsufficientDiskSpace) {
        status = update::Status::UpdateIdle;
    }
    mCallbacks.stepCompleteCB(*mCurrentStep, status);
}

void UpdaterStateMachine::doRecordUpdateAttempt() { incrementUpdateAttemptCount(); }

void UpdaterStateMachine::doClearOldStagedContent() {
    mCleanupManager.cleanupIfDue(mConfig, "scheduled, no update required");
}

// Answers whether a staged copy can be used and, if so, makes its paths the current ones. Although
// const, it therefore changes the target. It may walk the staging folder while holding the
// target's lock.
bool UpdaterStateMachine::checkAvailableUpdateStaged() const {
    if (mStagedForTests.load()) return true;
    // The flag first, without a lock: getUpdateInfo asks from other threads.
    const bool pending = mUpdatePending.load();
    VEL_LOG(VERBOSE, "Is destage pending? {}", pending);
    // Without a pending update the disk is not searched, which keeps getUpdateInfo cheap in the
    // usual case.
    if (!pending) return false;
    auto target = mUpdateTarget.lock();
    if (!target->updateInfo.hasUpdate()) return false;
    auto found = findStaged(target->updateInfo.version, mConfig);
    if (!found.has_value()) return false;
    // doDestage and validateStagedUpdate read their paths from the target, so the copy found here
    // is the one they check and hand over.
    target->resumeStagedUpdate(*found);
    return true;
}

// The download.

void UpdaterStateMachine::doStartUpdateDownload() {
    VEL_LOG(DEBUG, "Downloading update");
    mCurrentStep = update::Step::Download;
    mStatus.exchange(update::Status::UpdateDownloading);
    // A test hook: an acceptance then covers one download only.
    if (qaSetting<bool>("qa.forcePerDownloadUpdateConsent", false)) mUpdateAccepted.exchange(false);
    mDownloadStartTime = processNow();
    mDownloadStartText = formatTelemetryTimestamp(mDownloadStartTime);
    // From here until onDownloadComplete clears the flag, leaving the state pauses the download
    // instead of cleaning up.
    mDownloadInProgress = true;
    // Lets the first progress report through at once, whatever time the previous download left in
    // the throttle.
    mProgressThrottle->nextAllowedTimeNs.store(0);
    const auto started = startUpdateDownload();
    if (started.isError()) {
        const DownloadResult refused = started.peekErrorUnchecked();
        VEL_LOG(ERROR, "Failed to start update download: {}", vel::services::toString(refused));
        // A refused start takes the same path as a failed download, so status, telemetry, failure
        // count and event all follow. Without that event the machine would stay in UpdateDownload.
        onDownloadComplete(refused);
        return;
    }
    mDownloadResumed = started.peekUnchecked().isResuming;
    std::string correlationId;
    // A resumed download keeps the stored id, so that the events of both parts can be matched. A
    // new download gets a new id, stored for a later resume or restart.
    if (mDownloadResumed) {
        correlationId = getUpdateCorrelationId();
    } else {
        correlationId = vel::foundation::generateUuid();
        configStore().set(kCorrelationIdKey, correlationId, vel::config::ConfigScope::Machine);
    }
    const bool pendingExternalAction = hasPendingExternalAction();  // before the lock, see sendUpdateTelemetry
    auto target = mUpdateTarget.lock();
    const NewUpdateInfo& info = target->updateInfo;
    vel::KVPs attributes{{"strt", mDownloadStartText}, {"stst", mDownloadResumed ? "resume" : "new"},
                         {"link", info.downloadUrl},   {"tpath", target->stagingPaths().packagePath()},
                         {"uuid", correlationId},      {"upst", std::string(update::toString(info.updateType))}};
    if (auto stats = loadUpdateStats(configStore()); stats.isOk()) {
        const UpdateStats& record = stats.peekUnchecked();
        if (!(record.version == vel::foundation::file::VersionInfo()) &&
            record.versionDiscoveryTime != vel::SystemTimePoint{}) {
            // onUpdateCheckComplete records the stats for the target's version, so the two are
            // expected to agree here.
            VEL_ASSERT(Error, record.version == info.version, "stats.version == updateInfo.version");
            const int64_t sinceDiscovery = (mDownloadStartTime - record.versionDiscoveryTime).count();
            // The difference is in microseconds and is sent as whole seconds: 2500000 becomes "2".
            // Integer division cuts towards zero, so -999999 still gives "0", while a clock that
            // went back a full second or more adds no delay.
            if (sinceDiscovery >= -999999) attributes.set("delay", std::to_string(sinceDiscovery / 1000000));
        }
    }
    sendUpdateTelemetry("updt.dnld.strt", attributes, pendingExternalAction);
}

// Prepares folders and requests under the target's lock, then starts the manager after releasing
// it. An error tells the caller that nothing was started, and the caller then reports the
// completion itself.
vel::Result<vel::services::DownloadStart, DownloadResult> UpdaterStateMachine::startUpdateDownload() {
    std::vector<vel::services::DownloadRequest> requests;
    vel::services::SharedRequestInfo shared;
    DownloadStartForTests start;
    {
        auto target = mUpdateTarget.lock();
        start = mDownloadStartForTests;
        // Has to come first, because the folder checks and the request paths below are taken from
        // the new folder name.
        target->generatePathsForFreshUpdateAttempt();
        const auto& paths = target->stagingPaths();
        // This service writes and resumes files there as root: the parent and the manager's
        // folder must be its own, or nothing is fetched.
        for (const std::string& folder : {paths.stagingParentPath, downloaderConfig().tempFileFolder}) {
            const StagingResult prepared = prepareStagingParent(folder);
            if (!prepared.isOk()) {
                VEL_LOG(ERROR, "Update download folder refused: {}", prepared.message);
                return vel::makeError(DownloadResult::FileWriteError);
            }
        }
        const NewUpdateInfo& info = target->updateInfo;
        // The signature is requested ahead of the package. A configurable build can leave it out
        // by its setting.
        if (qaSetting<bool>("qa.updaterVerifyFileSignatures", true)) {
            requests.emplace_back(info.signatureUrl,
                                  std::unordered_set<vel::fs::Path>{vel::fs::Path(paths.signaturePath())},
                                  kSignatureExpectedSize);
        }
        requests.emplace_back(info.downloadUrl, std::unordered_set<vel::fs::Path>{vel::fs::Path(paths.packagePath())},
                              kPackageExpectedSize);
        // The headroom depends on whether staging folder and client share a volume: 3 GiB if they
        // do, 1.5 GiB if they do not or if that cannot be told.
        shared.additionalRequiredBytes =
                getRequiredFreeSpace(vel::fs::Path(paths.stagingParentPath), vel::fs::Path(mConfig.mClientFolderPath));
        shared.tempNameQualifier = versionText(info.version);
    }
    if (mDownloadManager == nullptr) return vel::makeError(DownloadResult::UnknownError);
    if (start) return start(*mDownloadManager);
    return mDownloadManager->downloadFiles(std::move(requests), shared);
}

// Turns the manager's result into status, telemetry and failure count, then posts the event. It
// runs on the machine's queue, or inside onTerm once that queue has stopped, and also serves a
// start that was refused.
void UpdaterStateMachine::onDownloadComplete(DownloadResult result) {
    // Stored before the event is posted, because isDownloadComplete and doUpdateDownloadCleanup
    // read it during the transition.
    mLastDownloadResult.exchange(result);
    switch (result) {
    case DownloadResult::Success: mStatus.exchange(update::Status::UpdateDownloaded); break;
    case DownloadResult::Paused:
    case DownloadResult::PausedOnError: mStatus.exchange(update::Status::UpdatePaused); break;
    case DownloadResult::InsufficientDiskSpace: mStatus.exchange(update::Status::UpdateInsufficientDiskSpace); break;
    case DownloadResult::Canceled: mStatus.exchange(update::Status::UpdateCancelled); break;
    default: mStatus.exchange(update::Status::UpdateError); break;
    }
    // A requested pause is reported with the successes and told apart by "enst". PausedOnError
    // goes to the error branch below.
    if (result == DownloadResult::Success || result == DownloadResult::Paused) {
        const double progress = mDownloadManager != nullptr ? mDownloadManager->getProgress() : 0.0;
        const uint64_t bytes = mDownloadManager != nullptr ? mDownloadManager->getBytesDownloaded() : 0;
        const vel::SystemTimePoint now = processNow();
        // The clock difference is in microseconds, so 2500000 is 2.5 seconds.
        const double seconds = static_cast<double>((now - mDownloadStartTime).count()) / 1000000.0;
        VEL_LOG(DEBUG, "Downloading update took [{}] seconds", seconds);
        VEL_LOG(DEBUG, result == DownloadResult::Paused ? "Download Paused" : "Download Complete");
        const bool pendingExternalAction = hasPendingExternalAction();
        auto target = mUpdateTarget.lock();
        sendUpdateTelemetry("updt.dnld.succ",
                            vel::KVPs{{"strt", mDownloadStartText},
                                      {"endt", formatTelemetryTimestamp(now)},
                                      {"enst", result == DownloadResult::Paused ? "paused" : "success"},
                                      {"link", target->updateInfo.downloadUrl},
                                      {"pct", fmt::format("{:0.4f}", progress)},
                                      {"byte", std::to_string(bytes)},
                                      {"bitr", downloadRateText(bytes, seconds)},
                                      {"uuid", getUpdateCorrelationId()}},
                            pendingExternalAction);
    } else if (result == DownloadResult::Canceled) {
        VEL_LOG(DEBUG, "Update download canceled");
    } else {
        const TelemetryStatus status = telemetryStatusFromDLResult(result);
        VEL_LOG(ERROR, "Failed to download update package error = {}", static_cast<int32_t>(result));
        sendUpdateTelemetry("updt.dnld.erro", vel::KVPs{{"ecod", updateErrorCode(status)},
                                                        {"esev", esevFromTelemetryStatus(status)},
                                                        {"emsg", emsgFromTelemetryStatus(status)},
                                                        {"estr", estrFromTelemetryStatus(status)},
                                                        {"uuid", getUpdateCorrelationId()}});
        // Cancelled and paused downloads do not count as failures. The count feeds
        // isFailureCountAboveThreshold, which can block further attempts at this version.
        if (result != DownloadResult::PausedOnError) ++mDownloadFailureCount;
    }
    // Cleared before the event is posted, so that the exit action looks at the result and does not
    // try to pause a download that has ended.
    mDownloadInProgress = false;
    postEvent<EventDownloadComplete>();
}

void UpdaterStateMachine::pauseDownloads() {
    // Progress and byte count are read before the pause, so the event describes the download as it
    // was while still running.
    const double progress = mDownloadManager != nullptr ? mDownloadManager->getProgress() : 0.0;
    const uint64_t bytes = mDownloadManager != nullptr ? mDownloadManager->getBytesDownloaded() : 0;
    const std::string correlationId = getUpdateCorrelationId();
    const char* reason = "shutdown";
    // Shut-down is named before the other reasons. If the process is not stopping, a missing
    // network gives "user_offline", and everything else counts as a user action.
    if (!mShuttingDown.load()) {
        auto* connectivity = Singleton<vel::services::platform::IFeatureConnectivity>::getMutableUnchecked();
        const bool online = connectivity == nullptr || connectivity->isNetworkAvailable(kFeatureArea);
        reason = online ? "user_action" : "user_offline";
    }
    sendUpdateTelemetry("updt.dnld.canc", vel::KVPs{{"cnst", reason},
                                                    {"pct", fmt::format("{:0.4f}", progress)},
                                                    {"byte", std::to_string(bytes)},
                                                    {"uuid", correlationId}});
    VEL_LOG(DEBUG, "Pausing update download.");
    if (mDownloadManager != nullptr) mDownloadManager->pause();
}

// Handles three ways out of the download. One still running is paused, and a finished or paused
// one keeps its files. For other results the paths are marked stale and the clean-up runs.
void UpdaterStateMachine::doUpdateDownloadCleanup() {
    if (mDownloadInProgress) {
        pauseDownloads();
        return;
    }
    const DownloadResult last = mLastDownloadResult.load();
    if (last == DownloadResult::Success || last == DownloadResult::Paused) return;
    VEL_LOG(INFO, "Cleanup downloads if download never finished, result[{}]", vel::services::toString(last));
    {
        auto target = mUpdateTarget.lock();
        // Marked stale before the clean-up, so that the failed attempt's folder is no longer
        // presented as current. The lock is released before files are touched.
        target->markPathsAsStale("download failed");
    }
    mCleanupManager.cleanupNow(mConfig, "download failed");
}

// Staging.

std::unique_ptr<Stager> UpdaterStateMachine::createStager() const { return std::make_unique<Stager>(); }

// Staging and the later validation both take their parameters from here, so they look at the same
// package, signature and folder. The paths must be current, or stagingPaths() reports a warning.
StagingParams UpdaterStateMachine::buildStagingParams() const {
    auto target = mUpdateTarget.lock();
    const auto& paths = target->stagingPaths();
    StagingParams params;
    params.zipPath = paths.packagePath();
    params.signaturePath = paths.signaturePath();
    params.stagingFolder = paths.stagedFolderPath();
    params.progressCallback = &broadcastStagingProgress;
    return params;
}

void UpdaterStateMachine::doUpdateStaging() {
    VEL_LOG(DEBUG, "Staging update");
    mCurrentStep = update::Step::Stage;
    mStatus.exchange(update::Status::UpdateStaging);
    // The steady time measures the duration, while the wall-clock text below goes into telemetry.
    // Both are taken before the work is queued, so the duration includes the wait for a worker.
    const auto start = Steady::now();
    mStagingStartText = formatTelemetryTimestamp(processNow());
    if (mHoldStagingForTests.load()) {
        // Kept for finishStagingForTests, which passes it on as the start time when it completes
        // the held staging.
        mHeldStagingStart = start;
        return;
    }
    const StagingParams params = buildStagingParams();
    // Made here: the work on the I/O worker touches nothing of the host, which may be gone before
    // it ends; only the guarded completion comes back, on this queue.
    std::shared_ptr<Stager> stager = createStager();
    mIoQueue.push(
            [stager = std::move(stager), params]() mutable {
                StagingResult result = stager->stageUpdate(params);
                // Releases the stager on the worker, before the result travels back to the
                // machine's queue.
                stager.reset();
                return result;
            },
            mWorkQueueHandle,
            mLifetime.guardedCall([this, start](StagingResult result) { onStagingComplete(result, start); }),
            {"", "doUpdateStaging", __LINE__});
}

void UpdaterStateMachine::finishStagingForTests(int32_t code) {
    pushTask(
            [this, code] {
                onStagingComplete({static_cast<StagingResultCode>(code), ""}, mHeldStagingStart);
            },
            "finishStagingForTests");
}

// Stores the result, counts signature failures across runs, reports and cleans up, then posts the
// event that moves the machine on. It must run on the machine's queue, and another queue is
// reported as an assertion.
void UpdaterStateMachine::onStagingComplete(const StagingResult& result, std::chrono::steady_clock::time_point start) {
    if (!vel::foundation::isCurrentThreadQueue(mWorkQueueHandle)) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "Running on wrong thread", "",
                                              __LINE__, "onStagingComplete", 0, {});
    }
    const auto code = result.code;
    // isStagingSuccessful compares this number with 0 when the event is handled, so it has to be
    // stored before the event is posted.
    mLastStagingResult.exchange(static_cast<int32_t>(code));
    // A directory or file that could not be created is shown to the user as a lack of disk space.
    // Other failures give the general error status.
    if (code == StagingResultCode::DirectoryCreateFailed || code == StagingResultCode::FileCreateFailed) {
        mStatus.exchange(update::Status::UpdateInsufficientDiskSpace);
    } else if (code == StagingResultCode::Success) {
        mStatus.exchange(update::Status::UpdateStaged);
    } else {
        mStatus.exchange(update::Status::UpdateError);
    }
    const std::string duration = formatStagingDuration(Steady::now() - start);
    if (code == StagingResultCode::Success) {
        VEL_LOG(DEBUG, "Resetting persistent updater error accumulator");
        // A staging that succeeded ends the series of signature failures. Failures of another kind
        // neither reset nor raise that persistent count.
        mErrorAccumulator.resetEvent(update::PersistentUpdaterError::UpdaterSignature);
    } else if (code == StagingResultCode::ArchiveSignatureInvalid || code == StagingResultCode::FileSignatureInvalid) {
        VEL_LOG(DEBUG, "Staging invalid signature. Reporting to error accumulator");
        mErrorAccumulator.reportEvent(update::PersistentUpdaterError::UpdaterSignature);
    }
    std::string stagedFolder;
    {
        auto target = mUpdateTarget.lock();
        // Copied before the failure branch marks the paths stale, since stagingPaths() would then
        // warn.
        stagedFolder = target->stagingPaths().stagedFolderPath();
    }
    if (code != StagingResultCode::Success) {
        const TelemetryStatus status = telemStatusFromStagingResult(code);
        sendUpdateTelemetry("updt.stg.erro", vel::KVPs{{"ecod", updateErrorCode(status)},
                                                       {"esev", "fatal"},
                                                       {"emsg", emsgFromTelemetryStatus(status)},
                                                       {"estr", estrFromTelemetryStatus(status)},
                                                       {"stgt", mStagingStartText},
                                                       {"sdur", duration},
                                                       {"stst", mDownloadResumed ? "resume" : "new"},
                                                       {"path", stagedFolder},
                                                       {"uuid", getUpdateCorrelationId()},
                                                       {"detail", result.message}});
        // Staging failures count together with failed downloads. With a threshold of 3, two failed
        // downloads and one failed staging block the next attempt.
        ++mDownloadFailureCount;
        {
            auto target = mUpdateTarget.lock();
            target->markPathsAsStale("staging failed");
        }
        mCleanupManager.cleanupNow(mConfig, "staging failed");
    } else {
        sendUpdateTelemetry("updt.stg.succ", vel::KVPs{{"stgt", mStagingStartText},
                                                       {"sdur", duration},
                                                       {"path", stagedFolder},
                                                       {"uuid", getUpdateCorrelationId()}});
    }
    configStore().set("machine.updatePending", true, vel::config::ConfigScope::Machine);
    postEvent<EventStagingComplete>();
}

// The destage.

StagingResult UpdaterStateMachine::validateStagedUpdate() {
    StagingResult result;
    {
        auto stager = createStager();
        // Checks the files again just before the hand-over, since a copy may have been staged in
        // an earlier run and changed since then.
        result = stager->validateStagedFiles(buildStagingParams());
    }
    if (result.isOk()) return result;
    VEL_LOG(ERROR, "Staged update folder was invalidated prior to destaging: {}", result.message);
    // Enforced unless a configurable build turns it off: a release build never hands a copy that
    // failed its check to the destager, which runs it as root.
    const bool enforced = vel::isConfigurableBuild ? setting<bool>("indev.enforceStagedUpdateValidation", true) : true;
    // The message stays in the result even when the code is turned into success.
    if (!enforced) result.code = StagingResultCode::Success;
    return result;
}

void UpdaterStateMachine::doDestage() {
    VEL_LOG(DEBUG, "Destaging update");
    mCurrentStep = update::Step::Destage;
    // The status is set before the checks below, and each path that declines replaces it with
    // paused or error before it posts EventIdle.
    mStatus.exchange(update::Status::UpdateDestaging);
    if (mHoldDestageForTests.load()) return;
    // Asked once, before the lock: the callback takes the request handler's lock, whose holders
    // ask this machine for its update information under the target's.
    const bool pendingExternalAction = hasPendingExternalAction();
    // Held until the end, so that the copy validated is the copy handed over. The methods called
    // below take the same lock again, which works because it is recursive.
    auto target = mUpdateTarget.lock();
    // The comparison relies on the numeric order of the states. A pending external action holds
    // back an update up to the Staged state, while a required or blocking one goes on.
    if (pendingExternalAction &&
        static_cast<int32_t>(getUpdateInfo().state) <= static_cast<int32_t>(update::State::Staged)) {
        VEL_LOG(DEBUG, "Pending external action prevents destaging");
        mStatus.exchange(update::Status::UpdatePaused);
        postEvent<EventIdle>();
        return;
    }
    const ClientState clientState = getClientState();
    mUpdatePending.exchange(false);
    // Destaging goes on when no client runs (0), when the launch helper runs or an active client
    // is approved (3), and when an idle client is approved (5). A running idle client without
    // approval is 4 and waits.
    if (clientState != 0 && clientState != 3 && clientState != 5) {
        VEL_LOG(DEBUG, "Client state prevents destaging: [{}]", clientStateName(clientState));
        // The flag is set again so that a later check finds the same staged copy instead of
        // downloading it once more.
        mUpdatePending.exchange(true);
        mStatus.exchange(update::Status::UpdatePaused);
        postEvent<EventIdle>();
        return;
    }
    const StagingResult validation = validateStagedUpdate();
    if (!validation.isOk()) {
        const TelemetryStatus status = TelemetryStatus::StagedClientInvalid;
        sendUpdateTelemetry("updt.dstg.erro",
                            vel::KVPs{{"ecod", updateErrorCode(status)},
                                      {"esev", "fatal"},
                                      {"emsg", "system"},
                                      {"estr", "Failed to verify signature of staged client"},
                                      {"stgt", mStagingStartText},
                                      {"path", target->stagingPaths().stagedFolderPath()},
                                      {"uuid", getUpdateCorrelationId()},
                                      {"detail", validation.message}},
                            pendingExternalAction);
        VEL_LOG(DEBUG, "Invalid staged update prevents destaging: [{}]", validation.message);
        // Stale first, then cleaned up: the next attempt makes new paths. The pending flag is
        // already off at this point, so the rejected copy is not looked up again.
        target->markPathsAsStale("invalid staged update");
        mCleanupManager.cleanupNow(mConfig, "invalid staged update");
        mStatus.exchange(update::Status::UpdateError);
        postEvent<EventIdle>();
        return;
    }
    const std::string handOverStart = formatTelemetryTimestamp(processNow());
    configStore().set("machine.updateType", static_cast<int32_t>(target->updateInfo.updateType),
                      vel::config::ConfigScope::Machine);
    // The same rule as in sendUpdateTelemetry, but with the client state read before validation.
    // Of the states that get this far, 3 and 5 count as attended.
    const bool attended = pendingExternalAction || mUpdateAccepted.load() || (clientState >= 2 && clientState <= 5);
    const vel::fs::Path folder(target->stagingPaths().executablesFolderPath());
    mCallbacks.launchDestagerCB(folder, attended, pendingExternalAction);
    // Sent after the launch callback has returned, so the start and end times enclose the
    // hand-over.
    sendUpdateTelemetry("updt.dnld.destg",
                        vel::KVPs{{"strt", handOverStart},
                                  {"stst", "new"},
                                  {"endt", formatTelemetryTimestamp(processNow())},
                                  {"uuid", getUpdateCorrelationId()}},
                        pendingExternalAction);
}

// Free functions of the download and the staging.

vel::Result<void, std::string> cleanDownloads(const std::string& packageFile, const std::string& signatureFile,
                                              const std::string& stagedFolder) {
    VEL_LOG(DEBUG, "Cleaning up previously staged update files");
    // Failures are collected so that one file that cannot be removed does not keep the others from
    // being tried. The caller gets them together in one message.
    std::vector<std::string> failures;
    const auto removeOne = [&](const std::string& path, const char* name) {
        // An empty path means that there is nothing to remove and is not a failure.
        if (path.empty()) return;
        // The error number of the removal itself: a log line on the way may change errno.
        auto removed = vel::fs::remove(vel::fs::Path(path));
        if (removed.isError()) failures.push_back(fmt::format("{} (ec[{}])", name, removed.unwrapErrorUnchecked()));
    };
    removeOne(packageFile, "zip");
    removeOne(signatureFile, "signature");
    if (!stagedFolder.empty() && vel::foundation::directory::removeDirectory(stagedFolder) == io::IoResult::Failure) {
        failures.push_back(fmt::format("staged folder (ec[{}])", vel::PlatformUtils::getLastError()));
    }
    if (failures.empty()) return vel::makeOk();
    return vel::makeError(fmt::format("Failed to clean up: {}", fmt::join(failures, ", ")));
}

void broadcastStagingProgress(float percentage) { broadcast(update::UpdateStagingProgress{percentage}); }

// 1234.5 ms is rounded to 1234 and gives "1.2340", while 1235.5 ms goes to 1236 and gives
// "1.2360".
std::string formatStagingDuration(std::chrono::nanoseconds elapsed) {
    // Whole milliseconds, ties to the even one (the default rounding mode).
    const double milliseconds = std::nearbyint(static_cast<double>(elapsed.count()) / 1000000.0);
    return fmt::format("{:.4f}", milliseconds / 1000.0);
}

std::string downloadRateText(uint64_t bytes, double seconds) {
    // Written as a negation so that a duration that is not a number ends here too, along with zero
    // and a negative one from a clock set back. 1000 bytes in 4 seconds give "250", and a fraction
    // is cut off.
    if (!(seconds > 0)) return "unknown";
    return std::to_string(static_cast<uint64_t>(static_cast<double>(bytes) / seconds));
}

// Names three of the states for the log; 0, 3 and 5 come out as "unknown".
const char* clientStateName(ClientState state) {
    switch (state) {
    case 1: return "Starting";
    case 2: return "Active";
    case 4: return "Idle";
    default: return "unknown";
    }
}

// The conditions: configuration is read at every evaluation.

bool UpdaterStateMachine::isUpdateAvailable() const { return mUpdateTarget.lock()->updateInfo.hasUpdate(); }

// getClientState returns 0 to 5, so in practice state 2 blocks: a client in active use without
// approval. An approval turns 2 into 3 and lets the download start.
bool UpdaterStateMachine::isClientStateBlocksDownload() const {
    const ClientState state = getClientState();
    return state == 2 || state >= 6;
}

// Automatic updates are on by default. With the setting off, an update needs acceptUpdate first.
bool UpdaterStateMachine::isUpdateAccepted() const {
    return setting<bool>("machine.autoUpdate", true) || mUpdateAccepted.load();
}

bool UpdaterStateMachine::isUpdatesEnabled() const { return !updatesDisabled(); }

bool UpdaterStateMachine::isDownloadComplete() const { return mLastDownloadResult.load() == DownloadResult::Success; }

bool UpdaterStateMachine::isStagingSuccessful() const { return mLastStagingResult.load() == 0; }

bool UpdaterStateMachine::isUpdateStaged() const { return checkAvailableUpdateStaged(); }

// A threshold of 0, the default, turns this guard off. With 3, the third counted failure blocks
// further attempts until another version appears or beginActiveUpdateCheck clears the count.
bool UpdaterStateMachine::isFailureCountAboveThreshold() const {
    const int32_t threshold = setting<int32_t>("updater.failureCountThreshold", 0);
    return threshold >= 1 && mDownloadFailureCount.load() >= static_cast<uint32_t>(threshold);
}

// Relies on the numeric order of the states: below Required, a pending external action holds the
// update back. The callback runs here without the target's lock.
bool UpdaterStateMachine::isExternalActionBlocking() const {
    if (!mCallbacks.hasPendingExternalActionCB || !mCallbacks.hasPendingExternalActionCB()) return false;
    return static_cast<int32_t>(getUpdateInfo().state) < static_cast<int32_t>(update::State::Required);
}

bool UpdaterStateMachine::isNetworkAvailable() const { return mNetworkAvailable.load(); }

// Works out the state from live facts. 0 means that no client runs, 1 the same within the starting
// period, and 3 that the launch helper runs. A running client gives 2 when in use and 4 when idle,
// plus 1 if the update was approved.
ClientState UpdaterStateMachine::getClientState() const {
    if (!isClientRunning()) {
        if (isLaunchHelperRunning()) return 3;
        return steadyNowNs() < mClientStartingDeadlineNs.load() ? 1 : 0;
    }
    const int32_t approved = mUpdateApproved.load() ? 1 : 0;
    // A client that runs while its user is idle and has approved gives 4 + 1 = 5, the state that
    // doDestage lets through.
    if (isUserIdle() || qaSetting<bool>("qa.updater.ignoreActiveClient", false)) return 4 + approved;
    return 2 + approved;
}

bool UpdaterStateMachine::isUserIdle() const {
    // With the default of 300 seconds, 299999 ms since the last activity is still active and
    // 300000 ms is idle.
    const int64_t limit = qaSetting<int64_t>("qa.idleTimeToUpdateInSeconds", 300);
    Steady::time_point last;
    {
        // The time is copied under its lock, which is released before the clock is read.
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
    // The version given is also the default minimum, so this flag and the next are on unless the
    // config raises the minimum or changes the value.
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
    // On the download thread: at most one report per interval, and always the one at the total.
    auto progress = [throttle = mProgressThrottle](long long received, long long total) {
        const int64_t now = throttle->nowNs();
        // A total of 0 lets each report through, because received is then not below it.
        if (received < total && now < throttle->nextAllowedTimeNs.load()) return;
        throttle->nextAllowedTimeNs.store(now + throttle->intervalNs);
        broadcast(update::UpdateDownloadProgress{static_cast<int64_t>(received), static_cast<int64_t>(total)});
    };
    // On the completion queue: the result waits in its slot, and the machine's queue takes it.
    auto completion = mLifetime.guardedCall([this, slot = mPendingDownloadResult](DownloadResult result) {
        {
            auto pending = slot->lock();
            *pending = result;
        }
        // The result travels in the slot, not in the task: at shut-down the queue may no longer
        // run the task, and onTerm then takes the result from the slot itself.
        pushTask([this] { drainPendingDownloadResult(); }, "operator()");
    });
    auto telemetryCode = [](DownloadResult result) { return static_cast<int>(telemetryStatusFromDLResult(result)); };
    mDownloadManager = createDownloadManager(std::move(progress), std::move(completion), std::move(telemetryCode));
}

// Taking the result also empties the slot. Whichever comes first, the posted task or onTerm,
// handles it, and the other finds nothing.
void UpdaterStateMachine::drainPendingDownloadResult() {
    std::optional<DownloadResult> result;
    {
        auto pending = mPendingDownloadResult->lock();
        result = std::exchange(*pending, std::nullopt);
    }
    // Called after the slot's lock is released, so that a new result can be stored while this one
    // is handled.
    if (result.has_value()) onDownloadComplete(*result);
}

// Queries.

update::UpdateInfo UpdaterStateMachine::getUpdateInfo() const {
    // Callable from other threads. The whole answer is built under one lock, so that type, state
    // and source belong to the same record.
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
        // A minimum update is Required before its activation time and Blocking from then on. This
        // branch comes before the search for a staged copy, so such an update is not reported as
        // Staged.
        info.state = processNow() >= record.activationTime ? update::State::Blocking : update::State::Required;
    } else if (checkAvailableUpdateStaged()) {
        info.state = update::State::Staged;
    } else {
        info.state = record.updateType == update::UpdateType::None ? update::State::None : update::State::Available;
    }
    return info;
}

// Checks the conditions for an update from the calling thread and returns the first reason against
// it. Started means that the approval was recorded and a check was requested; the machine applies
// its own guards again later on its queue.
int32_t UpdaterStateMachine::beginUpdate() {
    using R = BeginUpdateResult;
    auto result = [&]() -> R {
        if (updatesDisabled()) return R::UpdatesDisabled;
        if (!mNetworkAvailable.load()) return R::NetworkUnavailable;
        // The mirror is read because the machine itself belongs to its queue. 0 means that it has
        // not started.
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
        // Set before the machine is woken, so that the client state already includes the approval
        // when the download guard asks for it.
        mUpdateApproved.exchange(true);
        wakeFromIdle();
    }
    return static_cast<int32_t>(result);
}

void UpdaterStateMachine::recordUserActivity() {
    // The caller's time replaces the last one, and isUserIdle measures from it.
    auto activity = mLastUserActivity.lock();
    *activity = Steady::now();
}

std::chrono::steady_clock::time_point UpdaterStateMachine::lastUserActivity() const {
    return *mLastUserActivity.lock();
}

// Triggers.

void UpdaterStateMachine::acceptUpdate() {
    // Unlike an approval, an acceptance is not taken back when the machine enters Idle.
    mUpdateAccepted.exchange(true);
    wakeFromIdle();
}

// Posts the event of the periodic timer ahead of time. The table has rows for it in Startup and
// Idle, so a check or download already under way is not started twice.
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

// Moves the deadline to the present moment, so a client that is not running gives state 0 instead
// of 1. The single-shot timer is no longer needed and is dropped.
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

// Starts a check on demand, with the starting period ended and the failure count cleared, so that
// neither earlier failures nor state 1 affect it. What is already known is announced first,
// without waiting for the answer.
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
    // Stored at once for callers on other threads. The task below reads it again, so after quick
    // changes it acts on the latest state and not on the one it was posted for.
    mNetworkAvailable.exchange(available);
    pushTask(
            [this] {
                const bool now = mNetworkAvailable.load();
                VEL_LOG(DEBUG, "Network {} for client updates", now ? "available" : "unavailable");
                if (now) {
                    // When the network returns, a check is started early if none has completed
                    // yet. Otherwise the next timer tick is soon enough.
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
    // The default of 300 seconds becomes 300000000000 ns, added to the steady time. Until this
    // deadline a client that is not running counts as starting.
    mClientStartingDeadlineNs.exchange(steadyNowNs() + periodNs);
    std::shared_ptr<vel::foundation::WorkQueueTimer> previous;
    std::lock_guard lock(mTimerMutex);
    previous = std::exchange(mClientStartingTimer, nullptr);
    // With a period of zero or less the deadline has already passed and no timer is needed. An
    // earlier timer has been taken out above.
    if (seconds < 1) return;
    mClientStartingTimer = mWorkQueueHandle.createTimer(
            vel::foundation::WrappedTask<void()>(mLifetime.guardedCall([this] { wakeFromIdle(); }),
                                                 {"", "startClientStartingTimer", __LINE__}),
            vel::foundation::WorkQueueTimerMode::SingleShot, std::chrono::milliseconds(seconds * 1000));
}

void UpdaterStateMachine::startUpdateCheckTimer() {
    if (!mWorkQueueHandle.isValid()) return;
    // Moves itself to the machine's queue when called from elsewhere, so the first timer is set on
    // the same queue on which doEnterIdleState replaces it.
    if (!vel::foundation::isCurrentThreadQueue(mWorkQueueHandle)) {
        pushTask([this] { startUpdateCheckTimer(); }, "startUpdateCheckTimer");
        return;
    }
    // -1 means that no interval in seconds is set. The interval in minutes then counts, and its
    // default of 15 gives 900 seconds.
    int64_t seconds = qaSetting<int32_t>("qa.checkUpdatesIntervalInSeconds", -1);
    if (seconds == -1) seconds = int64_t{qaSetting<int32_t>("qa.checkUpdatesIntervalInMinutes", 15)} * 60;
    std::shared_ptr<vel::foundation::WorkQueueTimer> previous;
    std::lock_guard lock(mTimerMutex);
    // A configured 0 turns the periodic checks off, and a timer from before is removed. Checks
    // asked for by other triggers still run.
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
    // The exchange lets the first call through and turns later ones away, so the pause is posted
    // once.
    if (mShuttingDown.exchange(true)) return;
    VEL_LOG(INFO, "Application stopping; pausing client updates");
    std::shared_ptr<vel::foundation::WorkQueueTimer> check;
    std::shared_ptr<vel::foundation::WorkQueueTimer> starting;
    {
        // Both timers are taken out under the lock and released when the method ends, after the
        // mutex is free. With the check timer gone, doEnterIdleState does not make a new one.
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

// Stops the machine on the calling thread. The network observer goes first, so that it posts
// nothing more. Then a cancel is queued and the loop below runs until the machine has stopped or
// the time is up.
void UpdaterStateMachine::onTerm() {
    if (mNetworkObserver.has_value()) {
        if (auto* connectivity = Singleton<vel::services::platform::IFeatureConnectivity>::getMutableUnchecked()) {
            connectivity->removeNetworkAvailabilityChangedCb(kFeatureArea, *mNetworkObserver);
        }
        mNetworkObserver.reset();
    }
    // Set here too in case onPreTerm did not run, so that events from the loop below carry the
    // shut-down mark.
    mShuttingDown.exchange(true);
    const auto start = Steady::now();
    VEL_LOG(DEBUG, "Service stopped event received. ");
    if (!mStateMachine.isStarted()) return;
    // From Idle and Destage this leads straight to Stopped. From a check, download or staging it
    // leads to UpdateCancel, which still needs the completion event.
    postEvent<EventCancelUpdate>();
    // The queue no longer runs: the machine runs here, and takes a download's late report itself.
    while (!mStateMachine.isStopped() && Steady::now() - start < kTermWait) {
        // A cancelled download reports through the slot, and this call turns its result into the
        // event that lets UpdateCancel end.
        drainPendingDownloadResult();
        mStateMachine.update();
        // Handles as many events as are queued at this moment; those that are added meanwhile wait
        // for the next round.
        const int32_t dispatched = mStateMachine.dispatchQueued(mStateMachine.getQueueSize());
        refreshStateMirror();
        // Pauses when nothing was handled, to give outstanding work time to report. Queued events
        // are worked off without a pause.
        if (dispatched == 0) std::this_thread::sleep_for(kTermPause);
    }
    refreshStateMirror();
}

void UpdaterStateMachine::setUpdateInfoForTests(const NewUpdateInfo& info, bool staged,
                                                update::UpdateInfoSource source) {
    auto target = mUpdateTarget.lock();
    // Written directly and not through setUpdateInfo, so the staging paths do not become stale.
    // The staged flag makes checkAvailableUpdateStaged answer true without a search on disk.
    target->updateInfo = info;
    target->source = source;
    mStagedForTests.exchange(staged);
}

void UpdaterStateMachine::setUpdateCheckForTests(std::function<NewUpdateInfo()> check) {
    auto target = mUpdateTarget.lock();
    mUpdateCheckForTests = std::move(check);
}

void UpdaterStateMachine::setDownloadStartForTests(DownloadStartForTests start) {
    // Guards the hook, which startUpdateDownload copies under the same lock and calls after its
    // folder checks.
    auto target = mUpdateTarget.lock();
    mDownloadStartForTests = std::move(start);
}

}  // namespace vel::services::updater
