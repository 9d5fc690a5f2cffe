#pragma once

// The client self-update of the service: one state machine, built from the updater's
// configuration record and run on the work queue given to onInit. Every action, timer task and
// posted trigger runs there, one event at a time; the few synchronous queries take the update
// target's lock. The work of a check, a download, a staging and a destage reports its end by
// posting an event to the machine.

#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/domain/messages/update/UpdateEnums.h>
#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/statemachine/StateMachineBase.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/KVPs.h>
#include <vel/foundation/utilities/LimitStopwatch.h>
#include <vel/fs/Path.h>
#include <vel/services/http/downloadManager/DownloadTypes.h>
#include <vel/services/http/downloadManager/StreamingDownloadManager.h>
#include <vel/services/updater/BgsConfig.h>
#include <vel/services/updater/UpdateState.h>
#include <vel/services/updater/UpdaterErrorAccumulator.h>
#include <vel/services/updater/UpdateTarget.h>
#include <vel/services/updater/cleanup/OldClientCleanup.h>
#include <vel/services/updater/discovery/UpdateDiscoverer.h>
#include <vel/services/updater/stager/Stager.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vel::services::updater {

// The machine's events: empty records; conditions and actions read the host.
struct EventIdle {
    static constexpr const char* kNameShort = "EventIdle";
};
struct EventTimeToCheckUpdate {
    static constexpr const char* kNameShort = "EventTimeToCheckUpdate";
};
struct EventUpdateCheckComplete {
    static constexpr const char* kNameShort = "EventUpdateCheckComplete";
};
struct EventDownloadComplete {
    static constexpr const char* kNameShort = "EventDownloadComplete";
};
struct EventStagingComplete {
    static constexpr const char* kNameShort = "EventStagingComplete";
};
struct EventDestageUpdate {
    static constexpr const char* kNameShort = "EventDestageUpdate";
};
struct EventPauseUpdate {
    static constexpr const char* kNameShort = "EventPauseUpdate";
};
struct EventCancelUpdate {
    static constexpr const char* kNameShort = "EventCancelUpdate";
};

// 0 nothing runs and the client-starting period is over; 1 nothing runs yet within it; 2 the
// client is in active use; 3 the launch helper runs, or 2 with the update approved; 4 the client
// runs idle (or its activity is ignored); 5 that with the update approved.
using ClientState = int32_t;
// "Starting", "Active", "Idle"; "unknown" for the others.
const char* clientStateName(ClientState state);

// Results of beginUpdate.
enum class BeginUpdateResult : int32_t {
    Started = 1,
    UpdatesDisabled = 2,
    NetworkUnavailable = 3,
    NotReady = 4,
    NotRunning = 5,
    NoUpdate = 6,
    NotAccepted = 7,
    ExternalActionPending = 8,
    FailureThresholdReached = 9,
};

inline constexpr const char* kCorrelationIdKey = "machine.telemetry.updateCorrelationId";
// Nominal sizes: the manager counts them for free space and for files not begun yet.
inline constexpr uint64_t kSignatureExpectedSize = 512;
inline constexpr uint64_t kPackageExpectedSize = 104857600;

// Removes the files of one attempt; every removal is tried, missing ones are no failure.
// Error: "Failed to clean up: " and the failed removals with their error numbers.
vel::Result<void, std::string> cleanDownloads(const std::string& packageFile, const std::string& signatureFile,
                                              const std::string& stagedFolder);
