/*
 * Synchronizes one set of local save files with its cloud copy, as a chain of asynchronous steps
 * that report back on the session's queue. A run reads the local state and the locked remote state
 * side by side, joins them, compares snapshot ids and histories, and then pulls, pushes, reports a
 * conflict or ends. File work goes to the global IO queue on copies of the state, and results
 * return through callbacks tied to the session's lifetime object, so dropping that object silences
 * work still under way. The cloud lock is shared by the steps: a timer keeps it alive, a step that
 * lacks it takes it again, and the end of the run gives it back. A run ends in finishSync or stop,
 * and its final status goes out at most once.
 */
#include <vel/services/cloudsync/CloudSyncSession.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/file/RetriedFile.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/Encodings.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/cloudsync/LocalStateBackup.h>
#include <vel/services/cloudsync/LocalStateFile.h>
#include <vel/services/cloudsync/LockRequests.h>
#include <vel/services/cloudsync/RegularFiles.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>
#include <vel/services/settings/Mode.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vel::services::cloudsync {

namespace {

using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::cloudsync::CloudSyncConflictResolution;
using vel::domain::model::cloudsync::CloudSyncType;
using vel::domain::model::cloudsync::SyncStatus;
using vel::foundation::SourceLocation;
using vel::foundation::WorkQueueHandle;
using vel::foundation::WrappedTask;

constexpr int32_t kCloudSyncFeatureArea = 15;
// The lock is extended once this many seconds or fewer remain. scheduleLockRefresh and refreshLock
// must use the same value, or the timer would fire at a moment when refreshLock still finds it too
// early.
constexpr int64_t kRefreshLeadSeconds = 30;

// Goes through the unchecked singleton pointer, so a process without a configuration system gets
// the fallback instead of a null access.
template <class T>
T setting(const char* key, T fallback) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<T>(key, fallback, false) : fallback;
}

// The test switches exist only in a configurable build.
template <class T>
T qaSetting(const char* key, T fallback) {
    // The branch is chosen at compile time. In a build that is not configurable the key is never
    // looked up, so a qa entry left in the configuration cannot change a run there.
    if constexpr (vel::isConfigurableBuild) {
        return setting<T>(key, fallback);
    } else {
        (void)key;
        return fallback;
    }
}

// Turns configured seconds into milliseconds: the default 30 gives 30000. Zero and negative values
// both give 0, and the test has to come before the cast, because a negative number cast to
// uint64_t would turn into an enormous budget.
uint64_t getRetrievalBudgetMs(CloudSyncType type) {
    const char* key =
            type == CloudSyncType::PreGameLaunch ? "cloudsync.preGameRetrievalBudget" : "cloudsync.retrievalBudget";
    const int64_t seconds = setting<int64_t>(key, 30);
    return seconds <= 0 ? 0 : static_cast<uint64_t>(seconds) * 1000;
}

// Clamps while the value is still signed: -5 and 0 give 1, 50 gives 16. Casting first would make a
// negative setting huge and let it through as 16.
uint64_t getMaxConcurrentUploads() {
    const int32_t configured = setting<int32_t>("cloudsync.maxConcurrentUploads", 4);
    return static_cast<uint64_t>(std::clamp(configured, 1, 16));
}

// Compared with the lock's expiresAt, so both have to count seconds on the same clock.
int64_t nowSeconds() { return vel::foundation::utils::Singleton<vel::IClock>::getMutable().nowSeconds(); }

// The steady clock never runs backwards, so a change of the system time cannot upset the spacing
// of the progress log.
int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// Does nothing without a telemetry instance. The id is taken by reference, so a caller whose
// session may be gone by now has to pass a copy of its own.
void sendPushCompleteTelemetry(const CloudId& cloudId, const std::string& type) {
    auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
    if (telemetry == nullptr) return;
    vel::foundation::TelemetryEvent event("game.cloud.pushcomplete");
    event.setParam("cloud_id", cloudId.get());
    event.setParam("type", type);
    telemetry->logTelemetryEvent(event);
}

// Tells whether this machine has recorded the snapshot before. compareStates uses the answer to
// decide if the cloud is still the one this machine last synchronized with.
bool historyHolds(const LocalState& state, const SnapshotId& id) {
    return std::find(state.history.begin(), state.history.end(), id) != state.history.end();
}

// Valid and Unknown do not count as unusable. compareStates ends the run on Unavailable before it
// asks here, so at that call the answer depends on Missing and InvalidManifest.
bool isUnusable(RemoteStateStatus status) {
    return status == RemoteStateStatus::Missing || status == RemoteStateStatus::InvalidManifest ||
           status == RemoteStateStatus::Unavailable;
}

// The session's two state folders, made before anything is written into them.
bool createStateFolders(const std::string& quarnFolder, const std::string& ambrelFolder) {
    // Stops at the first folder that fails. Callers take false as the sign to write no state at
    // all, so a half-made pair of folders never receives a state file from them.
    for (const std::string* folder : {&quarnFolder, &ambrelFolder}) {
        if (!createStateFolder(*folder)) {
            VEL_LOG(ERROR, "[CloudSync] Could not create the state folder [{}]: {}", *folder, std::strerror(errno));
            return false;
        }
    }
    return true;
}

// The temporary folder carries the cloud id, which keeps downloads for different ids apart under
// one parent. Unzipping is switched on because the push side sends compressed files with a gzip
// content encoding.
vel::services::DownloaderConfig downloaderConfig(const std::string& quarnFolder, const CloudId& cloudId) {
    vel::services::DownloaderConfig config;
    config.tempFileFolder = vel::fs::joinPath(quarnFolder, fmt::format("{}_DownloadTemp", cloudId.get()));
    config.unzipTempFile = true;
    config.pauseOnDownloadError = false;
    config.markFullPausedFilesComplete = false;
    config.featureArea = vel::domain::model::FeatureArea{kCloudSyncFeatureArea};
    config.telemetryType = "cloudsync";
    return config;
}

// Result of comparing two different snapshots by their histories. Conflict means that neither side
// is known to have grown out of the other.
enum class ConflictCheckResult : int32_t { RemoteNewer = 0, LocalNewer = 1, Conflict = 2 };

// Decides which side descends from the other. If the cloud is at B and the local history holds A
// and B with C as the current id, B is found locally and the result is LocalNewer. If the cloud is
// at D with the snapshots A, C and D, the local C is found there and the result is RemoteNewer. If
// the cloud's list is A, B, D instead, neither search succeeds and the result is Conflict. The
// caller must have ruled out an empty remote id and equal ids.
ConflictCheckResult findConflictCheckResult(const LocalState& localState, const RemoteState& remoteState) {
    const std::string remoteId = remoteState.manifest.snapshotId().get();
    const std::string& currentId = localState.currentLocalSnapshotId.get();
    if (remoteId.empty()) {
        vel::foundation::detail::assertFailed(
                vel::foundation::AssertLevel::Fatal, "remoteState.manifest.isValid()", "", 922,
                "findConflictCheckResult", 0,
                vel::foundation::detail::assertMessage("RemoteState has to be valid at this point"));
    }
    if (remoteId == currentId) {
        vel::foundation::detail::assertFailed(
                vel::foundation::AssertLevel::Fatal,
                "(remoteState.manifest.snapshotId().get() != localState.currentLocalSnapshotId.get())", "", 924,
                "findConflictCheckResult", 0,
                vel::foundation::detail::assertMessage("RemoteState and LocalState cannot be identical at this point"));
    }
    // A side without files has nothing to lose, so the other one wins before any history is read.
    // With both sides empty the local test comes first and the result is RemoteNewer.
    if (localState.filesMap.empty()) return ConflictCheckResult::RemoteNewer;
    if (remoteState.manifest.files.empty()) return ConflictCheckResult::LocalNewer;
    const std::vector<SnapshotId>& remoteHistory = remoteState.manifest.snapshots;
    // Saves without any recorded history cannot be placed before or after the cloud. With the flag
    // set they give way to a cloud that has a history; with the flag off, the default, the
    // searches below decide.
    if (localState.history.empty() && !remoteHistory.empty() &&
        setting<bool>("flags.ignoreLocalStateWithoutHistory", false)) {
        return ConflictCheckResult::RemoteNewer;
    }
    // The cloud's snapshot is one this machine already went through, so the local saves were built
    // on top of it. The search runs from the back, but only whether the id is present matters.
    if (std::find_if(localState.history.rbegin(), localState.history.rend(),
                     [&](const SnapshotId& id) { return id.get() == remoteId; }) != localState.history.rend()) {
        return ConflictCheckResult::LocalNewer;
    }
    // The cloud once held exactly the present local snapshot and has moved on from it, so pulling
    // loses no local change.
    if (std::find_if(remoteHistory.begin(), remoteHistory.end(),
                     [&](const SnapshotId& id) { return id.get() == currentId; }) != remoteHistory.end()) {
        return ConflictCheckResult::RemoteNewer;
    }
    return ConflictCheckResult::Conflict;
}

