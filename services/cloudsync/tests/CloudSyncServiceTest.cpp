// The cloud sync service as the controller uses it: the two refused starts, the restore's three
// results reported on the service's queue (a broken newer backup copy giving way to the older),
// and the rules' inputs kept.

#include "BackupTestKit.h"

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/services/cloudsync/CloudSyncService.h>
#include <vel/services/cloudsync/LocalStateBackup.h>
#include <vel/services/cloudsync/LocalStateFile.h>

#include <gtest/gtest.h>

#include <utime.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using vel::domain::messages::cloudsync::RestoreBackupFinished;
using vel::domain::model::OfferId;
using vel::domain::model::cloudsync::BackupRestorationResult;
using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::cloudsync::CloudSyncType;
using vel::domain::model::personae::UserIdStr;
using vel::foundation::WorkItem;
using vel::foundation::WorkQueueHandle;
using namespace vel::services::cloudsync;

// Drives the cloud sync service from one test thread. A call on the service leaves work on the
// named queues "service" and "global-io", runAll later pops and executes it there, and the
// listener added in the constructor collects the results the service reports. Because that work
// waits for runAll, a test can look at the state before and after the asynchronous part of a call.
// Telemetry, log lines and assert reports are the other outputs compared, and they add up over a
// test unless it clears them. The queues are set up before a test body runs and drained before
// they are taken down.
class CloudSyncServiceTest : public ::testing::Test {
protected:
    CloudSyncServiceTest() {
        // The inline queue gets a function that executes an item as soon as it is handed over. The
        // other two get empty settings, and their items are popped by runAll.
        vel::foundation::testing::initWorkQueueSystemForTests(
                {{"service", {}}, {"global-io", {}}, {"inline", [](WorkItem&& item) { item.execute(); }}}, "inline");
        service.restoreBackupFinished.addListener({[this](const RestoreBackupFinished& finished) {
                                                       restores.push_back(finished);
                                                       // runAll names the current queue before it executes
                                                       // an item, so the name stored here tells which queue
                                                       // delivered the event.
                                                       restoreThreads.push_back(
                                                               vel::foundation::getCurrentThreadQueue().getName());
                                                   },
                                                   vel::foundation::Event<const RestoreBackupFinished&>::nextId(),
                                                   {}});
    }
    ~CloudSyncServiceTest() override {
        // Leftover items may still call the listener, which writes to restores and restoreThreads.
        // They run here, in the destructor's body, while those members are alive and the queue
        // system still stands.
        runAll();
        vel::foundation::termWorkQueueSystem();
    }
    // Runs what the two queues hold, each item as a thread of its queue would.
    static void runAll() {
        // Repeats until a whole pass finds both queues empty, because an item may push to a queue
        // that was already drained. If a global-io item pushes to service, pass one runs the
        // first, pass two the second, and pass three finds nothing and ends. An item that keeps
        // pushing a successor would keep this loop going.
        for (bool ran = true; ran;) {
            ran = false;
            for (const char* name : {"service", "global-io"}) {
                WorkItem item;
                const WorkQueueHandle queue(name);
                while (queue.tryPop(item)) {
                    vel::foundation::setCurrentThreadQueue(queue);
                    item.execute();
                    ran = true;
                }
            }
        }
        // Leaves the test thread on no queue, so that code after runAll does not count as running
        // on the last queue drained.
        vel::foundation::setCurrentThreadQueue(WorkQueueHandle());
    }
    // Sets no folders, so it suits tests that need no backup on disk. The criteria text and the
    // install folder are read back from the recorded calls.
    static CloudSyncInputParams params(const std::string& cloudId, CloudSyncType type) {
        CloudSyncInputParams p;
        p.cloudId = CloudId(cloudId);
        p.syncType = type;
        p.saveFileCriteria = std::make_shared<SaveFileCriteria>("<saveFileCriteria/>", "/games/one", nullptr);
        return p;
    }
    std::vector<std::string> cloudErrors() const {
        std::vector<std::string> found;
        for (const auto& event : services.telemetry.events()) {
            // dump() gives the whole parameter object as compact JSON, so an event with an
            // additional parameter fails a comparison just as a missing event does.
            if (event.getTaxonomy() == "game.cloud.erro") found.push_back(event.getParams().dump());
        }
        return found;
    }
    size_t logged(vel::LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        // Both severity and the complete text must match; the comparison adds 1 for a match and 0
        // otherwise.
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }

    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    CloudSyncService service;
    std::vector<RestoreBackupFinished> restores;
    std::vector<std::string> restoreThreads;
};

