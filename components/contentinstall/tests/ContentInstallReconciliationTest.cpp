/*
 * Checks how a content install component brings its stored install records into line with three
 * other sources: the files on disk, the install queue and the entitlement catalog. A test starts
 * the component through the fixture, seeds records, jobs and entitlements, runs one reconcile
 * entry point on the component's queue, then compares the resulting record, the log lines and the
 * captured asserts. The component's internals are reached only inside lambdas handed to onQueue,
 * and results come back as copies. startWith has to come first, because it swaps in the fixture's
 * entitlement store and clears the log that later counts rely on. The last test needs no component
 * and calls the locale functions on a store of its own.
 */
#include "ContentInstallHostingSupport.h"
#include "InstallQueueTestSupport.h"
#include "InstallStateTestSupport.h"
#include "ScriptedPipeline.h"

#include <vel/config/DeveloperMode.h>
#include <vel/domain/model/content/LocaleMatching.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/platform/LaunchServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace vel::components::contentInstall::test {
namespace {

using namespace hosting;
using vel::domain::model::InstallQueueJob;
using vel::domain::model::JobStatus;
using vel::domain::model::OfferId;
using vel::domain::model::RegistryFilePath;
using vel::domain::model::Slug;
using vel::domain::model::SoftwareId;
using vel::domain::model::content::ContentInstallInfo;
using vel::domain::model::content::ContentInstallInfoRef;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::EntitlementRef;
using vel::domain::model::content::EntitlementStore;
using vel::domain::model::content::InstallStore;
using vel::domain::model::content::ModifyType;
using vel::foundation::testing::AssertRecorder;

// Relative to an install folder. With this check a folder counts as an install when folder +
// "/Contents/check.txt" exists.
constexpr const char kCheckFile[] = "Contents/check.txt";
// No test registers a bundle under this key, so a check built with it can succeed only through the
// record's baseInstallPath. kGameKey is used where the registry lookup itself is under test.
constexpr const char kNoKey[] = "bundle.id.unregistered";

// The check goes into noOverrideInstallCheck and the catalog offers en_US alone. Tests that need
// other locales, dependencies or an executable check change the returned object before they
// reconcile.
EntitlementRef baseGame(uint64_t id, const std::string& offer, const std::string& softwareId,
                        const RegistryFilePath& check) {
    auto made = entitlement(id, offer, softwareId, true, true);
    made->ostrelEntitlement.entTag = "ambrel_download";
    made->catalogIds.slug = Slug("slug-" + softwareId);
    made->catalogDef.noOverrideInstallCheck = check;
    made->catalogDef.supportedLocales = {"en_US"};
    return made;
}

// The parent is named by offer id, which must match the offer of an entitlement in the store.
// baseGameSlug is fixed at "slug-base", which is not the slug baseGame builds: a parent with
// software id "sp" gets "slug-sp".
EntitlementRef paidDlc(uint64_t id, const std::string& offer, const std::string& softwareId,
                       const std::string& parentOffer) {
    auto made = entitlement(id, offer, softwareId, false, true);
    made->catalogDef.isPDLC = true;
    made->catalogIds.baseGameSlug = Slug("slug-base");
    made->parentEntitlements = {OfferId(parentOffer)};
    return made;
}

// The offer id is derived, so "s1" gives "o-s1", even where the test's job or entitlement for s1
// uses "o1". Expected log lines differ accordingly: those that print the record's offer show
// [o-s1], those that print the job's show [o1]. baseInstallPath is stored exactly as passed, with
// no separator added.
ContentInstallInfoRef makeRecord(const std::string& softwareId, ContentInstallStatus status,
                                 const RegistryFilePath& check, const std::string& baseInstallPath) {
    auto info = std::make_shared<ContentInstallInfo>();
    info->softwareId = SoftwareId(softwareId);
    info->offerId = OfferId("o-" + softwareId);
    info->baseSlug = Slug("slug-" + softwareId);
    info->detailedState.installStatus = status;
    info->installCheck = check;
    info->baseInstallPath = baseInstallPath;
    return info;
}

// The helpers that read state capture locals by reference and return them straight away, so they
// depend on onQueue coming back only after its lambda has run.
class Reconciliation : public Hosting {
protected:
    GameBundle game;
    AssertRecorder asserts;
    // Shared with the component from startWith on, so entitlements that a test adds afterwards are
    // seen by the next reconcile without handing the store over again.
    std::shared_ptr<EntitlementStore> entitlements = std::make_shared<EntitlementStore>();

