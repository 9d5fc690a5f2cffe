// The cloud sync controller over the recording service: the stores it takes from the object cache,
// the start and restore answers and their refusals, the parameters and their folders (a root
// service's are the console user's), the service told who is signed in, and the service's events
// broadcast.

#include "ControllerHarness.h"

#include <vel/apps/serviceControllers/CloudSyncController.h>
#include <vel/domain/messages/cloudsync/CloudSyncResults.h>
#include <vel/domain/model/auth/AuthInfo.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/process/ProcessUtils.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace controllertest;
namespace cloudsync = vel::domain::messages::cloudsync;
namespace content = vel::domain::messages::content;
namespace model = vel::domain::model;
using vel::apps::CloudSyncController;
using vel::domain::messages::application::UserSessionChanged;
using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::cloudsync::CloudSyncType;
using vel::domain::model::cloudsync::SyncStatus;
using vel::services::cloudsync::CloudSyncService;
using Kind = CloudSyncService::Call::Kind;

// Replaces one answer, whether the process runs as root, and leaves the rest of the real
// implementation in place. The controller picks between its own folders and the console user's by
// it.
class RootProcess : public vel::foundation::process::ProcessUtilsImpl {
public:
    explicit RootProcess(bool root) : mRoot(root) {}
    bool isRunningAsRoot() override { return mRoot; }

private:
    bool mRoot;
};

// Answers with a fixed user id or with an error. The id is the one the root test looks up with
// getpwuid, and the error text has to come back in the controller's log, so change them together.
class ConsoleUser : public vel::foundation::KorvoUtilsOsxImpl {
public:
    explicit ConsoleUser(bool present) : mPresent(present) {}
    vel::Result<uint32_t, std::string> getConsoleUserId() override {
        if (!mPresent) return vel::makeError(std::string("Failed to retrieve user info"));
        return vel::makeOk(uint32_t{65534});
    }

private:
    bool mPresent;
};

// Uses lstat, so a dangling symbolic link counts as existing. Any failure, a denied lookup
// included, reads as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Members are built in the order they are declared: the harness comes before the controller, which
// takes its mailbox, and on the way out the controller goes first. Both stores start outside the
// object cache, and each test publishes what it needs.
class CloudSync : public ::testing::Test {
protected:
    // The body runs after the members are built, so the controller already exists when the path
    // and process overrides are set. They are in place before the first message, which is when the
    // folders are worked out.
    CloudSync() {
        vel::PlatformUtils::setSpecialPathOverrides(
                {{vel::foundation::SpecialDirectory::ApplicationSupport, root / "user"}});
        vel::foundation::process::setProcessUtilsImpl(process);
        probe.note<cloudsync::StartCloudSyncResponse>();
        probe.note<cloudsync::RestorePrivilegedBackupResponse>();
        probe.note<cloudsync::RestoreBackupFinished>();
        probe.note<cloudsync::CloudSyncStatusUpdate>();
        probe.start();
        h.mailbox.registerMailbox();

        // One entitlement serves most tests. Its master title "MT" and multiplayer id "MP" become
        // the cloud id "MT_MP", and its entId 11 is what a restore request has to name as "11".
        // The offer id is set in both places that hold it.
        auto entitlement = std::make_shared<model::content::Entitlement>();
        entitlement->catalogIds.offerId = model::OfferId("Offer.1");
        entitlement->catalogIds.softwareId = model::SoftwareId("SW.1");
        entitlement->catalogIds.masterTitleId = "MT";
        entitlement->catalogIds.multiplayerId = "MP";
        entitlement->catalogDef.saveFileCriteria = "<saveFileCriteria><include>%InstallDir%/saves/</include>";
        entitlement->ostrelEntitlement.offerId = model::OfferId("Offer.1");
        entitlement->ostrelEntitlement.entId = 11;
        entitlement->ostrelEntitlement.status = 1;
        entitlements->addEntitlement(entitlement);
        // The software id links an entitlement to its install. SW.1 has a folder, while SW.2
        // counts as installed but has none, for the refusal test.
        installs->updateInfo(model::SoftwareId("SW.1"), installed(root / "games/one"));
        installs->updateInfo(model::SoftwareId("SW.2"), installed(""));
    }
    // The overrides are process-wide, so they are cleared here or they would carry over into the
    // next test. The members, the controller among them, are still alive while this body runs.
    ~CloudSync() override {
        Harness::drop();
        vel::foundation::process::setProcessUtilsImpl(nullptr);
        vel::PlatformUtils::setKorvoUtilsOsxImpl(nullptr);
        vel::PlatformUtils::setSpecialPathOverrides({});
    }

