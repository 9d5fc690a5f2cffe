#pragma once

// Runs one install, update, repair or language change of one game on the thread
// "ModifyContentFlow". Its owner keeps one flow for its whole life: start, steer, take the
// result when completed fires, reset, start the next job. Every public operation is the
// owner's, on its work queue; waitForCompletion may be called from any thread.

#include <vel/components/contentInstall/flow/ModifyContentControl.h>
#include <vel/components/contentInstall/flow/ModifyContentFlowParams.h>
#include <vel/components/contentInstall/flow/ModifyContentFlowResult.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/components/contentInstall/flow/RunModifyContentFlowSteps.h>
#include <vel/domain/model/auth/AccessToken.h>
#include <vel/domain/model/download/DownloadEnums.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/event/Event.h>

#include <quarn/thread/Thread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vel {
class PreventSleepAssertion;
}  // namespace vel

namespace vel::components::contentInstall {

class ModifyContentFlow {
public:
    // One attempt; runs on the flow's thread and blocks until the attempt ends.
    using Pipeline = std::function<ModifyContentFlowResult(const ModifyContentFlowParams&,
                                                           const vel::domain::model::auth::AccessToken&,
                                                           ModifyContentControl&, ModifyContentMonitor&)>;

    // The idle check's clock; the steady clock outside tests.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Makes the guard each run holds to keep the machine awake (none when it returns null). A
    // binary that cannot use the system bus (Qt's D-Bus thread under ThreadSanitizer) sets
    // another before any flow starts.
    using SleepGuardFactory = std::unique_ptr<vel::PreventSleepAssertion> (*)();
    static void setSleepGuardFactory(SleepGuardFactory factory);

    explicit ModifyContentFlow(Pipeline pipeline = &RunModifyContentFlowSteps,
                               Clock clock = &std::chrono::steady_clock::now);
    // A started flow is reported (Fatal); it is then cancelled and joined rather than left
    // running over freed members.
    ~ModifyContentFlow();
    ModifyContentFlow(const ModifyContentFlow&) = delete;
    ModifyContentFlow& operator=(const ModifyContentFlow&) = delete;

    // Notified on the thread that caused the change (the flow's, or a downloader's): the owner
    // adds its listeners with its queue and Lifetime.
    // The downloader's choice, with the attempt number (1 for the first).
    vel::foundation::Event<vel::domain::model::download::DecidedUpdateMethod, int32_t> updateMethodDecided;
    vel::foundation::Event<bool> kvpDecided;
    // After a change of the progress that getProgress has not read yet: changes that follow one
    // another before the owner reads (one for each file of an archive's thousands) make one
    // notice, and the first change after a read makes the next.
    vel::foundation::Event<> progressChanged;
    // The result can be collected; on the flow's thread, once per run.
    vel::foundation::Event<> completed;
    vel::foundation::Event<> warningRecorded;

    // With RUN, or with CANCEL to let the steps clean up a job paused earlier; PAUSE and a
    // second start are reported (Fatal) and refused. When no thread can be made the run
    // completes at once with a Prepare InternalError and completed fires on this thread.
    void start(const ModifyContentFlowParams& params, AsyncCommand command,
               vel::foundation::WorkQueueHandle ownerQueue);
    // PAUSE when pause, else CANCEL; the steps notice it.
    void stop(bool pause);
    // Joins the thread and forgets the run; refused (Fatal) while the flow is active.
    void reset();
    const ModifyContentFlowParams& getParams() const;
    // Once per run, after completed; the result is moved out.
    ModifyContentFlowResult collectResult();

    bool isStarted() const { return mIsStarted.load(); }
    bool isCompleted() const { return mIsCompleted.load(); }
    bool isRunning() const { return isActiveWith(AsyncCommand::RUN); }
    bool isPaused() const { return isActiveWith(AsyncCommand::PAUSE); }
    bool isCanceling() const { return isActiveWith(AsyncCommand::CANCEL); }
    // At once when not started; else until the result is stored.
    void waitForCompletion();
    // As waitForCompletion, for at most timeout: false when the flow was still active then.
    bool waitForCompletion(std::chrono::milliseconds timeout);

    ModifyContentMonitor::Progress getProgress() const {
        // Cleared before the read: a change after it notifies again.
        mProgressUnread.store(false);
        return mMonitor.getProgress();
    }
    std::vector<ModifyContentFlowError> takeWarnings() { return mMonitor.takeWarnings(); }

    // The next attempt uses it.
    void setAuthToken(const vel::domain::model::auth::AccessToken& token);
    void setClientConnected(bool connected);
    void setClientVisible(bool visible);
    void notifyClientActivity();
    // Kilobytes per second, 0 unlimited.
    void setThrottleBandwidthKbps(int64_t kbps);

    // For tests: the control the steps read, and the idle check's pending re-run (empty when
    // none), on the owner's queue.
    ModifyContentControl& control() { return mControl; }
    std::shared_ptr<vel::foundation::WorkQueueTimer> pendingIdleCheck() const { return mIdleCheckTimer; }

private:
    bool isUnstarted() const { return !mIsStarted.load(); }
    bool isActiveWith(AsyncCommand command) const {
        return isStarted() && !isCompleted() && mControl.getCommand() == command;
    }
    void runInstall();
    void checkExistingJournalFiles(const std::string& operationName);
    // Owner's queue only.
    void idlingCheck();

    std::shared_ptr<vel::foundation::WorkQueueTimer> mIdleCheckTimer;  // owner's queue only
    std::mutex mMutex;  // guards mAccessToken and mResult; the mutex of mCompletion
    std::condition_variable mCompletion;
    ModifyContentControl mControl;
    ModifyContentMonitor mMonitor;
    std::optional<Quarn::Thread::Thread> mThread;  // owner's queue only
    // Written by start and reset between runs, and while it runs by the flow's thread alone
    // (preferredCdn, isFreshStart).
    ModifyContentFlowParams mParams;
    ModifyContentFlowResult mResult;
    // A progressChanged notice went out and getProgress has not been called since.
    mutable std::atomic<bool> mProgressUnread{false};
    std::atomic<bool> mIsStarted{false};
    std::atomic<bool> mIsCompleted{false};  // set under mMutex before the waiters are woken
    vel::domain::model::auth::AccessToken mAccessToken;
    vel::foundation::WorkQueueHandle mOwnerQueue;
    Pipeline mPipeline;
    Clock mClock;
    // Owner's queue only.
    bool mIsResourceManagementEnabled = false;
    bool mIsResourcesLimited = false;
    bool mIsClientVisible = false;
    bool mIsClientConnected = false;
    std::chrono::steady_clock::time_point mLastClientActivity;
};

}  // namespace vel::components::contentInstall