    // The watches go first, then the component, before the folders it watched are removed: a
    // change noticed then would reach a component being destroyed.
    ~Reconciliation() override {
        // Stays false when a test ends before startWith, as the QA override test does when it
        // skips. The watch removal, which needs a component, is then passed over, while destroy()
        // is still called.
        if (started) {
            onQueue([&] {
                // The ids are collected first so that no removePath call happens while
                // mWatchedPaths is being iterated. An id watched under two paths would be listed
                // twice.
                std::vector<SoftwareId> watched;
                for (const auto& [path, ids] : impl().mStateWatcher.mWatchedPaths) {
                    for (const auto& [id, file] : ids) watched.push_back(id);
                }
                for (const auto& id : watched) impl().mStateWatcher.removePath(id);
            });
            // An empty task takes its turn behind work already waiting on the queue, so that work
            // gets to run before the component is destroyed.
            onQueue([] {});
        }
        destroy();
    }

    void startWith(ModifyContentFlow::Pipeline pipeline = {}) {
        // The count is taken before preInit so the wait looks for exactly one more addition,
        // whatever was counted earlier.
        const size_t before = added.count();
        preInit(std::move(pipeline));
        // A failed ASSERT here returns from startWith only. The calling test carries on, without
        // the entitlement store in place and with the startup log lines still present.
        ASSERT_TRUE(waitUntil([&] { return added.count() == before + 1; }));
        // Replaces whatever entitlement store the component had after startup, so this must follow
        // the wait above. Clearing the log next means that a count such as 1u covers only what the
        // test itself caused.
        onQueue([&] { impl().mEntitlementStore = entitlements; });
        env.services.logger.clear();
    }
    // A folder holding the check file.
    std::string installFolder(const std::string& name) {
        // The name may be nested, as in "moved/Game.app", since missing parents are created too.
        // The returned path has no trailing separator, whereas the component writes one, which is
        // why expectations add "/" to it.
        const std::string folder = env.root / name;
        std::filesystem::create_directories(folder + "/Contents");
        // An empty file is enough, because the expected states depend on the file being there and
        // not on its content.
        Quarn::Test::WriteFile(folder + "/" + kCheckFile, "");
        return folder;
    }
    // Writes to the store directly and does not mark the record as modified. A later modified()
    // therefore reports what the reconcile did, not this seeding.
    void put(const ContentInstallInfoRef& info) {
        onQueue([&] { impl().mInstallStore->updateInfo(info->softwareId, info); });
    }
    // Returns a copy, so the caller can inspect it off the queue. With no such record the result
    // is a default-constructed ContentInstallInfo, not a failure; use hasRecord to tell the two
    // apart.
    ContentInstallInfo recordOf(const std::string& softwareId) {
        ContentInstallInfo copy;
        onQueue([&] {
            const auto found = impl().mInstallStore->getInfo(SoftwareId(softwareId));
            if (found) copy = *found;
        });
        return copy;
    }
    bool hasRecord(const std::string& softwareId) {
        bool found = false;
        onQueue([&] { found = impl().mInstallStore->getInfo(SoftwareId(softwareId)) != nullptr; });
        return found;
    }
    bool modified(const std::string& softwareId) {
        bool found = false;
        onQueue([&] { found = impl().mModifiedSoftwareIds.count(SoftwareId(softwareId)) == 1; });
        return found;
    }
    // Puts the job in a new group of its own at the end of the queue, editing the groups directly.
    // The job is copied, so its status and modifyType must be set before this call; later changes
    // to the caller's object do not reach the queue.
    void queueJob(const InstallQueueJob& made) {
        onQueue([&] {
            impl().mInstallQueue.mGroups.push_back({});
            impl().mInstallQueue.mGroups.back().jobs.push_back(made);
        });
    }
    size_t lines(const std::string& message) const { return env.linesOf(message).size(); }
    // A line counts only when its severity is WARN and the prefix sits at position 0, which is
    // what rfind(prefix, 0) == 0 tests. The comparison adds 1 or 0 to the count.
    size_t warnLinesStartingWith(const std::string& prefix) const {
        size_t count = 0;
        for (const auto& line : env.services.logger.lines()) {
            count += line.severity == vel::LogSeverity::WARN && line.message.rfind(prefix, 0) == 0;
        }
        return count;
    }
};

// Two stages show in the results. First, states that cannot still be true after a load are
// replaced: Active and Canceling become Paused, Uninstalling becomes NotInstalled. Then the
// records are compared with files and jobs, where "kept" is promoted again and "queued" falls
// back.
TEST_F(Reconciliation, TheStoreLoadRepairsStaleStatesThenAlignsRecordsWithTheQueue) {
    startWith();
    const RegistryFilePath check(kNoKey, kCheckFile);
    const std::string present = installFolder("present");
    const std::string absent = env.root / "absent";
    put(makeRecord("active", ContentInstallStatus::Active, check, present));
    put(makeRecord("canceling", ContentInstallStatus::Canceling, check, absent));
    put(makeRecord("gone", ContentInstallStatus::Uninstalling, check, absent));
    put(makeRecord("kept", ContentInstallStatus::Uninstalling, check, present));
    // Claims to be queued but has no job in the queue and no files on disk. It ends as
    // NotInstalled, and its modifyType goes from Update back to Install.
    auto queued = makeRecord("queued", ContentInstallStatus::Queued, check, absent);
    queued->detailedState.modifyType = ModifyType::Update;
    put(queued);

    // Their paused jobs keep the two repaired records Paused through the queue pass.
    for (const char* id : {"active", "canceling"}) {
        // The job's offer id follows the same "o-" pattern as makeRecord, so job and record agree
        // on both ids.
        auto paused = job(std::string("o-") + id, id);
        paused.status = JobStatus::Paused;
        queueJob(paused);
    }

    onQueue([&] { impl().onInstallStoreLoadComplete(); });

    EXPECT_EQ(recordOf("active").detailedState.installStatus, ContentInstallStatus::Paused);
    EXPECT_EQ(recordOf("canceling").detailedState.installStatus, ContentInstallStatus::Paused);
    EXPECT_EQ(recordOf("gone").detailedState.installStatus, ContentInstallStatus::NotInstalled);
    EXPECT_EQ(recordOf("kept").detailedState.installStatus, ContentInstallStatus::Installed);
    // Shows the route taken: Uninstalling, then NotInstalled from the repair, then Installed once
    // the check file was found in the "present" folder. A jump straight to Installed would leave
    // Uninstalling here.
    EXPECT_EQ(recordOf("kept").detailedState.previousInstallStatus, ContentInstallStatus::NotInstalled);
    EXPECT_EQ(recordOf("queued").detailedState.installStatus, ContentInstallStatus::NotInstalled);
    EXPECT_EQ(recordOf("queued").detailedState.modifyType, ModifyType::Install);

    EXPECT_EQ(lines("Content info store loaded. Validating info state."), 1u);
    EXPECT_EQ(lines("Content info for software [active] was marked as active. Setting state to Paused"), 1u);
    EXPECT_EQ(lines("Content info for software [canceling] was marked as canceling. Setting state to Paused"), 1u);
    for (const char* id : {"gone", "kept"}) {
        EXPECT_EQ(lines(fmt::format("Content info for software [{}] was marked as uninstalling. Assuming completed "
                                    "and setting state to NotInstalled",
                                    id)),
                  1u);
    }
    // In this path the promotion to Installed is made without the log line that a direct reconcile
    // writes in the next test.
    EXPECT_EQ(lines("Located files for software [kept]. Setting state to Installed"), 0u);
    EXPECT_EQ(lines("Setting softwareId [queued] - offer [o-queued] as not Installed"), 1u);
    for (const char* id : {"active", "canceling", "gone", "kept", "queued"}) EXPECT_TRUE(modified(id)) << id;
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(Reconciliation, InstallsAreLocatedThroughTheBundleRegistryThenTheLastKnownFolder) {
    startWith();
    const RegistryFilePath check(kGameKey, kCheckFile);
    std::filesystem::create_directories(game.bundle + "/Contents");
    Quarn::Test::WriteFile(game.bundle + "/" + kCheckFile, "");
    entitlements->addEntitlement(baseGame(1, "o1", "s1", check));

    // A new entitlement whose files are there.
    onQueue([&] { impl().reconcileContentInstallInfo(SoftwareId("s1")); });
    auto info = recordOf("s1");
    EXPECT_EQ(info.detailedState.installStatus, ContentInstallStatus::Installed);
    // The component stores the located folder with a trailing separator, so it is the bundle path
    // plus "/".
    EXPECT_EQ(info.baseInstallPath, game.bundle + "/");
    EXPECT_EQ(info.baseSlug.get(), "slug-s1");
    EXPECT_EQ(info.installCheck, check);
    EXPECT_EQ(info.installedLocale, "en_US");
    EXPECT_TRUE(modified("s1"));
    EXPECT_EQ(lines("Located files for software [s1]. Setting state to Installed"), 1u);

    // The bundle re-registered at another folder.
    const std::string moved = installFolder("moved/Game.app");
    ASSERT_EQ(vel::platform::registerBundle(moved, kGameKey), 0);
    // Both folders still hold the check file. Giving the old one another id leaves kGameKey
    // pointing at the moved folder alone, so the lookup has a single answer.
    ASSERT_EQ(vel::platform::registerBundle(game.bundle, "bundle.id.retired"), 0);
    onQueue([&] { impl().reconcileContentInstallInfo(SoftwareId("s1")); });
    info = recordOf("s1");
    EXPECT_EQ(info.baseInstallPath, moved + "/");
    EXPECT_EQ(info.detailedState.installStatus, ContentInstallStatus::Installed);
    EXPECT_EQ(lines(fmt::format("Detected software [s1] moved from [{}/] to [{}/]", game.bundle, moved)), 1u);

    // Unregistered; the files are still at the last known folder.
    ASSERT_EQ(vel::platform::registerBundle(moved, "bundle.id.retired2"), 0);
    onQueue([&] { impl().reconcileContentInstallInfo(SoftwareId("s1")); });
    EXPECT_EQ(recordOf("s1").detailedState.installStatus, ContentInstallStatus::Installed);
    EXPECT_EQ(lines(fmt::format("Detected software [s1] at last known base install path [{}/] but registry key "
                                "based check failed [{}]",
                                moved, check.toString())),
              1u);

    // The check file is watched where it was found, and the watch goes when it is not found.
    const std::string watched = moved + "/" + kCheckFile;
    // Both parts must hold: the path has an entry, and s1 is among the ids under it. Several ids
    // can share one watched path.
    const auto watches = [&] {
        bool found = false;
        onQueue([&] {
            const auto& paths = impl().mStateWatcher.mWatchedPaths;
            const auto entry = paths.find(watched);
            found = entry != paths.end() && entry->second.count(SoftwareId("s1")) == 1;
        });
        return found;
    };
    EXPECT_TRUE(watches());
    std::filesystem::remove(watched);
    // Now nothing is found: demoted.
    onQueue([&] { impl().reconcileContentInstallInfo(SoftwareId("s1")); });
    EXPECT_EQ(recordOf("s1").detailedState.installStatus, ContentInstallStatus::NotInstalled);
    EXPECT_EQ(lines("Unable to locate files for software [s1]. Setting state to NotInstalled"), 1u);
    EXPECT_FALSE(watches());
}

// The lookup yields game.bundle + "/", while the record holds game.bundle. The two name the same
// folder, so the stored spelling stays as it is, nothing is marked modified and no move is logged.
// Comparing the raw strings would report a move here.
TEST_F(Reconciliation, AStoredFolderWithoutItsTrailingSeparatorIsNotAMove) {
    startWith();
    const RegistryFilePath check(kGameKey, kCheckFile);
    std::filesystem::create_directories(game.bundle + "/Contents");
    Quarn::Test::WriteFile(game.bundle + "/" + kCheckFile, "");
    put(makeRecord("s1", ContentInstallStatus::Installed, check, game.bundle));
    onQueue([&] { impl().reconcileContentInstallInfo(SoftwareId("s1")); });
    EXPECT_EQ(recordOf("s1").baseInstallPath, game.bundle);
    EXPECT_EQ(recordOf("s1").detailedState.installStatus, ContentInstallStatus::Installed);
    EXPECT_FALSE(modified("s1"));
    EXPECT_EQ(linesStartingWith("Detected software [s1] moved"), 0u);
}

// The order of the three dependencies matters. "missing" comes first and already decides that main
// is demoted, yet "found" after it is still promoted to Installed and "norecord" still gets its
// log line and assert, so the walk does not stop at the first failure.
TEST_F(Reconciliation, EveryDependencyIsVisitedAndOneMissingDemotesTheRecord) {
    startWith();
    const RegistryFilePath check(kNoKey, kCheckFile);
    const std::string present = installFolder("present");
    auto main = makeRecord("main", ContentInstallStatus::Installed, check, present);
    main->dependentSoftwares = {SoftwareId("missing"), SoftwareId("found"), SoftwareId("norecord")};
    put(main);
    put(makeRecord("missing", ContentInstallStatus::NotInstalled, check, env.root / "absent"));
    put(makeRecord("found", ContentInstallStatus::NotInstalled, check, present));

    onQueue([&] { impl().reconcileContentInstallInfo(SoftwareId("main")); });

    EXPECT_EQ(recordOf("main").detailedState.installStatus, ContentInstallStatus::NotInstalled);
    EXPECT_EQ(recordOf("found").detailedState.installStatus, ContentInstallStatus::Installed);
    EXPECT_EQ(lines("Dependent software [missing] for software [main] is not installed nor in queue. Marking "
                    "software as not installed."),
              1u);
    EXPECT_EQ(lines("Unable to reconcile install state for software [norecord]. No ContentInstallState entry"), 1u);
    // Fatal on purpose: the next line calls front(), which needs at least one report. The count is
    // also taken before the second pass, which goes over the same dependencies again.
    ASSERT_EQ(asserts.count("Could not find InstallInfo for dependent software: [main][norecord]"), 1u);
    EXPECT_EQ(asserts.reports().front().condition, "installInfo");

    // Queued for install, the missing one no longer blocks; the record without one never did.
    queueJob(job("o-missing", "missing"));
    onQueue([&] { impl().reconcileContentInstallInfo(SoftwareId("main")); });
    EXPECT_EQ(recordOf("main").detailedState.installStatus, ContentInstallStatus::Installed);
}

// Calls the queue alignment step on its own, with an empty install check, so that the job alone
// decides the result. NotStarted and Pending both map to Queued, and Finished maps to
// NotInstalled. The record starts as NotInstalled and takes Update from the job in every case,
// Finished included.
TEST_F(Reconciliation, JobStatusesAreCopiedOntoTheirRecords) {
    startWith();
    struct Case {
        JobStatus job;
        ContentInstallStatus expected;
    };
    const Case cases[] = {
            {JobStatus::NotStarted, ContentInstallStatus::Queued},
            {JobStatus::Pending, ContentInstallStatus::Queued},
            {JobStatus::Started, ContentInstallStatus::Active},
            {JobStatus::Paused, ContentInstallStatus::Paused},
            {JobStatus::Canceling, ContentInstallStatus::Canceling},
            {JobStatus::Finished, ContentInstallStatus::NotInstalled},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The queue keeps the jobs of earlier cases, so each case gets its own software id, s1 to
        // s6, to find its own job.
        const std::string softwareId = "s" + std::to_string(++n);
        SCOPED_TRACE(softwareId);
        put(makeRecord(softwareId, ContentInstallStatus::NotInstalled, RegistryFilePath(), ""));
        auto made = job("o" + softwareId, softwareId);
        made.status = c.job;
        made.modifyType = ModifyType::Update;
        queueJob(made);
        onQueue([&] {
            auto info = impl().mInstallStore->getMutableInfo(SoftwareId(softwareId));
            impl().reconcileContentStoreAndQueueItem(info);
        });
        const auto info = recordOf(softwareId);
        EXPECT_EQ(info.detailedState.installStatus, c.expected);
        EXPECT_EQ(info.detailedState.modifyType, ModifyType::Update);
    }
    EXPECT_TRUE(asserts.reports().empty());
}

// The same record and job are reconciled twice, and only the config value differs. Without it the
// job wins: a warning is logged and Installed becomes Queued. With it the installed files win and
// the job is closed without being run.
TEST_F(Reconciliation, AnInstalledRecordWithAJobWarnsAndTheBuiltInOfferIsCompletedUnrun) {
    startWith();
    const RegistryFilePath check(kNoKey, kCheckFile);
    const std::string present = installFolder("present");
    put(makeRecord("s1", ContentInstallStatus::Installed, check, present));
    queueJob(job("o1", "s1"));
    const auto reconcile = [&] {
        onQueue([&] {
            auto info = impl().mInstallStore->getMutableInfo(SoftwareId("s1"));
            impl().reconcileContentStoreAndQueueItem(info);
        });
    };

    reconcile();
    EXPECT_EQ(lines("Unexpected install status [Installed] for a job [id-o1] offerId=[o1] in the queue"), 1u);
    EXPECT_EQ(recordOf("s1").detailedState.installStatus, ContentInstallStatus::Queued);

    // The built-in offer: the job is completed and the record stays Installed.
    onQueue([&] {
        impl().mInstallStore->getMutableInfo(SoftwareId("s1"))->setInstallStatus(ContentInstallStatus::Installed);
    });
    // The value equals the offer of the job, "o1". The record's own offer is "o-s1", so it is the
    // job's offer that has to match.
    env.config.set("contentInstall.builtInOfferId", "o1");
    reconcile();
    EXPECT_EQ(lines("It seems game [slug-s1] associated with offerId=[o1] of the job [id-o1] is already installed, "
                    "marking the job as finished (without processing)."),
              1u);
    EXPECT_EQ(recordOf("s1").detailedState.installStatus, ContentInstallStatus::Installed);
    onQueue([&] {
        // Either outcome is accepted: the finished job has left the queue, or it is still there
        // with status Finished.
        const auto queued = impl().mInstallQueue.findJobBySoftwareId(SoftwareId("s1"));
        EXPECT_TRUE(!queued || queued->status == JobStatus::Finished);
    });
    EXPECT_TRUE(asserts.reports().empty());
}

// The update's check fails both times, because kNoKey finds nothing and the "absent" folder is
// never created. The record drops to NotInstalled and Install in both passes. What differs is the
// job for s1: it stays while no flow runs, and is removed while the flow runs for the job "other".
TEST_F(Reconciliation, AnUpdateWhoseCheckFailsKeepsItsJobUnlessAnotherJobsFlowRuns) {
    std::promise<void> release;
    ScriptTick tick;
    // The scripted flow has one tick that waits on this gate and then reports Finished. It
    // therefore keeps running until release.set_value(), which holds the second update inside the
    // window being tested.
    tick.gate = release.get_future().share();
    startWith(ModifyContentFlow::Pipeline(
            ScriptedPipeline(Script{{tick}, ModifyContentFlowOutcome(ModifyContentFlowFinished{})})));
    const RegistryFilePath check(kNoKey, kCheckFile);
    auto made = job("o1", "s1");
    made.modifyType = ModifyType::Update;
    queueJob(made);
    auto other = job("other", "s2");
    other.status = JobStatus::Started;
    queueJob(other);
    // Puts a fresh Queued record with Update in place on each call. The previous pass left the
    // record NotInstalled with Install, which would no longer be the case under test.
    const auto update = [&] {
        auto info = makeRecord("s1", ContentInstallStatus::Queued, check, env.root / "absent");
        info->detailedState.modifyType = ModifyType::Update;
        put(info);
        onQueue([&] {
            auto held = impl().mInstallStore->getMutableInfo(SoftwareId("s1"));
            impl().reconcileContentStoreAndQueueItem(held);
        });
    };
    const auto hasJob = [&] {
        bool found = false;
        onQueue([&] { found = impl().mInstallQueue.findJobBySoftwareId(SoftwareId("s1")).has_value(); });
        return found;
    };

    update();
    EXPECT_EQ(recordOf("s1").detailedState.installStatus, ContentInstallStatus::NotInstalled);
    EXPECT_EQ(recordOf("s1").detailedState.modifyType, ModifyType::Install);
    EXPECT_EQ(lines("Setting softwareId [s1] - offer [o-s1] as not Installed"), 1u);
    EXPECT_TRUE(hasJob());

    ModifyContentFlowParams params;
    // The running flow belongs to "other" (software s2), not to s1's job. That is the condition
    // under which s1's job is dropped.
    params.jobId = other.id.get();
    onQueue([&] { impl().mModifyContentFlow.start(params, AsyncCommand::RUN, impl().mWorkQueue); });
    update();
    EXPECT_EQ(recordOf("s1").detailedState.installStatus, ContentInstallStatus::NotInstalled);
    EXPECT_FALSE(hasJob());
    EXPECT_TRUE(asserts.reports().empty());
    // The other job's run ends and its outcome is applied on the component's queue.
    release.set_value();
    // Polls on the component's queue until the flow is no longer started, so the run is over
    // before the locals above and the fixture are torn down.
    EXPECT_TRUE(waitUntil([&] {
        bool running = true;
        onQueue([&] { running = impl().mModifyContentFlow.isStarted(); });
        return !running;
    }));
}

// With no recorded locale, a base game takes the first supported locale starting with "en_", or
// else the last one listed: de_DE, en_GB, en_US gives en_GB, and de_DE, it_IT gives it_IT. A
// recorded zh_HK moves to zh_TW even though en_US is listed first. A recorded locale without a
// match stays, unless the gray market flag is on.
TEST_F(Reconciliation, LocalesComeFromTheParentTheCatalogOrTheSupportedList) {
    startWith();
    const RegistryFilePath parentCheck(kGameKey, kCheckFile);
    std::filesystem::create_directories(game.bundle + "/Contents");
    Quarn::Test::WriteFile(game.bundle + "/" + kCheckFile, "");
    auto parent = baseGame(1, "parent", "sp", parentCheck);
    entitlements->addEntitlement(parent);
    auto parentInfo = makeRecord("sp", ContentInstallStatus::Installed, parentCheck, game.bundle + "/");
    parentInfo->installedLocale = "fr_FR";
    put(parentInfo);

    struct Case {
        const char* name;
        bool dlc;
        const char* recorded;
        std::vector<std::string> supported;
        bool grayMarket;
        const char* expected;
    };
    const std::vector<Case> cases = {
            {"DLC takes its parent's", true, "", {"de_DE", "fr_FR"}, false, "fr_FR"},
            {"first en_ of the catalog", false, "", {"de_DE", "en_GB", "en_US"}, false, "en_GB"},
            {"last of the catalog", false, "", {"de_DE", "it_IT"}, false, "it_IT"},
            {"zh_HK to zh_TW", false, "zh_HK", {"en_US", "zh_TW"}, false, "zh_TW"},
            {"unmatched stays", false, "it_IT", {"de_DE", "fr_FR"}, false, "it_IT"},
            {"ranked with gray market", false, "it_IT", {"de_DE", "fr_FR"}, true, "de_DE"},
    };
    // Ids run from 10 in table order, so the cases get s10 to s15. The log lines checked after the
    // loop depend on that: s11 is the en_GB case and s13 the zh_HK case. Reordering the table
    // means changing those ids too.
    uint64_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string softwareId = "s" + std::to_string(id);
        const std::string offer = "o" + std::to_string(id);
        EntitlementRef made = c.dlc ? paidDlc(id, offer, softwareId, "parent")
                                    : baseGame(id, offer, softwareId, RegistryFilePath(kNoKey, kCheckFile));
        ++id;
        made->catalogDef.supportedLocales = c.supported;
        entitlements->addEntitlement(made);
        // An empty string means that no record is put at all, so the reconcile has to create one
        // and choose its locale. This is different from a record whose locale is empty.
        if (*c.recorded != '\0') {
            auto info = makeRecord(softwareId, ContentInstallStatus::NotInstalled, RegistryFilePath(), "");
            info->installedLocale = c.recorded;
            put(info);
        }
        // Set in both directions for each case, so the flag does not carry over from one case to
        // the next.
        env.config.set("flags.grayMarketEnabled", c.grayMarket ? "true" : "false");
        onQueue([&] { impl().reconcileContentInstallInfo(made); });
        EXPECT_EQ(recordOf(softwareId).installedLocale, c.expected);
    }
    EXPECT_EQ(lines("Install info did not have locale [s11], using registry fallback [en_GB]."), 1u);
    EXPECT_EQ(lines("The installed locale [zh_HK] was not supported for software [s13], using fallback [zh_TW]."), 1u);
    EXPECT_EQ(recordOf("s10").dlcSubPath, "");
}

// Both cases share one bundle with a good check file, so the status is Installed whatever the
// executable check says. An empty executable path logs two lines, key invalid and file does not
// exist. A valid key with an absent file logs only the second.
TEST_F(Reconciliation, ABaseGamesBadExecutableCheckIsLoggedAndKeepsItsStatus) {
    startWith();
    const RegistryFilePath check(kGameKey, kCheckFile);
    std::filesystem::create_directories(game.bundle + "/Contents");
    Quarn::Test::WriteFile(game.bundle + "/" + kCheckFile, "");
    struct Case {
        const char* name;
        RegistryFilePath executable;
        bool invalidLine;
    };
    const Case cases[] = {
            {"invalid", RegistryFilePath(), true},
            {"missing", RegistryFilePath(kGameKey, "Contents/MacOS/Game"), false},
    };
    uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string softwareId = "s" + std::to_string(id);
        auto made = baseGame(id, "o" + std::to_string(id), softwareId, check);
        ++id;
        made->catalogDef.executePathOverride = c.executable;
        entitlements->addEntitlement(made);
        onQueue([&] { impl().reconcileContentInstallInfo(made); });
        EXPECT_EQ(recordOf(softwareId).detailedState.installStatus, ContentInstallStatus::Installed);
        EXPECT_EQ(lines(fmt::format("Software [{}] installed but executable check registry key is invalid [{}]",
                                    softwareId, c.executable.toString())),
                  c.invalidLine ? 1u : 0u);
        EXPECT_EQ(lines(fmt::format("Software [{}] installed but executable file does not exist [{}]", softwareId,
                                    c.executable.toString())),
                  1u);
    }
}