// The stager's progress callback, on its I/O worker: one message per call, unthrottled.
void broadcastStagingProgress(float percentage);
// Seconds with four decimals of the duration rounded to whole milliseconds, ties to even.
std::string formatStagingDuration(std::chrono::nanoseconds elapsed);
// Bytes per second, truncated; "unknown" for no elapsed time.
std::string downloadRateText(uint64_t bytes, double seconds);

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

    // The machine's states, by id (0: not started).
    enum StateId : int32_t {
        kStartup = 1,
        kIdle,
        kUpdateCheck,
        kUpdateDownload,
        kUpdateStaging,
        kDestage,
        kWaitAsyncOperationsDone,
        kUpdateCancel,
        kStopped,
    };
    static const char* stateName(int32_t id);

    explicit UpdaterStateMachine(const bgs::Config& config);
    virtual ~UpdaterStateMachine();
    UpdaterStateMachine(const UpdaterStateMachine&) = delete;
    UpdaterStateMachine& operator=(const UpdaterStateMachine&) = delete;

    // Once, after the owner set its callbacks (each empty one is reported and does nothing). With
    // updates disabled the machine is defined but never started.
    void onInit(vel::foundation::WorkQueueHandle workQueueHandle);
    // Once: stops the timers and pauses.
    void onPreTerm();
    // After the queue stopped: cancels and runs the machine on this thread for at most a second.
    void onTerm();

    // On the caller's thread, under the update target's lock.
    vel::domain::messages::update::UpdateInfo getUpdateInfo() const;
    int32_t beginUpdate();
    void recordUserActivity();
    bool hasAnUpdateCheckCompleted() const { return mCheckCompleted.load(); }
    // Sets the accepted mark, then wakes the machine.
    void acceptUpdate();

    // Posted to the queue under their own names; each returns at once.
    void beginActiveUpdateCheck();
    void wakeFromIdle();
    void pause();
    void handleClientConnected();
    void handleNetworkAvailabilityChanged(bool available);
    // On the machine's queue (re-posted there from any other thread): re-reads the check interval
    // and replaces the repeating check timer; an interval of zero or below leaves none.
    void startUpdateCheckTimer();

    // Machine queue only (and onTerm's thread once the queue stopped).
    ClientState getClientState() const;
    bool isUserIdle() const;
    bool isUpdateAvailable() const;
    bool isClientStateBlocksDownload() const;
    bool isUpdateAccepted() const;
    bool isUpdatesEnabled() const;
    bool isDownloadComplete() const;
    bool isStagingSuccessful() const;
    bool isUpdateStaged() const;
    bool isFailureCountAboveThreshold() const;
    bool isExternalActionBlocking() const;
    bool isNetworkAvailable() const;

    const bgs::Config& config() const { return mConfig; }
    vel::domain::messages::update::Status status() const { return mStatus.load(); }
    // The state the machine was in after its last event; any thread.
    int32_t currentStateId() const { return mStateMirror.load(); }
    std::chrono::steady_clock::time_point lastUserActivity() const;
    bool isUpdateApproved() const { return mUpdateApproved.load(); }
    bool isUpdateAcceptedFlag() const { return mUpdateAccepted.load(); }

    Callbacks mCallbacks;

    // Its handler is the threshold reaction, set at construction; it runs on the reporting thread.
    UpdaterErrorAccumulator& errorAccumulator() { return mErrorAccumulator; }

    // An update event with the common attributes, then the given ones; under the target's lock,
    // which is taken after the external-action callback ran.
    void sendUpdateTelemetry(std::string_view eventId, const vel::KVPs& attributes);
    // The update-info cache as start-up restores it.
    vel::Result<NewUpdateInfo, UpdateInfoCacheError> loadUpdateInfoFromCache() const;
    // Sends what the destager left in "machine.destageErrors", emptied first.
    void sendDestagerTelemetry() const;
    bool isUpdatePending() const { return mUpdatePending.load(); }

    // Test seams. A set check answers in place of the discovery; a held check answers, when
    // finishCheckForTests posts its end, with the set check or else an invalid answer of the
    // target's version, which leaves the target as it is.
    void setUpdateInfoForTests(const NewUpdateInfo& info, bool staged,
                               vel::domain::messages::update::UpdateInfoSource source =
                                       vel::domain::messages::update::UpdateInfoSource::Cache);
    void setUpdateCheckForTests(std::function<NewUpdateInfo()> check);
    // How a download start answers; without one a start is refused with UnknownError. An
    // accepted start ends when the manager's completion callback reports.
    using DownloadStartForTests =
            std::function<vel::Result<vel::services::DownloadStart, vel::services::DownloadResult>(
                    StreamingDownloadManager&)>;
    void setDownloadStartForTests(DownloadStartForTests start);
    // A held staging starts no stager; it ends when finishStagingForTests reports its code. A held
    // destage stays until paused or cancelled.
    void holdStagingForTests() { mHoldStagingForTests.exchange(true); }
    void finishStagingForTests(int32_t code);
    void holdDestageForTests() { mHoldDestageForTests.exchange(true); }
    // A held start-up leaves the start-up unfinished until finishStartupForTests; a held check
    // answers when finishCheckForTests posts its end.
    void holdStartupForTests() { mHoldStartupForTests.exchange(true); }
    void finishStartupForTests();
    void holdCheckForTests() { mHoldCheckForTests.exchange(true); }
    void finishCheckForTests();
    // Machine queue only: posts as the machine's own operations do; the queue's length after it.
    template <class E>
    int32_t queueEventForTests() {
        if (!mStateMachine.isRunning()) return 0;
        return mStateMachine.queueEvent<E>();
    }
    bool hasUpdateCheckTimer() const {
        std::lock_guard lock(mTimerMutex);
        return mUpdateCheckTimer != nullptr;
    }
    uint32_t pausesRun() const { return mRuns->pauses.load(); }
    uint32_t clientConnectionsRun() const { return mRuns->clientConnections.load(); }
    uint32_t downloadFailureCount() const { return mDownloadFailureCount.load(); }

