/*
 * Runs one install or update on its own thread: it calls the pipeline, retries what can be
 * retried, and leaves one result for the owner. The owner calls start, waits for completed or
 * waitForCompletion, takes the result with collectResult, and calls reset before the next start.
 * Meanwhile it steers the run through mControl, while mMonitor's events are forwarded as the
 * flow's own. mMutex guards the result and the access token, which both threads touch. For
 * auto-updates, idlingCheck also lowers the bandwidth while the client is away.
 */
#include <vel/components/contentInstall/flow/ModifyContentFlow.h>

#include <vel/components/contentInstall/steps/InstallFolders.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/component/NamedQuarnThread.h>
#include <vel/foundation/event/ListenerScope.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/platform/MacUtilsImpl.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/PreventSleepAssertion.h>
#include <vel/services/downloader/UpdateCleanup.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace vel::components::contentInstall {

namespace {

using vel::domain::model::download::DecidedUpdateMethod;

// The lowest priority the thread library maps; below normal it keeps the normal scheduling.
constexpr int kFlowThreadPriority = -128;

// While the client is connected but hidden, it counts as away after this long without activity;
// the re-check comes one second later so that it lands past the limit.
constexpr auto kClientIdleLimit = std::chrono::seconds(300);
constexpr auto kClientIdleRecheck = std::chrono::seconds(301);
// Sent through bandwidthChanged, whose unit is kilobytes per second.
constexpr int64_t kLimitedBandwidthKbps = 180;

// May be null, so callers test it and fall back to a default.
const vel::config::ConfigSystem* config() {
    return vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
}

// The error_code overload does not throw: a missing or unreadable path simply counts as no folder.
bool folderExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

// Sorted, so that the same leftovers read the same in every log and warning.
std::string joinNames(const std::unordered_set<std::string>& names) {
    std::vector<std::string> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    return fmt::format("{}", fmt::join(sorted, ","));
}

ModifyContentFlowError journalWarning(std::string message, std::string files) {
    ModifyContentFlowError warning;
    warning.category = InstallFlowErrorCategory::Prepare;
    warning.errorCode = static_cast<uint32_t>(PrepareErrorCode::OverActiveJournal);
    warning.message = std::move(message);
    warning.extraContext = std::move(files);
    return warning;
}

// Steps through the numeric values 1 and 2 and never returns 0: 0 gives 1, 1 gives 2, and 2 gives
// 3 % 3 = 0, which is lifted to 1.
DownloadCdn rotateCdn(DownloadCdn current) {
    auto next = static_cast<uint8_t>((static_cast<uint8_t>(current) + 1) % 3);
    if (next == 0) next = 1;
    VEL_LOG(INFO, "Changing CDN from {} to {}", static_cast<int>(current), static_cast<int>(next));
    return static_cast<DownloadCdn>(next);
}

// For such an install, bad data, failed decompression and a network error while preparing are all
// reported as a failed disk read. Other codes stay as they are. It rewrites the code in place, so
// decisions that need the original code must come first.
void adjustErrorCodeIfItd(bool isItd, ModifyContentFlowError& error) {
    if (!isItd) return;
    const uint32_t code = error.errorCode;
    if (error.category == InstallFlowErrorCategory::Download &&
        (code == static_cast<uint32_t>(DownloadErrorCode::DataExpectation) ||
         code == static_cast<uint32_t>(DownloadErrorCode::Decompression))) {
        error.errorCode = static_cast<uint32_t>(DownloadErrorCode::DiskReadError);
        VEL_LOG(INFO, "ITD: ajusting error code [{}] to DownloadErrorCode::DiskReadError [{}]", code, error.errorCode);
    } else if (error.category == InstallFlowErrorCategory::Prepare &&
               code == static_cast<uint32_t>(PrepareErrorCode::NetworkError)) {
        error.errorCode = static_cast<uint32_t>(PrepareErrorCode::DiskReadError);
        VEL_LOG(INFO, "ITD: ajusting error code [{}] to PrepareErrorCode::DiskReadError [{}]", code, error.errorCode);
    }
}

std::unique_ptr<vel::PreventSleepAssertion> preventSleep() { return std::make_unique<vel::PreventSleepAssertion>(); }

// Atomic because a flow thread loads it while another thread may be replacing it.
std::atomic<ModifyContentFlow::SleepGuardFactory> gSleepGuardFactory{&preventSleep};

bool isUnauthenticated(const ModifyContentFlowError& error) {
    return error.category == InstallFlowErrorCategory::Prepare &&
           error.errorCode == static_cast<uint32_t>(PrepareErrorCode::Unauthenticated);
}

// A failure of the downloader's own steps, from the first scan to the clean-up.
bool raisedWhileDownloading(const ModifyContentFlowError& error) {
    using vel::domain::model::download::ModifyContentFlowStep;
    // The range test relies on the numeric order of the steps from ScanningFiles to Cleanup. A
    // step inserted between them counts as downloading too; Rollback is tested separately.
    const auto step = static_cast<int32_t>(error.step);
    return error.category == InstallFlowErrorCategory::Download &&
           ((step >= static_cast<int32_t>(ModifyContentFlowStep::ScanningFiles) &&
             step <= static_cast<int32_t>(ModifyContentFlowStep::Cleanup)) ||
            error.step == ModifyContentFlowStep::Rollback);
}

// A retry that could not reach the servers again says nothing new about a download that failed.
bool isNetworkPreparation(const ModifyContentFlowError& error) {
    return error.category == InstallFlowErrorCategory::Prepare &&
           error.errorCode == static_cast<uint32_t>(PrepareErrorCode::NetworkError);
}

// A failure of the network: what was written stays for the resume to go on from.
bool isNetworkFailure(const ModifyContentFlowError& error) {
    // Compares the code without the category, so it is meaningful only for Download errors.
    // removeStagedDownload is called after raisedWhileDownloading has established that.
    return error.errorCode == static_cast<uint32_t>(DownloadErrorCode::Network) ||
           error.errorCode == static_cast<uint32_t>(DownloadErrorCode::Ssl);
}

// The staged copies of a normal download that failed for its data or the disk, with the journals
// that name them. A download that lost the network keeps them: its journals resume it, and they
// go only on a cancel or when the archive changed. A patch-plan update's staged files belong to
// the files it changes in place, and a missing disc only pauses the job: both are left as they
// are.
void removeStagedDownload(const std::string& installPath, const std::string& journalFolder,
                          const ModifyContentFlowError& error) {
    if (error.isKvp || error.isInPlaceUpdate || isNetworkFailure(error) ||
        error.errorCode == static_cast<uint32_t>(DownloadErrorCode::WrongDiskInserted)) {
        return;
    }
    removeStagedFiles(installPath, journalFolder);
}

}  // namespace

