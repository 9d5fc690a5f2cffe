/*
 * Checks how an entitlement update becomes install records, a bundle detection request and a queue
 * readiness message. It also covers the Steam launch path, where the launched game and its
 * dependency are reconciled first and the rest waits for a single-shot timer, another action or
 * the next update. Tests fill the entitlement store, start the component, publish the store in the
 * object cache and then deliver the update that carries its cache id. Probes and log line counts
 * show what was sent, how often and in which order.
 */
#include "ContentInstallHostingSupport.h"

#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/content/DetectBundles.h>
#include <vel/domain/model/RegistryFilePath.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/platform/LaunchServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace vel::components::contentInstall::test {
namespace {

using namespace hosting;
namespace app = vel::domain::messages::application;
namespace ownership = vel::domain::model::ownership;
using vel::domain::model::ExternalAppId;
using vel::domain::model::OfferId;
using vel::domain::model::RegistryFilePath;
using vel::domain::model::Slug;
using vel::domain::model::SoftwareId;
using vel::domain::model::content::BGSBundleInfo;
using vel::domain::model::content::ContentInstallInfo;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::EntitlementRef;
using vel::domain::model::content::EntitlementStore;
using vel::domain::model::content::OfferKey;
using vel::foundation::ObjectCache;
using vel::foundation::WorkQueueTimer;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::utils::Singleton;

// Relative to the bundle's folder. installedUnder() creates this file and names it in the install
// check, so the two must stay the same.
constexpr const char kCheckFile[] = "Contents/check.txt";
// Used both by the launch request and by addSteamGame(); this shared id is what ties a launch to
// its entitlement.
constexpr const char kSteamAppId[] = "480";
constexpr int32_t kSteamExternalType = 2;

// The message holds just the cache id and not the store, so publish() has to run before
// entitlementsId is passed here.
content::EntitlementCacheUpdated updated(uint64_t cacheId) {
    content::EntitlementCacheUpdated message;
    message.entitlementStoreCacheId = cacheId;
    return message;
}

// Builds the same request on each call with the same id, which lets a test repeat a launch or
// change one field of it.
app::ExternalAction steamLaunch(const std::string& appId = kSteamAppId) {
    app::ExternalAction action;
    action.type = app::ExternalActionType::Link2QuarnRequest;
    action.externalAppId = ExternalAppId(appId);
    action.platformType = ownership::PlatformType::Steam;
    action.requestData.requestOwner = ownership::PlatformType::Steam;
    action.requestData.requestSource = ownership::RequestSource::SteamLauncher;
    return action;
}

// Holds the entitlement store, the message probes and builders for installed games. Tests keep the
// pointers they get back, and so can go on editing entitlements that are already in the store.
class EntitlementEvents : public Hosting {
protected:
    // Automatic updates on, so that each scheduled check leaves its line.
    static constexpr const char* kScheduled = "Schedule auto-update check in [180] secs";
    // Set in the constructor, so the value is in place before a test calls start().
    EntitlementEvents() { env.config.set("user.automaticContentUpdates", "true"); }

    // Checked in the destructor: an assertion recorded at any point of a test makes that test
    // fail.
    AssertRecorder asserts;
    std::shared_ptr<EntitlementStore> entitlements = std::make_shared<EntitlementStore>();
    // Stays 0 until publish() passes it to the object cache, so read it after that call.
    uint64_t entitlementsId = 0;
    MessageProbe<content::DetectBundles> detections;
    MessageProbe<content::InstallQueueReadiness> readiness;

    ~EntitlementEvents() override {
        // The watches go before the folders they watch.
        if (started) {
            onQueue([&] {
                // The ids are collected first and removed in a second loop, because removePath()
                // may change the map that is being walked.
                std::vector<SoftwareId> watched;
                for (const auto& [path, ids] : impl().mStateWatcher.mWatchedPaths) {
                    for (const auto& [id, file] : ids) watched.push_back(id);
                }
                for (const auto& id : watched) impl().mStateWatcher.removePath(id);
            });
        }
        // The component is destroyed before the recorder is checked, so assertions raised during
        // teardown count as well. front() is evaluated just when the expectation fails, and then
        // there is at least one report.
        destroy();
        EXPECT_TRUE(asserts.reports().empty()) << asserts.reports().front().message;
    }

