/*
 * Exercises the update side of the install component: whether an update may be queued, how a
 * request becomes a job, and what happens while fresh catalog data is awaited. An offer that is
 * behind starts at once; one that looks current is held as Pending, a catalog refresh is
 * requested, and the next listing of that offer decides its fate. Later tests cover the automatic
 * check, install settings, the bandwidth limit and dependencies. The fixture shares its
 * entitlement and catalog stores with the component, while the component's own members are read
 * and changed on its queue through onQueue.
 */
#include "ContentInstallHostingSupport.h"

#include <vel/config/DeveloperMode.h>
#include <vel/domain/messages/content/ContentRequests.h>
#include <vel/domain/messages/content/InstallProgressMessages.h>
#include <vel/domain/messages/content/InstallStatusRequests.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/platform/LaunchServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <filesystem>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace vel::components::contentInstall::test {
namespace {

using namespace hosting;
using vel::domain::model::InstallQueueJob;
using vel::domain::model::JobStatus;
using vel::domain::model::OfferId;
using vel::domain::model::Slug;
using vel::domain::model::SoftwareId;
using vel::domain::model::UpdateContentRequest;
using vel::domain::model::catalog::CatalogEntry;
using vel::domain::model::catalog::CatalogEntryOpt;
using vel::domain::model::content::ContentInstallInfo;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::EntitlementRef;
using vel::domain::model::content::EntitlementStore;
using vel::domain::model::content::ModifyType;
using vel::foundation::ObjectCache;
using vel::foundation::TelemetryEvent;
using vel::foundation::file::VersionInfo;
using vel::foundation::utils::Singleton;

// Reference time in seconds. Offers get dates of kNow - 86'400 = 1'798'545'600, one day earlier,
// so for a clock at or after kNow they are already released and downloadable.
constexpr uint64_t kNow = 1'798'632'000;

class Catalog : public vel::domain::model::catalog::CatalogStore {
public:
    // Writes into the base class's map under its own mutex, since the component may be reading on
    // another thread. Putting the same offer id again replaces the entry, which is how tests
    // publish a definition they changed after offer().
    void put(const CatalogEntry& entry) {
        std::unique_lock lock(mEntriesMutex);
        mEntries[entry.catalogIds.offerId] = entry;
    }
};

VersionInfo version(const std::string& text) { return VersionInfo::fromString(text); }

// Holds the stores by shared pointer and hands those same objects to the component. Offers can
// therefore be added before or after startWithLibrary, and an entitlement added midway is seen by
// the next decision.
class Updates : public Hosting {
protected:
    MessageProbe<content::InstallErrorOccurred> installErrors;
    MessageProbe<content::CatalogRequestRefresh> refreshes;
    MessageProbe<content::ReloadEntitlements> reloads;
    std::shared_ptr<EntitlementStore> entitlements = std::make_shared<EntitlementStore>();
    std::shared_ptr<Catalog> catalog = std::make_shared<Catalog>();
    Quarn::Test::TempDir games{"games"};
    std::vector<pid_t> children;