// A cloud copy of exactly the files a non-recursive selection takes from these saves.
bool isRemoteStateIncomplete(const LocalState& localState, const RemoteState& remoteState) {
    // The id match alone is not enough: without local files there would be no more complete set to
    // push over the cloud.
    return !localState.filesMap.empty() &&
           localState.incompleteLocalSnapshotId.get() == remoteState.manifest.snapshotId().get();
}

}  // namespace

// Meeting point of the two reads begun in start. The session owns it through mPendingRetrieval and
// the callbacks hold weak references, so resetting that member discards both halves, together with
// the remote retrieval the record keeps.
struct CloudSyncSession::StateRetrieval {
    std::optional<LocalState> localState;
    std::optional<RemoteStateResult> remoteStateResult;
    std::shared_ptr<RemoteStateRetrievalContext> remoteRetrieval;
};

// The download callback takes its weak token from mLifetime while the members are being
// initialized, so mLifetime has to be declared ahead of mDownloadManager. The callback locks that
// token before it touches the session; after cancelPendingWork has reset mLifetime, a late
// download result is dropped.
CloudSyncSession::CloudSyncSession(WorkQueueHandle queue, const UserInfo& user, const CloudSyncInputParams& params)
    : mQueue(queue),
      mUserInfo(user),
      mSyncType(params.syncType),
      mCloudId(params.cloudId),
      mQuarnFolder(params.cloudSyncFolder),
      mAmbrelFolder(params.legacySaveFolder),
      mSaveFileCriteria(params.saveFileCriteria),
      mLifetime(std::make_unique<vel::foundation::Lifetime>()),
      mDownloadManager(
              downloaderConfig(params.cloudSyncFolder, params.cloudId),
              [](long long received, long long total) {
                  VEL_LOG(VERBOSE, "[CloudSync] Download Progress Update: bytesReceived [{}] bytesTotal [{}]", received,
                          total);
              },
              [this, weak = mLifetime->weak()](vel::services::DownloadResult result) {
                  if (const auto token = weak.lock()) onRemotePullComplete(result);
              },
              nullptr, queue),
      mUploadManager(vel::domain::model::FeatureArea{kCloudSyncFeatureArea}, getMaxConcurrentUploads()) {
    // The listener captures the time stamp and not the session, since progress may be reported
    // away from the session's queue.
    mUploadManager.onUploadProgressUpdate.addListener(
            {[last = mLastUploadProgressLog](int64_t sent, int64_t total) {
                 const int64_t now = steadyNanos();
                 int64_t previous = last->load();
                 // The first report is always logged, later ones at most every 3 s.
                 if (previous != 0 && now - previous < 3'000'000'000) return;
                 // If two reports pass the time test together, one replaces the stamp and logs,
                 // and the other finds the value changed and returns. With a stamp at 10 s, a
                 // report at 12 s is skipped and one at 13 s is logged.
                 if (!last->compare_exchange_strong(previous, now)) return;
                 VEL_LOG(VERBOSE, "[CloudSync] Upload Progress Update: bytesSent [{}] bytesTotal [{}]", sent, total);
             },
             vel::foundation::Event<int64_t, int64_t>::nextId(), SourceLocation{"", "CloudSyncSession", __LINE__}});
    // The upload result is moved to the session's queue, so onUploadComplete runs in turn with the
    // other steps and not beside them.
    mUploadManager.onAllUploadsComplete = dispatchResult(
            mQueue, *mLifetime,
            [this](vel::Result<void, vel::services::HttpResponse>&& result) { onUploadComplete(std::move(result)); });
}

// Pending work is cancelled first so that no callback reaches a session being torn down. The lock
// id is empty if finishSync or stop has given the lock up; after a run in which the release did
// not answer 200 it is still set, and the release is tried once more. An exception leaving a
// destructor would end the process, hence the catch.
CloudSyncSession::~CloudSyncSession() {
    try {
        cancelPendingWork();
        if (!mRemoteState.lock.id.empty()) {
            VEL_LOG(DEBUG, "[CloudSync] Releasing lock on exit");
            // Answered outside the session's queue, which this blocks.
            (void)releaseLockSync(mRemoteState.lock.id, mUserInfo);
        }
    } catch (...) {}
}

// Once mLifetime is reset this returns an empty weak pointer, whose lock yields null, so a caller
// sees a stopped session just as it sees a destroyed one.
std::weak_ptr<std::monostate> CloudSyncSession::alive() const {
    return mLifetime ? mLifetime->weak() : std::weak_ptr<std::monostate>();
}

// Both times come from the states held at the moment of the call. If the run is stopped before the
// two reads have joined, they describe the initial states.
SyncStatusUpdate CloudSyncSession::statusUpdate(SyncStatus status) const {
    return SyncStatusUpdate{status, newestLastModified(mLocalState), newestLastModified(mRemoteState)};
}

// ---- start and comparison ----

void CloudSyncSession::start() {
    if (!mLifetime) return;  // stopped before it started
    VEL_LOG(DEBUG, "[CloudSync] Computing RemoteState and LocalState...");
    auto retrieval = std::make_shared<StateRetrieval>();
    // The local state task below receives the staging area and may already prepare uploads for the
    // push that normally follows a game, so the area has to exist by then. For the other sync
    // types it is made later, in pushToRemoteInternal.
    if (mSyncType == CloudSyncType::PostGameTermination) ensureUploadStagingArea();
    mPendingRetrieval = retrieval;
    // A strong reference in the callbacks would keep the record alive after cancelPendingWork had
    // dropped it, and a stopped run could still join.
    std::weak_ptr<StateRetrieval> weak = retrieval;

    if (!mQueue.isValid()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid target queue");
    } else {
        startLocalStateTask(*mSaveFileCriteria, mCloudId, mUserInfo.userId, mQuarnFolder, mAmbrelFolder,
                            mUploadStagingArea, mQueue,
                            guarded([this, weak](LocalState&& state, RemotePushRequests&& prepared) {
                                const auto strong = weak.lock();
                                if (!strong) return;
                                strong->localState = std::move(state);
                                mPreparedPushRequests = std::move(prepared);
                                tryJoin(strong);
                            }));
    }

    // Before a game a pull is the usual outcome, and a read lock is enough for that; pushToRemote
    // promotes it if the comparison turns out otherwise. The other sync types begin with the write
    // lock.
    const LockType lockType = mSyncType == CloudSyncType::PreGameLaunch ? LockType::Read : LockType::Write;
    retrieval->remoteRetrieval = retrieveLockedRemoteState(
            lockType, getRetrievalBudgetMs(mSyncType), mCloudId, mUserInfo, mSaveFileCriteria,
            makeLockAcquiredHandler(), dispatchResult(mQueue, *mLifetime, [this, weak](RemoteStateResult&& result) {
                const auto strong = weak.lock();
                if (!strong) return;
                strong->remoteStateResult = std::move(result);
                tryJoin(strong);
            }));
}

// Called after each half arrives. The first call finds the other half missing and returns, the
// second goes on. Both callbacks run on the session's queue, so the record needs no lock of its
// own.
void CloudSyncSession::tryJoin(const std::shared_ptr<StateRetrieval>& retrieval) {
    if (!alive().lock() || !retrieval->localState || !retrieval->remoteStateResult) return;
    // Both results leave the record before it goes with the pending retrieval.
    RemoteStateResult remote = std::move(*retrieval->remoteStateResult);
    LocalState local = std::move(*retrieval->localState);
    mPendingRetrieval.reset();
    onStatesRetrieved(std::move(remote), std::move(local));
}

std::function<void(Lock)> CloudSyncSession::makeLockAcquiredHandler() {
    // The grant is handed to the queue because it may arrive on another thread. The raw session
    // pointer is used only while the weak token is held; user and cloud id are copied so that a
    // lock can be given back without the session. Storing the lock here, apart from the
    // retrieval's result, lets the refresh timer run while the manifest is still being read.
    return [queue = mQueue, session = this, weak = alive(), user = mUserInfo, cloudId = mCloudId](Lock lock) {
        queue.push(WrappedTask<void()>(
                [queue, session, weak, user, cloudId, lock = std::move(lock)]() {
                    // finishSync sets mFinished but leaves mLifetime in place, so the token alone
                    // does not show that the run is over.
                    if (const auto token = weak.lock(); token && !session->mFinished) {
                        session->mRemoteState.lock = lock;
                        session->scheduleLockRefresh();
                        return;
                    }
                    // The run ended (or the session went) before the grant arrived.
                    releaseLock(lock.id, user, queue, [cloudId](HttpResult&& result) {
                        if (result.statusCode != 200) {
                            VEL_LOG(WARN, "[CloudSync] Failed to release abandoned lock: [{}]", result.error);
                        }
                        sendLockTelemetry(cloudId, "ReleaseLock", result);
                    });
                },
                SourceLocation{"", "operator()", __LINE__}));
    };
}

// Entered once per start, when both halves are there. A failed remote read ends the run with the
// status the retrieval chose, and the local state is dropped without being acted on.
void CloudSyncSession::onStatesRetrieved(RemoteStateResult&& remote, LocalState&& local) {
    if (qaSetting<bool>("qa.cloudSyncForceUnavailableLock", false)) {
        finishSync(SyncStatus::UnavailableLock);
        return;
    }
    if (!remote.isOk()) {
        const RemoteStateRetrievalError error = remote.unwrapErrorUnchecked();
        VEL_LOG(ERROR, "{}", error.message);
        onSyncComplete(error.status);
        return;
    }
    RemoteState state = remote.unwrapUnchecked();
    // The acquired handler stores the lock directly in mRemoteState, where it may have been
    // refreshed since. It is carried over before the assignment, which would otherwise wipe it and
    // leave the cloud locked with no id to release it by.
    state.lock = mRemoteState.lock;
    mRemoteState = std::move(state);
    mLocalState = std::move(local);
    compareStates();
}

// Takes the lock and reads the remote state again with it. The continuation runs only if the cloud
// still holds what the last comparison saw. mPendingRetrieval holds the running retrieval so that
// cancelPendingWork can drop it.
void CloudSyncSession::acquireRemoteLock(LockType lockType, std::function<void()> continuation) {
    mPendingRetrieval = retrieveLockedRemoteState(
            lockType, getRetrievalBudgetMs(mSyncType), mCloudId, mUserInfo, mSaveFileCriteria,
            makeLockAcquiredHandler(),
            dispatchResult(mQueue, *mLifetime, [this, continuation = std::move(continuation)](RemoteStateResult&& r) {
                onLockedRemoteStateRetrieved(std::move(r), continuation);
            }));
}

void CloudSyncSession::onLockedRemoteStateRetrieved(RemoteStateResult&& result,
                                                    const std::function<void()>& continuation) {
    mPendingRetrieval.reset();
    if (!result.isOk()) {
        const RemoteStateRetrievalError error = result.unwrapErrorUnchecked();
        VEL_LOG(ERROR, "{}", error.message);
        onSyncComplete(error.status);
        return;
    }
    RemoteState state = result.unwrapUnchecked();
    // The decision to pull or push was made without a lock. If it was based on snapshot A and the
    // cloud now holds B, continuing could overwrite B, so the comparison starts over with the
    // fresh state. A changed status counts as well.
    const bool changed = state.status != mRemoteState.status ||
                         state.manifest.snapshotId().get() != mRemoteState.manifest.snapshotId().get();
    // As in onStatesRetrieved, the lock just granted must survive the replacement of the remote
    // state.
    state.lock = mRemoteState.lock;
    mRemoteState = std::move(state);
    if (changed) {
        VEL_LOG(INFO, "[CloudSync] Remote snapshot changed before lock acquisition; comparing states again.");
        compareStates();
        return;
    }
    VEL_ASSERT(Error, continuation != nullptr, "a lock taken again needs its continuation");
    if (continuation) continuation();
}

void CloudSyncSession::compareStates() {
    // The tests below depend on their order: an unreadable cloud first, then the cases without
    // local files, then equal ids, and the sync type after that. Moving a later test up would let
    // it act on a state an earlier one is there to catch. Each path starts one outcome and
    // returns.
    if (handleBehaviorOverrides()) return;
    const size_t localFiles = mLocalState.filesMap.size();
    const RemoteStateStatus status = mRemoteState.status;
    const SnapshotId remoteId = mRemoteState.manifest.snapshotId();

    // A cloud that could not be read is no empty cloud: acting on it could replace saves that
    // another machine stored there.
    if (status == RemoteStateStatus::Unavailable) {
        VEL_LOG(ERROR, "[CloudSync] The cloud manifest could not be read; leaving local and cloud data unchanged.");
        onSyncComplete(SyncStatus::CloudServerError);
        return;
    }
    // Neither side has anything to transfer, and this holds for ClearRemote too, so the run
    // succeeds without writing.
    if (localFiles == 0 && isUnusable(status)) {
        VEL_LOG(INFO, "[CloudSync] No LocalState or usable RemoteState found.");
        onSyncComplete(SyncStatus::Complete);
        return;
    }
    // Local saves that are missing after a game are no reason to empty the cloud. The run ends
    // with a status of its own, and the cloud copy stays.
    if (localFiles == 0 && mSyncType == CloudSyncType::PostGameTermination) {
        VEL_LOG(INFO, "[CloudSync] Local state empty nothing to commit.");
        finishSync(SyncStatus::EmptyLocalState);
        return;
    }
    // With an empty local state the push replaces the manifest and then deletes the remote files
    // that collectUnusedRemoteFiles finds. ClearRemote with local files present does not enter
    // here and goes through the ordinary comparison below.
    if (localFiles == 0 && mSyncType == CloudSyncType::ClearRemote) {
        VEL_LOG(INFO, "[CloudSync] Clearing remote cloud data as requested.");
        pushToRemote();
        return;
    }
    if (remoteId.get() == mLocalState.currentLocalSnapshotId.get()) {
        VEL_LOG(INFO, "[CloudSync] LocalState and RemoteState are identical.");
        // Equal ids mean there is nothing to transfer. An extra write is needed only if the
        // cloud's manifest is valid and the id is absent from the local history.
        if (status == RemoteStateStatus::Valid && !historyHolds(mLocalState, remoteId)) {
            storeIdenticalRemoteState();
            return;
        }
        onSyncComplete(SyncStatus::Complete);
        return;
    }
    if (mSyncType == CloudSyncType::PostGameTermination) {
        // Only over the cloud this machine last saw: a newer snapshot of another machine would be
        // pushed over and its files deleted.
        const bool cloudUnmoved = status == RemoteStateStatus::Missing ||
                                  status == RemoteStateStatus::InvalidManifest || historyHolds(mLocalState, remoteId);
        if (!cloudUnmoved) {
            VEL_LOG(INFO, "[CloudSync] The cloud moved on since the last sync of this machine.");
            handleConflict();
            return;
        }
        VEL_LOG(INFO, "[CloudSync] Pushing post-game local state.");
        const bool invalid = status == RemoteStateStatus::InvalidManifest;
        delayPostGameSync([this, invalid] {
            pushToRemote();
            if (invalid) sendPushCompleteTelemetry(mCloudId, "InvalidManifest");
        });
        return;
    }
    // Both sides have something to offer here, so the histories have to decide.
    if (status == RemoteStateStatus::Valid || status == RemoteStateStatus::Unknown) {
        handleConflict();
        return;
    }
    // Unavailable has already ended the run above, so it does not lead to this push.
    VEL_LOG(INFO,
            "[CloudSync] Local data present with missing, unavailable or invalid cloud data. Pushing local data to "
            "cloud.");
    pushToRemote();
    if (status == RemoteStateStatus::InvalidManifest) sendPushCompleteTelemetry(mCloudId, "InvalidManifest");
}

// The cloud already holds the local saves, but this machine never recorded that snapshot: keep it
// as a pull would, so the next post-game run knows the cloud it saw.
void CloudSyncSession::storeIdenticalRemoteState() {
    // The task works on copies taken when the lambda is built and does not touch the session from
    // the IO queue. If the folders or the state file cannot be written, the run ends with
    // CorruptedDataError, although both sides hold the same saves.
    vel::foundation::getGlobalIoQueue().push(
            [user = mUserInfo.userId, quarn = mQuarnFolder, ambrel = mAmbrelFolder, cloudId = mCloudId,
             remote = mRemoteState]() {
                if (!createStateFolders(quarn, ambrel)) return SyncStatus::CorruptedDataError;
                auto saved = saveRemoteState(user, getLastSyncPath(ambrel, cloudId), getLastSyncPath(quarn, cloudId),
                                             remote);
                if (saved.isOk()) return SyncStatus::Complete;
                VEL_LOG(ERROR, "[CloudSync] Failed to save local state: {}", saved.peekErrorUnchecked());
                return SyncStatus::CorruptedDataError;
            },
            mQueue, guarded([this](SyncStatus status) { onSyncComplete(status); }),
            SourceLocation{"", "compareStates", __LINE__});
}

// Returning true means a test switch has taken over the run and compareStates must not go on. In a
// build that is not configurable the switches read as false, so this returns false there.
bool CloudSyncSession::handleBehaviorOverrides() {
    if (mSyncType == CloudSyncType::PreGameLaunch) {
        if (qaSetting<bool>("qa.cloudSyncForceConflict", false)) {
            reportConflict();
            return true;
        }
        if (qaSetting<bool>("qa.cloudSyncForceCloudDataEmpty", false)) {
            pushToRemote();
            return true;
        }
        return false;
    }
    if (mSyncType == CloudSyncType::PostGameTermination && qaSetting<bool>("qa.cloudSyncForcePostSyncError", false)) {
        delayPostGameSync([this] { finishSync(SyncStatus::CloudServerError); });
        return true;
    }
    return false;
}

// Without a delay the continuation runs at once, inside the caller. Otherwise a single-shot timer
// runs it on the queue, and since the timer is a member, cancelPendingWork can still stop it.
// Negative settings count as 0.
void CloudSyncSession::delayPostGameSync(std::function<void()> continuation) {
    const int32_t seconds = std::max(qaSetting<int32_t>("qa.cloudSyncDelayIntervalInSeconds", 0), 0);
    if (seconds == 0) {
        continuation();
        return;
    }
    // The product is formed in 64 bits: 3,000,000 seconds are 3,000,000,000 ms, more than an
    // int32_t can hold.
    mPostGameDelayTimer = mQueue.createTimer(WrappedTask<void()>(guarded([continuation] { continuation(); }),
                                                                 SourceLocation{"", "delayPostGameSync", __LINE__}),
                                             vel::foundation::WorkQueueTimerMode::SingleShot,
                                             std::chrono::milliseconds(int64_t{seconds} * 1000));
}

// Way to the end for steps whose success should also clear the conflict counter. In the mode that
// counts conflicts, Complete and Canceled delete the counter file before finishSync, so counting
// starts again from nothing. Other statuses leave the file alone, and the next conflict adds to
// it.
void CloudSyncSession::onSyncComplete(SyncStatus status) {
    if ((status == SyncStatus::Complete || status == SyncStatus::Canceled) && vel::services::settings::isLunaMode() &&
        vel::services::featureFlags::isFeatureEnabled("Cloud_Conflict_Resolution", false)) {
        if (!mQueue.isValid()) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid target queue");
            return;
        }
        vel::foundation::getGlobalIoQueue().push(
                [path = getSyncCountPath(mQuarnFolder, mCloudId, mUserInfo.userId)] { removeLocalFile(path); }, mQueue,
                guarded([this, status] { finishSync(status); }), SourceLocation{"", "onSyncComplete", __LINE__});
        return;
    }
    finishSync(status);
}