// Affects runs that begin later; a run already under way has loaded its factory and holds its
// guard.
void ModifyContentFlow::setSleepGuardFactory(SleepGuardFactory factory) { gSleepGuardFactory = factory; }

// mLastClientActivity is initialised by calling mClock, so mClock has to be declared before it in
// the class. Starting from now gives a hidden client the full idle period before it counts as
// away.
ModifyContentFlow::ModifyContentFlow(Pipeline pipeline, Clock clock)
    : mPipeline(std::move(pipeline)), mClock(std::move(clock)), mLastClientActivity(mClock()) {
    // For the flow's life; the monitor is a member, so these never outlive the events.
    mMonitor.progressChanged.addListener({[this] {
                                              // Merges bursts of progress: only the change from
                                              // read to unread notifies, and further changes stay
                                              // silent until the flag is cleared.
                                              if (!mProgressUnread.exchange(true)) progressChanged.notify();
                                          },
                                          vel::foundation::Event<>::nextId(), VEL_SOURCE_LOCATION});
    mMonitor.warningRecorded.addListener(
            {[this] { warningRecorded.notify(); }, vel::foundation::Event<>::nextId(), VEL_SOURCE_LOCATION});
}

ModifyContentFlow::~ModifyContentFlow() {
    // reset clears mIsStarted, so a flow that was started has to be reset before it is destroyed,
    // even when its run has completed.
    VEL_ASSERT(Fatal, !mIsStarted, "install flow destroyed while active");
    mIdleCheckTimer.reset();
    // The thread's function uses this object, so the destructor cancels it and waits for its end
    // before the members go.
    if (mThread) {
        mControl.setCommand(AsyncCommand::CANCEL);
        mThread->WaitForEnd();
    }
}

