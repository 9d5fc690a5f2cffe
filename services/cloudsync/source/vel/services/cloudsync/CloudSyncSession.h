#pragma once

// One cloud-save sync run: one game's saves, one user, one kind of sync. It takes a lock on the
// cloud copy, reads the local saves and the cloud manifest side by side, compares them, pushes
// when the local side wins and pulls over a backup when the cloud does, reports a conflict and
// waits for the user's answer, keeps the lock alive while it works, gives the lock back and
// reports its end once. After a game it never pulls, nor pushes over a cloud that moved on.
//
// Threads: every member function runs on the queue given to the constructor, the session is
// created and destroyed there, and it is not thread-safe. File work runs on "global-io" on
// copies, the storage answers arrive on "global-compute"; each comes back to the queue in a work
// item that does nothing once the session is stopped or gone. The status listeners run on the
// queue; a terminal report may destroy the session, so it is the last thing a path does. The
// destructor blocks while it gives back a lock still held.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/cloudsync/CloudSyncEnums.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/cloudsync/CloudSyncInputParams.h>
#include <vel/services/cloudsync/LocalState.h>
#include <vel/services/cloudsync/PushPreparation.h>
#include <vel/services/cloudsync/RemotePull.h>
#include <vel/services/cloudsync/RemoteState.h>
#include <vel/services/cloudsync/RemoteTransfers.h>
#include <vel/services/cloudsync/UserInfo.h>
#include <vel/services/http/downloadManager/StreamingDownloadManager.h>
#include <vel/services/http/upload/UploadManager.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vel::services::cloudsync {

class CloudSyncSession {
public:
    using UploadStagingArea = vel::services::cloudsync::UploadStagingArea;

    CloudSyncSession(vel::foundation::WorkQueueHandle queue, const UserInfo& user, const CloudSyncInputParams& params);
    ~CloudSyncSession();
    CloudSyncSession(const CloudSyncSession&) = delete;
    CloudSyncSession& operator=(const CloudSyncSession&) = delete;

    void start();
    // Reports the end once (Canceled, or the status the run already ended with).
    void stop();
    // Only after a reported conflict; refused (UnavailableLock) once its lock was lost.
    void resolveConflict(vel::domain::model::cloudsync::CloudSyncConflictResolution resolution);
    // A new token of the same user; anything else is ignored.
    void updateUserInfo(const UserInfo& user);

    // Fired on the session's queue.
    vel::foundation::Event<const SyncStatusUpdate&> mSyncStatusUpdated;

private:
    struct StateRetrieval;

    void acquireRemoteLock(LockType lockType, std::function<void()> continuation);
    void onSyncComplete(vel::domain::model::cloudsync::SyncStatus status);
    void ensureUploadStagingArea();
    void onStatesRetrieved(RemoteStateResult&& remote, LocalState&& local);
    void onLockedRemoteStateRetrieved(RemoteStateResult&& result, const std::function<void()>& continuation);
    std::function<void(Lock)> makeLockAcquiredHandler();
    void tryJoin(const std::shared_ptr<StateRetrieval>& retrieval);
    void compareStates();
    bool handleBehaviorOverrides();
    void delayPostGameSync(std::function<void()> continuation);
    void cancelPendingWork();
    void storeIdenticalRemoteState();

    void handleConflict();
    void decideConflict(bool useDefault);
    void reportConflict();

    void pullFromRemote();
    void pullFromRemoteInternal();
    void onPullRequestsUpdated(vel::Result<PullPushRequestsWithLock<RemotePullRequest>, std::string>&& result);
    void onRemotePullComplete(vel::services::DownloadResult result);
    void finishPull();

    void finishSync(vel::domain::model::cloudsync::SyncStatus status);
    void scheduleLockRefresh();
    void refreshLock();
    void updateLock(const Lock& lock);
    void reportFinalStatus(vel::domain::model::cloudsync::SyncStatus status);

    void pushToRemote();
    void pushToRemoteInternal();
    void onPushRequestsPrepared(RemotePushRequests&& requests);
    void onPushRequestsUpdated(vel::Result<PullPushRequestsWithLock<RemotePushRequest>, std::string>&& result);
    void onUploadComplete(vel::Result<void, vel::services::HttpResponse>&& result);
    void pushManifest();
    void onPushManifestComplete(vel::Result<Lock, ErrorWithLock>&& result);
    void onRemotePushComplete();

    SyncStatusUpdate statusUpdate(vel::domain::model::cloudsync::SyncStatus status) const;
    std::weak_ptr<std::monostate> alive() const;
    // Runs f on the session's queue while the session lives.
    template <class F>
    auto guarded(F f) {
        return [weak = alive(), f = std::move(f)](auto&&... args) mutable {
            if (const auto token = weak.lock()) f(std::forward<decltype(args)>(args)...);
        };
    }

    vel::foundation::WorkQueueHandle mQueue;
    std::shared_ptr<vel::foundation::WorkQueueTimer> mLockRefreshTimer;
    std::shared_ptr<vel::foundation::WorkQueueTimer> mPostGameDelayTimer;
    UserInfo mUserInfo;
    vel::domain::model::cloudsync::CloudSyncType mSyncType;
    vel::domain::model::cloudsync::CloudId mCloudId;
    std::string mQuarnFolder;
    std::string mAmbrelFolder;
    std::shared_ptr<SaveFileCriteria> mSaveFileCriteria;
    // Ended by cancelPendingWork; every continuation coming back is guarded by it.
    std::unique_ptr<vel::foundation::Lifetime> mLifetime;
    vel::services::StreamingDownloadManager mDownloadManager;
    vel::services::upload::UploadManager mUploadManager;
    RemoteState mRemoteState;
    LocalState mLocalState;
    bool mLockRefreshPending = false;
    // A reported conflict waits for resolveConflict; the last keep-alive of its lock was refused.
    bool mAwaitingResolution = false;
    bool mLockRefused = false;
    // The paths the running pull downloads to.
    std::vector<std::string> mPulledPaths;
    bool mFinished = false;
    bool mStatusReported = false;
    std::optional<vel::domain::model::cloudsync::SyncStatus> mFinalStatus;
    std::shared_ptr<UploadStagingArea> mUploadStagingArea;
    RemotePushRequests mPreparedPushRequests;
    // Steady-clock nanoseconds of the last progress line; shared with the progress listener, which
    // runs on the uploading thread.
    std::shared_ptr<std::atomic<int64_t>> mLastUploadProgressLog = std::make_shared<std::atomic<int64_t>>(0);
    std::shared_ptr<void> mPendingRetrieval;
    vel::foundation::Lifetime mReportLifetime;
};

}  // namespace vel::services::cloudsync
