/*
 * Runs attempt after attempt for one download or update until one succeeds or the retry rules give
 * up. Before an attempt, run chooses between the patch plan and the normal path; after a failure,
 * determineRetryAction maps the error to an action and a counter, and run carries them out. The
 * failure counts and the patch-plan state live twice: in locals that steer the current run, and in
 * the session control journal, which is read once at the start and updated along the way so that
 * the next run can go on from it. Trouble with that journal becomes a monitor warning and does not
 * stop the run.
 */
#include <vel/services/downloader/UpdateController.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/MapJournal.h>
#include <vel/services/downloader/PreparePatchPlan.h>
#include <vel/services/downloader/UpdateCleanup.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace vel::services::downloader {

UpdateController::UpdateController(const protocol::Params& params, protocol::Control& control,
                                   protocol::Monitor& monitor)
    : DownloadController(params, control, monitor) {}

UpdateController::~UpdateController() = default;

namespace {

// The two limits of a single run. Both are counted in locals that start at 0, so neither outlives
// the call.
constexpr int kMaxAttempts = 5;
constexpr int kMaxSameTypeInARow = 3;
// These two limits apply to counts kept in the journal, so failures add up across runs. If three
// runs each end after three kps failures that were retried, the count stands at 9 and the fourth
// run starts on the normal path.
constexpr int64_t kKppDownloadErrorLimit = 3;
constexpr int64_t kKpsDownloadErrorLimit = 9;
// The patch-plan states besides 0, which leaves the plan allowed. Both rule out further patch-plan
// attempts; they differ in the result, since a success after a hand-over is still returned with
// the patch-plan mark.
constexpr int64_t kKvpDisabled = 1;
constexpr int64_t kKvpHandedOver = 2;

std::string key(std::string_view name) { return std::string(name); }

// A verification failure gets another attempt with the patch plan off, even if the failed attempt
// was already a normal one. A type not listed here ends the run.
RetryAction byType(const DownloadError& error) {
    switch (error.type) {
    case DownloadErrorCode::VerificationFailure: return RetryAction::DisableKvp;
    case DownloadErrorCode::FileError: return RetryAction::Retry;
    default: return RetryAction::Abort;
    }
}

}  // namespace