    // The store in the object cache, as the content library publishes it.
    void publish() {
        uint64_t key = 0;
        Singleton<ObjectCache>::getMutable().addObject(entitlements, "allUsersGenericId", entitlementsId, key);
    }
    // A registered bundle holding the check file; "" for a key that names no bundle.
    RegistryFilePath installedUnder(const std::string& key, bool registered = true) {
        // An unregistered key gets neither a folder nor a registration, but the path is still
        // returned, so the install check names a bundle that cannot be found.
        if (registered) {
            // The key "bundle.g1" gives the folder opt/bundle.g1 under the test root, with
            // Contents/check.txt inside it.
            const std::string folder = env.root / ("opt/" + key);
            std::filesystem::create_directories(folder + "/Contents");
            Quarn::Test::WriteFile(folder + "/" + kCheckFile, "");
            EXPECT_EQ(vel::platform::registerBundle(folder, key), 0);
        }
        return RegistryFilePath(key, kCheckFile);
    }
    // Adds a base game or an add-on to the store and returns the same object, so a caller can
    // still set parents, dependencies or Steam fields on it.
    EntitlementRef add(uint64_t id, const std::string& offer, const std::string& softwareId, bool baseGame,
                       const RegistryFilePath& check) {
        auto made = entitlement(id, offer, softwareId, baseGame, true);
        if (baseGame) {
            made->ostrelEntitlement.entTag = "ambrel_download";
        } else {
            made->catalogDef.isPDLC = true;
        }
        made->catalogIds.slug = Slug("slug-" + softwareId);
        // Decides the install state: a check file in a registered bundle makes the record
        // Installed, an unregistered key makes it NotInstalled.
        made->catalogDef.noOverrideInstallCheck = check;
        made->catalogDef.supportedLocales = {"en_US"};
        entitlements->addEntitlement(made);
        return made;
    }
    // The Steam game of kSteamAppId, depending on the given software.
    EntitlementRef addSteamGame(uint64_t id, const std::string& offer, const std::string& softwareId,
                                const std::vector<std::string>& dependencies) {
        auto made = add(id, offer, softwareId, true, installedUnder("bundle." + softwareId));
        // Changed after add() has stored the entitlement. That works because the store holds this
        // same object, but it has to happen before the component reconciles.
        made->ostrelEntitlement.externalType = kSteamExternalType;
        made->catalogDef.steamAppId = kSteamAppId;
        for (const auto& d : dependencies) made->catalogDef.noOverrideDependentSoftwares.emplace_back(d);
        return made;
    }
    // Copies the record on the component's queue; an empty result means that no record exists,
    // which is not the same as a record saying NotInstalled.
    std::optional<ContentInstallInfo> recordOf(const std::string& softwareId) {
        std::optional<ContentInstallInfo> copy;
        onQueue([&] {
            if (const auto found = impl().mInstallStore->getInfo(SoftwareId(softwareId))) copy = *found;
        });
        return copy;
    }
    // The returned pointer keeps the timer alive. A test that wants to see the component drop its
    // timer has to hold a weak pointer instead.
    std::shared_ptr<WorkQueueTimer> deferredTimer() {
        std::shared_ptr<WorkQueueTimer> timer;
        onQueue([&] { timer = impl().mDeferredReconciliationTimer; });
        return timer;
    }
    // Runs the armed timer's task on the component's queue, as the timer thread would post it.
    void fire(const std::shared_ptr<WorkQueueTimer>& timer) {
        onQueue([&] { timer->fire(); });
    }
    size_t lines(const std::string& message) const { return env.linesOf(message).size(); }
    // Keeps the order, since tests also check the sequence in which the bundles are listed.
    static std::vector<std::string> idsOf(const content::DetectBundles& detect) {
        std::vector<std::string> ids;
        for (const auto& bundle : detect.bundles) ids.push_back(bundle.softwareId.get());
        return ids;
    }
    // A set, because here it matters which records changed and not in which order they are listed.
    static std::set<std::string> idsOf(const content::ContentInstallStateChanged& changed) {
        std::set<std::string> ids;
        for (const auto& id : changed.softwareIds) ids.insert(id.get());
        return ids;
    }
};

TEST_F(EntitlementEvents, AnUpdateWithoutALaunchRequestReconcilesEverythingAndAnnouncesTheQueueReady) {
    // Two registered games, one whose bundle is unknown, and an add-on of g1: together they cover
    // installed, not installed and left out of the detection.
    add(1, "g1", "s1", true, installedUnder("bundle.g1"));
    add(2, "g2", "s2", true, installedUnder("bundle.g2"));
    add(3, "g3", "s3", true, installedUnder("bundle.unregistered", false));
    auto dlc = add(4, "d1", "sd", false, installedUnder("bundle.d1"));
    dlc->parentEntitlements = {OfferId("g1")};
    start();
    // A record left Queued without a job: the alignment with the queue demotes it.
    auto stale = std::make_shared<ContentInstallInfo>();
    stale->softwareId = SoftwareId("sx");
    stale->offerId = OfferId("o-sx");
    stale->detailedState.installStatus = ContentInstallStatus::Queued;
    // Written directly to the install store, with no matching queue job and no entitlement, so
    // nothing but the alignment can correct it.
    onQueue([&] { impl().mInstallStore->updateInfo(stale->softwareId, stale); });
    publish();

    // When the queue is announced ready, the bundles were asked for and the update check is next.
    struct AtReadiness {
        size_t detections = 0;
        size_t updateChecks = 0;
    };
    std::vector<AtReadiness> atReadiness;
    // Takes the counts at the moment the message arrives. Totals read at the end could not show
    // the order: here 1 detection and 0 scheduled checks, while the check's line appears once
    // afterwards.
    readiness.onMessage = [&] { atReadiness.push_back({detections.count(), lines(kScheduled)}); };

    // Without EntitlementDataLoaded first.
    deliver(updated(entitlementsId));
    EXPECT_EQ(lines("Entitlement data loaded"), 1u);
    // The add-on "sd" gets a record like the games do, although the detection request below does
    // not list it.
    for (const auto* id : {"s1", "s2", "sd"}) {
        ASSERT_TRUE(recordOf(id)) << id;
        EXPECT_EQ(recordOf(id)->detailedState.installStatus, ContentInstallStatus::Installed) << id;
    }
    ASSERT_TRUE(recordOf("s3"));
    EXPECT_EQ(recordOf("s3")->detailedState.installStatus, ContentInstallStatus::NotInstalled);
    EXPECT_EQ(recordOf("sx")->detailedState.installStatus, ContentInstallStatus::NotInstalled);
    EXPECT_EQ(lines("Setting softwareId [sx] - offer [o-sx] as not Installed"), 1u);

    ASSERT_EQ(detections.count(), 1u);
    // The expected order is taken from the store's own iteration, so the test does not depend on
    // the order of insertion. Only base games are collected, as add-ons are not asked for.
    std::vector<std::string> visitOrder;
    entitlements->forEachEntitlement([&](const EntitlementRef& e) {
        if (e->catalogDef.isBaseGame) visitOrder.push_back(e->catalogIds.softwareId.get());
    });
    const auto detect = detections.seen().front();
    EXPECT_EQ(idsOf(detect), visitOrder);
    for (const auto& bundle : detect.bundles) {
        const std::string key = bundle.softwareId.get() == "s1"   ? "bundle.g1"
                                : bundle.softwareId.get() == "s2" ? "bundle.g2"
                                                                  : "bundle.unregistered";
        EXPECT_EQ(bundle.installCheck, RegistryFilePath(key, kCheckFile));
        // A registered bundle reports its folder with a trailing slash. The unregistered one is
        // still listed, with an empty path.
        EXPECT_EQ(bundle.bundlePath, bundle.softwareId.get() == "s3" ? "" : env.root / ("opt/" + key) + "/");
    }
    ASSERT_EQ(readiness.count(), 1u);
    EXPECT_TRUE(readiness.seen().front().ready);
    EXPECT_EQ(atReadiness.front().detections, 1u);
    EXPECT_EQ(atReadiness.front().updateChecks, 0u);
    EXPECT_EQ(lines(kScheduled), 1u);
    onQueue([&] { EXPECT_FALSE(impl().mImportLegacyPending); });

    // Being reconciled does not keep the next update from reconciling everything again.
    deliver(updated(entitlementsId));
    EXPECT_EQ(lines("Entitlement data changed"), 1u);
    // Counts are totals: one full pass for the first update and one for this one.
    EXPECT_EQ(lines("Reconciling content for all entitlements"), 2u);
    EXPECT_EQ(detections.count(), 2u);
    EXPECT_EQ(readiness.count(), 2u);

    // The next tick saves the changed records with the offer keys of their entitlements.
    const size_t before = stateChanges.count();
    tick();
    ASSERT_EQ(stateChanges.count(), before + 1);
    const auto changed = stateChanges.seen().back();
    // Five records changed but four offer keys follow, because "sx" has no entitlement to take a
    // key from.
    EXPECT_EQ(idsOf(changed), (std::set<std::string>{"s1", "s2", "s3", "sd", "sx"}));
    const std::unordered_set<OfferKey> keys(changed.offerKeys.begin(), changed.offerKeys.end());
    EXPECT_EQ(keys, (std::unordered_set<OfferKey>{
                            {OfferId("g1"), 0}, {OfferId("g2"), 0}, {OfferId("g3"), 0}, {OfferId("d1"), 0}}));
    settle();
}

// Leaves the component in the middle of the wait: the first pass is done, the timer is armed and
// "sOther" has no record yet. The tests differ in what ends that wait.
class SteamLaunchFirst : public EntitlementEvents {
protected:
    // The Steam game "sX" needs the base game "sDep"; "sOther" is unrelated.
    void SetUp() override {
        add(1, "other", "sOther", true, installedUnder("bundle.other"));
        add(2, "dep", "sDep", true, installedUnder("bundle.dep"));
        addSteamGame(3, "steam", "sX", {"sDep"});
        start();
        publish();
        // The launch comes before the update, so the request is already known when the
        // entitlements arrive and the game can go first.
        deliver(steamLaunch());
        deliver(updated(entitlementsId));
        settle();
    }
};

TEST_F(SteamLaunchFirst, TheLaunchedGameIsPublishedFirstAndTheRestWaitsForTheTimer) {
    EXPECT_EQ(lines("Reconciling Steam launch install first for offerId=[steam]"), 1u);
    EXPECT_EQ(lines("Reconciling content for all entitlements"), 0u);
    EXPECT_FALSE(recordOf("sOther"));
    ASSERT_EQ(stateChanges.count(), 1u);
    // Reconciling a game brings its dependency's record along.
    EXPECT_EQ(idsOf(stateChanges.seen().front()), (std::set<std::string>{"sX", "sDep"}));
    ASSERT_EQ(detections.count(), 1u);
    // The dependency is listed before the game that needs it.
    EXPECT_EQ(idsOf(detections.seen().front()), (std::vector<std::string>{"sDep", "sX"}));
    EXPECT_EQ(readiness.count(), 1u);
    EXPECT_EQ(lines(kScheduled), 1u);

    // Holding the timer here lets it be compared and fired again later, even after the component
    // has let go of it.
    const auto timer = deferredTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->getInterval(), std::chrono::milliseconds(30000));
    EXPECT_EQ(timer->getMode(), vel::foundation::WorkQueueTimerMode::SingleShot);