    static model::content::ContentInstallInfoRef installed(const std::string& folder) {
        auto info = std::make_shared<model::content::ContentInstallInfo>();
        info->baseInstallPath = folder;
        info->detailedState.installStatus = model::content::ContentInstallStatus::Installed;
        return info;
    }
    // Puts an object into the cache and returns its id, which is what the messages carry in place
    // of the object. The key is not needed and is dropped.
    template <class T>
    uint64_t publish(std::shared_ptr<T> object, const std::string& name) {
        uint64_t id = 0, key = 0;
        h.cache().addObject(std::move(object), name, id, key);
        return id;
    }
    // Broadcasts and then runs the queues, so a test can check the outcome on the next line
    // without waiting.
    template <class M>
    void send(M value) {
        broadcast(std::move(value));
        h.runAll();
    }
    // Hands the controller both stores, which it needs before it can accept a start or a restore.
    void loadStores() {
        send(content::EntitlementDataLoaded{publish(entitlements, "session.1")});
        send(content::InstallStoreAdded{publish(installs, "installs")});
    }
    // Publishes a fresh session under a new name each time and announces it with event 1. The
    // token is built from the user, so "1000" gives "token.1000", which the session test looks
    // for.
    void signIn(const std::string& user) {
        auto auth = std::make_shared<model::auth::AuthInfo>();
        auth->authenticated = true;
        auth->accessToken = model::auth::AccessToken("token." + user);
        auth->userId = user;
        auth->sessionId = "session";
        send(UserSessionChanged{1, publish(auth, "session." + std::to_string(++mSessions))});
    }
    // A request by offer id, with 0 as the external type. Its sync type has to turn up unchanged
    // in the parameters the service receives.
    static cloudsync::StartCloudSyncRequest start(const std::string& offer) {
        return {{model::OfferId(offer), 0}, model::ownership::PlatformType::Quarn, CloudSyncType::PostGameTermination};
    }
    // Copies the matching calls in the order they were made. The service's record grows through
    // the whole test, so a count covers all earlier steps too.
    std::vector<CloudSyncService::Call> callsOf(Kind kind) {
        std::vector<CloudSyncService::Call> found;
        for (const auto& call : controller.service().calls())
            if (call.kind == kind) found.push_back(call);
        return found;
    }
    // Also checks that each answer names Offer.1, so a test that starts another offer has to read
    // the probe itself.
    std::vector<bool> startAnswers() const {
        std::vector<bool> found;
        for (const auto& r : probe.all<cloudsync::StartCloudSyncResponse>()) {
            EXPECT_EQ(r.offerId, model::OfferId("Offer.1"));
            found.push_back(r.success);
        }
        return found;
    }

    // Numbers the cached sessions, so that signing in twice uses two names.
    int mSessions = 0;
    Quarn::Test::TempDir root{"quarn-cloudsync"};
    std::shared_ptr<RootProcess> process = std::make_shared<RootProcess>(false);
    Harness h;
    Probe probe;
    CloudSyncController controller{Harness::kernel(), h.mailbox};
    std::shared_ptr<model::content::EntitlementStore> entitlements =
            std::make_shared<model::content::EntitlementStore>();
    std::shared_ptr<model::content::InstallStore> installs = std::make_shared<model::content::InstallStore>();
};