Result<protocol::DownloadSuccess, DownloadError> UpdateController::run(const protocol::UrlInfo& urlInfo) {
    const SessionControlState journal = readSessionControlState();
    // From here on the locals decide and the journal's values are not read back into them. A
    // failed save therefore costs the next run its memory of the failures, but not this one.
    int64_t kvpRunningState = static_cast<int32_t>(journal.runningState());
    int64_t kppDownloadErrCount = journal.kppErrors();
    int64_t kpsDownloadErrCount = journal.kpsErrors();

    DownloadError lastError;
    int sameTypeCount = 0;
    int attemptCount = 0;
    DownloadErrorCode previousType = DownloadErrorCode::None;
    for (;;) {
        // lastError is filled whenever this holds, because both counts start at 0 and grow only
        // through attempts. The error has then already been through its action, and through the
        // monitor if it was to be reported.
        if (sameTypeCount >= kMaxSameTypeInARow || attemptCount >= kMaxAttempts) {
            return makeError(std::move(lastError));
        }
        const bool isKvpFeatureAvailable = mParams.knownVersionPatching && mParams.jobKind == 1;
        const bool hasKvpInfo = !urlInfo.kppUrl.empty() && mParams.kppFileSize > 0 && !urlInfo.kpsUrl.empty() &&
                                mParams.kpsFileSize > 0;
        // Reaching a limit keeps the patch plan out of this attempt without touching
        // kvpRunningState, so a normal success that follows is not taken for a handed-over one.
        const bool isKppDownloadErrorAfterRetries = kppDownloadErrCount >= kKppDownloadErrorLimit;
        const bool isTooManyKpsDownloadError = kpsDownloadErrCount >= kKpsDownloadErrorLimit;
        const bool isKvpEnabledByJournal = kvpRunningState == 0;
        VEL_LOG(INFO,
                "hasKvpInfo: urlInfo.kppUrl.empty() {}, mParams.kppFileSize {}, urlInfo.kpsUrl.empty() {}, "
                "mParams.kpsFileSize {}",
                urlInfo.kppUrl.empty(), mParams.kppFileSize, urlInfo.kpsUrl.empty(), mParams.kpsFileSize);
        // Decided afresh for each attempt and kept in the member afterwards, since
        // updateSessionControlJournal stamps it on its own warnings.
        mIsRunningKvp = isKvpEnabledByJournal && isKvpFeatureAvailable && hasKvpInfo &&
                        !isKppDownloadErrorAfterRetries && !isTooManyKpsDownloadError;
        VEL_LOG(INFO,
                "KVP decision: mIsRunningKvp {}, isKvpEnabledByJournal {}, isKvpFeatureAvailable {}, hasKvpInfo {}, "
                "isKppDownloadErrorAfterRetries {}, isTooManyKpsDownloadError {}",
                mIsRunningKvp, isKvpEnabledByJournal, isKvpFeatureAvailable, hasKvpInfo, isKppDownloadErrorAfterRetries,
                isTooManyKpsDownloadError);
        mMonitor.onKvpDecided.notify(mIsRunningKvp);

        Result<protocol::Success, DownloadError> attempt =
                mIsRunningKvp ? (mKvpAttemptSeam ? mKvpAttemptSeam(urlInfo) : runKVPAttempt(urlInfo))
                              : (mAttemptSeam ? mAttemptSeam(urlInfo) : runAttempt(urlInfo));
        ++sameTypeCount;
        if (attempt.isOk()) {
            return makeOk(protocol::DownloadSuccess{
                    attempt.peekUnchecked(), mIsRunningKvp || kvpRunningState == kKvpHandedOver, mIsInPlaceUpdate});
        }
        lastError = std::move(attempt).unwrapErrorUnchecked();
        // Both flags have to be set before determineRetryAction, which reads the in-place one.
        // That one is or-ed, so a mark the attempt itself put on the error survives.
        lastError.isRunningKvp = mIsRunningKvp;
        lastError.isInPlaceUpdate = lastError.isInPlaceUpdate || mIsInPlaceUpdate;

        const DetermineRetryActionResult r = determineRetryAction(lastError);
        // The count is stored before the action is looked at, so a failure that aborts the run is
        // remembered too.
        if (r.counter == ErrorCounter::KppDownload) {
            ++kppDownloadErrCount;
            updateSessionControlJournal({{key(names::kKppDownloadErrCount), kppDownloadErrCount}});
        } else if (r.counter == ErrorCounter::KpsDownload) {
            ++kpsDownloadErrCount;
            updateSessionControlJournal({{key(names::kKpsDownloadErrCount), kpsDownloadErrCount}});
            // Equality adds the note only to the failure that reaches the limit.
            if (kpsDownloadErrCount == kKpsDownloadErrorLimit) {
                lastError.extraContext =
                        fmt::format("kps failed {}; {}", kKpsDownloadErrorLimit, lastError.extraContext);
            }
        }

        switch (r.action) {
        // Leaves before the warning below: the caller receives this error directly.
        case RetryAction::Abort: return makeError(std::move(lastError));
        case RetryAction::Retry: break;
        case RetryAction::RestartSession:
            (void)protocol::DownloadProtocol::scanAndDeleteSessionTempFiles(mParams.installFolder,
                                                                            mParams.journalFolder);
            // Written after the deletion, so these values stand whatever the deletion removed. A
            // pair without a value erases its key: with kvpRunningState 0 the CRC mark goes,
            // otherwise it is set to 1.
            updateSessionControlJournal(
                    {{key(names::kKppDownloadErrCount), kppDownloadErrCount},
                     {key(names::kKvpRunningState), kvpRunningState},
                     {key(names::kEncounteredCrcErr),
                      kvpRunningState != 0 ? std::optional<int64_t>(1) : std::optional<int64_t>()}});
            break;
        case RetryAction::RevertUpdateMethodDecision:
            PreparePatchPlan::revertUpdateMethodDecision(mParams, mMonitor);
            break;
        case RetryAction::DisableKvp:
            // State 1 is final. State 2 can still drop to 1 when the normal pass after a hand-over
            // fails verification, and a later success then loses the patch-plan mark.
            if (kvpRunningState != kKvpDisabled) {
                kvpRunningState =
                        lastError.internalError == static_cast<uint32_t>(InternalErrorType::NormalPassAfterPatchPlan)
                                ? kKvpHandedOver
                                : kKvpDisabled;
                updateSessionControlJournal(
                        {{key(names::kKvpRunningState), kvpRunningState}, {key(names::kEncounteredCrcErr), 1}});
            }
            // Outside the test above, so the conflict copies are removed each time this action is
            // taken, even with the state already at 1.
            FileIoUtil::removeFilesWithSuffixRecursively(mParams.installFolder, FileIoUtil::kConflictSrcSuffix);
            break;
        default:
            VEL_ASSERT_UNCONDITIONAL(Fatal, "Unexpected retry action: {}", static_cast<int32_t>(r.action));
            return makeError(std::move(lastError));
        }
        if (r.report) {
            mMonitor.onWarning.notify(lastError);
        }
        // The attempt was counted above as if it repeated the type; a new type starts again at 1.
        // Two file errors, a verification failure and two more file errors give 1, 2, 1, 1, 2, so
        // the run ends on the fifth attempt and not on three in a row.
        if (lastError.type != previousType) {
            sameTypeCount = 1;
        }
        previousType = lastError.type;
        ++attemptCount;
    }
}