    // Another update for the same request: the same pass again, the timer kept.
    deliver(updated(entitlementsId));
    settle();
    EXPECT_EQ(lines("Reconciling Steam launch install first for offerId=[steam]"), 2u);
    // The same object, so the repeated update neither restarts nor lengthens the 30 seconds.
    EXPECT_EQ(deferredTimer(), timer);

    fire(timer);
    EXPECT_EQ(lines("Reconciling remaining installs after Steam launch priority pass"), 1u);
    EXPECT_EQ(lines("Reconciling content for all entitlements"), 1u);
    onQueue([&] { EXPECT_FALSE(impl().mImportLegacyPending); });
    // One request from the first pass, one from its repetition and one from the deferred pass. The
    // last lists all three games, including the two already handled.
    ASSERT_EQ(detections.count(), 3u);
    EXPECT_EQ(detections.seen().back().bundles.size(), 3u);
    EXPECT_TRUE(recordOf("sOther"));
    // The deferred pass saves by itself.
    EXPECT_EQ(idsOf(stateChanges.seen().back()).count("sOther"), 1u);
    onQueue([&] { EXPECT_TRUE(impl().mInstallsReconciled); });
    settle();

    // Once fired it does nothing more; reconciled, later actions change nothing.
    fire(timer);
    deliver(app::ExternalAction{});
    EXPECT_EQ(lines("Reconciling remaining installs after Steam launch priority pass"), 1u);
    EXPECT_EQ(detections.count(), 3u);
}

