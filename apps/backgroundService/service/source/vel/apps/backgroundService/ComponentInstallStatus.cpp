// The stores other components announce, the base-game records for the IPC clients and the
// install status snapshot. On the component's queue, one message at a time.

#include <vel/apps/backgroundService/BackgroundServiceComponentImpl.h>
#include <vel/apps/backgroundService/ComponentSupport.h>
#include <vel/apps/backgroundService/IpcServerBackgroundService.h>
#include <vel/services/logging/Log.h>

#include <utility>
#include <vector>

namespace vel::apps {

namespace {

namespace msg = vel::domain::messages;
namespace content = vel::domain::model::content;
using vel::domain::model::catalog::CatalogStore;

}  // namespace

std::vector<content::ContentInstallInfo> componentSupport::installInfosFromStore(
        const content::InstallStoreConstRef& store) {
    std::vector<content::ContentInstallInfo> infos;
    if (!store) {
        VEL_LOG(ERROR, "Install Store not ready");
        return infos;
    }
    store->forEachInfo([&infos](const content::ContentInstallInfoConstRef& info) {
        if (info) infos.push_back(*info);
    });
    return infos;
}

msg::content::BaseGameInstallUpdated makeBaseGameInstallUpdated(
        const msg::content::BaseGameInstallStateChanged& message) {
    msg::content::BaseGameInstallUpdated updated;
    const auto store = componentSupport::lockCached<content::InstallStore>(message.installStoreCacheId);
    if (!store) {
        VEL_LOG(ERROR, "Install Store not ready");
        return updated;
    }
    // Unknown ids are skipped; an id listed twice gives two copies.
    for (const auto& id : message.softwareIds) {
        if (const auto info = store->getInfo(id)) updated.contentInfo.push_back(*info);
    }
    return updated;
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::content::BaseGameInstallStateChanged& message) {
    // Only to the IPC clients, also when empty: one answer for each change.
    if (mIpcServer) mIpcServer->broadcastToClients(componentSupport::makeMessage(makeBaseGameInstallUpdated(message)));
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::content::CatalogStoreAdded& message) {
    // A snapshot sent without catalog data is not repeated.
    mCatalogStore = componentSupport::lockCached<CatalogStore>(message.catalogStoreCacheId);
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::content::InstallStoreAdded& message) {
    mInstallStore = componentSupport::lockCached<content::InstallStore>(message.installStoreCacheId);
    if (mInstallStatusSnapshotPending) broadcastInstallStatusSnapshot();
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::content::GetInstallStatus&) {
    broadcastInstallStatusSnapshot();
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::ClearAppCache&) {
    restart(RequestSource::AppRecovery);
}

void BackgroundServiceComponent::Impl::broadcastInstallStatusSnapshot() {
    // Any number of unanswered requests get one snapshot once the install store is known.
    mInstallStatusSnapshotPending = !mInstallStore;
    if (!mInstallStore) {
        VEL_LOG(ERROR, "Install Store not ready");
        return;
    }
    msg::content::InstallStatus status;
    status.contentInfo = componentSupport::installInfosFromStore(mInstallStore);
    if (mCatalogStore) {
        // The first entry of a software id wins.
        mCatalogStore->forEachEntry([&status](const vel::domain::model::catalog::CatalogEntry& entry) {
            const auto& id = entry.catalogIds.softwareId;
            if (!id.get().empty()) status.catalogInfo.try_emplace(id, entry.catalogDef);
        });
    } else {
        VEL_LOG(WARN, "Catalog Store not ready");
    }
    componentSupport::broadcast(std::move(status));
}

}  // namespace vel::apps