TEST_F(CloudSync, StartsAreAnsweredByTheStoresTheControllerHolds) {
    // Only the entitlements are known so far, so the start is refused for want of an install
    // store.
    send(content::EntitlementDataLoaded{publish(entitlements, "session.1")});
    send(start("Offer.1"));
    EXPECT_EQ(h.logged(vel::LogSeverity::ERROR, "InstallStore is not found"), 1u);

    // Now the other way round: the install store arrives and the entitlements are unloaded, so the
    // offer can no longer be found.
    send(content::InstallStoreAdded{publish(installs, "installs")});
    send(content::EntitlementDataUnloaded{});
    send(start("Offer.1"));
    EXPECT_EQ(h.logged(vel::LogSeverity::WARN,
                       "Invalid cloud sync request. Unable to find entitlement for offerId=[Offer.1] externalType=[]"),
              1u);

    // Both stores, nobody signed in: handed to the service all the same.
    send(content::EntitlementDataLoaded{publish(entitlements, "session.2")});
    send(start("Offer.1"));
    // One answer per request, in order: no install store, no entitlement, then accepted. Refusals
    // are answered as well, so a requester is not left waiting.
    EXPECT_EQ(startAnswers(), (std::vector<bool>{false, false, true}));
    const auto starts = callsOf(Kind::StartCloudSync);
    ASSERT_EQ(starts.size(), 1u);
    const auto& params = starts[0].params;
    EXPECT_EQ(params.cloudId, CloudId("MT_MP"));
    EXPECT_EQ(params.syncType, CloudSyncType::PostGameTermination);
    ASSERT_NE(params.saveFileCriteria, nullptr);
    EXPECT_EQ(params.saveFileCriteria->installFolder(), root / "games/one");
    // The criteria are passed on with %InstallDir% still in them; the folder that belongs there
    // travels separately, as installFolder().
    EXPECT_EQ(params.saveFileCriteria->criteriaXml(), "<saveFileCriteria><include>%InstallDir%/saves/</include>");
    EXPECT_EQ(params.saveFileCriteria->context(), nullptr);
    // Working out the parameters gives paths below the overridden user folder but creates nothing
    // on disk.
    for (const std::string& folder : {params.cloudSyncFolder, params.legacySaveFolder}) {
        EXPECT_EQ(folder.rfind(root / "user", 0), 0u) << folder;
        EXPECT_FALSE(exists(folder)) << folder;
    }
    EXPECT_NE(params.cloudSyncFolder.find("cloudsync"), std::string::npos);
    EXPECT_NE(params.legacySaveFolder.find("Ambrel/Cloud Saves"), std::string::npos);
    // The missing user is logged as an error once, yet the start was still answered with true.
    EXPECT_EQ(h.logged(vel::LogSeverity::ERROR, "Attempting cloudsync without a userId"), 1u);
    EXPECT_TRUE(probe.all<cloudsync::CloudSyncStatusUpdate>().empty());
}

// An install without a folder is refused, never resolved against an empty root.
TEST_F(CloudSync, AnInstallWithoutAFolderIsRefused) {
    // A copy of the stored entitlement, so changing it leaves Offer.1 as it was. The offer id,
    // software id and entId all get values of their own, and SW.2 leads to the install without a
    // folder.
    auto entitlement =
            std::make_shared<model::content::Entitlement>(*entitlements->findByOfferId(model::OfferId("Offer.1"))[0]);
    entitlement->catalogIds.offerId = entitlement->ostrelEntitlement.offerId = model::OfferId("Offer.2");
    entitlement->catalogIds.softwareId = model::SoftwareId("SW.2");
    entitlement->ostrelEntitlement.entId = 12;
    entitlements->addEntitlement(entitlement);
    loadStores();
    send(start("Offer.2"));
    const auto answers = probe.all<cloudsync::StartCloudSyncResponse>();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].offerId, model::OfferId("Offer.2"));
    EXPECT_FALSE(answers[0].success);
    EXPECT_TRUE(callsOf(Kind::StartCloudSync).empty());
    // The answer carries just a false, so the parameters are built directly to see the reason for
    // the refusal.
    const auto params = controller.makeCloudSyncParams(*entitlement, installs, CloudSyncType::PreGameLaunch);
    ASSERT_TRUE(params.isError());
    EXPECT_EQ(params.peekErrorUnchecked(), "base install path is empty");
}