    // The component goes first, while the probes and stores it works with still exist. The
    // children are then killed and reaped with waitpid; without that they would sleep on, or
    // remain as zombies for the rest of the run.
    ~Updates() override {
        destroy();
        for (pid_t child : children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }

    // The messages carry only cache ids, so both objects must be in the cache before either
    // message is delivered. The catalog is passed as a pointer to its base type, so that it is not
    // cached as the test's own subclass.
    void startWithLibrary() {
        start();
        uint64_t entitlementsId = 0, catalogId = 0, key = 0;
        Singleton<ObjectCache>::getMutable().addObject(entitlements, "allUsersGenericId", entitlementsId, key);
        Singleton<ObjectCache>::getMutable().addObject(
                std::shared_ptr<vel::domain::model::catalog::CatalogStore>(catalog), "allUsersGenericId", catalogId,
                key);
        deliver(content::EntitlementDataLoaded{entitlementsId});
        deliver(content::CatalogStoreAdded{catalogId});
    }

    std::string folderOf(const std::string& softwareId) { return games / softwareId; }

    // A catalog entry with a live build, and an installable entitlement unless entitled is
    // false. The install check exists on disk: a registered bundle with its file.
    EntitlementRef offer(const std::string& offerId, const std::string& softwareId, const std::string& live,
                         bool baseGame = true, std::vector<std::string> parents = {}, bool entitled = true) {
        const std::string bundle = folderOf(softwareId);
        // Several offers may share one software id, as "old" and "new" do with sGame. The insert
        // succeeds for the first of them only, so the bundle is created and registered once.
        if (registered.insert(softwareId).second) {
            std::filesystem::create_directories(bundle + "/Contents");
            Quarn::Test::WriteFile(bundle + "/Contents/Info.plist", "");
            EXPECT_EQ(vel::platform::registerBundle(bundle, "bundle." + softwareId), 0);
        }
        auto made = entitlement(nextId++, offerId, softwareId, baseGame, true);
        if (baseGame) {
            made->ostrelEntitlement.entTag = "ambrel_download";
        } else {
            made->catalogDef.isPDLC = true;
        }
        for (const auto& parent : parents) made->parentEntitlements.emplace_back(parent);
        made->catalogIds.slug = Slug("slug-" + softwareId);
        // DLC takes the master title of its first parent: "behindDlc" with parent "base" gets
        // "title-base", the same title that "base" gets from its own id. This ties the two
        // together as one game.
        made->catalogIds.masterTitleIds = {"title-" + (parents.empty() ? offerId : parents.front())};
        made->catalogDef.downloadStartDate = {true, kNow - 86'400};
        made->catalogDef.releaseDate = {true, kNow - 86'400};
        // The bracketed part is the bundle name registered above and the rest is a path inside
        // that bundle. For sBase it is "[bundle.sBase]Contents/Info.plist", which leads to the
        // empty file written in the folder.
        made->catalogDef.noOverrideInstallCheck =
                vel::domain::model::RegistryFilePath("[bundle." + softwareId + "]Contents/Info.plist");
        made->catalogDef.noOverrideLiveMetadata.version = version(live);
        made->catalogDef.noOverrideLiveMetadata.valid = true;
        catalog->put({made->catalogIds, made->catalogDef});
        if (entitled) entitlements->addEntitlement(made);
        return made;
    }
    // Stores an install record directly, without running an install. A second call for the same
    // software id replaces the first. The offer id may be empty, which forces the component to
    // find the offer from the software id.
    void record(const std::string& offerId, const std::string& softwareId, const std::string& installed,
                ContentInstallStatus status = ContentInstallStatus::Installed,
                ModifyType modifyType = ModifyType::Install) {
        auto info = std::make_shared<ContentInstallInfo>();
        info->offerId = OfferId(offerId);
        info->softwareId = SoftwareId(softwareId);
        info->baseInstallPath = folderOf(softwareId);
        info->installedVersion = installed;
        info->detailedState.installStatus = status;
        info->detailedState.modifyType = modifyType;
        onQueue([&] { impl().mInstallStore->updateInfo(SoftwareId(softwareId), info); });
    }
    UpdateContentRequest request(const std::string& offerId, bool skipDlcDiscovery = false) {
        UpdateContentRequest made;
        made.offerIds = {OfferId(offerId)};
        made.skipDlcDiscovery = skipDlcDiscovery;
        made.trigger = "user";
        return made;
    }
    void update(const UpdateContentRequest& made) { deliver(content::UpdateContentRequestMsg{made}); }
    // Returns a copy taken on the queue, so the result is a snapshot. Call it again after each
    // step instead of keeping it, and test it before dereferencing, because a removed job gives an
    // empty optional.
    std::optional<InstallQueueJob> job(const std::string& offerId) {
        std::optional<InstallQueueJob> found;
        onQueue([&] { found = impl().mInstallQueue.findJobByOfferId(OfferId(offerId)); });
        return found;
    }
    // Puts a job straight into the queue in a group of its own, bypassing validation. The request
    // inside is an update request whatever modifyType says, so tests using Install or Repair here
    // rely on the type and status, not on the request.
    void addJob(const std::string& offerId, const std::string& softwareId, ModifyType modifyType, JobStatus status) {
        InstallQueueJob made;
        made.id = vel::domain::model::Uuid("job-" + offerId);
        made.offerId = OfferId(offerId);
        made.modifyType = modifyType;
        made.status = status;
        made.request = vel::domain::model::InstallQueueRequest(request(offerId));
        // The catalog data has to be created before its software id can be set.
        made.catalogData = vel::domain::model::InstallQueueCatalogData{};
        made.catalogData->softwareId = SoftwareId(softwareId);
        onQueue([&] {
            impl().mInstallQueue.mGroups.push_back({});
            impl().mInstallQueue.mGroups.back().jobs.push_back(made);
        });
    }
    // Tells whether a callback is still parked for the offer until its catalog entry is listed.
    // Running the callbacks removes them, so this turns false once the wait is served.
    bool waiting(const std::string& offerId) {
        bool found = false;
        onQueue([&] { found = impl().mCatalogWaits.count(OfferId(offerId)) != 0; });
        return found;
    }
    std::vector<TelemetryEvent> eventsNamed(const std::string& taxonomy) const {
        std::vector<TelemetryEvent> found;
        for (const auto& event : env.services.telemetry.events()) {
            if (event.getTaxonomy() == taxonomy) found.push_back(event);
        }
        return found;
    }
    static std::string param(const TelemetryEvent& event, const char* name) {
        const auto& json = event.getParams();
        if (!json.contains(name)) return "<none>";
        return json.at(name).is_string() ? json.at(name).get<std::string>() : json.at(name).dump();
    }
    // Runs a copy of /bin/sleep from the folder.
    void runGameFrom(const std::string& folder) {
        // The executable is copied because a process is matched to a game by where its binary
        // lies: running /bin/sleep itself would not point into the install folder.
        std::filesystem::create_directories(folder);
        const std::string copy = folder + "/game";
        std::filesystem::copy_file("/bin/sleep", copy, std::filesystem::copy_options::overwrite_existing);
        // In the child, only execl and _exit follow the fork. Should exec fail, _exit ends the
        // child without running the test process's exit handlers a second time.
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(copy.c_str(), "game", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Recorded before the wait below, so that the destructor still kills the child when that
        // wait fails.
        children.push_back(child);
        // Until exec has taken effect, the link names the test binary. Waiting for it to name the
        // copy ensures the process can be found when the caller goes on; a read error yields an
        // empty path, which simply counts as not yet.
        ASSERT_TRUE(waitUntil([&] {
            std::error_code error;
            return std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == copy;
        }));
    }

    uint64_t nextId = 1;
    std::set<std::string> registered;
};

// Runs through the reasons for refusing an update, each with its own offer and software id, since
// the state of earlier cases stays in place. Setups are functions so that they run after startup
// and right before their own validation.
TEST_F(Updates, UpdateAvailabilityChecksInTheirOrder) {
    startWithLibrary();
    struct Case {
        const char* name;
        std::function<EntitlementRef()> setup;
        std::optional<PrepareErrorCode> code;  // none: an update may be queued
        std::string detail;
    };
    const Case cases[] = {
            {"disabled by an expired subscription",
             [&] {
                 // Neither this offer nor the deleted one has an install record. They are still
                 // refused for their entitlement, which shows that the entitlement is examined
                 // before the record is looked for.
                 auto e = offer("expired", "sExpired", "1.0.0.1");
                 e->ostrelEntitlement.status = 3;
                 e->ostrelEntitlement.statusReasonCode = "SUBSCRIPTION_EXPIRED";
                 return e;
             },
             PrepareErrorCode::SubscriptionExpired, "inactive entitlement, status [Disabled]"},
            {"deleted",
             [&] {
                 auto e = offer("deleted", "sDeleted", "1.0.0.1");
                 e->ostrelEntitlement.status = 2;
                 return e;
             },
             PrepareErrorCode::InactiveEntitlement, "inactive entitlement, status [Deleted]"},
            {"no record", [&] { return offer("norecord", "sNoRecord", "1.0.0.1"); }, PrepareErrorCode::MissingInstall,
             "install info not found"},
            {"canceling while its game runs",
             [&] {
                 // Two reasons apply here, a canceling record and a running game. The expected
                 // CancelInProgress fixes their order: the record's state is checked before
                 // running games.
                 auto e = offer("canceling", "sCanceling", "1.0.0.1");
                 record("canceling", "sCanceling", "1.0.0.0", ContentInstallStatus::Canceling);
                 onQueue([&] { impl().mRunningGames.insert(OfferId("canceling")); });
                 return e;
             },
             PrepareErrorCode::CancelInProgress, "offer is cancelling"},
            {"a record queued for an update",
             [&] {
                 // No job is queued in this case. The refusal rests on the record alone, whose
                 // Paused status and Update type are both quoted in the detail.
                 auto e = offer("queuedRecord", "sQueuedRecord", "1.0.0.1");
                 record("queuedRecord", "sQueuedRecord", "1.0.0.0", ContentInstallStatus::Paused, ModifyType::Update);
                 return e;
             },
             PrepareErrorCode::AlreadyInQueueForSameModifyType,
             "offer is already in queue for [Update], installStatus=[Paused]"},
            {"a game process from the install folder",
             [&] {
                 // Nothing is put in mRunningGames, so the game has to be noticed through the real
                 // process started from its folder.
                 auto e = offer("running", "sRunning", "1.0.0.1");
                 record("running", "sRunning", "1.0.0.0");
                 runGameFrom(folderOf("sRunning"));
                 return e;
             },
             PrepareErrorCode::GameIsRunning, "game is running"},
            {"a queued update job",
             [&] {
                 // The record says Installed, so this refusal comes from the job queue. A queued
                 // update gives the same-type code, and the repair job in the next case gives
                 // plain AlreadyInQueue, with identical detail text.
                 auto e = offer("updating", "sUpdating", "1.0.0.1");
                 record("updating", "sUpdating", "1.0.0.0");
                 addJob("updating", "sUpdating", ModifyType::Update, JobStatus::NotStarted);
                 return e;
             },
             PrepareErrorCode::AlreadyInQueueForSameModifyType,
             "already in install queue by offerId, installStatus=[Installed]"},
            {"a queued repair job",
             [&] {
                 auto e = offer("repairing", "sRepairing", "1.0.0.1");
                 record("repairing", "sRepairing", "1.0.0.0");
                 addJob("repairing", "sRepairing", ModifyType::Repair, JobStatus::NotStarted);
                 return e;
             },
             PrepareErrorCode::AlreadyInQueue, "already in install queue by offerId, installStatus=[Installed]"},
            {"equal versions",
             [&] {
                 auto e = offer("current", "sCurrent", "1.0.0.1");
                 record("current", "sCurrent", "1.0.0.1");
                 return e;
             },
             PrepareErrorCode::NoUpdateAvailable, "nothing eligible for an update"},
            {"check missing by registry, present in the install folder",
             [&] {
                 // Both install checks name an unregistered bundle, so the registry lookup fails.
                 // The recorded one ends in Contents/Info.plist, which offer() wrote below the
                 // install folder, and that is enough to go on. The "lost" case has no recorded
                 // check and x.txt exists nowhere, so it is refused.
                 auto e = offer("moved", "sMoved", "1.0.0.1");
                 e->catalogDef.noOverrideInstallCheck = vel::domain::model::RegistryFilePath("[bundle.gone]x.txt");
                 record("moved", "sMoved", "1.0.0.0");
                 onQueue([&] {
                     auto info = impl().mInstallStore->getMutableInfo(SoftwareId("sMoved"));
                     info->installCheck = vel::domain::model::RegistryFilePath("[bundle.gone]Contents/Info.plist");
                 });
                 return e;
             },
             std::nullopt, ""},
            {"check missing everywhere",
             [&] {
                 auto e = offer("lost", "sLost", "1.0.0.1");
                 e->catalogDef.noOverrideInstallCheck = vel::domain::model::RegistryFilePath("[bundle.gone]x.txt");
                 record("lost", "sLost", "1.0.0.0");
                 return e;
             },
             PrepareErrorCode::MissingInstall, "install check file not found"},
            {"behind",
             [&] {
                 auto e = offer("behind", "sBehind", "1.0.0.1");
                 record("behind", "sBehind", "1.0.0.0");
                 return e;
             },
             std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto made = c.setup();
        std::optional<PrepareFlowError> result;
        onQueue([&] {
            // The answer is set when there is an error to report, the reverse of a success flag.
            // An empty result thus means the update may be queued.
            auto answer = impl().validateUpdateAvailable(*made);
            if (answer) result = answer.value();
        });
        if (!c.code) {
            EXPECT_FALSE(result) << c.name << ": " << result->errorDetail;
            continue;
        }
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->errorCode, *c.code) << c.name << ": " << result->errorDetail;
        EXPECT_EQ(result->errorDetail, c.detail) << c.name;
        EXPECT_EQ(result->offerId, made->catalogIds.offerId.get()) << c.name;
        // Validation receives an entitlement and no request, so it has no trigger to fill in.
        EXPECT_EQ(result->trigger, "") << c.name;
    }
    EXPECT_EQ(env.linesOf("Failed to find 'install check file' based on registry, however it does exist in the "
                          "install folder=[" +
                          folderOf("sMoved") + "]")
                      .size(),
              1u);
}

TEST_F(Updates, BehindIsActivatedCurrentIsHeldBackThenRemoved) {
    offer("behind", "sBehind", "1.0.0.1");
    offer("current", "sCurrent", "1.0.0.1");
    startWithLibrary();
    record("behind", "sBehind", "1.0.0.0");
    record("current", "sCurrent", "1.0.0.1");

    update(request("behind"));
    ASSERT_TRUE(job("behind"));
    EXPECT_EQ(job("behind")->status, JobStatus::Started);
    EXPECT_EQ(refreshes.count(), 0u);
    EXPECT_FALSE(waiting("behind"));
    // Empties the queue, so that the started update does not influence the second request.
    onQueue([&] { impl().mInstallQueue.mGroups.clear(); });

    update(request("current"));
    ASSERT_TRUE(job("current"));
    EXPECT_EQ(job("current")->status, JobStatus::Pending);
    ASSERT_EQ(refreshes.count(), 1u);
    EXPECT_EQ(refreshes.seen()[0].offerIds, std::vector<OfferId>{OfferId("current")});
    EXPECT_TRUE(waiting("current"));

    deliver(content::CatalogEntriesUpdate{{OfferId("current")}});
    EXPECT_FALSE(job("current"));
    EXPECT_FALSE(waiting("current"));
    const auto rejected = eventsNamed("title.update.rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(param(rejected[0], "estr"), "NoUpdateAvailable");
    EXPECT_EQ(param(rejected[0], "emsg"), "No update found installed=[1.0.0.1]");
    ASSERT_EQ(installErrors.count(), 1u);
    EXPECT_NE(installErrors.seen()[0].errorDetail.find("errorDetail=[no update available]"), std::string::npos)
            << installErrors.seen()[0].errorDetail;
    // The rejected request counts as well: both telemetry events are sent for the two requests,
    // whatever becomes of them.
    EXPECT_EQ(eventsNamed("title.update.requested").size(), 2u);
    const auto downloads = eventsNamed("game_download");
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(param(downloads[0], "type"), "update");
}

TEST_F(Updates, ASuppressingOfferWithAnEntitlementIsChosen) {
    offer("old", "sGame", "1.0.0.0", true, {}, false);
    auto newer = offer("new", "sGame", "2.0.0.0");
    newer->catalogDef.suppressedOfferIds = {"old"};
    // offer() published the entry before the suppression was added, so it has to be put again for
    // the catalog to show it.
    catalog->put({newer->catalogIds, newer->catalogDef});
    startWithLibrary();
    record("new", "sGame", "1.0.0.0");

    update(request("old"));
    EXPECT_TRUE(job("new"));
    EXPECT_FALSE(job("old"));
    EXPECT_EQ(env.linesOf("A better offerId was found for update, changing from=[old] to=[new]").size(), 1u);
}

TEST_F(Updates, DlcOfABaseOnlyRequest) {
    offer("base", "sBase", "2.0.0.0");
    offer("behindDlc", "sBehindDlc", "1.1.0.0", false, {"base"});
    offer("currentDlc", "sCurrentDlc", "1.1.0.0", false, {"base"});
    startWithLibrary();
    record("base", "sBase", "1.0.0.0");
    record("behindDlc", "sBehindDlc", "1.0.0.0");
    record("currentDlc", "sCurrentDlc", "1.1.0.0");

    // With DLC discovery skipped, the base game is queued alone; its DLC is neither updated nor
    // refreshed, although behindDlc has an update.
    update(request("base", true));
    EXPECT_TRUE(job("base"));
    EXPECT_FALSE(job("behindDlc"));
    EXPECT_EQ(refreshes.count(), 0u);
    onQueue([&] { impl().mInstallQueue.mGroups.clear(); });

    update(request("base"));
    EXPECT_TRUE(job("base"));
    EXPECT_TRUE(job("behindDlc"));
    // DLC found this way gets no Pending job when it looks current, unlike a current offer that is
    // requested directly. It has just a catalog wait and a place in the refresh request.
    EXPECT_FALSE(job("currentDlc"));
    EXPECT_TRUE(waiting("currentDlc"));
    ASSERT_EQ(refreshes.count(), 1u);
    EXPECT_EQ(refreshes.seen()[0].offerIds, std::vector<OfferId>{OfferId("currentDlc")});
}

// A Pending job that is released becomes NotStarted while another job is active, and is started
// directly when it has the queue to itself.
TEST_F(Updates, AReleasedUpdateWaitsBehindAnActiveJobOrResumes) {
    offer("held", "sHeld", "2.0.0.0");
    startWithLibrary();
    record("held", "sHeld", "1.0.0.0");
    addJob("other", "sOther", ModifyType::Install, JobStatus::Started);
    addJob("held", "sHeld", ModifyType::Update, JobStatus::Pending);
    onQueue([&] { impl().unpendUpdate(OfferId("held"), request("held")); });
    EXPECT_EQ(job("held")->status, JobStatus::NotStarted);

    // Clearing also removes the held job, so it is added again as Pending to repeat the release
    // without the active one.
    onQueue([&] { impl().mInstallQueue.mGroups.clear(); });
    addJob("held", "sHeld", ModifyType::Update, JobStatus::Pending);
    onQueue([&] { impl().unpendUpdate(OfferId("held"), request("held")); });
    EXPECT_EQ(job("held")->status, JobStatus::Started);
    EXPECT_EQ(installErrors.count(), 0u);
}

TEST_F(Updates, CatalogWaitsRunOnceInOrder) {
    offer("a", "sA", "1.0.0.0");
    startWithLibrary();
    std::vector<std::string> ran;
    // Each callback keeps its own copy of the name but writes to the shared list. The entries read
    // "first:a" when a catalog entry was passed, or "unknown:none" when the listed offer is not in
    // the catalog.
    const auto recorder = [&](std::string name) {
        return [&ran, name](const CatalogEntryOpt& entry) {
            ran.push_back(name + (entry ? ":" + entry.value().catalogIds.offerId.get() : ":none"));
        };
    };
    onQueue([&] {
        impl().attachCatalogWait(OfferId("a"), recorder("first"));
        impl().attachCatalogWait(OfferId("a"), recorder("second"));
        impl().attachCatalogWait(OfferId("unknown"), recorder("unknown"));
        // Attached while it runs: stays for a later listing.
        impl().attachCatalogWait(OfferId("again"), [&](const CatalogEntryOpt&) {
            ran.push_back("outer");
            impl().attachCatalogWait(OfferId("again"), recorder("inner"));
        });
    });
    // Offer "a" is listed twice, yet its callbacks run once and in the order attached, because
    // waits are taken out when they are served. "inner" is attached during this delivery and must
    // not run in it, or a callback that re-attaches itself could loop.
    deliver(content::CatalogEntriesUpdate{{OfferId("a"), OfferId("a"), OfferId("unknown"), OfferId("again")}});
    EXPECT_EQ(ran, (std::vector<std::string>{"first:a", "second:a", "unknown:none", "outer"}));
    EXPECT_TRUE(waiting("again"));

    // Without a catalog store the waits stay.
    onQueue([&] {
        // The store is removed, the handler called directly and the store put back within one
        // queue task, so no other work on the queue sees the component without its catalog.
        auto store = std::move(impl().mCatalogStore);
        impl().mCatalogStore.reset();
        impl().handleMessage(content::CatalogEntriesUpdate{{OfferId("again")}});
        impl().mCatalogStore = std::move(store);
    });
    EXPECT_TRUE(waiting("again"));
    deliver(content::CatalogEntriesUpdate{{OfferId("again")}});
    EXPECT_EQ(ran.back(), "inner:none");
    EXPECT_FALSE(waiting("again"));
}

// c2 and c3 both suppress c1, so they are possible better offers and their entries must be fresh
// too. The update of c1 is held until the listings have covered the three ids, in however many
// messages they come.
TEST_F(Updates, AHeldBackUpdateOfThreeOffersIsReleasedByTheLastWait) {
    offer("c1", "sGame", "1.0.0.1");
    for (const char* other : {"c2", "c3"}) {
        auto suppressing = offer(other, std::string("s") + other, "1.0.0.1", true, {}, false);
        suppressing->catalogDef.suppressedOfferIds = {"c1"};
        catalog->put({suppressing->catalogIds, suppressing->catalogDef});
    }
    startWithLibrary();
    record("c1", "sGame", "1.0.0.1");
    update(request("c1"));
    ASSERT_EQ(refreshes.count(), 1u);
    const auto listed = refreshes.seen()[0].offerIds;
    // Compared as sets, so the order of ids in the refresh request does not matter.
    EXPECT_EQ(std::set<OfferId>(listed.begin(), listed.end()),
              (std::set<OfferId>{OfferId("c1"), OfferId("c2"), OfferId("c3")}));
    for (const char* waited : {"c1", "c2", "c3"}) EXPECT_TRUE(waiting(waited)) << waited;

    deliver(content::CatalogEntriesUpdate{{OfferId("c1"), OfferId("c2")}});
    EXPECT_EQ(job("c1")->status, JobStatus::Pending);
    deliver(content::CatalogEntriesUpdate{{OfferId("c3")}});
    EXPECT_FALSE(job("c1"));
    EXPECT_EQ(eventsNamed("title.update.rejected").size(), 1u);
}

// Releasing an update whose entitlement is missing asks for one reload and waits for the next
// listing. If the entitlement is still absent then, the job is removed with an error; if it has
// arrived, the job starts.
TEST_F(Updates, AMissingEntitlementIsReloadedOnceThenDecides) {
    auto lost = offer("lost", "sLost", "2.0.0.0", true, {}, false);
    auto found = offer("found", "sFound", "2.0.0.0", true, {}, false);
    startWithLibrary();
    record("lost", "sLost", "1.0.0.0");
    record("found", "sFound", "1.0.0.0");
    addJob("lost", "sLost", ModifyType::Update, JobStatus::Pending);

    onQueue([&] { impl().unpendUpdate(OfferId("lost"), request("lost")); });
    ASSERT_EQ(reloads.count(), 1u);
    EXPECT_EQ(reloads.seen()[0],
              (content::ReloadEntitlements{
                      vel::domain::model::content::EntitlementLoadTrigger::PendingInstall, true, {}}));
    // Pins the enumerator's number as well as its name, so inserting a value ahead of it is
    // noticed here.
    EXPECT_EQ(static_cast<int>(reloads.seen()[0].trigger), 9);
    EXPECT_TRUE(waiting("lost"));
    deliver(content::CatalogEntriesUpdate{{OfferId("lost")}});
    EXPECT_FALSE(job("lost"));
    ASSERT_EQ(installErrors.count(), 1u);
    EXPECT_EQ(installErrors.seen()[0].errorCode, static_cast<uint8_t>(PrepareErrorCode::EntitlementNotFound));
    EXPECT_NE(installErrors.seen()[0].errorDetail.find("errorDetail=[no active entitlement after refresh]"),
              std::string::npos)
            << installErrors.seen()[0].errorDetail;

    onQueue([&] { impl().mInstallQueue.mGroups.clear(); });
    addJob("found", "sFound", ModifyType::Update, JobStatus::Pending);
    onQueue([&] { impl().unpendUpdate(OfferId("found"), request("found")); });
    // The one difference from the "lost" run: the entitlement arrives between the release and the
    // listing.
    entitlements->addEntitlement(found);
    deliver(content::CatalogEntriesUpdate{{OfferId("found")}});
    EXPECT_EQ(job("found")->status, JobStatus::Started);
    EXPECT_EQ(env.linesOf("Entitlement found after refresh for offerId=[found], continuing with update").size(), 1u);
    // Still the single error from "lost"; the successful run must not add one.
    EXPECT_EQ(installErrors.count(), 1u);
    (void)lost;
}

TEST_F(Updates, TheAutomaticCheckIsScheduledWithinTheRefreshPeriod) {
    startWithLibrary();
    // Schedules the check and reads the timer in the same queue task. An empty result means that
    // no timer is set.
    const auto scheduled = [&]() -> std::optional<std::chrono::milliseconds> {
        std::optional<std::chrono::milliseconds> interval;
        onQueue([&] {
            impl().scheduleAutoUpdateCheck();
            if (impl().mAutoUpdateTimer) interval = impl().mAutoUpdateTimer->getInterval();
        });
        return interval;
    };
    EXPECT_FALSE(scheduled()) << "off by default";

    env.config.set("user.automaticContentUpdates", "true");
    // The delay is 180 seconds unless the refresh period is shorter. A period of 100 gives 100 - 5
    // = 95, and a period of 5 gives 1 instead of 0. These two adjustments account for the two log
    // lines expected below; the null case leaves the period setting alone.
    const std::pair<const char*, int> cases[] = {{nullptr, 180}, {"600", 180}, {"100", 95}, {"5", 1}};
    for (const auto& [period, seconds] : cases) {
        if (period != nullptr) env.config.set("app.entitlementRefreshPeriodInSeconds", period);
        const auto interval = scheduled();
        ASSERT_TRUE(interval) << (period ? period : "none");
        EXPECT_EQ(*interval, std::chrono::seconds(seconds)) << (period ? period : "none");
    }
    EXPECT_EQ(linesStartingWith("Auto-update delay time must be less than the entitlement refresh period"), 2u);
    EXPECT_EQ(env.linesOf("Auto-update delay time must be less than the entitlement refresh period: adjusting to [95] "
                          "secs")
                      .size(),
              1u);

    // Downloads pause in game (the default) and a game runs.
    onQueue([&] { impl().mRunningGames.insert(OfferId("game")); });
    // The previous case left a timer behind, so this also requires an existing timer to be
    // dropped, not just that none is created.
    EXPECT_FALSE(scheduled());
}

TEST_F(Updates, TheCheckRequestsEachBaseGameOnce) {
    offer("a1", "sA1", "2.0.0.0");
    offer("a1d1", "sA1d1", "2.0.0.0", false, {"a1"});
    offer("a1d2", "sA1d2", "2.0.0.0", false, {"a1"});
    offer("a2", "sA2", "2.0.0.0");
    offer("a2d", "sA2d", "2.0.0.0", false, {"a2"});
    offer("a3", "sA3", "2.0.0.0");
    startWithLibrary();
    // The records carry no offer id, so offers have to be found from the software ids.
    for (const char* sw : {"sA1", "sA1d1", "sA1d2", "sA2d"}) record("", sw, "1.0.0.0");
    record("", "sA2", "2.0.0.0");
    record("", "sA3", "2.0.0.0");
    env.config.set("user.automaticContentUpdates", "true");

    std::vector<OfferId> offers;
    onQueue([&] { offers = impl().offersWithUpdates(); });
    EXPECT_EQ(std::set<OfferId>(offers.begin(), offers.end()), (std::set<OfferId>{OfferId("a1"), OfferId("a2")}));
    // The set above would hide duplicates; the size shows that a1 was not listed again for its
    // DLC.
    EXPECT_EQ(offers.size(), 2u);

    onQueue([&] { impl().checkAutoUpdates(); });
    const auto requested = eventsNamed("title.update.requested");
    ASSERT_EQ(requested.size(), 2u);
    std::set<std::string> requestedOffers;
    for (const auto& event : requested) {
        requestedOffers.insert(param(event, "offer_id"));
        EXPECT_EQ(param(event, "trigger"), "bgs_automatic");
        EXPECT_EQ(param(event, "is_automatic"), "true");
    }
    EXPECT_EQ(requestedOffers, (std::set<std::string>{"a1", "a2"}));
    // The automatic check makes the request itself, so the queued job is inspected for the owner
    // and source it filled in.
    const auto queued = job("a1");
    ASSERT_TRUE(queued);
    const auto& data = queued->request.getAsUpdate().requestData;
    EXPECT_EQ(data.requestOwner, vel::domain::model::ownership::PlatformType::Quarn);
    EXPECT_EQ(data.requestSource, vel::domain::model::ownership::RequestSource::Client);
}

TEST_F(Updates, InstallSettingsAreWrittenAndReschedule) {
    startWithLibrary();
    // The four values are read back below from their keys: 512 as the bandwidth limit and the
    // final false as the pause setting, whose default of true in the read proves that it was
    // really written.
    deliver(content::InstallConfigUpdated{true, true, 512, false});
    auto& config = env.config.config;
    EXPECT_TRUE(config.get<bool>("user.automaticContentUpdates", false));
    EXPECT_TRUE(config.get<bool>("user.continuedContentInstalls", false));
    EXPECT_EQ(config.get<int64_t>("user.throttle.bandwidthKbps", 0), 512);
    EXPECT_FALSE(config.get<bool>("user.pauseDownloadsWhenInGame", true));
    // Three settings are stored in the App scope, but pausing in game belongs to the User scope.
    // Both sides are checked, so writing it to the wrong scope fails the test.
    const auto app = config.filterByScope(vel::config::ConfigScope::App);
    // The store keeps its keys in lower case.
    for (const char* key :
         {"user.automaticcontentupdates", "user.continuedcontentinstalls", "user.throttle.bandwidthkbps"}) {
        EXPECT_TRUE(app.contains(key)) << key;
    }
    EXPECT_FALSE(app.contains("user.pausedownloadswheningame"));
    EXPECT_TRUE(config.filterByScope(vel::config::ConfigScope::User).contains("user.pausedownloadswheningame"));
    onQueue([&] { EXPECT_TRUE(impl().mAutoUpdateTimer); });

    // Turning automatic updates off must remove the timer that the first message created, or a
    // check would still run.
    deliver(content::InstallConfigUpdated{false, false, 0, true});
    onQueue([&] { EXPECT_FALSE(impl().mAutoUpdateTimer); });
}

// Records what the running attempt's control hears of the bandwidth limit, until stopped.
struct BandwidthPipeline {
    // Kept behind a shared pointer because the flow works on a copy of the pipeline; this way the
    // test and the copy see the same limits and flag.
    struct Shared {
        std::mutex mutex;
        std::vector<int64_t> limits;  // guarded by mutex
        std::atomic<bool> listening{false};
        vel::foundation::Lifetime lifetime;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    ModifyContentFlowResult operator()(const ModifyContentFlowParams&, const vel::domain::model::auth::AccessToken&,
                                       ModifyContentControl& control, ModifyContentMonitor&) const {
        // The subscription comes before the listening flag is set. In the opposite order the test
        // could send its limit before anyone heard it, and the value would be lost.
        control.bandwidthChanged.add(
                vel::foundation::WorkQueueHandle(kProbeQueue), shared->lifetime,
                [s = shared](int64_t limit) {
                    std::lock_guard lock(s->mutex);
                    s->limits.push_back(limit);
                },
                VEL_SOURCE_LOCATION);
        shared->listening = true;
        while (control.getCommand() == AsyncCommand::RUN) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Any command other than RUN ends the loop and is answered as a pause, so stopping the
        // flow lets the attempt finish instead of hanging.
        return vel::makeOk(ModifyContentFlowOutcome(ModifyContentFlowPaused{}));
    }
};

TEST_F(Updates, TheRunningFlowGetsTheNewBandwidthLimit) {
    BandwidthPipeline pipeline;
    preInit(ModifyContentFlow::Pipeline(pipeline));
    // The component has to be up before its flow is taken and started on the queue.
    ASSERT_TRUE(waitUntil([&] { return added.count() == 1; }));
    auto& flow = impl().mModifyContentFlow;
    onQueue([&] { flow.start(ModifyContentFlowParams{}, AsyncCommand::RUN, env.queue); });
    ASSERT_TRUE(waitUntil([&] { return pipeline.shared->listening.load(); }));

    // The limit is sent through the settings message, not to the flow directly, which covers the
    // path from the component to the running attempt.
    deliver(content::InstallConfigUpdated{false, false, 2048, true});
    {
        std::lock_guard lock(pipeline.shared->mutex);
        EXPECT_EQ(pipeline.shared->limits, std::vector<int64_t>{2048});
    }
    // The pipeline looks at its command every 5 ms, so the flow ends a little after stop. Waiting
    // for that keeps the attempt from running on while the test is torn down.
    onQueue([&] { flow.stop(true); });
    ASSERT_TRUE(waitUntil([&] {
        bool ended = false;
        onQueue([&] { ended = !flow.isStarted(); });
        return ended;
    }));
}

TEST_F(Updates, DependenciesAreInstalledUpdatedOrRepaired) {
    auto queried = offer("q", "sQ", "1.0.0.0");
    queried->catalogDef.noOverrideDependentSoftwares = {SoftwareId("sMissing"), SoftwareId("sBehind"),
                                                        SoftwareId("sQueued")};
    offer("missing", "sMissing", "1.0.0.0");
    offer("behind", "sBehind", "2.0.0.0");
    offer("queued", "sQueued", "1.0.0.0");
    startWithLibrary();
    record("q", "sQ", "1.0.0.0");
    record("behind", "sBehind", "1.0.0.0");
    addJob("queued", "sQueued", ModifyType::Install, JobStatus::NotStarted);
    const bool overridden = vel::isConfigurableBuild;
    // In a configurable build this makes "behind" count as up to date, so the first pass skips it
    // and the repair pass repairs it. In other builds the setting has no effect: it is updated
    // first, and no repair line appears for it.
    env.config.set("qa.behind.OverrideUpToDateStatus", "true");

    onQueue([&] { impl().reconcileDependencies(OfferId("q"), RepairDependencies::InstallOrUpdate); });
    const auto installed = job("missing");
    ASSERT_TRUE(installed);
    ASSERT_TRUE(installed->request.isInstall());
    EXPECT_EQ(installed->request.getAsInstall().trigger, "dependency");
    EXPECT_EQ(installed->request.getAsInstall().requestData.requestOwner,
              vel::domain::model::ownership::PlatformType::Null);
    // An up-to-date override keeps the dependency from its update in a configurable build only.
    EXPECT_EQ(job("behind").has_value(), !overridden);
    EXPECT_EQ(linesStartingWith("Repairing dependency"), 0u);
    onQueue([&] { impl().mInstallQueue.mGroups.clear(); });
    // After the clearing, both jobs are put back so that the repair pass finds them in the queue
    // and does not repair either one.
    addJob("queued", "sQueued", ModifyType::Install, JobStatus::NotStarted);
    addJob("missing", "sMissing", ModifyType::Install, JobStatus::NotStarted);

    onQueue([&] { impl().reconcileDependencies(OfferId("q"), RepairDependencies::Repair); });
    EXPECT_EQ(env.linesOf("Repairing dependency offerId[behind] for queried offer[q]").size(), overridden ? 1u : 0u);
    EXPECT_EQ(linesStartingWith("Repairing dependency offerId[queued]"), 0u);
    EXPECT_EQ(linesStartingWith("Repairing dependency offerId[missing]"), 0u);
    // One event across both passes: the install of "missing". The repair pass must not request it
    // again.
    const auto requested = eventsNamed("title.install.requested");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(param(requested[0], "trigger"), "dependency");
}

}  // namespace
}  // namespace vel::components::contentInstall::test
