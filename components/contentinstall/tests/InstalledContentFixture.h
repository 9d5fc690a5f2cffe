#pragma once

// A hosted component with an entitlement store and a catalog of its own, bundle folders on disk
// under the test's machine root, install records and queue jobs made by hand.

#include "ContentInstallHostingSupport.h"

#include <vel/foundation/cache/ObjectCache.h>
#include <vel/platform/LaunchServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vel::components::contentInstall::test::installed {

using namespace hosting;
using vel::domain::model::InstallContentRequest;
using vel::domain::model::InstallQueueJob;
using vel::domain::model::InstallQueueRequest;
using vel::domain::model::JobStatus;
using vel::domain::model::OfferId;
using vel::domain::model::SoftwareId;
using vel::domain::model::catalog::CatalogEntry;
using vel::domain::model::content::ContentInstallInfo;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::EntitlementRef;
using vel::domain::model::content::EntitlementStore;
using vel::foundation::ObjectCache;
using vel::foundation::utils::Singleton;

class Catalog : public vel::domain::model::catalog::CatalogStore {
public:
    void put(const CatalogEntry& entry) {
        std::unique_lock lock(mEntriesMutex);
        mEntries[entry.catalogIds.offerId] = entry;
    }
};

inline std::string plistNaming(const std::string& identifier) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier + "</string></dict></plist>\n";
}

inline std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class InstalledContent : public Hosting {
protected:
    std::shared_ptr<EntitlementStore> entitlements = std::make_shared<EntitlementStore>();
    std::shared_ptr<Catalog> catalog = std::make_shared<Catalog>();
    // Under the test's machine root, which the install-location rule allows.
    std::string games = makeFolder(env.root / "games");
    uint64_t nextId = 1;

    // The watcher's change notices run on the component's queue: it goes, and what it posted
    // has run, before the component is destroyed on this thread.
    ~InstalledContent() override {
        if (started) {
            onQueue([&] { impl().mStateWatcher.mWatcher.reset(); });
            env.component->drain();
        }
        destroy();
    }

    void startWithLibrary(bool withCatalog = true) {
        start();
        uint64_t entitlementsId = 0, catalogId = 0, key = 0;
        Singleton<ObjectCache>::getMutable().addObject(entitlements, "allUsersGenericId", entitlementsId, key);
        deliver(content::EntitlementDataLoaded{entitlementsId});
        if (!withCatalog) return;
        Singleton<ObjectCache>::getMutable().addObject(
                std::shared_ptr<vel::domain::model::catalog::CatalogStore>(catalog), "allUsersGenericId", catalogId,
                key);
        deliver(content::CatalogStoreAdded{catalogId});
    }
    static std::string makeFolder(const std::string& path) {
        std::filesystem::create_directories(path);
        return path;
    }
    std::string folderOf(const std::string& softwareId) { return games + "/" + softwareId; }
    std::string checkFileOf(const std::string& softwareId) { return folderOf(softwareId) + "/Contents/Info.plist"; }
    // A bundle folder with its Info.plist, registered under its key unless register is false.
    void bundle(const std::string& softwareId, bool registered = true) {
        std::filesystem::create_directories(folderOf(softwareId) + "/Contents");
        Quarn::Test::WriteFile(checkFileOf(softwareId), plistNaming("bundle." + softwareId));
        if (registered) {
            EXPECT_EQ(vel::platform::registerBundle(folderOf(softwareId), "bundle." + softwareId), 0);
        }
    }
    EntitlementRef offer(const std::string& offerId, const std::string& softwareId, bool baseGame = true,
                         bool inCatalog = true) {
        auto made = entitlement(nextId++, offerId, softwareId, baseGame, true);
        if (baseGame) {
            made->ostrelEntitlement.entTag = "ambrel_download";
        } else {
            made->catalogDef.isPDLC = true;
        }
        made->catalogDef.noOverrideInstallCheck =
                vel::domain::model::RegistryFilePath("[bundle." + softwareId + "]Contents/Info.plist");
        if (inCatalog) catalog->put({made->catalogIds, made->catalogDef});
        entitlements->addEntitlement(made);
        return made;
    }
    void record(const std::string& offerId, const std::string& softwareId, ContentInstallStatus status) {
        auto info = std::make_shared<ContentInstallInfo>();
        info->offerId = OfferId(offerId);
        info->softwareId = SoftwareId(softwareId);
        info->baseInstallPath = folderOf(softwareId);
        info->installCheck = vel::domain::model::RegistryFilePath("[bundle." + softwareId + "]Contents/Info.plist");
        info->detailedState.installStatus = status;
        onQueue([&] { impl().mInstallStore->updateInfo(SoftwareId(softwareId), info); });
    }
    std::optional<ContentInstallStatus> statusOf(const std::string& softwareId) {
        std::optional<ContentInstallStatus> status;
        onQueue([&] {
            if (const auto found = impl().mInstallStore->getInfo(SoftwareId(softwareId))) {
                status = found->detailedState.installStatus;
            }
        });
        return status;
    }
    // Jobs of one group, the first the base game.
    void addGroup(const std::vector<std::pair<std::string, JobStatus>>& jobs) {
        onQueue([&] {
            impl().mInstallQueue.mGroups.push_back({});
            for (const auto& [offerId, status] : jobs) {
                InstallQueueJob made;
                made.id = vel::domain::model::Uuid("job-" + offerId);
                made.offerId = OfferId(offerId);
                made.status = status;
                InstallContentRequest request;
                request.offerIds = {OfferId(offerId)};
                made.request = InstallQueueRequest(request);
                made.catalogData = vel::domain::model::InstallQueueCatalogData{};
                made.catalogData->softwareId = SoftwareId("s-" + offerId);
                made.catalogData->isBaseGame = &offerId == &jobs.front().first;
                impl().mInstallQueue.mGroups.back().jobs.push_back(made);
            }
        });
    }
    std::optional<InstallQueueJob> job(const std::string& offerId) {
        std::optional<InstallQueueJob> found;
        onQueue([&] { found = impl().mInstallQueue.findJobByOfferId(OfferId(offerId)); });
        return found;
    }
    void uninstallStatus(const std::string& offerId, content::UninstallState state) {
        deliver(content::ContentUninstallStatus{OfferId(offerId), state});
    }
    size_t lines(const std::string& message) const { return env.linesOf(message).size(); }
    bool telemetryMentions(const std::string& text) const {
        for (const auto& event : env.services.telemetry.events()) {
            if (event.getParams().dump().find(text) != std::string::npos) return true;
        }
        return false;
    }
};

}  // namespace vel::components::contentInstall::test::installed