// A root service resolves both folders in the console user's home, never its own.
TEST_F(CloudSync, ARootServiceUsesTheConsoleUsersFolders) {
    // With the fixture's override in place both folders would lie under the temporary directory,
    // whoever the user is. Clearing it lets the console user's home decide.
    vel::PlatformUtils::setSpecialPathOverrides({});
    process = std::make_shared<RootProcess>(true);
    vel::foundation::process::setProcessUtilsImpl(process);
    auto console = std::make_shared<ConsoleUser>(true);
    vel::PlatformUtils::setKorvoUtilsOsxImpl(console);
    // getpwuid returns a record that a later lookup may overwrite, so the home path is copied into
    // a string before the controller does lookups of its own.
    const passwd* nobody = ::getpwuid(65534);
    ASSERT_NE(nobody, nullptr);
    const std::string home = nobody->pw_dir;

    loadStores();
    send(start("Offer.1"));
    const auto starts = callsOf(Kind::StartCloudSync);
    ASSERT_EQ(starts.size(), 1u);
    for (const std::string& folder : {starts[0].params.cloudSyncFolder, starts[0].params.legacySaveFolder}) {
        // The slash keeps a neighbouring home from matching: for a home "/a/b", the path "/a/bc"
        // does not pass.
        EXPECT_EQ(folder.rfind(home + "/", 0), 0u) << folder;
    }

    // The same root service, now with nobody at the console. The start has to be refused, not
    // moved to root's own home.
    console = std::make_shared<ConsoleUser>(false);
    vel::PlatformUtils::setKorvoUtilsOsxImpl(console);
    send(start("Offer.1"));
    EXPECT_EQ(startAnswers(), (std::vector<bool>{true, false}));
    EXPECT_EQ(h.logged(vel::LogSeverity::ERROR,
                       "No console user for the cloud-save folders: Failed to retrieve user info"),
              1u);
}

TEST_F(CloudSync, RestoresRunOnlyForTheSignedInUsersKnownEntitlement) {
    loadStores();
    signIn("1000");
    // Each of the first two differs from the last in one field: an unknown entitlement id, then
    // another user. The third matches both the session and the entitlement.
    const cloudsync::RestorePrivilegedBackupRequest requests[] = {
            {model::OfferId("Offer.1"), "1000", model::EntitlementId("99")},
            {model::OfferId("Offer.1"), "2000", model::EntitlementId("11")},
            {model::OfferId("Offer.1"), "1000", model::EntitlementId("11")},
    };
    for (const auto& request : requests) send(request);
    std::vector<bool> answers;
    for (const auto& r : probe.all<cloudsync::RestorePrivilegedBackupResponse>()) answers.push_back(r.isRestoreStarted);
    // A refusal is answered too, so the answers line up one to one with the requests.
    EXPECT_EQ(answers, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(h.logged(vel::LogSeverity::ERROR, "Unable to find entitlement for OfferId=[Offer.1], entitlementId=[99]"),
              1u);
    EXPECT_EQ(h.logged(vel::LogSeverity::WARN, "Restore request for another user refused, offerId=[Offer.1]"), 1u);
    const auto restores = callsOf(Kind::RestoreBackup);
    ASSERT_EQ(restores.size(), 1u);
    EXPECT_EQ(restores[0].userId.get(), "1000");
    EXPECT_EQ(restores[0].params.syncType, CloudSyncType::PreGameLaunch);
    // No backup lies in the user's folders: the service's restore succeeds with nothing to do, and
    // its event leaves as the message.
    EXPECT_EQ(probe.all<cloudsync::RestoreBackupFinished>(),
              (std::vector<cloudsync::RestoreBackupFinished>{
                      {model::OfferId("Offer.1"), model::cloudsync::BackupRestorationResult::Success}}));

    // Signed out, nobody's backup is restored.
    send(UserSessionChanged{2, 0});
    // The very request that was accepted above; the session is all that has changed, so the
    // refusal comes from the sign-out.
    send(requests[2]);
    EXPECT_FALSE(probe.all<cloudsync::RestorePrivilegedBackupResponse>().back().isRestoreStarted);
}

TEST_F(CloudSync, TheServiceFollowsTheUserSession) {
    // Event 1 sets the user, while 2 and 4 both end the session: the user is cleared first, then
    // all syncs are stopped. Events 0 and 5 are reported as unexpected and do not reach the
    // service.
    signIn("1000");
    send(UserSessionChanged{2, 0});
    signIn("1000");
    send(UserSessionChanged{4, 0});
    send(UserSessionChanged{0, 0});
    send(UserSessionChanged{5, 0});
    // A session gone from the cache changes nothing.
    send(UserSessionChanged{3, 12345});
    // Both kinds of call go into one list, because their order is part of the check: "user[,]" has
    // to come before "stop".
    std::vector<std::string> seen;
    for (const auto& call : controller.service().calls()) {
        if (call.kind == Kind::SetUserInfo)
            seen.push_back("user[" + call.userInfo.authToken + "," + call.userInfo.userId.get() + "]");
        if (call.kind == Kind::StopAllSyncs) seen.push_back("stop");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"user[token.1000,1000]", "user[,]", "stop", "user[token.1000,1000]",
                                              "user[,]", "stop"}));
    EXPECT_EQ(h.asserts.count("Unexpected user session event 0"), 1u);
    EXPECT_EQ(h.asserts.count("Unexpected user session event 5"), 1u);
    // Just the two unexpected events are reported; the session missing from the cache adds no
    // report.
    EXPECT_EQ(h.asserts.reports().size(), 2u);
    EXPECT_EQ(h.logged(vel::LogSeverity::DEBUG, "User Session Started/Modified: authenticated=1"), 2u);
    EXPECT_EQ(h.logged(vel::LogSeverity::DEBUG, "User Session Ended"), 2u);
}