// Everything the run reads is set before the thread is created, because runInstall uses mParams
// without a lock. A start with CANCEL is accepted: the thread still runs and the pipeline finds
// the command already set. PAUSE is refused.
void ModifyContentFlow::start(const ModifyContentFlowParams& params, AsyncCommand command,
                              vel::foundation::WorkQueueHandle ownerQueue) {
    if (!VEL_VERIFY(Fatal, isUnstarted(), "install flow already started")) return;
    if (!VEL_VERIFY(Fatal, command != AsyncCommand::PAUSE, "flow started paused")) return;

    mOwnerQueue = ownerQueue;
    mParams = params;
    mIsStarted = true;
    mControl.setCommand(command);

    const auto* settings = config();
    // Bandwidth management applies only to auto-updates, and only when the setting turns it on;
    // without a configuration it stays off.
    mIsResourceManagementEnabled =
            params.isAutoUpdate && settings != nullptr &&
            settings->get<bool>("indev.enableManagementOfResorcesForGameAutoUpdate", false, false);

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
        VEL_LOG(ERROR, "Install flow thread could not be started: {}", error.message);
        {
            // Publishes the result just as the end of runInstall does, so waiters and
            // collectResult need no special case. Here completed is notified from within start,
            // and mThread stays empty.
            std::lock_guard lock(mMutex);
            mResult = vel::makeError(std::move(error));
            mIsCompleted = true;
        }
        mCompletion.notify_all();
        completed.notify();
    } else {
        mThread.emplace(thread.unwrapUnchecked());
    }
    // The client setters store their values even when management is off, so this first check
    // applies whatever was set before the start.
    idlingCheck();
}
// Only sets the command and returns. The run ends later, once the pipeline has reacted, and is
// reported through completed.
void ModifyContentFlow::stop(bool pause) {
    if (!VEL_VERIFY(Fatal, isStarted(), "install stopped while inactive")) return;
    mControl.setCommand(pause ? AsyncCommand::PAUSE : AsyncCommand::CANCEL);
}

void ModifyContentFlow::reset() {
    if (!VEL_VERIFY(Fatal, isCompleted(), "reset attempt while flow active")) return;
    // Completion is published before the thread's function has returned, so the thread must be
    // joined before the state it uses is cleared. The access token and the client's state are kept
    // for the next run.
    if (mThread) mThread->WaitForEnd();
    mControl.setCommand(AsyncCommand::RUN);
    mMonitor.reset();
    mProgressUnread.store(false);
    mIdleCheckTimer.reset();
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

// Moves the result out and leaves an empty one, so it can be collected once per run. A second
// call, or one before completion, is reported as Fatal and returns an empty result.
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
    // The predicate covers spurious wake-ups and a run that completed before the wait began.
    // Without it such a late caller would sleep for good.
    mCompletion.wait(lock, [this] { return mIsCompleted.load(); });
}

bool ModifyContentFlow::waitForCompletion(std::chrono::milliseconds timeout) {
    // A flow that was not started counts as finished, so false always means that the time ran out.
    if (!isStarted()) return true;
    std::unique_lock lock(mMutex);
    return mCompletion.wait_for(lock, timeout, [this] { return mIsCompleted.load(); });
}

// Can be called during a run. The attempt in progress keeps the copy it was given, and the next
// attempt reads the new token.
void ModifyContentFlow::setAuthToken(const vel::domain::model::auth::AccessToken& token) {
    std::lock_guard lock(mMutex);
    mAccessToken = token;
}

void ModifyContentFlow::setClientConnected(bool connected) {
    mIsClientConnected = connected;
    idlingCheck();
}

void ModifyContentFlow::setClientVisible(bool visible) {
    mIsClientVisible = visible;
    idlingCheck();
}

void ModifyContentFlow::notifyClientActivity() {
    // Updating the time before the check restarts the idle period, which also lifts a limit that
    // was set because a hidden client had gone idle.
    mLastClientActivity = mClock();
    idlingCheck();
}

// The value is passed on but not stored here. When an idle limit ends, idlingCheck takes the
// bandwidth from the configuration instead.
void ModifyContentFlow::setThrottleBandwidthKbps(int64_t kbps) { mControl.bandwidthChanged.notify(kbps); }

