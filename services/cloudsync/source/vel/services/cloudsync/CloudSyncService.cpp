#include <vel/services/cloudsync/CloudSyncService.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cloudsync/CloudSyncSession.h>
#include <vel/services/cloudsync/LocalStateBackup.h>
#include <vel/services/cloudsync/UserSwap.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <string>
#include <unordered_map>
#include <vector>
#include <utility>

namespace vel::services::cloudsync {

namespace {

using vel::domain::model::cloudsync::BackupRestorationResult;
using vel::domain::model::cloudsync::CloudId;

// A refused start leaves only this trace (and, without a user id, an ERROR line).
void sendCloudError(const std::string& reason, const CloudId* cloudId) {
    auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
    if (telemetry == nullptr) return;
    vel::foundation::TelemetryEvent event("game.cloud.erro");
    event.setParam("estr", reason);
    if (cloudId != nullptr) event.setParam("extra_ctx", cloudId->get());
    telemetry->logTelemetryEvent(event);
}

}  // namespace

struct CloudSyncService::Impl {
    explicit Impl(CloudSyncService& owner) : mOwner(&owner) {}

    // On mWorkQueue. The session is stored and heard before it starts, so a report made while it
    // starts reaches the owner and a terminal one removes it.
    void startCloudSyncInternal(const CloudSyncInputParams& params) {
        auto made = std::make_unique<CloudSyncSession>(mWorkQueue, mUserInfo, params);
        CloudSyncSession* session = made.get();
        // A second pre-launch start that passed the check before the first got here.
        mSessions[params.cloudId] = std::move(made);
        session->mSyncStatusUpdated.addListener(
                {[this, cloudId = params.cloudId](const SyncStatusUpdate& update) {
                     mOwner->syncStatusUpdated.notify(cloudId, update);
                     // Last: the session reports a terminal status as the last thing it does.
                     if (vel::domain::model::cloudsync::isTerminalCloudSyncStatus(update.status))
                         mSessions.erase(cloudId);
                 },
                 vel::foundation::Event<const SyncStatusUpdate&>::nextId(),
                 vel::foundation::SourceLocation{"", "startCloudSyncInternal", __LINE__}});
        session->start();
    }

    // Each session that is still there when its turn comes; one may end another's run.
    template <class F>
    void forEachSession(F f) {
        std::vector<CloudId> ids;
        ids.reserve(mSessions.size());
        for (const auto& [id, session] : mSessions) ids.push_back(id);
        for (const CloudId& id : ids) {
            const auto found = mSessions.find(id);
            if (found != mSessions.end()) f(*found->second);
        }
    }