// Starting from sa, the walk goes to sb, which names sa again. That edge leads back into the
// current chain, so it is logged once and not followed. Both records exist afterwards.
TEST_F(Reconciliation, DependencyCyclesEndWithOneWarning) {
    startWith();
    const RegistryFilePath check(kNoKey, kCheckFile);
    auto a = baseGame(1, "oa", "sa", check);
    auto b = baseGame(2, "ob", "sb", check);
    a->catalogDef.noOverrideDependentSoftwares = {SoftwareId("sb")};
    b->catalogDef.noOverrideDependentSoftwares = {SoftwareId("sa")};
    entitlements->addEntitlement(a);
    entitlements->addEntitlement(b);
    onQueue([&] { impl().reconcileContentInstallInfo(a); });
    EXPECT_EQ(warnLinesStartingWith("Dependency cycle"), 1u);
    EXPECT_TRUE(hasRecord("sa"));
    EXPECT_TRUE(hasRecord("sb"));

    // The same again through the store load's walk, a fresh outermost call.
    env.services.logger.clear();
    onQueue([&] { impl().onInstallStoreLoadComplete(); });
    EXPECT_EQ(warnLinesStartingWith("Dependency cycle"), 2u);  // one for each record's pass
}

TEST_F(Reconciliation, ADependencyCycleThroughTheQaOverrideEndsWithOneWarning) {
    // Comes before startWith, so a skipped run never creates a component and the fixture's
    // destructor leaves the watches alone.
    if (!vel::isConfigurableBuild) GTEST_SKIP() << "QA overrides are read only in configurable builds";
    startWith();
    const RegistryFilePath check(kNoKey, kCheckFile);
    entitlements->addEntitlement(baseGame(1, "oa", "sa", check));
    entitlements->addEntitlement(baseGame(2, "ob", "sb", check));
    // The keys are built from offer ids (oa, ob), while the values are software ids. The second
    // value also shows that the list is split at commas and that a blank after the comma is
    // accepted.
    env.config.set("qa.oa.dependentSoftwareIds", "sb");
    env.config.set("qa.ob.dependentSoftwareIds", "sa, sb");
    onQueue([&] { impl().reconcileContentInstallInfo(SoftwareId("sb")); });
    // sb names itself and sa; sa names sb: two edges back into the chain.
    EXPECT_EQ(warnLinesStartingWith("Dependency cycle: software [sb] depends on [sb]"), 1u);
    EXPECT_EQ(warnLinesStartingWith("Dependency cycle: software [sa] depends on [sb]"), 1u);
}