protected:
    virtual vel::foundation::concurrency::Executor createExecutor() const;
    // True when a staged copy of the target waits to be destaged; it then becomes the target's
    // paths.
    virtual bool checkAvailableUpdateStaged() const;
    // Starts the discovery of one check; the handler may run on any thread.
    virtual void sendUpdateQuery(const UpdateDiscoverer::Params& params, NewUpdateInfoHandler handler);
    NewUpdateInfo targetUpdateInfo() const {
        auto target = mUpdateTarget.lock();
        return target->updateInfo;
    }
    virtual std::unique_ptr<StreamingDownloadManager> createDownloadManager(
            StreamingDownloadManager::ProgressCallback progressCallback,
            StreamingDownloadManager::CompletionCallback completionCallback,
            StreamingDownloadManager::TelemetryErrorCodeMap telemetryCodeCallback);
    // A fresh stager for each staging and each validation; made on the machine's queue.
    virtual std::unique_ptr<Stager> createStager() const;
    virtual bool isClientRunning() const;
    virtual bool isLaunchHelperRunning() const;

    // The download manager's configuration; the temporary folder is "partial" in the staging
    // parent, the root service's own.
    vel::services::DownloaderConfig downloaderConfig() const;
    vel::foundation::WorkQueueHandle computeQueue() const { return mComputeQueue; }

