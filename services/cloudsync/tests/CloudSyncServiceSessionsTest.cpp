// The cloud sync service running sessions against the stand-in: a pre-game start swaps the saves
// first, one session per save, the reports with their cloud id, and a session gone once it ended.

#include "BackupTestKit.h"
#include "LockServiceStandIn.h"

#include <vel/foundation/utilities/Clock.h>
#include <vel/services/cloudsync/CloudSyncService.h>
#include <vel/services/cloudsync/Manifest.h>
#include <vel/services/cloudsync/UserSwap.h>

#include <future>
#include <mutex>

namespace {

using namespace cloudsync_test;
using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::cloudsync::CloudSyncConflictResolution;
using vel::domain::model::cloudsync::CloudSyncType;
using vel::domain::model::cloudsync::SyncStatus;
using vel::domain::model::personae::UserIdStr;

// Runs a real CloudSyncService on the callback queue. Tests reach it through onQueue, and its
// status updates come back through a listener into updates, which the test's thread polls with
// reports. Refused starts leave no status, so those are checked through the telemetry in
// cloudErrors.
class ServiceSessions : public LockServiceFixture {
protected:
    void SetUp() override {
        LockServiceFixture::SetUp();
        // A fatal failure in the base SetUp ends just that function; without this check the
        // service would be built on a half-made fixture.
        if (HasFatalFailure()) return;
        // The clock is exchanged before the service exists, so nothing the service does can see
        // the earlier one.
        vel::foundation::utils::Singleton<vel::IClock>::destroy();
        vel::foundation::utils::Singleton<vel::IClock>::createDerived<vel::DefaultClock>();
        onQueue([this] {
            service = std::make_unique<CloudSyncService>();
            service->initialize(callbackQueue(), false);
            service->syncStatusUpdated.addListener(
                    {[this](const CloudId& cloudId, const SyncStatusUpdate& update) {
                         // Updates arrive while the test's thread may be reading, hence the lock.
                         // The cloud id is kept as plain text so that expected lists are easy to
                         // write.
                         std::lock_guard lock(mutex);
                         updates.emplace_back(cloudId.get(), update.status);
                     },
                     vel::foundation::Event<const CloudId&, const SyncStatusUpdate&>::nextId(),
                     vel::foundation::SourceLocation{}});
        });
    }
    void TearDown() override {
        // The service goes on the queue it was used on, and before the base fixture's TearDown.
        onQueue([this] { service.reset(); });
        LockServiceFixture::TearDown();
    }
    // Runs f on the queue and waits until it has returned, which is why f may capture locals by
    // reference and why effects of a call, such as a refused start, can be checked on the next
    // line. It is meant for the test's thread: a task on the queue that called it would wait for
    // one queued behind itself.
    void onQueue(std::function<void()> f) {
        std::promise<void> done;
        callbackQueue().push(vel::foundation::WrappedTask<void()>(
                [&] {
                    f();
                    done.set_value();
                },
                vel::foundation::SourceLocation{}));
        done.get_future().wait();
    }
    std::vector<std::pair<std::string, SyncStatus>> reports() {
        // Returns a copy, so the caller can compare it while further updates come in.
        std::lock_guard lock(mutex);
        return updates;
    }
    std::vector<std::string> cloudErrors() const {
        std::vector<std::string> found;
        for (const auto& event : services.telemetry.events()) {
            // Keeps cloud errors apart from the "game.bkup" events a swap sends. The whole
            // parameter text is kept, so tests compare it exactly.
            if (event.getTaxonomy() == "game.cloud.erro") found.push_back(event.getParams().dump());
        }
        return found;
    }
    // Same home and cloud id with another sync type, so two starts with different types still
    // concern the same save.
    CloudSyncInputParams params(CloudSyncType type) const {
        CloudSyncInputParams made = home.params();
        made.syncType = type;
        return made;
    }