TEST_F(CloudSync, TheServiceEventsAreBroadcastAndAConflictChoiceGetsNoAnswer) {
    using vel::services::cloudsync::SyncStatusUpdate;
    // Raised on the service itself, as a running sync would do. The probe is read after the send
    // further down, which runs the queues.
    controller.service().syncStatusUpdated.notify(CloudId("MT_MP"), SyncStatusUpdate{SyncStatus::Conflict, 10, 20});
    controller.service().syncStatusUpdated.notify(CloudId("MT_MP"), SyncStatusUpdate{SyncStatus::Complete, 30, 30});
    controller.service().restoreBackupFinished.notify(cloudsync::RestoreBackupFinished{
            model::OfferId("Offer.1"), model::cloudsync::BackupRestorationResult::NoAction});
    send(cloudsync::ResolvePrivilegedCloudSyncConflict{
            {CloudId("MT_MP"), model::cloudsync::CloudSyncConflictResolution::UseRemoteData}});
    EXPECT_EQ(probe.all<cloudsync::CloudSyncStatusUpdate>(),
              (std::vector<cloudsync::CloudSyncStatusUpdate>{{CloudId("MT_MP"), SyncStatus::Conflict, 10, 20},
                                                             {CloudId("MT_MP"), SyncStatus::Complete, 30, 30}}));
    EXPECT_EQ(probe.all<cloudsync::RestoreBackupFinished>().size(), 1u);
    // Two status updates and one restore result make three, so the conflict choice added no
    // message of the noted types.
    EXPECT_EQ(probe.size(), 3u);
    const auto choices = callsOf(Kind::ResolveConflict);
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0].cloudId, CloudId("MT_MP"));
    EXPECT_EQ(choices[0].resolution, model::cloudsync::CloudSyncConflictResolution::UseRemoteData);
}

TEST_F(CloudSync, AStoreGoneFromTheCacheIsReported) {
    // Neither id was ever published, so both lookups come back empty.
    send(content::EntitlementDataLoaded{777});
    send(content::InstallStoreAdded{778});
    const auto reports = h.asserts.reports();
    ASSERT_EQ(reports.size(), 2u);
    // The two reports come in message order, and each condition names the store that could not be
    // taken.
    EXPECT_EQ(reports[0].condition, "mEntitlements");
    EXPECT_EQ(reports[0].function, "handleMessage");
    EXPECT_EQ(reports[1].condition, "mInstallStore");
}

}  // namespace