// The store grows while it is being walked. It starts with 200 records, each naming a dependency
// that has an entitlement but no record, and creating those brings it to 400. A walk that held
// iterators or references into the store across these insertions could break here.
TEST_F(Reconciliation, TheStoreLoadOverManyRecordsCreatingDependencyRecordsIsClean) {
    startWith();
    const RegistryFilePath check(kNoKey, kCheckFile);
    for (int i = 0; i < 200; ++i) {
        const std::string dependency = "d" + std::to_string(i);
        entitlements->addEntitlement(baseGame(1000 + i, "od" + std::to_string(i), dependency, check));
        auto info = makeRecord("r" + std::to_string(i), ContentInstallStatus::Active, check, "");
        info->dependentSoftwares = {SoftwareId(dependency)};
        put(info);
    }
    onQueue([&] { impl().onInstallStoreLoadComplete(); });
    onQueue([&] { EXPECT_EQ(impl().mInstallStore->size(), 400u); });
    // Active is first repaired to Paused, and since r199 has no job in the queue the second stage
    // takes it down to NotInstalled.
    EXPECT_EQ(recordOf("r199").detailedState.installStatus, ContentInstallStatus::NotInstalled);
    // Unlike "norecord" in the dependency test, d0 has an entitlement from which its record can be
    // made, so the lookup succeeds and no assert is raised.
    EXPECT_EQ(asserts.count("Could not find InstallInfo for dependent software: [r0][d0]"), 0u);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(Reconciliation, TheFullPassBeforeEntitlementDataDoesNothing) {
    startWith();
    onQueue([&] {
        // Undoes the assignment made in startWith. The pass must then return without a crash, a
        // log line or a new record.
        impl().mEntitlementStore = nullptr;
        impl().reconcileContentInstallInfoForAllEntitlements();
    });
    EXPECT_TRUE(env.services.logger.lines().empty());
    onQueue([&] { EXPECT_EQ(impl().mInstallStore->size(), 0u); });
}

// The order of precedence is the record's locale, then the first "en_" entry in the supplied list,
// then its last entry, and en_US when the list is empty. While the store has no record for s1,
// readInstalledLocale returns an error, but getRegistryLocale still gives an answer.
TEST(InstalledLocale, IsTheRecordsAndFallsBackToTheCatalog) {
    InstallStore store;
    auto e = entitlement(1, "o1", "s1", true, true);
    e->catalogDef.noOverrideInstallCheck = RegistryFilePath("bundle.id", "Contents/x");
    auto read = vel::domain::model::content::readInstalledLocale(*e, store);
    // Must be fatal, because the next line reads the error without checking that there is one. The
    // doubled brackets in the message come from the path's own text, "[bundle.id]Contents/x",
    // being wrapped in another pair.
    ASSERT_TRUE(read.isError());
    EXPECT_EQ(read.peekErrorUnchecked(), "Failed to read a valid locale from registry key [[bundle.id]Contents/x]");
    using vel::domain::model::content::getRegistryLocale;
    EXPECT_EQ(getRegistryLocale(*e, store, {}), "en_US");
    EXPECT_EQ(getRegistryLocale(*e, store, {"de_DE", "ja_JP"}), "ja_JP");
    EXPECT_EQ(getRegistryLocale(*e, store, {"de_DE", "en_GB", "en_US"}), "en_GB");

    auto info = std::make_shared<ContentInstallInfo>();
    info->softwareId = SoftwareId("s1");
    info->installedLocale = "pl_PL";
    store.updateInfo(info->softwareId, info);
    EXPECT_EQ(vel::domain::model::content::readInstalledLocale(*e, store).peekUnchecked(), "pl_PL");
    // The recorded pl_PL is returned although the supplied list holds only en_US, so this function
    // does not check the recorded value against the list.
    EXPECT_EQ(getRegistryLocale(*e, store, {"en_US"}), "pl_PL");
}

}  // namespace
}  // namespace vel::components::contentInstall::test
