/*
 * Turns mailbox messages into calls on the cloud sync service and its results into broadcasts.
 * Session, entitlement and install messages fill three pieces of state: the signed-in user's id,
 * the entitlement store and the install store. Start and restore requests are checked against that
 * state, turned into input parameters by makeCloudSyncParams and answered with a response that
 * says only whether the work was handed over. Progress and results come later through the
 * listeners set in bindServiceCallbacks.
 */
#include <vel/apps/serviceControllers/CloudSyncController.h>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/cloudsync/CloudSyncResults.h>
#include <vel/domain/model/auth/AuthInfo.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/domain/model/ownership/EntitlementQueries.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace vel::apps {

namespace {

namespace messaging = vel::foundation::messaging;
namespace cloudsync = vel::domain::messages::cloudsync;
namespace content = vel::domain::model::content;
using vel::services::cloudsync::CloudSyncInputParams;
using vel::services::cloudsync::SaveFileCriteria;
using vel::services::cloudsync::SyncStatusUpdate;
using vel::services::cloudsync::UserInfo;
using Folders = std::pair<std::string, std::string>;

// Wraps the value in an immutable shared message for the mailbox. The line is the caller's, so
// that the broadcast is traced to where it was made and not to this helper.
template <class M>
void broadcast(M value, int line) {
    messaging::Mailbox::broadcast(std::make_shared<const messaging::detail::ConcreteMessage<M>>(std::move(value)),
                                  "CloudSyncController.cpp", line);
}

// Null when there is no cache or the object is gone from it, so callers must test the result. A
// non-null result shares ownership and keeps the object alive after the cache lets go.
template <class T>
std::shared_ptr<T> lockCached(uint64_t cacheId) {
    auto* cache = vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::getMutableUnchecked();
    return cache != nullptr ? cache->getObject<T>(cacheId).lock() : nullptr;
}

// The user's "cloudsync" folder and the earlier client's cloud-saves folder, neither made. A root
// service uses the console user's, never its own home.
vel::Result<Folders, std::string> cloudSaveFolders() {
    if (!vel::foundation::process::isRunningAsRoot()) {
        return vel::makeOk(Folders{vel::PlatformUtils::getCloudSyncPath(false, nullptr),
                                   vel::PlatformUtils::getAmbrelCloudSavesPath(false, nullptr)});
    }
    // Without a console user there is no right home folder to use, so the request fails here and
    // does not fall back to root's.
    auto uid = vel::PlatformUtils::getConsoleUserId();
    if (uid.isError()) {
        return vel::makeError(fmt::format("No console user for the cloud-save folders: {}", uid.peekErrorUnchecked()));
    }
    const vel::PlatformUtils::UserPathContext context{uid.peekUnchecked()};
    auto syncFolder = vel::PlatformUtils::getUsersKorvoSubdirPathVerbose("cloudsync", nullptr, false, context, true);
    if (syncFolder.isError()) return vel::makeError(syncFolder.unwrapErrorUnchecked());
    auto legacyFolder =
            vel::PlatformUtils::getSpecialPathVerbose(vel::PlatformUtils::SpecialDirectory::ApplicationSupport,
                                                      "Ambrel/Cloud Saves", nullptr, false, context, true);
    if (legacyFolder.isError()) return vel::makeError(legacyFolder.unwrapErrorUnchecked());
    // The order matters: the sync folder is first and the legacy one second. Both are plain
    // strings, so the compiler would not notice a swap, and makeCloudSyncParams unpacks them by
    // position.
    return vel::makeOk(Folders{syncFolder.unwrapUnchecked(), legacyFolder.unwrapUnchecked()});
}

}  // namespace

CloudSyncController::CloudSyncController(vel::foundation::WorkQueueHandle queue, messaging::Mailbox& mailbox)
    : mMailbox(mailbox) {
    // The service gets its queue before the subscriptions are made, so a request that arrives
    // early finds it initialised.
    mService.initialize(queue, false);
    subscribeToMessages();
    bindServiceCallbacks();
}

// Subscribes by the payload's type hash and passes the typed payload to the handleMessage overload
// for M; a message without such a payload is ignored. A new message type needs its overload and a
// line in subscribeToMessages.
template <class M>
void CloudSyncController::subscribe(int line) {
    mMailbox.subscribe(messaging::detail::ConcreteMessage<M>::kPayloadTypeHash,
                       messaging::MessageHandler(
                               [this](const messaging::MessagePtr& message) {
                                   if (const M* payload = message->get<M>()) handleMessage(*payload);
                               },
                               {"", "subscribeToMessages", line}),
                       messaging::SubscriptionType::Shared);
}

void CloudSyncController::subscribeToMessages() {
    subscribe<vel::domain::messages::application::UserSessionChanged>(__LINE__);
    subscribe<vel::domain::messages::content::EntitlementDataLoaded>(__LINE__);
    subscribe<vel::domain::messages::content::EntitlementDataUnloaded>(__LINE__);
    subscribe<vel::domain::messages::content::InstallStoreAdded>(__LINE__);
    subscribe<cloudsync::StartCloudSyncRequest>(__LINE__);
    subscribe<cloudsync::RestorePrivilegedBackupRequest>(__LINE__);
    subscribe<cloudsync::ResolvePrivilegedCloudSyncConflict>(__LINE__);
}