private:
    using Steady = std::chrono::steady_clock;

    void registerCallbacks();
    void loadDefinition();
    void initDownloadManager();
    void startClientStartingTimer();
    void endClientStartingPeriod();
    void drainPendingDownloadResult();
    template <class E>
    void postEvent();
    // Runs a step of the engine and keeps the mirror of its state.
    void refreshStateMirror() { mStateMirror.exchange(mStateMachine.getCurrentStateId()); }
    void pushTask(std::function<void()> task, const char* name) const;

    // Actions.
    void doStartup();
    void doEnterIdleState();
    void doStartUpdateCheck();
    void runStartup();
    void finishUpdateCheck();
    void onUpdateCheckComplete(const NewUpdateInfo& info);
    void sendCheckTelemetry(vel::domain::messages::update::UpdateType type, bool pendingExternalAction);
    bool hasPendingExternalAction() const;
    void sendUpdateTelemetry(std::string_view eventId, const vel::KVPs& attributes, bool pendingExternalAction);
    void doStartUpdateDownload();
    void doUpdateDownloadCleanup();
    void doUpdateStaging();
    void doDestage();
    void doCancelUpdate();
    void doMarkUpdatePaused();
    void doMarkUpdateCheckStep();
    void doNotifyUpdateInfo() const;
    void doNotifyStepComplete() const;
    void doRecordUpdateAttempt();
    void doClearOldStagedContent();
    // A persistent error reached its threshold: asks for the error dialog during a required update.
    void onPersistentErrorThreshold() const;

    vel::Result<vel::services::DownloadStart, vel::services::DownloadResult> startUpdateDownload();
    void onDownloadComplete(vel::services::DownloadResult result);
    void pauseDownloads();
    // On the machine's queue, from the I/O worker's guarded completion.
    void onStagingComplete(const StagingResult& result, std::chrono::steady_clock::time_point start);
    StagingParams buildStagingParams() const;
    // Synchronous, on the machine's queue, under the target's lock when doDestage asks.
    StagingResult validateStagedUpdate();

    struct Runs {
        std::atomic<uint32_t> pauses{0};
        std::atomic<uint32_t> clientConnections{0};
    };

    vel::foundation::WorkQueueHandle mWorkQueueHandle;
    const vel::foundation::WorkQueueHandle mComputeQueue;
    const vel::foundation::WorkQueueHandle mIoQueue;
    std::optional<uint32_t> mNetworkObserver;
    std::atomic<bool> mStartupComplete{false};
    std::atomic<bool> mShuttingDown{false};
    std::atomic<bool> mNetworkAvailable{true};
    // Machine queue only (onTerm's thread after the queue stopped).
    vel::foundation::StateMachineBase mStateMachine;
    std::atomic<int32_t> mStateMirror{0};
    std::unique_ptr<StreamingDownloadManager> mDownloadManager;  // machine queue only
    std::shared_ptr<vel::foundation::LimitStopwatch<Steady>> mProgressThrottle;
    std::atomic<bool> mUpdateAccepted{false};
    std::atomic<bool> mUpdateApproved{false};
    bool mDownloadInProgress = false;           // machine queue only
    bool mDownloadResumed = false;              // machine queue only
    vel::SystemTimePoint mDownloadStartTime{};  // machine queue only
    std::string mDownloadStartText;             // machine queue only
    std::string mStagingStartText;              // machine queue only; empty until a staging starts
    Steady::time_point mHeldStagingStart{};     // machine queue only
    std::atomic<vel::services::DownloadResult> mLastDownloadResult{vel::services::DownloadResult::UnknownError};
    // Carries one result from the completion queue to the machine's.
    std::shared_ptr<vel::foundation::LockedValue<std::optional<vel::services::DownloadResult>>> mPendingDownloadResult;
    std::atomic<int32_t> mLastStagingResult{16};
    std::atomic<bool> mUpdatePending{false};
    std::atomic<uint32_t> mDownloadFailureCount{0};
    std::atomic<bool> mCheckCompleted{false};
    std::optional<vel::domain::messages::update::Step> mCurrentStep;  // machine queue only
    std::atomic<vel::domain::messages::update::Status> mStatus{vel::domain::messages::update::Status::UpdateIdle};
    const bgs::Config mConfig;
    UpdaterErrorAccumulator mErrorAccumulator;
    std::unique_ptr<UpdateDiscoverer> mDiscoverer;  // machine queue only; replaced by each check
    CleanupManager mCleanupManager;                 // machine queue only
    // Next allowed "updt.dnld.chck" of a minimum update and of the others; machine queue only.
    struct CheckThrottle {
        std::chrono::hours interval{24};
        Steady::time_point next{};
    };
    CheckThrottle mMinimumCheckThrottle;
    CheckThrottle mOtherCheckThrottle;

    mutable vel::foundation::LockedValue<Steady::time_point> mLastUserActivity;
    // Nanoseconds of the steady clock; the deadline starts at the largest time.
    std::atomic<int64_t> mClientStartingPeriodNs{0};
    std::atomic<int64_t> mClientStartingDeadlineNs{INT64_MAX};

    mutable std::mutex mTimerMutex;
    std::shared_ptr<vel::foundation::WorkQueueTimer> mUpdateCheckTimer;     // guarded by mTimerMutex
    std::shared_ptr<vel::foundation::WorkQueueTimer> mClientStartingTimer;  // guarded by mTimerMutex

    // The state machine's recursive lock.
    mutable vel::foundation::LockedValue<UpdateTarget, std::recursive_mutex> mUpdateTarget;

    // Test seams; the stand-ins of later steps read them on the machine's queue.
    std::shared_ptr<Runs> mRuns = std::make_shared<Runs>();
    std::atomic<bool> mStagedForTests{false};
    std::function<NewUpdateInfo()> mUpdateCheckForTests;  // guarded by mUpdateTarget's lock
    DownloadStartForTests mDownloadStartForTests;         // guarded by mUpdateTarget's lock
    std::atomic<bool> mHoldStagingForTests{false};
    std::atomic<bool> mHoldDestageForTests{false};
    std::atomic<bool> mHoldStartupForTests{false};
    std::atomic<bool> mHoldCheckForTests{false};

    // Last: queued tasks and timers check it before they reach the machine.
    vel::foundation::Lifetime mLifetime;
};

}  // namespace vel::services::updater