// Cancelling resets mLifetime, which also silences the callbacks that would have reported, so the
// status has to be sent from here. If finishSync had already chosen a status and was waiting for
// the lock's release, that status is reported in place of Canceled, and the release is not sent
// twice. After a report has gone out, a call merely cancels.
void CloudSyncSession::stop() {
    cancelPendingWork();
    if (mStatusReported) return;
    mStatusReported = true;
    const SyncStatus status = mFinalStatus.value_or(SyncStatus::Canceled);
    VEL_LOG(INFO, "[CloudSync] Sync stopped before completion, reporting [{}]", static_cast<int32_t>(status));
    if (!mRemoteState.lock.id.empty()) {
        if (!mFinalStatus) {
            releaseLock(mRemoteState.lock.id, mUserInfo, mQueue, [cloudId = mCloudId](HttpResult&& result) {
                if (result.statusCode != 200) {
                    VEL_LOG(WARN, "[CloudSync] Failed to release lock of stopped sync: [{}]", result.error);
                }
                sendLockTelemetry(cloudId, "ReleaseLock", result);
            });
        }
        // Cleared even though the release has not been answered, so that the destructor does not
        // repeat it.
        mRemoteState.lock = Lock{};
    }
    // The update is built now, while the states are at hand, and delivered later from the queue.
    // It is tied to mReportLifetime because mLifetime is already gone at this point; a session
    // destroyed in between sends nothing.
    mQueue.push(WrappedTask<void()>(
            [this, weak = std::weak_ptr<std::monostate>(mReportLifetime.weak()), update = statusUpdate(status)] {
                if (const auto token = weak.lock()) mSyncStatusUpdated.notify(update);
            },
            SourceLocation{"", "stop", __LINE__}));
}

