#pragma once

// The controller that carries out one content download or update for the install flow, and the
// three entry points through which the flow creates, runs and destroys it.

#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadController.h>
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/KvpCopyStage.h>
#include <vel/services/downloader/KvpFileManagement.h>
#include <vel/services/downloader/KvpInfo.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/MapJournal.h>
#include <vel/services/downloader/ObjectPathResolver.h>
#include <vel/services/downloader/Protocol.h>
#include <vel/services/downloader/SessionControlJournal.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace vel::services::downloader {

class ListJournal;
struct JobSet;
struct UpdateWorkSet;
struct PreparePatchPlanResult;

// What run does after a failed attempt.
enum class RetryAction : int32_t {
    Abort = 0,                       // the error goes back to the caller
    Retry = 1,                       // the next attempt
    RestartSession = 2,              // temporary download files deleted, counters stored, the next attempt
    RevertUpdateMethodDecision = 3,  // the normal-or-in-place decision undone, the next attempt
    DisableKvp = 4,                  // the patch plan off for the session, conflict copies removed
};

class UpdateController : public DownloadController {
public:
    // Which session counter a failure increments.
    enum class ErrorCounter : int32_t { None = 0, KppDownload = 1, KpsDownload = 2 };

    struct DetermineRetryActionResult {
        RetryAction action = RetryAction::Abort;
        ErrorCounter counter = ErrorCounter::None;
        bool report = true;  // the error goes to the monitor before the next attempt

        bool operator==(const DetermineRetryActionResult&) const = default;
    };

    UpdateController(const protocol::Params& params, protocol::Control& control, protocol::Monitor& monitor);
    ~UpdateController() override;

    // Attempts, patch-plan or normal as the session control journal allows, until one succeeds
    // (also paused or cancelled) or the retry rules give up: at most 5, at most 3 in a row failing
    // with one type. The error is the last attempt's. On the caller's thread; never reads the control.
    Result<protocol::DownloadSuccess, DownloadError> run(const protocol::UrlInfo& urlInfo) override;

    // By the internal error, then by the type; reads mIsInPlaceUpdate and, for internal error 1,
    // whether the update method is still open.
    DetermineRetryActionResult determineRetryAction(const protocol::Error& error) const;

    // The session control journal as a run starts: a journal that cannot be loaded is reported
    // to the monitor and read as empty.
    SessionControlState readSessionControlState();
    // Loads a fresh copy of the journal, applies the pairs in order and saves it; a failed load or
    // save is reported to the monitor with the controller's flags. Keys not named keep their values.
    SessionControlUpdate updateSessionControlJournal(std::initializer_list<SessionControlPair> pairs);

protected:
    using AttemptFunction = std::function<Result<protocol::Success, DownloadError>(const protocol::UrlInfo&)>;

    // One attempt through the patch plan: preparation, preallocation, the three copy stages,
    // shrinking, verification, destaging, deletions and clean-up.
    Result<protocol::Success, DownloadError> runKVPAttempt(const protocol::UrlInfo& urlInfo);
    // The staged files of every modified and added target, with the registry that knows them.
    Result<KvpFileManagement, DownloadError> preAllocateKvpFiles(PreparePatchPlanResult& prepared);
    // Cuts the staged files of the shrink list to their target sizes; failures are logged.
    void shrinkKvpInPlaceFiles(const KvpFileManagement& files) const;

    // Test seams: when set, run calls these in place of runAttempt and runKVPAttempt.
    AttemptFunction mAttemptSeam;
    AttemptFunction mKvpAttemptSeam;

    // One normal attempt: work sets, downloads, patches, verification, destaging and clean-up.
    Result<protocol::Success, DownloadError> runAttempt(const protocol::UrlInfo& urlInfo);
    // A CRC pass over the selection: the installed files (initialScan) or the staged copies with
    // suffix; the error text encodes the missing and corrupted indices.
    Result<void, std::string> scanVerifyFiles(const std::string& suffix, bool initialScan);
    Result<void, std::string> processScanResults(const std::vector<DownloadArchiveFile>& selection,
                                                 const ListJournal& crcJournal, const std::string& suffix,
                                                 bool initialScan) const;

    // The work-set transfers download through the controller with its params and monitor.
    friend Result<int64_t, IndexedError> downloadJobSet(UpdateController&, const JobSet&, const Range&,
                                                        SessionJournalRef, const std::string&, DownloadStep, bool);
    friend Result<int64_t, IndexedError> downloadPatchDiffs(UpdateController&, const UpdateWorkSet&,
                                                            const std::string&);
    friend Result<void, DownloadError> prepareRemotePatchJobs(UpdateController&, UpdateWorkSet&, ListJournal&,
                                                              const std::string&);
    friend Result<int64_t, IndexedError> distributeLocalDeltas(UpdateController&, const UpdateWorkSet&, ListJournal&);

    bool mIsRunningKvp = false;     // the current attempt follows the patch plan
    bool mIsInPlaceUpdate = false;  // the update method decided for the patch plan is in place

    // The copy stages of a patch-plan attempt, on the attempt's thread. Copy failures are reports:
    // a local stage always succeeds with its done byte count.
    template <KvpCopyStage Stage>
    Result<int64_t, IndexedError> applyKvpLocalCopy(const KvpInfo& kvpInfo, KvpFileManagement& files,
                                                    DownloadStep step);
    // The main patch stream, then the locale one; the bytes downloaded in this run, at most the
    // total of both. A failed stream is an error with internal error 6.
    Result<int64_t, IndexedError> applyKvpRemoteCopy(const KvpInfo& kvpInfo, KvpFileManagement& files);
    // One job per operation still to do, in plan order, keyed by its operation index.
    template <KvpCopyStage Stage>
    std::vector<DownloadJob> prepareOrderedKvpCopyJobs(const KvpInfo& kvpInfo, int64_t& done, int64_t& total,
                                                       MapJournal& stageJournal, KvpFileManagement& files) const;
    // One job per (input, output) pair still to do: LocalCopy over the local copy operations
    // ("Src"), RemoteCopy and RemoteLocaleCopy over the stream copy operations ("RC", "RL").
    template <CopyContext Context>
    std::vector<DownloadJob> prepareUnorderedKvpCopyJobs(const KvpInfo& kvpInfo, int64_t& done, int64_t& total,
                                                         ListJournal& journal, KvpFileManagement& files) const;
};

std::unique_ptr<UpdateController> createUpdateController(const protocol::Params& params, protocol::Control& control,
                                                         protocol::Monitor& monitor);
Result<protocol::DownloadSuccess, DownloadError> runUpdateController(UpdateController& controller,
                                                                     const protocol::UrlInfo& urlInfo);
void destroyUpdateController(std::unique_ptr<UpdateController>& controller);

}  // namespace vel::services::downloader