// A refused start still has to leave a trace in three places: one telemetry event, one error line
// and one entry in calls().
TEST_F(CloudSyncServiceTest, AStartWithoutAUserIdIsRefusedAndTheCallsAreKept) {
    service.initialize(WorkQueueHandle("service"), false);
    for (const auto type : {CloudSyncType::PreGameLaunch, CloudSyncType::PostGameTermination}) {
        service.startCloudSync(params("MT_MP", type));
    }
    // Checked without runAll, so the refusal has to be recorded inside startCloudSync and not by
    // queued work.
    EXPECT_EQ(cloudErrors(), (std::vector<std::string>(2, R"({"estr":"sync without a userId"})")));
    EXPECT_EQ(logged(vel::LogSeverity::ERROR, "Attempting cloudsync without a userId"), 2u);

    // A start with the credentials runs a session (ServiceSessions); ending the user's session
    // clears them and the next start is refused again.
    service.setUserInfo({"token", UserIdStr("1000")});
    service.setUserInfo({});
    service.stopAllSyncs();
    service.startCloudSync(params("MT_MP", CloudSyncType::PostGameTermination));
    runAll();
    // Two refusals from the loop and one after the credentials were emptied make three.
    EXPECT_EQ(cloudErrors().size(), 3u);
    EXPECT_TRUE(asserts.reports().empty());

    using Kind = CloudSyncService::Call::Kind;
    std::vector<Kind> kinds;
    for (const auto& call : service.calls()) kinds.push_back(call.kind);
    // The order fixes the indices used below: 0 is initialize, 1 and 2 are the refused starts, 3
    // carries the token and 4 the empty user.
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Initialize, Kind::StartCloudSync, Kind::StartCloudSync, Kind::SetUserInfo,
                                        Kind::SetUserInfo, Kind::StopAllSyncs, Kind::StartCloudSync}));
    EXPECT_EQ(service.calls()[3].userInfo, (UserInfo{"token", UserIdStr("1000")}));
    EXPECT_EQ(service.calls()[1].params.saveFileCriteria->installFolder(), "/games/one");
    EXPECT_EQ(service.calls()[1].params.saveFileCriteria->criteriaXml(), "<saveFileCriteria/>");
}