// The listeners capture nothing and only repeat the service's events as messages, so they touch no
// controller state.
void CloudSyncController::bindServiceCallbacks() {
    using vel::domain::model::cloudsync::CloudId;
    mService.restoreBackupFinished.addListener(
            {[](const cloudsync::RestoreBackupFinished& finished) { broadcast(finished, __LINE__); },
             vel::foundation::Event<const cloudsync::RestoreBackupFinished&>::nextId(),
             {"", "bindServiceCallbacks", __LINE__}});
    mService.syncStatusUpdated.addListener({[](const CloudId& cloudId, const SyncStatusUpdate& update) {
                                                broadcast(cloudsync::CloudSyncStatusUpdate{cloudId, update.status,
                                                                                           update.localLastModified,
                                                                                           update.remoteLastModified},
                                                          __LINE__);
                                            },
                                            vel::foundation::Event<const CloudId&, const SyncStatusUpdate&>::nextId(),
                                            {"", "bindServiceCallbacks", __LINE__}});
}

void CloudSyncController::handleMessage(const vel::domain::messages::application::UserSessionChanged& message) {
    using vel::domain::messages::application::UserSessionChanged;
    // A start and a modification are handled alike, since both read the whole session again from
    // the cache. An end and an expiry both sign the user out. An unknown event is reported and
    // leaves the state as it was.
    switch (message.eventType) {
    case UserSessionChanged::kStarted:
    case UserSessionChanged::kModified: handleUserSessionModified(message.userSessionCacheId); break;
    case UserSessionChanged::kEnded:
    case UserSessionChanged::kExpired: handleUserSessionEnded(); break;
    default: VEL_ASSERT_UNCONDITIONAL(Error, "Unexpected user session event {}", message.eventType); break;
    }
}

void CloudSyncController::handleMessage(const vel::domain::messages::content::EntitlementDataLoaded& message) {
    // The shared reference keeps the store alive until the unload message or the next load. If the
    // cache entry has already gone, the member becomes null and the assertion reports it.
    mEntitlements = lockCached<content::EntitlementStore>(message.entitlementStoreCacheId);
    VEL_ASSERT(Fatal, mEntitlements, "");
}

// Only the entitlements are dropped. The install store stays until the next InstallStoreAdded
// replaces it.
void CloudSyncController::handleMessage(const vel::domain::messages::content::EntitlementDataUnloaded&) {
    mEntitlements.reset();
}

void CloudSyncController::handleMessage(const vel::domain::messages::content::InstallStoreAdded& message) {
    mInstallStore = lockCached<content::InstallStore>(message.installStoreCacheId);
    VEL_ASSERT(Fatal, mInstallStore, "");
}

// The cloud id and the chosen resolution go straight to the service. Unlike start and restore, no
// response is broadcast from here.
void CloudSyncController::handleMessage(const cloudsync::ResolvePrivilegedCloudSyncConflict& message) {
    mService.resolveConflict(message.resolve.cloudId, message.resolve.resolution);
}

void CloudSyncController::handleUserSessionModified(uint64_t userSessionCacheId) {
    const auto auth = lockCached<vel::domain::model::auth::AuthInfo>(userSessionCacheId);
    // When the session object has already left the cache, the user set earlier stays in place.
    if (!auth) return;
    VEL_LOG(DEBUG, "User Session Started/Modified: authenticated=%d", auth->authenticated ? 1 : 0);
    // This id and the service's user info must change together: the id decides whose restore
    // requests are accepted, while the service works with the user info.
    mSessionUserId = auth->userId;
    mService.setUserInfo(UserInfo{auth->accessToken.get(), vel::domain::model::personae::UserIdStr(auth->userId)});
}

void CloudSyncController::handleUserSessionEnded() {
    VEL_LOG(DEBUG, "User Session Ended");
    // With the id empty, restore requests are refused from here on, whatever user they name.
    mSessionUserId.clear();
    mService.setUserInfo(UserInfo{});
    // Clearing the user does not take the place of this call: syncs already started under the old
    // session are stopped explicitly.
    mService.stopAllSyncs();
}