// Shared by stop and the destructor, so it may run twice on one session. mLifetime is reset before
// the transfers are cancelled, so completions set off by the cancel calls find no live token and
// start no further step.
void CloudSyncSession::cancelPendingWork() {
    mFinished = true;
    mLifetime.reset();
    mPendingRetrieval.reset();
    mLockRefreshTimer.reset();
    mPostGameDelayTimer.reset();
    mUploadManager.cancelUploads();
    mDownloadManager.cancel();
}

// Repeated calls keep the same area. The random part of the name separates this session's staged
// files from those of another session with the same cloud id. IO tasks share ownership, so the
// area outlives the session for as long as a task still reads from it.
void CloudSyncSession::ensureUploadStagingArea() {
    if (mUploadStagingArea) return;
    mUploadStagingArea = std::make_shared<UploadStagingArea>(vel::fs::joinPath(
            mQuarnFolder, fmt::format("{}_UploadTemp_{}", mCloudId.get(), vel::foundation::generateUuid())));
}

// ---- conflicts ----

void CloudSyncSession::handleConflict() {
    // Needs a remote snapshot id that is set and differs from the local one, since the check
    // asserts both. compareStates has dealt with equal ids before it calls.
    const ConflictCheckResult check = findConflictCheckResult(mLocalState, mRemoteState);
    // A push may end the run and destroy the session before its telemetry goes.
    const CloudId cloudId = mCloudId;
    switch (check) {
    case ConflictCheckResult::RemoteNewer:
        // The cloud counts as newer by its history but holds just part of these saves. Pulling it
        // would replace the full set with the partial one, so the direction is turned round.
        if (isRemoteStateIncomplete(mLocalState, mRemoteState)) {
            VEL_LOG(INFO, "[CloudSync] Pushing complete LocalState instead of pulling incomplete RemoteState.");
            pushToRemote();
            sendPushCompleteTelemetry(cloudId, "PullFromCloud");
            return;
        }
        // After a game the cloud another machine moved on is left to the next run before a
        // game, which pulls it over a backup.
        if (mSyncType == CloudSyncType::PostGameTermination) {
            VEL_LOG(INFO, "[CloudSync] RemoteState is newer than LocalState; it is pulled before the next game.");
            onSyncComplete(SyncStatus::Complete);
            return;
        }
        VEL_LOG(INFO, "[CloudSync] RemoteState is newer than LocalState.");
        pullFromRemote();
        return;
    case ConflictCheckResult::LocalNewer:
        VEL_LOG(INFO, "[CloudSync] LocalState is newer than RemoteState.");
        pushToRemote();
        return;
    // Neither history knows the other side. If the cloud copy is merely a partial selection of the
    // same saves, pushing the full set settles the matter without asking; otherwise the code after
    // the switch decides.
    case ConflictCheckResult::Conflict:
        if (isRemoteStateIncomplete(mLocalState, mRemoteState)) {
            VEL_LOG(INFO, "[CloudSync] Auto resolving conflict by pushing complete LocalState.");
            pushToRemote();
            sendPushCompleteTelemetry(cloudId, "Conflict");
            return;
        }
        break;
    default: VEL_ASSERT_UNCONDITIONAL(Fatal, "Unknown ConflictCheckResult [{}]", static_cast<int32_t>(check)); return;
    }

    const std::string counterPath = getSyncCountPath(mQuarnFolder, mCloudId, mUserInfo.userId);
    const int32_t maxCount = setting<int32_t>("app.maxCloudConflictCountForDefaultResolution", 2);
    const bool flag = vel::services::featureFlags::isFeatureEnabled("Cloud_Conflict_Resolution", false);
    const bool luna = vel::services::settings::isLunaMode();
    VEL_LOG(WARN, "[CloudSync] Conflict detected for cloudId=[{}]", mCloudId.get());
    // The default resolution pulls: after a game it would drop the saves just played.
    if (!flag || !luna || mSyncType == CloudSyncType::PostGameTermination) {
        decideConflict(false);
        return;
    }
    if (!mQueue.isValid()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid target queue");
        return;
    }
    // Counts the conflicts that went by without a completed or canceled run. With the default
    // limit of 2 and no counter yet, the first conflict reads 0 and is reported, the second reads
    // 1 and is reported, and the third reads 2 and takes the default resolution. Reading and
    // raising the count in one task keeps file access off the session's queue.
    vel::foundation::getGlobalIoQueue().push(
            [counterPath, maxCount, quarn = mQuarnFolder] {
                const bool useDefault = readSyncCount(counterPath) >= maxCount;
                if (!useDefault) {
                    (void)createStateFolder(quarn);
                    incrementSyncCount(counterPath);
                }
                return useDefault;
            },
            mQueue, guarded([this](bool useDefault) { decideConflict(useDefault); }),
            SourceLocation{"", "handleConflict", __LINE__});
}