    SaveHome home{"quarn-cloudsync-service-sessions"};
    // TearDown has to reset it: it is declared before mutex and updates, so plain destruction
    // would drop those first while the listener still refers to them.
    std::unique_ptr<CloudSyncService> service;  // on the queue only
    std::mutex mutex;
    std::vector<std::pair<std::string, SyncStatus>> updates;  // guarded by mutex
};

TEST_F(ServiceSessions, APreGameStartSwapsFirstAndASecondStartOfTheSaveIsRefusedUntilItStops) {
    // Every first request is held until the session is stopped.
    for (const char* route : {"read", "write", "manifestget"}) standIn.setRoute(route, {{0, "", {}, 600000}});
    // No user file exists yet, so the swap records the user and moves no files.
    home.write({{"slot.sav", "mine"}});
    onQueue([this] {
        service->setUserInfo({"token", UserIdStr("1000")});
        service->startCloudSync(params(CloudSyncType::PreGameLaunch));
    });
    ASSERT_TRUE(waitUntil([&] { return !standIn.routes().empty(); }, std::chrono::seconds(60)));
    // The swap ran before the session started: the user files name the user.
    EXPECT_EQ(UserIdStr("1000"), loadUser(home.ambrel() + "cloud.user"));
    // This one is made by saveUser's copy, so both steps of saving the user are covered.
    EXPECT_EQ(UserIdStr("1000"), loadUser(home.quarn() + "cloud.user"));

    // Another sync type does not help: a running session blocks its cloud id. The list compared
    // below holds one error, so the first start caused none.
    onQueue([this] { service->startCloudSync(params(CloudSyncType::PostGameTermination)); });
    EXPECT_EQ(cloudErrors(), std::vector<std::string>{R"({"estr":"sync already in progress","extra_ctx":"cloud"})"});

    // The session ends, as the owner does it when the user signs out.
    onQueue([this] {
        service->setUserInfo({});
        service->stopAllSyncs();
    });
    // Stopping is not finished when stopAllSyncs returns, so the report is waited for.
    ASSERT_TRUE(waitUntil([&] { return !reports().empty(); }, std::chrono::seconds(60)));
    // A single entry: the refused start added no status of its own.
    EXPECT_EQ(reports(), (std::vector<std::pair<std::string, SyncStatus>>{{"cloud", SyncStatus::Canceled}}));
    onQueue([this] { service->startCloudSync(params(CloudSyncType::PostGameTermination)); });
    // The reason is now the missing user and no longer a sync in progress.
    EXPECT_EQ(cloudErrors().back(), R"({"estr":"sync without a userId"})");
    // Neither the swap nor the canceled session touched the save.
    EXPECT_EQ(home.saves(), (std::map<std::string, std::string>{{"slot.sav", "mine"}}));
}

// Two starts of the same save, one after the other. A session left over from the first would have
// the second refused without a report, and the wait would run out.
TEST_F(ServiceSessions, ASessionThatEndedIsGoneAndTheNextStartRuns) {
    onQueue([this] { service->setUserInfo({"token", UserIdStr("1000")}); });
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        onQueue([this] { service->startCloudSync(params(CloudSyncType::PostGameTermination)); });
        // Counts exactly one report for each run; a second report from one run would break the
        // equality.
        ASSERT_TRUE(waitUntil([&] { return reports().size() == static_cast<size_t>(run); }, std::chrono::seconds(90)));
        EXPECT_EQ(reports().back().first, "cloud");
        // How the sync ends is not the point here, just that its status is a final one.
        EXPECT_TRUE(vel::domain::model::cloudsync::isTerminalCloudSyncStatus(reports().back().second));
    }
    EXPECT_TRUE(cloudErrors().empty());
}

// One session for each possible answer to the same conflict, local "mine" against cloud "theirs".
// Every case checks that the session waits, still blocks a new start, and ends with the expected
// status and file.
TEST_F(ServiceSessions, AConflictKeepsItsSessionUntilTheAnswerContinuesIt) {
    // The cloud's content, named as a local scan names it.
    const std::string theirs = home.home() + "theirs";
    // Lies in the home but outside the save folder, so it never appears among the saves.
    Quarn::Test::WriteFile(theirs, "theirs");
    // Building the entry from a real file gives it the details that belong to the bytes "theirs";
    // just its path is then changed to the slot's, written with the variable.
    File file = buildFilesMap({theirs}).begin()->second;
    file.localPaths = {{"%Home%/Documents/Game/slot.sav", 1700000000, 1700000000}};
    Manifest manifest{{file}, {SnapshotId("s1"), SnapshotId("s2")}};
    // The answer given, the status the session must end with and the bytes slot.sav must hold
    // afterwards.
    struct Case {
        CloudSyncConflictResolution answer;
        SyncStatus end;
        std::string slot;
    };
    onQueue([this] { service->setUserInfo({"token", UserIdStr("1000")}); });
    for (const Case& c : std::vector<Case>{{CloudSyncConflictResolution::UseRemoteData, SyncStatus::Complete, "theirs"},
                                           {CloudSyncConflictResolution::UseLocalData, SyncStatus::Complete, "mine"},
                                           {CloudSyncConflictResolution::Cancel, SyncStatus::Canceled, "mine"}}) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        {
            std::lock_guard lock(mutex);
            // Reports are counted from zero in every case. The telemetry is not cleared, which is
            // why its size is taken before the refused start below.
            updates.clear();
        }
        home.clearSaves();
        home.write({{"slot.sav", "mine"}});
        // No run of this machine saw the cloud.
        for (const std::string& folder : {home.quarn(), home.ambrel()})
            std::filesystem::remove(getLastSyncPath(folder, CloudId("cloud")));
        // The content is stored under the id made from the entry's href, so the manifest and the
        // stored file belong together.
        standIn.seed(writeManifestXml(manifest), {{createFileId(file.href), "theirs"}});
        onQueue([this] { service->startCloudSync(params(CloudSyncType::PreGameLaunch)); });
        ASSERT_TRUE(waitUntil([&] { return !reports().empty(); }, std::chrono::seconds(60)));
        // Conflict is reported once and nothing follows it: the session waits for the answer.
        EXPECT_EQ(reports(), (std::vector<std::pair<std::string, SyncStatus>>{{"cloud", SyncStatus::Conflict}}));
        const size_t refused = cloudErrors().size();
        onQueue([this] { service->startCloudSync(params(CloudSyncType::PreGameLaunch)); });
        // Fatal on purpose: with no new error, back() would show the one from an earlier case or
        // read an empty list.
        ASSERT_EQ(cloudErrors().size(), refused + 1);
        EXPECT_EQ(cloudErrors().back(), R"({"estr":"sync already in progress","extra_ctx":"cloud"})");
        onQueue([&] { service->resolveConflict(CloudId("cloud"), c.answer); });
        // The second report is the end of the same session, after its Conflict.
        ASSERT_TRUE(waitUntil([&] { return reports().size() == 2; }, std::chrono::seconds(60)));
        EXPECT_EQ(reports().back(), (std::pair<std::string, SyncStatus>{"cloud", c.end}));
        // at() throws when slot.sav is gone, so a lost save fails the test as well as wrong bytes
        // do.
        EXPECT_EQ(home.saves().at("slot.sav"), c.slot);
    }
}

}  // namespace