// One response is broadcast on each path, at the end, so a requester hears back after a missing
// entitlement or failed parameters too. Success means that the sync was handed to the service, not
// that it has finished.
void CloudSyncController::handleMessage(const cloudsync::StartCloudSyncRequest& message) {
    // Searches with both stores and the request's owner, whereas a restore looks up one exact
    // entitlement id in the entitlement store alone.
    const content::EntitlementRef entitlement = content::entitlementHelpers::findValidEntitlementFromStores(
            mEntitlements, mInstallStore, message.offerKey.offerId, message.requestOwner);
    bool success = false;
    if (!entitlement) {
        VEL_LOG(WARN, "Invalid cloud sync request. Unable to find entitlement for offerId=[{}] externalType=[{}]",
                message.offerKey.offerId,
                content::toString(static_cast<content::ExternalType>(message.offerKey.externalType)));
    } else {
        VEL_LOG(DEBUG, "Cloud sync requested for offerId=[{}] from request owner=[{}]", message.offerKey.offerId,
                static_cast<int32_t>(message.requestOwner));
        auto params = makeCloudSyncParams(*entitlement, mInstallStore, message.syncType);
        if (params.isError()) {
            VEL_LOG(ERROR, "{}", params.peekErrorUnchecked());
        } else {
            // Reached only when the parameters were built without error, which is what makes the
            // unchecked read valid.
            mService.startCloudSync(params.peekUnchecked());
            success = true;
        }
    }
    broadcast(cloudsync::StartCloudSyncResponse{message.offerKey.offerId, success}, __LINE__);
}

void CloudSyncController::handleMessage(const cloudsync::RestorePrivilegedBackupRequest& message) {
    bool started = false;
    // Both tests are needed: with nobody signed in the stored id is empty, and a request with an
    // empty user id would otherwise match it.
    if (mSessionUserId.empty() || message.userId != mSessionUserId) {
        // Any client can send the request: only the signed-in user's own backup is restored.
        VEL_LOG(WARN, "Restore request for another user refused, offerId=[{}]", message.offerId);
    } else if (const content::EntitlementRef entitlement =
                       content::entitlementHelpers::findByEntitlementId(mEntitlements, message.entitlementId);
               !entitlement) {
        VEL_LOG(ERROR, "Unable to find entitlement for OfferId=[{}], entitlementId=[{}]", message.offerId,
                message.entitlementId);
    } else {
        // The entitlement declared in the condition above is still in scope in this branch, where
        // it is known not to be null.
        VEL_LOG(DEBUG, "RestorePrivilegedBackupRequest: found entitlement for OfferId=[{}], entitlementId=[{}]",
                message.offerId, message.entitlementId);
        // A restore uses the PreGameLaunch type whatever the request says, while a start passes on
        // the type from its message.
        auto params = makeCloudSyncParams(*entitlement, mInstallStore,
                                          vel::domain::model::cloudsync::CloudSyncType::PreGameLaunch);
        if (params.isError()) {
            VEL_LOG(ERROR, "{}", params.peekErrorUnchecked());
        } else {
            mService.restoreBackup(message.offerId, vel::domain::model::personae::UserIdStr(message.userId),
                                   params.peekUnchecked());
            // As with a start, this records the handover only; the outcome arrives through
            // restoreBackupFinished.
            started = true;
        }
    }
    broadcast(cloudsync::RestorePrivilegedBackupResponse{message.offerId, started}, __LINE__);
}

// Each lookup returns its own error text, which the callers log. The parameters are filled only
// after the install information, the install folder and the cloud folders have been found, so a
// caller never gets a half-filled set.
vel::Result<CloudSyncInputParams, std::string> CloudSyncController::makeCloudSyncParams(
        const content::Entitlement& entitlement, const content::InstallStoreConstRef& installStore,
        vel::domain::model::cloudsync::CloudSyncType syncType) const {
    if (!installStore) return vel::makeError(std::string("InstallStore is not found"));
    const auto info = installStore->getInfo(entitlement.catalogIds.softwareId);
    if (!info) return vel::makeError(std::string("InstallInfo is not found"));
    auto location = info->getInstallLocation();
    if (location.isError()) return vel::makeError(location.unwrapErrorUnchecked());
    std::string installFolder = location.unwrapUnchecked();
    // Rules resolved against an empty root would reach outside the game: refused.
    VEL_ASSERT(Fatal, !installFolder.empty(), "Game install folder must not be empty");
    // Kept beside the assertion so that an empty folder is turned away even if execution goes on
    // after the report.
    if (installFolder.empty()) return vel::makeError(std::string("Game install folder must not be empty"));
    auto folders = cloudSaveFolders();
    if (folders.isError()) return vel::makeError(folders.unwrapErrorUnchecked());

    CloudSyncInputParams params;
    // A master title id of 123 and a multiplayer id of 456 give "123_456". Entitlements that share
    // both ids therefore share one cloud id, and changing this format would make existing saves
    // look like those of another game.
    params.cloudId = vel::domain::model::cloudsync::CloudId(
            fmt::format("{}_{}", entitlement.catalogIds.masterTitleId, entitlement.catalogIds.multiplayerId));
    params.syncType = syncType;
    // The install folder is moved into the criteria, so it must not be read after this line.
    params.saveFileCriteria = std::make_shared<SaveFileCriteria>(entitlement.catalogDef.saveFileCriteria,
                                                                 std::move(installFolder), nullptr);
    // Moves out of the local pair, which is not used again; the error case returned above.
    params.cloudSyncFolder = std::move(folders.peekUnchecked().first);
    params.legacySaveFolder = std::move(folders.peekUnchecked().second);
    return vel::makeOk(std::move(params));
}

}  // namespace vel::apps