// A disconnected client means limited and a visible one means unlimited. For a connected but
// hidden one the time since its last activity decides.
void ModifyContentFlow::idlingCheck() {
    if (!mIsResourceManagementEnabled) return;
    bool shallLimitResourcesUsage = !mIsClientConnected;
    // Dropped on each check, so at most one re-check is pending and a client that became visible
    // or disconnected leaves none behind.
    mIdleCheckTimer.reset();
    if (mIsClientConnected && !mIsClientVisible) {
        const auto now = mClock();
        if (now - mLastClientActivity > kClientIdleLimit) {
            shallLimitResourcesUsage = true;
        } else {
            // With the last activity at 0 s and now at 100 s, the timer is due in 201 s. It then
            // finds 301 s of idleness, which is over 300; at exactly 300 s the test would still
            // fail.
            const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(mLastClientActivity +
                                                                                   kClientIdleRecheck - now);
            mIdleCheckTimer = mOwnerQueue.createTimer(
                    vel::foundation::WrappedTask<void()>([this] { idlingCheck(); }, VEL_SOURCE_LOCATION),
                    vel::foundation::WorkQueueTimer::Mode::SingleShot, due);
        }
    }
    VEL_LOG(VERBOSE, "shallLimitResourcesUsage=[{}] mIsClientConnected=[{}] mIsClientVisible=[{}]",
            shallLimitResourcesUsage, mIsClientConnected, mIsClientVisible);
    // Only a change is announced, so repeated activity reports do not send the same limit again.
    if (shallLimitResourcesUsage == mIsResourcesLimited) return;
    mIsResourcesLimited = shallLimitResourcesUsage;
    if (shallLimitResourcesUsage) {
        mControl.bandwidthChanged.notify(kLimitedBandwidthKbps);
    } else {
        const auto* settings = config();
        // Returns to the user's own limit; 0, also used when there is no configuration, means
        // unlimited.
        mControl.bandwidthChanged.notify(
                settings != nullptr ? settings->get<int64_t>("user.throttle.bandwidthKbps", 0, false) : 0);
    }
}

// Removes journals left by an earlier session and records what was found and what could not be
// deleted as two separate warnings. Neither one stops the run.
void ModifyContentFlow::checkExistingJournalFiles(const std::string& operationName) {
    VEL_LOG(DEBUG, "cleaning existing journal files");
    const auto leftovers = vel::services::downloader::protocol::DownloadProtocol::scanAndDeleteSessionTempFiles(
            mParams.installPath, mParams.installDataPath);
    if (!leftovers.found.empty()) {
        std::string files = joinNames(leftovers.found);
        VEL_LOG(DEBUG, "Journal files exist before start of the flow [{}]. Files [{}]", mParams.installDataPath, files);
        mMonitor.recordWarning(journalWarning(fmt::format("Journal files exist before fresh {} start", operationName),
                                              std::move(files)));
    }
    if (!leftovers.failed.empty()) {
        std::string files = joinNames(leftovers.failed);
        VEL_LOG(ERROR, "Failed to remove journal files from folder [{}]. Files [{}]", mParams.installDataPath, files);
        mMonitor.recordWarning(journalWarning(fmt::format("Cleanup of journal files on fresh {} failed", operationName),
                                              std::move(files)));
    }
}

