#pragma once

// The client self-update of the service, built from the updater's configuration record. The
// machine starts only once an update source exists: until then it answers as a machine that has
// not started, and its triggers do nothing. Every trigger that changes the machine runs as a task
// on the work queue given to onInit.

#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/domain/messages/update/UpdateEnums.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/fs/Path.h>
#include <vel/services/updater/BgsConfig.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vel::services::updater {

// What the last update check found.
struct UpdateRecord {
    bool valid = false;  // an answer of the update service (or its cached copy)
    vel::domain::messages::update::UpdateType type = vel::domain::messages::update::UpdateType::None;
    vel::SystemTimePoint activationTime{};
    std::string version;
    bool hasTexts = false;
    vel::domain::messages::update::UpdateInfoSource source = vel::domain::messages::update::UpdateInfoSource::Unknown;

    // A recommended or minimum update with its version and texts; a minimum one also needs its
    // activation time.
    bool isUsable() const;
};

// Results of beginUpdate.
enum class BeginUpdateResult : int32_t {
    Started = 1,
    UpdatesDisabled = 2,
    NotStarted = 3,
    NoUpdate = 6,
    NotAccepted = 7,
    ExternalActionPending = 8,
    FailureThresholdReached = 9,
};

class UpdaterStateMachine {
public:
    struct Callbacks {
        std::function<void(vel::domain::messages::update::Step, vel::domain::messages::update::Status)> stepCompleteCB;
        std::function<void(const vel::domain::messages::update::UpdateInfo&)> sendUpdateNotificationCB;
        std::function<void(const vel::fs::Path& folder, bool attended, bool pendingExternalAction)> launchDestagerCB;
        std::function<void(bool isFirstCheck)> updateCheckCompleteCB;
        std::function<bool()> isLaunchHelperRunningCB;
        std::function<bool()> hasPendingExternalActionCB;
    };

    explicit UpdaterStateMachine(const bgs::Config& config);
    virtual ~UpdaterStateMachine() = default;
    UpdaterStateMachine(const UpdaterStateMachine&) = delete;
    UpdaterStateMachine& operator=(const UpdaterStateMachine&) = delete;

    // Once, after the owner set its callbacks (each empty one is reported and does nothing).
    void onInit(vel::foundation::WorkQueueHandle workQueueHandle);

    // Under the machine's lock, on the caller's thread.
    vel::domain::messages::update::UpdateInfo getUpdateInfo() const;
    int32_t beginUpdate();
    void recordUserActivity();
    bool hasAnUpdateCheckCompleted() const { return mCheckCompleted.load(); }
    // Sets the accepted mark, then wakes the machine.
    void acceptUpdate();
    // Posted ("beginActiveUpdateCheck"): an update check now.
    void beginActiveUpdateCheck();
    // Posted ("wakeFromIdle"): a started machine checks for an update.
    void wakeFromIdle();
    // Posted ("pause") and ("handleClientConnected"); each task counts that it ran.
    void pause();
    void handleClientConnected();
    uint32_t pausesRun() const { return mRuns->pauses.load(); }
    uint32_t clientConnectionsRun() const { return mRuns->clientConnections.load(); }
    // On the machine's queue (posted there from any other thread): re-reads the check interval and
    // replaces the repeating check timer, which wakes the machine; an interval of zero or below
    // leaves no timer.
    void startUpdateCheckTimer();
    // Once: stops the check timer and pauses.
    void onPreTerm();
    void onTerm();

    const bgs::Config& config() const { return mConfig; }

    std::chrono::steady_clock::time_point lastUserActivity() const;
    bool isUpdateAccepted() const { return mUpdateAccepted.load(); }
    bool isUpdateApproved() const { return mUpdateApproved.load(); }

    Callbacks mCallbacks;

    // Test seam: the state start-up and the update checks would leave. A set check runs in place
    // of the discovery and its answer becomes the update record.
    void setStartedForTests(bool started) { mStarted.exchange(started); }
    void setUpdateRecordForTests(const UpdateRecord& record, bool staged);
    void setUpdateCheckForTests(std::function<UpdateRecord()> check);
    void setStatusForTests(vel::domain::messages::update::Status status) { mStatus.exchange(status); }

protected:
    // True when a staged copy of the offered update waits to be applied.
    virtual bool checkAvailableUpdateStaged() const { return mStaged; }

private:
    void runUpdateCheck();

    struct Runs {
        std::atomic<uint32_t> pauses{0};
        std::atomic<uint32_t> clientConnections{0};
    };

    const bgs::Config mConfig;
    vel::foundation::WorkQueueHandle mWorkQueueHandle;
    std::atomic<bool> mShuttingDown{false};
    // Shared with the queued tasks, which may outlive the machine.
    std::shared_ptr<Runs> mRuns = std::make_shared<Runs>();
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mUpdateAccepted{false};
    std::atomic<bool> mUpdateApproved{false};
    std::atomic<bool> mCheckCompleted{false};
    std::atomic<vel::domain::messages::update::Status> mStatus{vel::domain::messages::update::Status::UpdateIdle};
    uint32_t mDownloadFailureCount = 0;  // guarded by mMutex

    mutable std::recursive_mutex mMutex;
    UpdateRecord mRecord;                        // guarded by mMutex
    bool mStaged = false;                        // guarded by mMutex
    std::function<UpdateRecord()> mUpdateCheck;  // guarded by mMutex

    mutable std::mutex mActivityMutex;
    std::chrono::steady_clock::time_point mLastUserActivity;  // guarded by mActivityMutex

    std::shared_ptr<vel::foundation::WorkQueueTimer> mUpdateCheckTimer;  // guarded by mMutex
    // Last: the timer's task checks it before it reaches the machine.
    vel::foundation::Lifetime mLifetime;
};

}  // namespace vel::services::updater