TEST_F(SteamLaunchFirst, AnotherActionDuringTheWaitRunsTheDeferredPassAtOnce) {
    // A weak pointer, so that expired() turns true as soon as the component releases the timer.
    const std::weak_ptr<WorkQueueTimer> timer = deferredTimer();
    // Neither a pending request nor the same launch again ends the wait.
    app::ExternalAction pending = steamLaunch();
    pending.type = app::ExternalActionType::PendingLink2QuarnRequest;
    deliver(pending);
    deliver(steamLaunch());
    EXPECT_FALSE(timer.expired());
    EXPECT_EQ(lines("Additional external action requires full install reconciliation"), 0u);

    app::ExternalAction clientLaunch;
    clientLaunch.type = app::ExternalActionType::ClientLaunch;
    deliver(clientLaunch);
    EXPECT_EQ(lines("Additional external action requires full install reconciliation"), 1u);
    EXPECT_EQ(lines("Reconciling remaining installs after Steam launch priority pass"), 1u);
    // The early pass also drops the timer; otherwise the same work would come up again when the 30
    // seconds end.
    EXPECT_TRUE(timer.expired());
    EXPECT_TRUE(recordOf("sOther"));
    settle();
}

TEST_F(SteamLaunchFirst, UnloadingTheDataDuringTheWaitCancelsTheDeferredPass) {
    const std::weak_ptr<WorkQueueTimer> timer = deferredTimer();
    deliver(content::EntitlementDataUnloaded{});
    EXPECT_TRUE(timer.expired());
    onQueue([&] {
        // Unloading forgets the prioritized game as well as the timer, and the installs still
        // count as not reconciled.
        EXPECT_FALSE(impl().mDeferredReconciliation.hasPrioritizedOffer());
        EXPECT_FALSE(impl().mInstallsReconciled);
        // Called directly, as a timer task that was already under way would do. With nothing
        // prioritized it must return without a pass.
        impl().completeDeferredInstallReconciliation();
    });
    EXPECT_EQ(lines("Reconciling remaining installs after Steam launch priority pass"), 0u);

    // The next update reconciles everything.
    deliver(updated(entitlementsId));
    // The first full pass of this test: after the unload, the earlier launch no longer puts its
    // game first.
    EXPECT_EQ(lines("Reconciling content for all entitlements"), 1u);
    EXPECT_TRUE(recordOf("sOther"));
    settle();
}

