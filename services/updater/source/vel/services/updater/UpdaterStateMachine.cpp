#include <vel/services/updater/UpdaterStateMachine.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/update/UpdateRunMessages.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <utility>

namespace vel::services::updater {

namespace {

namespace update = vel::domain::messages::update;
using vel::foundation::utils::Singleton;

template <class T>
T setting(const char* key, T fallback) {
    const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<T>(key, fallback) : fallback;
}

bool updatesDisabled() { return vel::isConfigurableBuild && setting<bool>("qa.disableAppUpdates", false); }

// The period of the update check in seconds: the QA settings in a configurable build, else 15
// minutes.
int64_t updateCheckIntervalSeconds() {
    int64_t seconds = -1;
    if (vel::isConfigurableBuild) seconds = setting<int32_t>("qa.checkUpdatesIntervalInSeconds", -1);
    if (seconds != -1) return seconds;
    const int32_t minutes = vel::isConfigurableBuild ? setting<int32_t>("qa.checkUpdatesIntervalInMinutes", 15) : 15;
    return int64_t{minutes} * 60;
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

}  // namespace

bool UpdateRecord::isUsable() const {
    if (!valid) return false;
    if (type != update::UpdateType::Recommended && type != update::UpdateType::Minimum) return false;
    if (version.empty() || !hasTexts) return false;
    return type != update::UpdateType::Minimum || activationTime != vel::SystemTimePoint{};
}

UpdaterStateMachine::UpdaterStateMachine(const bgs::Config& config)
    : mConfig(config), mLastUserActivity(std::chrono::steady_clock::now()) {
    mCallbacks.stepCompleteCB = [](update::Step step, update::Status status) {
        broadcast(update::UpdateStepCompleted{step, status});
    };
    mCallbacks.sendUpdateNotificationCB = [](const update::UpdateInfo& info) { broadcast(info); };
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
    if (updatesDisabled()) {
        VEL_LOG(INFO, "Updates disabled by configuration.");
        return;
    }
}

update::UpdateInfo UpdaterStateMachine::getUpdateInfo() const {
    std::lock_guard lock(mMutex);
    if (updatesDisabled()) return idleInfo(update::UpdateInfoSource::Disabled);
    if (!mStarted.load()) return idleInfo(update::UpdateInfoSource::Offline);

    update::UpdateInfo info;
    info.type = mRecord.type;
    info.activationTime = mRecord.activationTime;
    info.status = mStatus.load();
    info.source = mRecord.source;
    if (mRecord.isUsable()) {
        if (mRecord.type == update::UpdateType::Minimum) {
            info.state = processNow() >= mRecord.activationTime ? update::State::Blocking : update::State::Required;
        } else {
            info.state = checkAvailableUpdateStaged() ? update::State::Staged : update::State::Available;
        }
    } else {
        // A valid answer that offers nothing.
        info.state = mRecord.valid && mRecord.type == update::UpdateType::None ? update::State::None
                                                                               : update::State::Unknown;
    }
    return info;
}

int32_t UpdaterStateMachine::beginUpdate() {
    using R = BeginUpdateResult;
    auto result = [&]() -> R {
        if (updatesDisabled()) return R::UpdatesDisabled;
        if (!mStarted.load()) return R::NotStarted;
        uint32_t failures = 0;
        {
            std::lock_guard lock(mMutex);
            if (!mRecord.isUsable()) return R::NoUpdate;
            failures = mDownloadFailureCount;
        }
        // Outside the machine's lock: the callback takes the request handler's, whose holder may
        // ask this machine for its update information.
        if (mCallbacks.hasPendingExternalActionCB && mCallbacks.hasPendingExternalActionCB() &&
            static_cast<int32_t>(getUpdateInfo().state) < static_cast<int32_t>(update::State::Required)) {
            return R::ExternalActionPending;
        }
        const int32_t threshold = setting<int32_t>("updater.failureCountThreshold", 0);
        if (threshold >= 1 && failures >= static_cast<uint32_t>(threshold)) return R::FailureThresholdReached;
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
    std::lock_guard lock(mActivityMutex);
    mLastUserActivity = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point UpdaterStateMachine::lastUserActivity() const {
    std::lock_guard lock(mActivityMutex);
    return mLastUserActivity;
}

void UpdaterStateMachine::acceptUpdate() {
    mUpdateAccepted.exchange(true);
    wakeFromIdle();
}

void UpdaterStateMachine::beginActiveUpdateCheck() {
    if (!mWorkQueueHandle.isValid()) return;
    mWorkQueueHandle.push(vel::foundation::WrappedTask<void()>(
            [this] {
                {
                    std::lock_guard lock(mMutex);
                    mDownloadFailureCount = 0;
                }
                wakeFromIdle();
            },
            {"", "beginActiveUpdateCheck", __LINE__}));
}

void UpdaterStateMachine::wakeFromIdle() {
    if (!mWorkQueueHandle.isValid()) return;
    mWorkQueueHandle.push(vel::foundation::WrappedTask<void()>(
            [this] {
                if (mStarted.load()) runUpdateCheck();
            },
            {"", "wakeFromIdle", __LINE__}));
}

void UpdaterStateMachine::pause() {
    if (!mWorkQueueHandle.isValid()) return;
    mWorkQueueHandle.push(
            vel::foundation::WrappedTask<void()>([runs = mRuns] { ++runs->pauses; }, {"", "pause", __LINE__}));
}

void UpdaterStateMachine::handleClientConnected() {
    if (!mWorkQueueHandle.isValid()) return;
    mWorkQueueHandle.push(vel::foundation::WrappedTask<void()>([runs = mRuns] { ++runs->clientConnections; },
                                                               {"", "handleClientConnected", __LINE__}));
}

void UpdaterStateMachine::startUpdateCheckTimer() {
    if (!mWorkQueueHandle.isValid()) return;
    if (!vel::foundation::isCurrentThreadQueue(mWorkQueueHandle)) {
        mWorkQueueHandle.push(vel::foundation::WrappedTask<void()>(
                mLifetime.guardedCall([this] { startUpdateCheckTimer(); }), {"", "startUpdateCheckTimer", __LINE__}));
        return;
    }
    const int64_t seconds = updateCheckIntervalSeconds();
    std::shared_ptr<vel::foundation::WorkQueueTimer> previous;
    std::lock_guard lock(mMutex);
    if (seconds <= 0) {
        VEL_LOG(WARN, "UpdateCheck interval negative or zero, disabling periodic update checks");
        previous = std::exchange(mUpdateCheckTimer, nullptr);
        return;
    }
    previous = std::exchange(
            mUpdateCheckTimer,
            mWorkQueueHandle.createTimer(
                    vel::foundation::WrappedTask<void()>(mLifetime.guardedCall([this] { wakeFromIdle(); }),
                                                         {"", "startUpdateCheckTimer", __LINE__}),
                    vel::foundation::WorkQueueTimerMode::Repeating, std::chrono::milliseconds(seconds * 1000)));
}

void UpdaterStateMachine::onPreTerm() {
    if (mShuttingDown.exchange(true)) return;
    VEL_LOG(INFO, "Application stopping; pausing client updates");
    std::shared_ptr<vel::foundation::WorkQueueTimer> timer;
    {
        std::lock_guard lock(mMutex);
        timer = std::exchange(mUpdateCheckTimer, nullptr);
    }
    timer.reset();
    pause();
}

void UpdaterStateMachine::onTerm() {
    mShuttingDown.exchange(true);
    VEL_LOG(DEBUG, "Service stopped event received. ");
}

void UpdaterStateMachine::runUpdateCheck() {
    {
        std::lock_guard lock(mMutex);
        if (mUpdateCheck) mRecord = mUpdateCheck();
    }
    const bool first = !mCheckCompleted.exchange(true);
    if (mCallbacks.updateCheckCompleteCB) mCallbacks.updateCheckCompleteCB(first);
}

void UpdaterStateMachine::setUpdateRecordForTests(const UpdateRecord& record, bool staged) {
    std::lock_guard lock(mMutex);
    mRecord = record;
    mStaged = staged;
}

void UpdaterStateMachine::setUpdateCheckForTests(std::function<UpdateRecord()> check) {
    std::lock_guard lock(mMutex);
    mUpdateCheck = std::move(check);
}

}  // namespace vel::services::updater