// The default resolution takes the cloud's side. The local saves are not lost by it, because
// pullFromRemote backs them up before anything is replaced.
void CloudSyncSession::decideConflict(bool useDefault) {
    if (useDefault) {
        VEL_LOG(DEBUG, "[CloudSync] Default cloud sync conflict resolution");
        pullFromRemote();
        return;
    }
    reportConflict();
}

void CloudSyncSession::reportConflict() {
    // Not terminal: the session keeps its lock alive and waits for resolveConflict or stop.
    mAwaitingResolution = true;
    // The flag is set before the listeners hear of it, so a listener may call resolveConflict from
    // inside this notification.
    mSyncStatusUpdated.notify(statusUpdate(SyncStatus::Conflict));
}

// Accepted once per reported conflict and not after the run has ended. A second answer, or one
// that comes too late, is logged and changes nothing.
void CloudSyncSession::resolveConflict(CloudSyncConflictResolution resolution) {
    if (!mAwaitingResolution || mFinished) {
        VEL_LOG(WARN, "[CloudSync] No conflict waits for a resolution; [{}] is ignored.",
                static_cast<int32_t>(resolution));
        return;
    }
    // An unknown value is turned away before the waiting flag is cleared, so a valid answer can
    // still follow.
    if (resolution != CloudSyncConflictResolution::UseLocalData &&
        resolution != CloudSyncConflictResolution::UseRemoteData && resolution != CloudSyncConflictResolution::Cancel) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Unknown CloudSyncConflictResolution value [{}]",
                                 static_cast<int32_t>(resolution));
        return;
    }
    mAwaitingResolution = false;
    if (resolution == CloudSyncConflictResolution::Cancel) {
        onSyncComplete(SyncStatus::Canceled);
        return;
    }
    // The choice was made on what the locked cloud held; once the lock is gone another machine may
    // have changed it, and neither side may be replaced.
    if (!mRemoteState.lock.id.empty() && (mLockRefused || mRemoteState.lock.expiresAt <= nowSeconds())) {
        VEL_LOG(ERROR, "[CloudSync] The lock was lost while the conflict waited; the resolution is refused.");
        finishSync(SyncStatus::UnavailableLock);
        return;
    }
    if (resolution == CloudSyncConflictResolution::UseLocalData) {
        pushToRemote();
    } else {
        pullFromRemote();
    }
}

// ---- pull ----

void CloudSyncSession::pullFromRemote() {
    // Without a lock, this first works out whether anything has to be downloaded. If so, it takes
    // a read lock and comes back here with the lock id set, which skips this block. If not, the
    // pull can go on without a lock, since the cloud's files are not touched.
    if (mRemoteState.lock.id.empty()) {
        RemotePullRequests requests;
        auto populated = populateRemotePullRequests(mRemoteState, mLocalState, *mSaveFileCriteria, requests);
        if (!populated.isOk()) {
            VEL_LOG(ERROR, "[CloudSync] Failed to populate remote pull requests: {}", populated.peekErrorUnchecked());
            finishSync(SyncStatus::CorruptedDataError);
            return;
        }
        if (!requests.empty()) {
            acquireRemoteLock(LockType::Read, [this] { pullFromRemote(); });
            return;
        }
    }
    if (!mQueue.isValid()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid target queue");
        return;
    }
    // The backup has to be finished before any download starts, which is why the pull continues in
    // the callback. The two places are not equal: a failed backup in the first folder stops the
    // pull, while a failed copy into the second is only logged.
    vel::foundation::getGlobalIoQueue().push(
            [local = mLocalState, backup = getBackupPath(mAmbrelFolder, mCloudId),
             copy = getBackupPath(mQuarnFolder, mCloudId), quarn = mQuarnFolder, ambrel = mAmbrelFolder] {
                const bool saved = createStateFolders(quarn, ambrel) && saveFullLocalStateBackup(local, backup);
                if (saved &&
                    !vel::foundation::file::tryCopyFile(
                            backup, copy, {}, vel::foundation::FixedLengthWait(10, std::chrono::milliseconds(1000)))) {
                    VEL_LOG(WARN, "[CloudSync] Failed to copy local state backup to [{}]", copy);
                }
                // Without a copy of them, the local saves are neither overwritten nor deleted.
                return saved || local.filesMap.empty();
            },
            mQueue, guarded([this](bool backedUp) {
                if (!backedUp) {
                    VEL_LOG(ERROR, "[CloudSync] The local saves could not be backed up; nothing is pulled.");
                    finishSync(SyncStatus::CorruptedDataError);
                    return;
                }
                pullFromRemoteInternal();
            }),
            SourceLocation{"", "pullFromRemote", __LINE__});
}