TEST_F(SteamLaunchFirst, ADeferredPassWithoutEntitlementDataWaitsForTheNextUpdate) {
    const auto timer = deferredTimer();
    // Takes the data away while the timer is still armed, so the deferred pass finds nothing to
    // work on.
    onQueue([&] { impl().mEntitlementStore.reset(); });
    fire(timer);
    EXPECT_EQ(lines("Deferred install reconciliation needs entitlement data; waiting for the next update"), 1u);
    EXPECT_EQ(lines("Reconciling content for all entitlements"), 0u);
    // Still the one request from SetUp(): the failed pass sends nothing.
    EXPECT_EQ(detections.count(), 1u);
    onQueue([&] {
        // Not marked as reconciled, which leaves the work to the next update, while the
        // prioritized offer is given up.
        EXPECT_FALSE(impl().mInstallsReconciled);
        EXPECT_FALSE(impl().mDeferredReconciliation.hasPrioritizedOffer());
    });
}

TEST_F(EntitlementEvents, TheLaunchedGameWaitsForTheFullPassWhenItCannotGoFirst) {
    addSteamGame(1, "steam", "sX", {});
    addSteamGame(2, "steam2", "sY", {});  // the app id names two games
    add(3, "other", "sOther", true, installedUnder("bundle.other"));
    start();
    publish();
    deliver(steamLaunch());
    deliver(updated(entitlementsId));
    EXPECT_EQ(lines("Steam launch install priority unavailable: External app ID [480] maps to multiple "
                    "installable games or dependencies"),
              1u);
    // The fallback happens within the same update, so nothing is left to defer and no timer is
    // armed.
    EXPECT_EQ(lines("Reconciling content for all entitlements"), 1u);
    EXPECT_EQ(deferredTimer(), nullptr);
    settle();
}