// The body of the flow's thread. Each pass of the loop is one attempt and ends in an outcome, a
// retry or a final error. Whichever way the loop ends, the run is marked complete.
void ModifyContentFlow::runInstall() {
    ModifyContentFlowResult flowResult;
    int32_t attemptsLeft = mParams.maxRetryCount;
    vel::domain::model::InstallMetrics metrics;
    const DownloadCdn initialCdn = mParams.preferredCdn;
    const std::string offerId = mParams.offerId;
    // Read by the update-method forwarder, which may run on a downloader thread.
    std::atomic<int32_t> attemptNumber{0};

    // Held as a local, so the guard covers all attempts and is released when the run returns.
    const std::unique_ptr<vel::PreventSleepAssertion> keepAwake = gSleepGuardFactory.load()();

    const std::string operationName = vel::domain::model::content::getString(mParams.modifyType);
    // Done once, before the loop: the journals that one attempt writes must still be there for the
    // next.
    if (mParams.isFreshStart && folderExists(mParams.installDataPath)) checkExistingJournalFiles(operationName);
    mParams.isFreshStart = false;

    // Scoped: a downloader thread that fires late reaches nothing once the run is over.
    vel::foundation::ListenerScope<DecidedUpdateMethod> updateMethodForwarder(
            mMonitor.updateMethodDecided,
            [this, &attemptNumber](DecidedUpdateMethod method) {
                updateMethodDecided.notify(method, attemptNumber.load());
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

    const auto currentToken = [this] {
        std::lock_guard lock(mMutex);
        return mAccessToken;
    };

    // The newest failure of a download in this run, retried.
    std::optional<ModifyContentFlowError> downloadFailure;
    // maxRetryCount counts retries, so the first attempt is added: a value of 2 allows three
    // attempts, and 0 allows one.
    ++attemptsLeft;
    while (true) {
        // Copied for each attempt, so that after a failure it can be compared with the token held
        // by then.
        const vel::domain::model::auth::AccessToken token = currentToken();
        ++metrics.counters.startCount;
        attemptNumber = static_cast<int32_t>(metrics.counters.startCount);
        ModifyContentFlowResult attempt = mPipeline(mParams, token, mControl, mMonitor);
        --attemptsLeft;
        if (!attempt.valid()) break;  // reported below; the run still completes

        if (attempt.isOk()) {
            ModifyContentFlowOutcome outcome = attempt.unwrapUnchecked();
            // A pause arrives as a successful outcome, not as an error, and ends this run.
            if (std::holds_alternative<ModifyContentFlowPaused>(outcome)) ++metrics.counters.pauseCount;
            // The outcome carries the last attempt's metrics; those of the retried attempts are
            // added here.
            std::visit([&](auto& ended) { ended.metrics += metrics; }, outcome);
            flowResult = vel::makeOk(std::move(outcome));
            break;
        }

        ModifyContentFlowError error = attempt.unwrapErrorUnchecked();
        mParams.preferredCdn = error.cdn;
        // An error can lower the number of attempts left but not raise it. With 2 left, a
        // maxAttempts of 1 allows one more, while 5 changes nothing.
        if (error.maxAttempts > 0) attemptsLeft = std::min(attemptsLeft, error.maxAttempts);

        bool retry = error.retryable && attemptsLeft > 0;
        if (retry && mParams.isItd) {
            // An Unauthenticated error is worth a retry only if setAuthToken brought another token
            // during the attempt; the same one would be refused again.
            retry = false;
        } else if (retry && isUnauthenticated(error) && currentToken().get() == token.get()) {
            VEL_LOG(WARN, "Stop retrying the Unauthenticated error using not updated token");
            retry = false;
        }

        if (retry) {
            VEL_LOG(INFO, "Retrying install flow after encountering error [{}]", error.message);
            // Rotates only if the run began without a preferred CDN, so a caller's explicit choice
            // is kept. It starts from the CDN of the failed attempt, stored in mParams above.
            if (error.shouldRotateCdn && initialCdn == DownloadCdn::Unspecified) {
                VEL_LOG(INFO, "Changing preferred CDN for download");
                mParams.preferredCdn = rotateCdn(mParams.preferredCdn);
            }
            metrics += error.metrics;
            mMonitor.recordWarning(error);
            // A later download failure replaces an earlier one, so the newest is reported if the
            // retries then fail only to reach the network.
            if (raisedWhileDownloading(error)) downloadFailure = error;
            continue;
        }

        if (downloadFailure && isNetworkPreparation(error)) {
            // The failure is the download's: the retries only found the network still gone.
            VEL_LOG(INFO, "Reporting the download's error [{}] over the retry's [{}]", downloadFailure->message,
                    error.message);
            mMonitor.recordWarning(error);
            ModifyContentFlowError failure = std::move(*downloadFailure);
            // The download failure's own metrics were added to the total when it was retried.
            // Taking the last attempt's metrics instead avoids counting them twice.
            failure.metrics = error.metrics;
            failure.command = error.command;
            error = std::move(failure);
        }
        // Runs after the swap above, so it judges the error that is reported, and before
        // adjustErrorCodeIfItd, which may replace the code it looks at.
        if (raisedWhileDownloading(error)) removeStagedDownload(mParams.installPath, mParams.installDataPath, error);

        ++metrics.counters.errorCount;
        error.metrics += metrics;
        // Records whether the install folder can be read, written and executed at the moment of
        // failure, as context for the report.
        error.errorData.readAccess = vel::PlatformUtils::isReadableFile(mParams.installPath);
        error.errorData.writeAccess = vel::PlatformUtils::isWritableFile(mParams.installPath);
        error.errorData.executeAccess = vel::PlatformUtils::isExecutableFile(mParams.installPath);
        adjustErrorCodeIfItd(mParams.isItd, error);
        flowResult = vel::makeError(std::move(error));
        break;
    }

    // Detached before completion is published, so no late event of this run reaches an owner that
    // already considers it finished. Left to the end of the scope, this would happen only after
    // completed.
    updateMethodForwarder.detach();
    kvpForwarder.detach();
    refreshForwarder.detach();

    VEL_ASSERT(Fatal, flowResult.valid(), "Install flow attempts must produce a result");
    {
        std::lock_guard lock(mMutex);
        mResult = std::move(flowResult);
        // Set under the mutex, so a waiter cannot miss it between testing the predicate and going
        // to sleep.
        mIsCompleted = true;
    }
    mCompletion.notify_all();
    // The thread is still inside this object while listeners run, which is why reset and the
    // destructor wait for its end.
    completed.notify();
}

}  // namespace vel::components::contentInstall