// Runs after the backup. The requests are worked out afresh, as the earlier list served just to
// decide about the lock. With nothing to download it still goes through finishPull, which records
// the snapshot and runs the local deletions.
void CloudSyncSession::pullFromRemoteInternal() {
    if (mRemoteState.manifest.snapshotId().get().empty()) {
        VEL_LOG(DEBUG, "[CloudSync] Nothing to pull from remote");
        finishPull();
        return;
    }
    VEL_LOG(DEBUG, "[CloudSync] Pulling from remote...");
    RemotePullRequests requests;
    auto populated = populateRemotePullRequests(mRemoteState, mLocalState, *mSaveFileCriteria, requests);
    if (!populated.isOk()) {
        VEL_LOG(ERROR, "[CloudSync] Failed to populate remote pull requests: {}", populated.peekErrorUnchecked());
        finishSync(SyncStatus::CorruptedDataError);
        return;
    }
    if (requests.empty()) {
        VEL_LOG(DEBUG, "[CloudSync] Nothing to pull from remote as the files already exist locally");
        finishPull();
        return;
    }
    VEL_ASSERT(Error, mRemoteState.lock.isValid(), "We should have a valid lock before downloading");
    // Exchanges the requests for ones with authorized URLs. The answer also carries lock data,
    // which the callback has to store.
    getUpdatedRequests<RemotePullRequest>(
            mRemoteState.lock, mUserInfo, std::move(requests), vel::foundation::getGlobalComputeQueue(),
            dispatchResult(mQueue, *mLifetime,
                           [this](vel::Result<PullPushRequestsWithLock<RemotePullRequest>, std::string>&& result) {
                               onPullRequestsUpdated(std::move(result));
                           }));
}

void CloudSyncSession::onPullRequestsUpdated(
        vel::Result<PullPushRequestsWithLock<RemotePullRequest>, std::string>&& result) {
    if (!result.isOk()) {
        VEL_LOG(ERROR, "{}", result.peekErrorUnchecked());
        finishSync(SyncStatus::CloudServerError);
        return;
    }
    PullPushRequestsWithLock<RemotePullRequest> authorized = result.unwrapUnchecked();
    // Taken over before the downloads start, so the refresh timer follows the newest expiry during
    // a long transfer.
    updateLock(authorized.lock);
    VEL_LOG(DEBUG, "[CloudSync] Retrieved authorized S3 URLs for remote pull");
    std::vector<vel::services::DownloadRequest> downloads;
    // Collects the paths of this pull, and only these, for finishPull to adjust their folders'
    // owner afterwards.
    mPulledPaths.clear();
    for (RemotePullRequest& request : authorized.requests) {
        VEL_ASSERT(Error, request.isValid(), "We should have a valid RemotePullRequest at this point");
        // One request can name several local paths. They go into a single download with several
        // outputs, so the same content is fetched once.
        std::unordered_set<vel::fs::Path> outputs;
        for (const std::string& path : request.localPaths) {
            outputs.insert(vel::fs::Path(path));
            mPulledPaths.push_back(path);
        }
        downloads.emplace_back(std::move(request.url), std::move(outputs), request.size, std::move(request.headers),
                               std::move(request.md5Digest));
    }
    vel::services::SharedRequestInfo info;
    // 1073741824 bytes are 1 GiB, asked for on top of the downloads themselves.
    info.additionalRequiredBytes = 1073741824;
    // Only a failure to start is handled here. A download that has started reports through the
    // callback given to mDownloadManager in the constructor.
    auto started = mDownloadManager.downloadFiles(std::move(downloads), info);
    if (!started.isOk()) {
        const vel::services::DownloadResult failure = started.unwrapErrorUnchecked();
        VEL_LOG(ERROR, "[CloudSync] Failed to start remote pull: {}", vel::services::toString(failure));
        onSyncComplete(syncStatusFromDLResult(failure));
    }
}

// Only a complete download reaches finishPull. After a failure the recorded last-sync state stays
// as it was, so the next run does not take a partly pulled set for a finished one.
void CloudSyncSession::onRemotePullComplete(vel::services::DownloadResult result) {
    const SyncStatus status = syncStatusFromDLResult(result);
    VEL_LOG(DEBUG, "[CloudSync] Remote pull completed with DownloadResult: [{}] SyncStatus: [{}]",
            static_cast<int32_t>(result), static_cast<int32_t>(status));
    if (status == SyncStatus::Complete) {
        finishPull();
        return;
    }
    onSyncComplete(status);
}

void CloudSyncSession::finishPull() {
    if (!mQueue.isValid()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid target queue");
        return;
    }
    // The order inside the task matters: folder owners first, then the record of the snapshot,
    // then the local deletions. If the record cannot be written the task returns early, so no
    // local file is deleted for a snapshot this machine does not know. Without a remote snapshot
    // id there is nothing to record and that step is skipped.
    vel::foundation::getGlobalIoQueue().push(
            [remote = mRemoteState, local = mLocalState, user = mUserInfo.userId,
             state = getLastSyncPath(mAmbrelFolder, mCloudId), copy = getLastSyncPath(mQuarnFolder, mCloudId),
             criteria = mSaveFileCriteria, pulled = std::move(mPulledPaths), quarn = mQuarnFolder,
             ambrel = mAmbrelFolder] {
                for (const std::string& path : pulled) adoptFolderOwner(*criteria, path);
                if (!remote.manifest.snapshotId().get().empty()) {
                    if (!createStateFolders(quarn, ambrel)) return SyncStatus::CorruptedDataError;
                    auto saved = saveRemoteState(user, state, copy, remote);
                    if (!saved.isOk()) {
                        VEL_LOG(ERROR, "[CloudSync] Failed to save remote state: {}", saved.peekErrorUnchecked());
                        return SyncStatus::CorruptedDataError;
                    }
                }
                return deleteFromLocal(remote, local, *criteria);
            },
            mQueue, guarded([this](SyncStatus status) { onSyncComplete(status); }),
            SourceLocation{"", "finishPull", __LINE__});
    // The capture above has moved the list out, which leaves the member valid but unspecified;
    // clearing it makes it surely empty.
    mPulledPaths.clear();
}

// ---- completion and keep-alive ----

void CloudSyncSession::finishSync(SyncStatus status) {
    // From here on the refresh steps and late lock grants see a finished run. Keeping the status
    // lets stop report it if the session is stopped before the lock's release is answered.
    mFinished = true;
    mFinalStatus = status;
    mLockRefreshTimer.reset();
    if (!mRemoteState.lock.id.empty()) {
        VEL_LOG(DEBUG, "[CloudSync] Releasing lock...");
        // Before a game the status goes out without waiting for the release to be answered. The
        // callback holds only the cloud id, so it can outlive the session, and clearing the lock
        // at once keeps the destructor from releasing it again.
        if (mSyncType == CloudSyncType::PreGameLaunch) {
            releaseLock(mRemoteState.lock.id, mUserInfo, mQueue, [cloudId = mCloudId](HttpResult&& result) {
                VEL_LOG(DEBUG, "[CloudSync] released pregame lock httpstatus=[{}], err=[{}]", result.statusCode,
                        result.error);
                sendLockTelemetry(cloudId, "ReleaseLock", result);
            });
            mRemoteState.lock = Lock{};
        } else {
            // For the other sync types the status waits for the answer, whatever it is. The id is
            // cleared only on 200; after a failed release it stays set for the destructor to try
            // again. The return below leaves the report to this callback.
            releaseLock(mRemoteState.lock.id, mUserInfo, mQueue,
                        guarded([this, status, cloudId = mCloudId](HttpResult&& result) {
                            VEL_LOG(DEBUG, "[CloudSync] released post game lock httpstatus=[{}], err=[{}]",
                                    result.statusCode, result.error);
                            sendLockTelemetry(cloudId, "ReleaseLock", result);
                            if (result.statusCode == 200) mRemoteState.lock = Lock{};
                            reportFinalStatus(status);
                        }));
            return;
        }
    }
    reportFinalStatus(status);
}