    CloudSyncService* mOwner;
    vel::foundation::WorkQueueHandle mWorkQueue;  // invalid until initialize
    UserInfo mUserInfo;
    // The running sessions, at most one per save; on mWorkQueue only.
    std::unordered_map<CloudId, std::unique_ptr<CloudSyncSession>> mSessions;
};

CloudSyncService::CloudSyncService() : mImpl(std::make_unique<Impl>(*this)) {}

// The sessions go first, each giving back a lock it still holds.
CloudSyncService::~CloudSyncService() { mImpl->mSessions.clear(); }

void CloudSyncService::record(Call call) {
    std::lock_guard lock(mCallsMutex);
    mCalls.push_back(std::move(call));
}

std::vector<CloudSyncService::Call> CloudSyncService::calls() const {
    std::lock_guard lock(mCallsMutex);
    return mCalls;
}

void CloudSyncService::initialize(vel::foundation::WorkQueueHandle queue, bool createFolders) {
    mImpl->mWorkQueue = queue;
    if (createFolders) {
        (void)vel::PlatformUtils::getCloudSyncPath(true, nullptr);
        (void)vel::PlatformUtils::getAmbrelCloudSavesPath(true, nullptr);
    }
    Call call;
    call.kind = Call::Kind::Initialize;
    call.createFolders = createFolders;
    record(std::move(call));
}

void CloudSyncService::setUserInfo(const UserInfo& info) {
    mImpl->mUserInfo = info;
    mImpl->forEachSession([&](CloudSyncSession& session) { session.updateUserInfo(info); });
    Call call;
    call.kind = Call::Kind::SetUserInfo;
    call.userInfo = info;
    record(std::move(call));
}

void CloudSyncService::startCloudSync(const CloudSyncInputParams& params) {
    Call call;
    call.kind = Call::Kind::StartCloudSync;
    call.params = params;
    record(std::move(call));
    if (mImpl->mUserInfo.userId.get().empty()) {
        sendCloudError("sync without a userId", nullptr);
        VEL_LOG(ERROR, "Attempting cloudsync without a userId");
        return;
    }
    if (mImpl->mSessions.count(params.cloudId) != 0) {
        sendCloudError("sync already in progress", &params.cloudId);
        return;
    }
    if (params.syncType != vel::domain::model::cloudsync::CloudSyncType::PreGameLaunch) {
        mImpl->startCloudSyncInternal(params);
        return;
    }
    // Before a game the saves on disk must be the current user's.
    vel::foundation::getGlobalIoQueue().push(
            [userId = mImpl->mUserInfo.userId, params] { swapLocalStates(userId, params); }, mImpl->mWorkQueue,
            [this, weak = mLifetime.weak(), params] {
                const auto alive = weak.lock();
                if (!alive) return;
                mImpl->startCloudSyncInternal(params);
            },
            vel::foundation::SourceLocation{"", "startCloudSync", __LINE__});
}

void CloudSyncService::restoreBackup(const vel::domain::model::OfferId& offerId,
                                     const vel::domain::model::personae::UserIdStr& userId,
                                     const CloudSyncInputParams& params) {
    Call call;
    call.kind = Call::Kind::RestoreBackup;
    call.params = params;
    call.offerId = offerId;
    call.userId = userId;
    record(std::move(call));
    vel::foundation::getGlobalIoQueue().push(
            [userId, params] { return restoreLocalStateBackup(userId, params); }, mImpl->mWorkQueue,
            [this, weak = mLifetime.weak(), offerId, cloudId = params.cloudId](BackupRestorationResult result) {
                const auto alive = weak.lock();
                if (!alive) return;
                switch (result) {
                case BackupRestorationResult::Error:
                    VEL_LOG(ERROR, "[CloudSync] Failed to restore local state backup for CloudId=[{}]", cloudId);
                    break;
                case BackupRestorationResult::Success:
                    VEL_LOG(INFO, "[CloudSync] Successfully restored local state backup for CloudId=[{}]", cloudId);
                    break;
                case BackupRestorationResult::NoAction:
                    VEL_LOG(INFO, "[CloudSync] Local state is already the same as backup for CloudId=[{}]", cloudId);
                    break;
                default:
                    VEL_ASSERT_UNCONDITIONAL(Fatal, "Unknown BackupRestorationResult value [{}]",
                                             static_cast<int32_t>(result));
                    break;
                }
                restoreBackupFinished.notify(vel::domain::messages::cloudsync::RestoreBackupFinished{offerId, result});
            },
            vel::foundation::SourceLocation{"", "restoreBackup", __LINE__});
}

void CloudSyncService::resolveConflict(const CloudId& cloudId,
                                       vel::domain::model::cloudsync::CloudSyncConflictResolution resolution) {
    Call call;
    call.kind = Call::Kind::ResolveConflict;
    call.cloudId = cloudId;
    call.resolution = resolution;
    record(std::move(call));
    const auto found = mImpl->mSessions.find(cloudId);
    if (found != mImpl->mSessions.end()) found->second->resolveConflict(resolution);
}

void CloudSyncService::stopAllSyncs() {
    Call call;
    call.kind = Call::Kind::StopAllSyncs;
    record(std::move(call));
    mImpl->forEachSession([](CloudSyncSession& session) { session.stop(); });
}

}  // namespace vel::services::cloudsync