// The cases share one home and build on each other's files, so their order matters: no backup,
// then a good one, then a good old copy beside a broken new one, then two broken copies.
TEST_F(CloudSyncServiceTest, ARestoreReportsItsResultOnTheServiceQueueAndAConflictChoiceWithoutASyncDoesNothing) {
    service.initialize(WorkQueueHandle("service"), false);
    cloudsync_test::SaveHome home("quarn-cloudsync-service");
    home.write({{"slot.sav", "saved"}});
    // Taken once, before the loop. The saves are not changed afterwards, so a backup made from
    // this state equals the disk and a restore from it ends in NoAction.
    const auto state =
            retrieveLocalState(*home.criteria, CloudId("cloud"), UserIdStr("1000"), home.quarn(), home.ambrel());
    struct Case {
        std::string name;
        BackupRestorationResult result;
        vel::LogSeverity severity;
        std::string line;
    };
    const std::vector<Case> cases = {
            {"no backup", BackupRestorationResult::Success, vel::LogSeverity::INFO,
             "[CloudSync] Successfully restored local state backup for CloudId=[cloud]"},
            {"the files on disk", BackupRestorationResult::NoAction, vel::LogSeverity::INFO,
             "[CloudSync] Local state is already the same as backup for CloudId=[cloud]"},
            {"a broken newer copy over the files on disk", BackupRestorationResult::NoAction, vel::LogSeverity::INFO,
             "[CloudSync] Local state is already the same as backup for CloudId=[cloud]"},
            {"both copies broken", BackupRestorationResult::Error, vel::LogSeverity::ERROR,
             "[CloudSync] Failed to restore local state backup for CloudId=[cloud]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        services.logger.clear();
        if (c.name == "the files on disk") {
            ASSERT_TRUE(saveFullLocalStateBackup(state, home.quarn() + "cloud.back"));
        }
        if (c.name == "a broken newer copy over the files on disk") {
            // Newer than the good one, which stands in for it.
            const utimbuf old{1000, 1000};
            ASSERT_EQ(::utime((home.quarn() + "cloud.back").c_str(), &old), 0);
            Quarn::Test::WriteFile(home.ambrel() + "cloud.back", "broken");
        }
        if (c.name == "both copies broken") {
            Quarn::Test::WriteFile(home.quarn() + "cloud.back", "broken too");
            const utimbuf old{1000, 1000};
            // Writing the broken text gave the file a new modification time. It is set back to
            // 1000 seconds after the epoch, so the other folder's copy stays the newer one.
            ASSERT_EQ(::utime((home.quarn() + "cloud.back").c_str(), &old), 0);
        }
        restores.clear();
        restoreThreads.clear();
        service.restoreBackup(OfferId("Offer.1"), UserIdStr("1000"), home.params());
        // No sync is running for this cloud. The choice must add no result of its own, which the
        // single entry in restores confirms further down.
        service.resolveConflict(CloudId("cloud"),
                                vel::domain::model::cloudsync::CloudSyncConflictResolution::UseLocalData);
        // The result may not be delivered from within restoreBackup; it has to come from the
        // queues.
        EXPECT_TRUE(restores.empty());
        runAll();
        ASSERT_EQ(restores.size(), 1u);
        EXPECT_EQ(restores[0], (RestoreBackupFinished{OfferId("Offer.1"), c.result}));
        EXPECT_EQ(restoreThreads, std::vector<std::string>{"service"});
        EXPECT_EQ(logged(c.severity, c.line), 1u);
    }
    // Never deleted by a restore request.
    EXPECT_TRUE(std::filesystem::exists(home.quarn() + "cloud.back"));
    // Holds after the failing case too: a backup that cannot be read must leave the saves as they
    // are.
    EXPECT_EQ(home.saves(), (std::map<std::string, std::string>{{"slot.sav", "saved"}}));
    EXPECT_TRUE(asserts.reports().empty());
}

// The restore's second half finds the service gone and does nothing.
TEST_F(CloudSyncServiceTest, ARestoreOutlivedByItsServiceEndsQuietly) {
    {
        // The inner scope destroys this service while its restore is still queued, so runAll
        // executes work whose owner no longer exists.
        CloudSyncService gone;
        gone.initialize(WorkQueueHandle("service"), false);
        gone.restoreBackup(OfferId("Offer.1"), UserIdStr("1000"), params("MT_MP", CloudSyncType::PreGameLaunch));
    }
    runAll();
    // This is the line a successful restore logs, so its absence shows that the work ended without
    // reporting for the destroyed service.
    EXPECT_EQ(
            logged(vel::LogSeverity::INFO, "[CloudSync] Successfully restored local state backup for CloudId=[MT_MP]"),
            0u);
    EXPECT_TRUE(asserts.reports().empty());
}

// Without initialize the service has no queue to report on. The call must end in one recorded
// assert, and no listener may be called.
TEST_F(CloudSyncServiceTest, ARestoreBeforeInitializeIsRefusedAsAnInvalidQueue) {
    service.restoreBackup(OfferId("Offer.1"), UserIdStr("1000"), params("MT_MP", CloudSyncType::PreGameLaunch));
    runAll();
    EXPECT_TRUE(restores.empty());
    EXPECT_EQ(asserts.count("invalid target queue"), 1u);
}

}  // namespace