void CloudSyncSession::reportFinalStatus(SyncStatus status) {
    // Together with the same flag in stop, this keeps the final status from going out twice. The
    // flag is set before the listeners run, since one of them may call stop.
    if (mStatusReported) return;
    mStatusReported = true;
    // May destroy the session: nothing follows.
    mSyncStatusUpdated.notify(statusUpdate(status));
}

// Called after each change of the lock, and replaces the timer already running. While an extension
// is under way it sets none, because the answer schedules the next one. An expired lock gets no
// timer either, and resolveConflict will then refuse to act on it.
void CloudSyncSession::scheduleLockRefresh() {
    mLockRefreshTimer.reset();
    if (mFinished || mRemoteState.lock.id.empty() || mLockRefreshPending) return;
    const int64_t now = nowSeconds();
    if (mRemoteState.lock.expiresAt <= now) {
        VEL_LOG(ERROR, "[CloudSync] Cannot refresh expired remote lock [{}]", mRemoteState.lock.id);
        return;
    }
    const int64_t remaining = mRemoteState.lock.expiresAt - now;
    // Aims at 30 s before expiry and waits at least one second. With 120 s left the delay is 90000
    // ms, with 31 s it is 1000 ms, and with 30 s or less it stays at 1000 ms instead of falling to
    // zero or below.
    const int64_t delayMs = remaining >= kRefreshLeadSeconds + 1 ? remaining * 1000 - kRefreshLeadSeconds * 1000 : 1000;
    mLockRefreshTimer =
            mQueue.createTimer(WrappedTask<void()>(guarded([this] { refreshLock(); }),
                                                   SourceLocation{"", "scheduleLockRefresh", __LINE__}),
                               vel::foundation::WorkQueueTimerMode::SingleShot, std::chrono::milliseconds(delayMs));
}

void CloudSyncSession::refreshLock() {
    mLockRefreshTimer.reset();
    if (mFinished || mRemoteState.lock.id.empty() || mLockRefreshPending) return;
    const int64_t now = nowSeconds();
    // The lock may have changed since the timer was set. With more than 30 s left it is too early
    // and a new timer is planned; an expired lock also goes back there, where it is logged and
    // dropped.
    if (mRemoteState.lock.expiresAt <= now || mRemoteState.lock.expiresAt - now > kRefreshLeadSeconds) {
        scheduleLockRefresh();
        return;
    }
    VEL_LOG(INFO, "[CloudSync] Lock is about to expire. Extending lock for more time.");
    mLockRefreshPending = true;
    extendLock(mRemoteState.lock, mUserInfo, mQueue, guarded([this](Lock&& lock, HttpResult&& result) {
                   mLockRefreshPending = false;
                   // An answer that arrives after the end must not bring back a lock that is being
                   // released.
                   if (mFinished) return;
                   // Reflects the latest attempt only, so a later success lifts an earlier
                   // refusal. resolveConflict reads it before acting on a choice.
                   mLockRefused = result.statusCode != 200;
                   if (result.statusCode == 200) {
                       mRemoteState.lock = lock;
                   } else {
                       VEL_LOG(ERROR, "[CloudSync] Failed to extend lock. StatusCode [{}], ErrorMsg [{}]",
                               result.statusCode, result.error);
                   }
                   // Runs after a failure too. As 30 s or less are left by then, the extension is
                   // tried again about a second later, until it succeeds or the lock expires.
                   scheduleLockRefresh();
               }));
}

// A zero expiry and an empty id mean that the answer did not carry that field, so the known value
// stays. The lock's type is not copied, and a caller that changes it has to set it itself.
void CloudSyncSession::updateLock(const Lock& lock) {
    if (lock.expiresAt != 0) mRemoteState.lock.expiresAt = lock.expiresAt;
    if (!lock.id.empty()) mRemoteState.lock.id = lock.id;
    scheduleLockRefresh();
}

void CloudSyncSession::updateUserInfo(const UserInfo& user) {
    // Only the token is replaced, and only for the same user: the lock and the state files belong
    // to the user the session began with. An empty token is ignored so that it cannot wipe a
    // working one.
    if (user.userId == mUserInfo.userId && !user.authToken.empty()) mUserInfo.authToken = user.authToken;
}

// ---- push ----

void CloudSyncSession::pushToRemote() {
    // The quota is tested before any lock is requested, so an oversized save ends the run without
    // another call to the cloud. A total exactly equal to the quota passes.
    const uint64_t quota = cloudSyncStorageQuotaBytes();
    if (mLocalState.totalSize > quota) {
        VEL_LOG(ERROR,
                "[CloudSync] Total local save size {} bytes exceeds the maximum cloud storage amount of {} bytes",
                mLocalState.totalSize, quota);
        finishSync(SyncStatus::ExceededCloudQuotaError);
        return;
    }
    // Comes back to pushToRemote once the write lock is held and the cloud proves unchanged. If it
    // has changed, compareStates decides again and this push may not happen.
    if (mRemoteState.lock.id.empty()) {
        acquireRemoteLock(LockType::Write, [this] { pushToRemote(); });
        return;
    }
    if (mRemoteState.lock.type == LockType::Write) {
        pushToRemoteInternal();
        return;
    }
    VEL_LOG(DEBUG, "[CloudSync] Promoting lock...");
    // Reached with a lock that does not yet allow writing, such as the read lock taken before a
    // game. If the promotion fails the run ends, since pushing with the old lock could collide
    // with another machine.
    promoteToWriteLock(mRemoteState.lock, mUserInfo, mQueue, guarded([this](Lock&& lock, HttpResult&& result) {
                           if (result.statusCode != 200) {
                               VEL_LOG(ERROR, "[CloudSync] Failed to promote to write lock");
                               finishSync(SyncStatus::CloudServerError);
                               return;
                           }
                           VEL_LOG(DEBUG, "[CloudSync] Successfully promoted lock");
                           // updateLock leaves the type alone. Without this line a later push in
                           // the same session would ask for the promotion again.
                           mRemoteState.lock.type = LockType::Write;
                           updateLock(lock);
                           pushToRemoteInternal();
                       }));
}

void CloudSyncSession::pushToRemoteInternal() {
    VEL_ASSERT(Error, mRemoteState.lock.isValid(), "We should have a valid lock at this point");
    VEL_LOG(DEBUG, "[CloudSync] Pushing local files to remote...");
    // Keeps the area that start made for a run after a game, so the files prepared there stay
    // usable.
    ensureUploadStagingArea();
    if (!mQueue.isValid()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid target queue");
        return;
    }
    // The prepared requests are moved into the task, while the states are copied and the staging
    // area is shared. The task therefore does not depend on the session while it works on the
    // files.
    vel::foundation::getGlobalIoQueue().push(
            [local = mLocalState, remote = mRemoteState, area = mUploadStagingArea,
             prepared = std::move(mPreparedPushRequests), quarn = mQuarnFolder]() {
                (void)createStateFolder(quarn);
                prepareUploadStagingDirectory(area->path);
                RemotePushRequests requests;
                populateRemotePushRequests(local, remote, area->path, requests, prepared);
                return requests;
            },
            mQueue, guarded([this](RemotePushRequests&& requests) { onPushRequestsPrepared(std::move(requests)); }),
            SourceLocation{"", "pushToRemoteInternal", __LINE__});
    mPreparedPushRequests.clear();
}

void CloudSyncSession::onPushRequestsPrepared(RemotePushRequests&& requests) {
    // No upload does not mean no change: the set of files or the history may still differ, so a
    // valid cloud manifest is brought up to date. Without one there is nothing to renew and the
    // run counts as complete.
    if (requests.empty()) {
        if (mRemoteState.manifest.isValid()) {
            pushManifest();
            return;
        }
        VEL_LOG(WARN, "[CloudSync] Nothing to upload and no remote manifest to update.");
        onSyncComplete(SyncStatus::Complete);
        return;
    }
    getUpdatedRequests<RemotePushRequest>(
            mRemoteState.lock, mUserInfo, std::move(requests), vel::foundation::getGlobalComputeQueue(),
            dispatchResult(mQueue, *mLifetime,
                           [this](vel::Result<PullPushRequestsWithLock<RemotePushRequest>, std::string>&& result) {
                               onPushRequestsUpdated(std::move(result));
                           }));
}

