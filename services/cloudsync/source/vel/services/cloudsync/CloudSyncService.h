#pragma once

// The entry point of cloud saves in the background service: the signed-in user's credentials, the
// start of a sync per save, the restore of a save's local-state backup and the conflict choices.
// Outcomes leave through the two events, whose listeners run on the firing thread.
//
// Threads: the owner calls every operation on the queue it hands to initialize, and the service
// reports there; the slow file work (the user swap before a game, a restore) runs on "global-io"
// on copies. At most one session runs per save, created, heard and destroyed on that queue.

#include <vel/domain/messages/cloudsync/CloudSyncResults.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/cloudsync/CloudSyncEnums.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/services/cloudsync/CloudSyncInputParams.h>
#include <vel/services/cloudsync/UserInfo.h>

#include <memory>
#include <mutex>
#include <vector>

namespace vel::services::cloudsync {

class CloudSyncService {
public:
    CloudSyncService();
    ~CloudSyncService();
    CloudSyncService(const CloudSyncService&) = delete;
    CloudSyncService& operator=(const CloudSyncService&) = delete;

    // Stores the queue; with createFolders the "cloudsync" folder and the earlier client's
    // cloud-saves folder are made.
    void initialize(vel::foundation::WorkQueueHandle queue, bool createFolders);
    void setUserInfo(const UserInfo& info);
    // Refused (telemetry "game.cloud.erro") without a user id or while the save's sync runs.
    void startCloudSync(const CloudSyncInputParams& params);
    // The outcome arrives through restoreBackupFinished, on the service's queue.
    void restoreBackup(const vel::domain::model::OfferId& offerId,
                       const vel::domain::model::personae::UserIdStr& userId, const CloudSyncInputParams& params);
    // Nothing when no sync of the save runs.
    void resolveConflict(const vel::domain::model::cloudsync::CloudId& cloudId,
                         vel::domain::model::cloudsync::CloudSyncConflictResolution resolution);
    void stopAllSyncs();

    vel::foundation::Event<const vel::domain::messages::cloudsync::RestoreBackupFinished&> restoreBackupFinished;
    vel::foundation::Event<const vel::domain::model::cloudsync::CloudId&, const SyncStatusUpdate&> syncStatusUpdated;

    // What the owner asked of the service so far, in order.
    struct Call {
        enum class Kind { Initialize, SetUserInfo, StartCloudSync, RestoreBackup, ResolveConflict, StopAllSyncs };
        Kind kind = Kind::Initialize;
        UserInfo userInfo;                               // SetUserInfo
        CloudSyncInputParams params;                     // StartCloudSync, RestoreBackup
        vel::domain::model::OfferId offerId;             // RestoreBackup
        vel::domain::model::personae::UserIdStr userId;  // RestoreBackup
        vel::domain::model::cloudsync::CloudId cloudId;  // ResolveConflict
        vel::domain::model::cloudsync::CloudSyncConflictResolution resolution{};
        bool createFolders = false;  // Initialize
    };
    std::vector<Call> calls() const;

private:
    struct Impl;
    void record(Call call);

    std::unique_ptr<Impl> mImpl;
    mutable std::mutex mCallsMutex;
    std::vector<Call> mCalls;  // guarded by mCallsMutex
    // Last: a restore that comes back after the service went does nothing.
    vel::foundation::Lifetime mLifetime;
};

}  // namespace vel::services::cloudsync
