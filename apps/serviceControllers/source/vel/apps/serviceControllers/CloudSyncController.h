#pragma once

// The service's front for cloud saves: the desktop client's sync, restore and conflict requests
// checked against the user's entitlements and installs and handed to the cloud sync service, the
// service kept told who is signed in, and its results broadcast to every subscriber.
//
// Threads: every handler runs on the queue through which the owner's mailbox delivers; the
// service's two listeners run on the service's queue (the same one) and only broadcast.

#include <vel/domain/messages/application/UserSessionChanged.h>
#include <vel/domain/messages/cloudsync/CloudSyncRequests.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/messages/content/LibraryStoreMessages.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/cloudsync/CloudSyncService.h>

#include <cstdint>
#include <string>

namespace vel::apps {

class CloudSyncController {
public:
    // Subscribes on the mailbox, which must still accept subscriptions (pre-initialisation).
    CloudSyncController(vel::foundation::WorkQueueHandle queue, vel::foundation::messaging::Mailbox& mailbox);
    CloudSyncController(const CloudSyncController&) = delete;
    CloudSyncController& operator=(const CloudSyncController&) = delete;

    void subscribeToMessages();
    void bindServiceCallbacks();

    void handleMessage(const vel::domain::messages::application::UserSessionChanged& message);
    void handleMessage(const vel::domain::messages::content::EntitlementDataLoaded& message);
    void handleMessage(const vel::domain::messages::content::EntitlementDataUnloaded& message);
    void handleMessage(const vel::domain::messages::content::InstallStoreAdded& message);
    void handleMessage(const vel::domain::messages::cloudsync::StartCloudSyncRequest& message);
    void handleMessage(const vel::domain::messages::cloudsync::RestorePrivilegedBackupRequest& message);
    void handleMessage(const vel::domain::messages::cloudsync::ResolvePrivilegedCloudSyncConflict& message);
    void handleUserSessionModified(uint64_t userSessionCacheId);
    void handleUserSessionEnded();

    // The service's input for one entitlement; the folders are looked up, not made. In a root
    // service they are the console user's.
    vel::Result<vel::services::cloudsync::CloudSyncInputParams, std::string> makeCloudSyncParams(
            const vel::domain::model::content::Entitlement& entitlement,
            const vel::domain::model::content::InstallStoreConstRef& installStore,
            vel::domain::model::cloudsync::CloudSyncType syncType) const;

    vel::services::cloudsync::CloudSyncService& service() { return mService; }

private:
    template <class M>
    void subscribe(int line);

    vel::foundation::messaging::Mailbox& mMailbox;
    vel::services::cloudsync::CloudSyncService mService;
    vel::domain::model::content::EntitlementStoreConstRef mEntitlements;
    vel::domain::model::content::InstallStoreConstRef mInstallStore;
    // The signed-in user, whose backups alone are restored; empty while nobody is.
    std::string mSessionUserId;
};

}  // namespace vel::apps