void CloudSyncSession::onPushRequestsUpdated(
        vel::Result<PullPushRequestsWithLock<RemotePushRequest>, std::string>&& result) {
    if (!result.isOk()) {
        VEL_LOG(ERROR, "{}", result.peekErrorUnchecked());
        finishSync(SyncStatus::CloudServerError);
        return;
    }
    PullPushRequestsWithLock<RemotePushRequest> authorized = result.unwrapUnchecked();
    // The authorization answer may carry new lock data, which has to be stored before the uploads
    // take up their time.
    updateLock(authorized.lock);
    VEL_LOG(DEBUG, "[CloudSync] Retrieved authorized S3 URLs for remote push");
    // The staging area is captured just to keep it alive while the upload list is built from the
    // files in it.
    vel::foundation::getGlobalIoQueue().push(
            [requests = std::move(authorized.requests), area = mUploadStagingArea]() {
                std::vector<vel::services::upload::UploadRequest> uploads;
                for (const RemotePushRequest& request : requests) {
                    VEL_ASSERT(Error, request.isValid(), "We should have a valid RemotePushRequest at this point");
                    vel::KVPs headers;
                    for (const auto& [name, value] : request.headers) headers.set(name, value);
                    if (request.isCompressed) headers.set("Content-Encoding", "gzip");
                    uploads.emplace_back(request.localPath, request.url, std::move(headers));
                }
                // Largest files go first, so that a big one does not start last and run on alone
                // after the others are done. Sizes 5, 20, 20, 1 become 20, 20, 5, 1, and equal
                // sizes keep their order.
                std::stable_sort(uploads.begin(), uploads.end(),
                                 [](const auto& a, const auto& b) { return a.fileSize > b.fileSize; });
                return uploads;
            },
            mQueue, guarded([this](std::vector<vel::services::upload::UploadRequest>&& uploads) {
                mUploadManager.uploadFiles(std::move(uploads));
            }),
            SourceLocation{"", "onPushRequestsUpdated", __LINE__});
}

// The manifest follows only after all uploads have succeeded. If one fails the run ends here, and
// the cloud keeps its old manifest, which does not mention the new files.
void CloudSyncSession::onUploadComplete(vel::Result<void, vel::services::HttpResponse>&& result) {
    if (!result.isOk()) {
        VEL_LOG(DEBUG, "[CloudSync] Failed to push local files to remote");
        const int32_t status = static_cast<int32_t>(result.peekErrorUnchecked().status);
        onSyncComplete(status == 1 || status == 3 ? SyncStatus::ConnectionError : SyncStatus::CloudServerError);
        return;
    }
    VEL_LOG(DEBUG, "[CloudSync] Pushed local files to remote successfully");
    // The folder goes on "global-io" when this was the last holder.
    vel::foundation::getGlobalIoQueue().push(
            WrappedTask<void()>([area = std::move(mUploadStagingArea)]() mutable { area.reset(); },
                                SourceLocation{"", "onUploadComplete", __LINE__}));
    pushManifest();
}

void CloudSyncSession::pushManifest() {
    VEL_LOG(DEBUG, "[CloudSync] Pushing manifest file to remote...");
    // Builds on the cloud's own list: the snapshots A and B with the local id C give A, B, C.
    // Another machine still at B then finds its id in the list and sees the cloud as newer, not as
    // a conflict. This has to come before the XML is made from mLocalState, and the same history
    // is saved locally at the end of the push.
    mLocalState.history = appendSnapshotHistory(mRemoteState.manifest.snapshots, mLocalState.currentLocalSnapshotId);
    std::string manifestXml = getManifestXml(mLocalState, *mSaveFileCriteria);
    // An empty text would replace the cloud's manifest with nothing and then delete every file.
    if (manifestXml.empty()) {
        VEL_LOG(ERROR, "[CloudSync] The manifest xml cannot be empty; nothing is pushed.");
        finishSync(SyncStatus::CorruptedDataError);
        return;
    }
    VEL_LOG(VERBOSE, "[CloudSync] Manifest to push [{}]", manifestXml);
    // The callback is tied to the session's lifetime, so after a stop the manifest may still
    // arrive in the cloud while the cleanup that follows no longer runs.
    pushManifestInternal(mRemoteState.lock, mUserInfo, std::move(manifestXml), vel::foundation::getGlobalComputeQueue(),
                         dispatchResult(mQueue, *mLifetime, [this](vel::Result<Lock, ErrorWithLock>&& result) {
                             onPushManifestComplete(std::move(result));
                         }));
}

void CloudSyncSession::onPushManifestComplete(vel::Result<Lock, ErrorWithLock>&& result) {
    if (!result.isOk()) {
        const ErrorWithLock error = result.unwrapErrorUnchecked();
        // The failure carries lock data as well. It is stored first so that finishSync releases
        // the lock under its newest id.
        updateLock(error.lock);
        VEL_LOG(ERROR, "{}", error.message);
        finishSync(SyncStatus::CloudServerError);
        return;
    }
    updateLock(result.peekUnchecked());
    VEL_LOG(DEBUG, "[CloudSync] Pushed manifest to remote successfully");
    // Old files are collected and deleted only after the new manifest is in place. Deleting them
    // earlier could leave the cloud with a manifest that names files no longer there if the run
    // broke off in between.
    const AuthorizeRequests unused = collectUnusedRemoteFiles(mRemoteState, mLocalState);
    if (unused.empty()) {
        onRemotePushComplete();
        return;
    }
    deleteFromRemote(mRemoteState.lock, mUserInfo, unused, vel::foundation::getGlobalComputeQueue(),
                     dispatchResult(mQueue, *mLifetime, [this](vel::Result<Lock, std::string>&& deleted) {
                         if (deleted.isOk()) {
                             updateLock(deleted.peekUnchecked());
                         } else {
                             // A failed deletion is only logged. The new manifest does not need
                             // the leftover files, so the push still counts as done.
                             VEL_LOG(ERROR, "{}", deleted.peekErrorUnchecked());
                         }
                         onRemotePushComplete();
                     }));
}

void CloudSyncSession::onRemotePushComplete() {
    VEL_LOG(DEBUG, "[CloudSync] Remote push completed");
    if (!mQueue.isValid()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid target queue");
        return;
    }
    // Records the pushed state, with its extended history, as the last sync of this machine. If
    // that fails the run reports CorruptedDataError although the cloud is up to date; as long as
    // the saves do not change, the next run finds equal ids and makes up for it in
    // storeIdenticalRemoteState.
    vel::foundation::getGlobalIoQueue().push(
            [state = mLocalState, quarn = mQuarnFolder, ambrel = mAmbrelFolder, cloudId = mCloudId]() {
                if (!createStateFolders(quarn, ambrel)) return SyncStatus::CorruptedDataError;
                // The state is written to the second session folder first, and that file is the
                // source for the copy in the other one, so both hold the same content.
                const std::string primary = getLastSyncPath(ambrel, cloudId);
                auto saved = saveLocalState(primary, state);
                if (!saved.isOk()) {
                    VEL_LOG(ERROR, "[CloudSync] Failed to save local state: {}", saved.peekErrorUnchecked());
                    return SyncStatus::CorruptedDataError;
                }
                // Through a new file and a rename, never through what stands at the copy's name.
                auto copied = copyStateFile(primary, getLastSyncPath(quarn, cloudId));
                if (!copied.isOk()) {
                    VEL_LOG(ERROR, "[CloudSync] Failed to copy local state to Quarn App state path: {}",
                            copied.peekErrorUnchecked());
                    return SyncStatus::CorruptedDataError;
                }
                return SyncStatus::Complete;
            },
            mQueue, guarded([this](SyncStatus status) { onSyncComplete(status); }),
            SourceLocation{"", "onRemotePushComplete", __LINE__});
}

}  // namespace vel::services::cloudsync