TEST_F(EntitlementEvents, TheLaunchedGameWaitsForTheFullPassWhenItsRecordCannotBePublished) {
    addSteamGame(1, "steam", "sX", {});
    add(2, "other", "sOther", true, installedUnder("bundle.other"));
    start();
    publish();
    deliver(steamLaunch());
    // Marks the save gate as taken, which keeps the launched game's record from being published.
    // It is set before the update, since that is when the first pass tries to save.
    onQueue([&] { impl().mInstallStoreSaveGate.mInUse = true; });
    deliver(updated(entitlementsId));
    EXPECT_EQ(lines("Steam launch install update could not be published before full reconciliation"), 1u);
    EXPECT_EQ(lines("Reconciling content for all entitlements"), 1u);
    EXPECT_EQ(deferredTimer(), nullptr);
    // The full pass covers the launched game and the other one together.
    EXPECT_EQ(detections.seen().back().bundles.size(), 2u);
    // Released again before the fixture tears the component down.
    onQueue([&] { impl().mInstallStoreSaveGate.mInUse = false; });
}

TEST_F(EntitlementEvents, OnlyTheLatestDeferredScheduleStandsAndNoneOutlivesTheComponent) {
    start();
    onQueue([&] { impl().scheduleDeferredInstallReconciliation(std::chrono::seconds(30)); });
    // Weak, so the check after the second schedule shows that the 30-second timer was dropped and
    // not just left unused.
    const std::weak_ptr<WorkQueueTimer> first = deferredTimer();
    onQueue([&] { impl().scheduleDeferredInstallReconciliation(std::chrono::seconds(1)); });
    EXPECT_TRUE(first.expired());
    // A strong pointer on purpose: the timer has to outlive the component so that its task can be
    // fired after destroy().
    const auto latest = deferredTimer();
    EXPECT_EQ(latest->getInterval(), std::chrono::milliseconds(1000));

    // Nothing is deferred: the task changes nothing and sends nothing.
    fire(latest);
    EXPECT_EQ(detections.count(), 0u);

    // A task that still runs after the component has gone must not reach it (the address
    // sanitizer sees any read of the freed state).
    destroy();
    fire(latest);
    EXPECT_EQ(detections.count(), 0u);
}

TEST_F(EntitlementEvents, BundlesOfChosenSoftwareIdsReportTheOnesWithoutAnEntitlement) {
    add(1, "b", "B", true, installedUnder("bundle.b"));
    add(2, "dlc", "D", false, installedUnder("bundle.d"));
    start();
    publish();
    // Sets the store directly instead of delivering an update, because a reconciliation would send
    // a detection request of its own and upset the counts.
    onQueue([&] { impl().mEntitlementStore = entitlements; });
    // A has no entitlement and is logged, B is a base game and is listed, and D is an add-on and
    // is left out, so one bundle remains of three ids.
    onQueue([&] { impl().requestBundleDetection({SoftwareId("A"), SoftwareId("B"), SoftwareId("D")}); });
    EXPECT_EQ(lines("No entitlement found for SoftwareId=[A]"), 1u);
    ASSERT_EQ(detections.count(), 1u);
    EXPECT_EQ(detections.seen().front().bundles,
              (std::vector<BGSBundleInfo>{
                      {SoftwareId("B"), RegistryFilePath("bundle.b", kCheckFile), env.root / "opt/bundle.b/"}}));

    // Sent also when empty, with and without a store.
    onQueue([&] { impl().requestBundleDetection({SoftwareId("D")}); });
    onQueue([&] {
        impl().mEntitlementStore.reset();
        impl().requestBundleDetection();
    });
    // Three calls, three messages: a request that finds no bundle is still sent, with an empty
    // list, so a receiver gets an answer each time.
    ASSERT_EQ(detections.count(), 3u);
    EXPECT_TRUE(detections.seen()[1].bundles.empty());
    EXPECT_TRUE(detections.seen()[2].bundles.empty());
}

}  // namespace
}  // namespace vel::components::contentInstall::test