// Only decides; counting, storing and reporting are left to run.
UpdateController::DetermineRetryActionResult UpdateController::determineRetryAction(
        const protocol::Error& error) const {
    // There is no default label: a value outside the enum drops out of the switch to the assertion
    // and ends as Abort.
    switch (static_cast<InternalErrorType>(error.internalError)) {
    case InternalErrorType::None:
    case InternalErrorType::FileSinkCreation: return {byType(error), ErrorCounter::None, true};
    case InternalErrorType::KvpNormalMethodDiskFull:
        return {PreparePatchPlan::isUpdateMethodUndecided(mParams) ? RetryAction::RevertUpdateMethodDecision
                                                                   : byType(error),
                ErrorCounter::None, true};
    case InternalErrorType::KppDownload: return {byType(error), ErrorCounter::KppDownload, true};
    case InternalErrorType::KppMismatch:
        VEL_LOG(DEBUG, "kpp file mismatch, inplace [{}]", mIsInPlaceUpdate);
        // Either flag is enough to keep the session's temporary files, in which case the error
        // type chooses the action. Both ways the mismatch counts as a kpp failure.
        if (!mIsInPlaceUpdate && !error.isInPlaceUpdate) {
            return {RetryAction::RestartSession, ErrorCounter::KppDownload, true};
        }
        return {byType(error), ErrorCounter::KppDownload, true};
    // This is the patch plan asking for a normal pass, so no warning is sent. It still uses up one
    // of the run's attempts.
    case InternalErrorType::NormalPassAfterPatchPlan: return {RetryAction::DisableKvp, ErrorCounter::None, false};
    case InternalErrorType::KpsDownload: return {byType(error), ErrorCounter::KpsDownload, true};
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Unexpected internal error type: {}", error.internalError);
    return {RetryAction::Abort, ErrorCounter::None, true};
}

namespace {

DownloadError loadFailure(const std::string& reason) {
    return makeDownloadError(DownloadErrorCode::FileError,
                             fmt::format("Failed to load session control journal: {}", reason));
}

}  // namespace

SessionControlState UpdateController::readSessionControlState() {
    MapJournal journal({MapJournalName::UMD, mParams.journalFolder});
    if (auto loaded = journal.load(); loaded.isError()) {
        DownloadError error = loadFailure(loaded.peekErrorUnchecked());
        error.isRunningKvp = mIsRunningKvp;
        error.isInPlaceUpdate = mIsInPlaceUpdate;
        mMonitor.onWarning.notify(error);
        return {};
    }
    SessionControlState state;
    state.encounteredCrcErr = journal.get(std::string(names::kEncounteredCrcErr));
    state.kppDownloadErrCount = journal.get(std::string(names::kKppDownloadErrCount));
    state.kvpRunningState = journal.get(std::string(names::kKvpRunningState));
    state.kpsDownloadErrCount = journal.get(std::string(names::kKpsDownloadErrCount));
    return state;
}

// The first returned flag tells whether the load worked, the second whether the save did.
SessionControlUpdate UpdateController::updateSessionControlJournal(std::initializer_list<SessionControlPair> pairs) {
    const auto report = [&](DownloadError error) {
        error.isRunningKvp = mIsRunningKvp;
        error.isInPlaceUpdate = mIsInPlaceUpdate;
        mMonitor.onWarning.notify(error);
    };
    // A fresh object each time: the file may have been written by the update-method decision.
    MapJournal journal({MapJournalName::UMD, mParams.journalFolder});
    if (auto loaded = journal.load(); loaded.isError()) {
        report(loadFailure(loaded.peekErrorUnchecked()));
        // Returning before the save keeps a journal that could not be read from being replaced by
        // one holding just these pairs.
        return {false, false};
    }
    for (const SessionControlPair& pair : pairs) {
        if (pair.value) {
            journal.setLocked(pair.key, *pair.value);
        } else {
            journal.eraseLocked(pair.key);
        }
    }
    if (auto saved = journal.save(); saved.isError()) {
        report(saved.peekErrorUnchecked());
        return {true, false};
    }
    return {true, true};
}

std::unique_ptr<UpdateController> createUpdateController(const protocol::Params& params, protocol::Control& control,
                                                         protocol::Monitor& monitor) {
    return std::make_unique<UpdateController>(params, control, monitor);
}

Result<protocol::DownloadSuccess, DownloadError> runUpdateController(UpdateController& controller,
                                                                     const protocol::UrlInfo& urlInfo) {
    return controller.run(urlInfo);
}

// Leaves the caller's pointer null, so a second call does nothing.
void destroyUpdateController(std::unique_ptr<UpdateController>& controller) { controller.reset(); }

}  // namespace vel::services::downloader
