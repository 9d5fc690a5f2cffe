// One uninstall from the request's details to its end, in a temporary machine root with the
// stores filled by the test: the statuses a subscribed mailbox sees, the telemetry, the files and
// folders left, and a game's uninstaller run as the desktop user.

#include <vel/components/contentUninstall/Uninstall.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/testing/TestWorkQueues.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vel::components::contentUninstall;
using vel::domain::messages::content::ContentUninstallStatus;
using vel::domain::model::OfferId;
using vel::domain::model::RegistryFilePath;
using vel::domain::model::Slug;
using vel::domain::model::SoftwareId;
using vel::domain::model::catalog::CatalogEntry;
using vel::domain::model::catalog::CatalogStore;
using vel::domain::model::content::ContentInstallInfo;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::InstallStore;
namespace fs = std::filesystem;

// SetUp creates a queue of this name and also passes the name to the test set-up of the work
// queues, so both uses must agree.
constexpr const char* kProbeQueue = "uninstall-test-probe";

// Writes straight into the store's own map, keyed by offer id, so adding an entry with an offer id
// already present replaces the earlier one.
class TestCatalog : public CatalogStore {
public:
    void add(const CatalogEntry& entry) { mEntries[entry.catalogIds.offerId] = entry; }
};

// Every ContentUninstallStatus broadcast, as uninstall states.
class StatusProbe {
public:
    StatusProbe() : mMailbox("StatusProbe Inbox") {
        using namespace vel::foundation::messaging;
        // Hands each inbox message straight to processMessage, which leads it to the handler
        // subscribed below. Both lambdas capture this, so the probe must stay alive while messages
        // can still arrive.
        mMailbox.inbox().addListener({[this](const MessagePtr& m) { mMailbox.processMessage(m); },
                                      vel::foundation::Event<const MessagePtr&>::nextId(),
                                      {}});
        mMailbox.subscribe(detail::ConcreteMessage<ContentUninstallStatus>::kPayloadTypeHash,
                           MessageHandler(
                                   [this](const MessagePtr& m) {
                                       // The test thread copies mSeen while it polls for the end,
                                       // so the append needs the same lock as seen().
                                       std::lock_guard lock(mMutex);
                                       mSeen.push_back(*m->get<ContentUninstallStatus>());
                                   },
                                   VEL_SOURCE_LOCATION),
                           SubscriptionType::Shared);
        // Registered last, when the listener and the subscription are in place, so that a message
        // cannot come in with nothing to handle it.
        mMailbox.registerMailbox();
    }
    std::vector<ContentUninstallStatus> seen() const {
        std::lock_guard lock(mMutex);
        return mSeen;
    }
    // Works on the copy that seen() returns, so the lock is not held during the conversion. In the
    // expectations below 0 is a start, 1 an error and 2 a success.
    std::vector<int> states() const {
        std::vector<int> result;
        for (const auto& status : seen()) result.push_back(static_cast<int>(status.uninstallState));
        return result;
    }
    // Until a status other than Started arrived after the first count ones.
    bool waitForEnd(size_t count = 0) const {
        // The steady clock keeps the limit independent of changes to the system time. The limit
        // has to exceed the repeated tries to remove a folder that stays, which take about ten
        // seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto now = states();
            // Starts at count, so the ends of earlier uninstalls in the same test do not satisfy
            // the wait. With count 1 and states {1, 0} it goes on waiting; {1, 0, 2} ends it.
            for (size_t i = count; i < now.size(); ++i) {
                if (now[i] != 0) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

private:
    vel::foundation::messaging::Mailbox mMailbox;
    mutable std::mutex mMutex;
    std::vector<ContentUninstallStatus> mSeen;
};

// Derives the ids from the offer, so a test can name them without looking them up: "game" gives
// "sw-game", "slug-game" and "content-game". The master title is "mt" for every entry made here,
// and an entry is either a base game or a DLC, never both.
CatalogEntry makeEntry(const std::string& offer, bool isBaseGame, const std::string& installCheck) {
    CatalogEntry entry;
    entry.catalogIds.offerId = OfferId(offer);
    entry.catalogIds.softwareId = SoftwareId("sw-" + offer);
    entry.catalogIds.slug = Slug("slug-" + offer);
    entry.catalogIds.contentId = "content-" + offer;
    entry.catalogIds.masterTitleId = "mt";
    entry.catalogIds.masterTitleIds = {"mt"};
    entry.catalogDef.isBaseGame = isBaseGame;
    entry.catalogDef.isPDLC = !isBaseGame;
    // The bracketed part is the registry key and the rest a path below the folder it names.
    // "[bundle.id.game]DLC1/check" therefore puts a DLC's folder at DLC1, while
    // "[bundle.id.game]check" puts it at the game's own folder.
    entry.catalogDef.noOverrideInstallCheck = RegistryFilePath(installCheck);
    return entry;
}

// Returned as a mutable pointer so that a test can fill in more, such as a DLC sub path or an
// uninstall command, before it stores the info.
std::shared_ptr<ContentInstallInfo> info(const std::string& folder,
                                         ContentInstallStatus status = ContentInstallStatus::Installed) {
    auto made = std::make_shared<ContentInstallInfo>();
    made->baseInstallPath = folder;
    made->detailedState.installStatus = status;
    return made;
}

// Gives each test its own machine root, stores, recorded telemetry and status probe. A test fills
// catalog and install, starts an uninstall, waits for its end through the probe and then looks at
// statuses, events and the disk.
class AttemptUninstall : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QUARN_MACHINE_ROOT", root.path().c_str(), 1);
        std::vector<vel::foundation::WorkQueueParams> params;
        // The monitor's callbacks run at once where they are posted.
        params.emplace_back("global-compute", [](vel::foundation::WorkItem&& item) { item.execute(); });
        params.emplace_back(kProbeQueue, [](vel::foundation::WorkItem&& item) { item.execute(); });
        // The order counts: the queues come up first, then the post office, and the probe
        // registers its mailbox last. The reset in between drops what an earlier test in the same
        // process may have left in the post office.
        vel::foundation::testing::initWorkQueueSystemForTests(params, kProbeQueue);
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::messaging::PostOffice::start();
        probe = std::make_unique<StatusProbe>();
        ::chmod(root.path().c_str(), 0755);
        // The parent of the game folders. Files placed directly in it are outside the game and
        // have to survive an uninstall.
        games = root / "games";
        fs::create_directories(games);
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the probe leaves before the post office is reset, and the queue
        // threads stop before the queue system ends.
        probe.reset();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::stopAllWorkQueueThreads();
        vel::foundation::termWorkQueueSystem();
        ::unsetenv("QUARN_MACHINE_ROOT");
    }
    // Fits only the first uninstall of a test, since it waits with a count of 0; tests that run
    // several pass their own count to waitForEnd. A timeout fails the test but returns from run()
    // alone, so the caller's expectations still execute.
    void run(ContentUninstallDetails details) {
        attemptUninstall(std::move(details), catalog, install);
        ASSERT_TRUE(probe->waitForEnd());
    }
    // The taxonomy and the parameters of every event sent.
    nlohmann::json events() const {
        nlohmann::json seen = nlohmann::json::array();
        for (const auto& event : services.telemetry.events()) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            if (event.getTaxonomy().rfind("prcs.", 0) == 0) continue;
            seen.push_back({{"taxonomy", event.getTaxonomy()}, {"params", event.getParams()}});
        }
        return seen;
    }
    // The uninstall's own events; the process layer sends its own too.
    std::vector<std::string> taxonomies() const {
        std::vector<std::string> seen;
        for (const auto& event : services.telemetry.events()) {
            if (event.getTaxonomy().rfind("prcs.", 0) == 0) continue;
            // Appends the status only where the event has one. The generic event with status
            // "start" becomes "uninstall:start", while a title event, which has no such parameter,
            // stays "title.uninst.succ".
            seen.push_back(event.getTaxonomy() + (event.getParams().contains("status")
                                                          ? ":" + event.getParams()["status"].get<std::string>()
                                                          : ""));
        }
        return seen;
    }
    // Searches from the newest event back, because a warning sent before the final error carries
    // an emsg too. Gives an empty string when no event has one.
    std::string lastMessage() const {
        const auto all = services.telemetry.events();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->getParams().contains("emsg")) return it->getParams()["emsg"];
        }
        return {};
    }

    Quarn::Test::TempDir root{"quarn-uninstall"};
    std::string games;
    vel::foundation::testing::RecordingServices services;
    std::shared_ptr<TestCatalog> catalog = std::make_shared<TestCatalog>();
    std::shared_ptr<InstallStore> install = std::make_shared<InstallStore>();
    // A pointer because the probe can be built only after SetUp has started the post office, and
    // has to go before TearDown resets it.
    std::unique_ptr<StatusProbe> probe;
};

// Each row must end in a single error status with no start before it, and must leave the game's
// folder alone. The rows share one fixture, so statuses are counted from where the previous row
// stopped.
TEST_F(AttemptUninstall, ChecksThatEndItBeforeItStarts) {
    const auto game = makeEntry("game", true, "[bundle.id.game]check");
    catalog->add(game);
    fs::create_directories(games + "/Game");
    struct Row {
        ContentInstallStatus status;
        std::string offer;
        std::string message;
    };
    // The first three rows differ only in install status and share one message. The last has a
    // usable install status but an offer id missing from the catalog, and no slug to fall back on.
    const Row rows[] = {
            {ContentInstallStatus::Queued, "game", "software currently in modify flow"},
            {ContentInstallStatus::Active, "game", "software currently in modify flow"},
            {ContentInstallStatus::Paused, "game", "software currently in modify flow"},
            {ContentInstallStatus::NotInstalled, "game", "install info not found"},
            {ContentInstallStatus::Installed, "nothing", "catalog entry not found"},
    };
    for (const Row& row : rows) {
        auto stored = info(games + "/Game", row.status);
        // A flow over an existing install counts as installed, and is still refused.
        stored->detailedState.modifyType = vel::domain::model::content::ModifyType::Update;
        // Stored under the same software id for every row, so this row's status takes the place of
        // the previous one's.
        install->updateInfo(game.catalogIds.softwareId, stored);
        const size_t before = probe->seen().size();
        ContentUninstallDetails details;
        details.offerId = row.offer;
        attemptUninstall(std::move(details), catalog, install);
        ASSERT_TRUE(probe->waitForEnd(before));
        const auto seen = probe->states();
        // Compares only this row's part. In the second row before is 1 and the states are {1, 1},
        // which leaves {1}; a 0 in that part would mean the uninstall had started.
        EXPECT_EQ(std::vector<int>(seen.begin() + static_cast<long>(before), seen.end()), std::vector<int>{1})
                << row.message;
        EXPECT_EQ(lastMessage(), row.message);
        EXPECT_TRUE(fs::exists(games + "/Game"));
    }
}

// Covers two things at once: the lookup by slug when the offer id is unknown, and the removal of a
// DLC without an uninstaller while the game around it stays.
TEST_F(AttemptUninstall, ASlugMatchCarriesTheEntrysOfferIdAndADlcGoesFileByFile) {
    const std::string base = games + "/Game";
    fs::create_directories(base + "/DLC1/__Installer");
    // The first of two manifests: it names files.txt, which in turn lists the content's files.
    Quarn::Test::WriteFile(base + "/DLC1/__Installer/installerdata.xml",
                           "<contentManifest><installManifest><filePath>files.txt</filePath></installManifest>"
                           "</contentManifest>");
    // Lists one path in quotes and one without. An "InstallLog.txt" path is spared when a DLC's
    // listed files are removed, though the later removal of the whole folder takes whatever is
    // left.
    Quarn::Test::WriteFile(base + "/DLC1/files.txt", "\"data.pak\"\nInstallLog.txt\n");
    Quarn::Test::WriteFile(base + "/DLC1/data.pak", "x");
    Quarn::Test::WriteFile(base + "/game.dat", "x");
    auto dlc = makeEntry("dlc", false, "[bundle.id.game]DLC1/check");
    dlc.catalogDef.dipManifestRelativePath = "__Installer/installerdata.xml";
    catalog->add(dlc);
    auto stored = info(base);
    // Base folder, this sub path and the manifest's relative path join to
    // Game/DLC1/__Installer/installerdata.xml, where the manifest was written above.
    stored->dlcSubPath = "DLC1";
    install->updateInfo(dlc.catalogIds.softwareId, stored);

    ContentUninstallDetails details;
    details.offerId = "unknown";
    // The slug that makeEntry derived for the offer "dlc"; it is the only thing in the request
    // that leads to the entry.
    details.slug = "slug-dlc";
    run(details);
    EXPECT_EQ(probe->states(), (std::vector<int>{0, 2}));
    // Checked on the start as well as the end: the id from the catalog has to replace "unknown"
    // before the first status goes out.
    for (const auto& status : probe->seen()) EXPECT_EQ(status.offerId.get(), "dlc");
    // The install check lies in DLC1, so the folder to remove is Game/DLC1, strictly below Game,
    // and goes with the manifests still in it. The game's own file beside it must stay.
    EXPECT_FALSE(fs::exists(base + "/DLC1"));
    EXPECT_TRUE(fs::exists(base + "/game.dat"));
    EXPECT_EQ(taxonomies(), (std::vector<std::string>{"uninstall:start", "uninstall:finish", "title.uninst.succ"}));
    // Index 2 is the title event, after the generic start and finish.
    EXPECT_EQ(events()[2]["params"]["ityp"], "dlc");
    EXPECT_EQ(events()[2]["params"]["offer_id"], "dlc");
}

TEST_F(AttemptUninstall, ADlcCheckedAtTheGamesTopLevelLeavesTheGame) {
    const std::string base = games + "/Game";
    fs::create_directories(base);
    Quarn::Test::WriteFile(base + "/game.dat", "x");
    // With no folder in the install check, the DLC's folder would be Game itself. That is not
    // strictly below the base install path, so the removal is refused and the game survives.
    const auto dlc = makeEntry("dlc", false, "[bundle.id.game]check");
    catalog->add(dlc);
    install->updateInfo(dlc.catalogIds.softwareId, info(base));
    ContentUninstallDetails details;
    details.offerId = "dlc";
    run(details);
    // For a DLC, a folder left in place costs only a warning and the uninstall still ends in
    // success; for a base game the same outcome is an error.
    EXPECT_EQ(probe->states(), (std::vector<int>{0, 2}));
    EXPECT_TRUE(fs::exists(base + "/game.dat"));
    EXPECT_EQ(taxonomies(), (std::vector<std::string>{"uninstall:start", "title.uninst.warn", "uninstall:finish",
                                                      "title.uninst.succ"}));
}

TEST_F(AttemptUninstall, ABaseGameRemovesItsFolderAndItsInstalledDlcsFolder) {
    const std::string base = games + "/Game";
    fs::create_directories(base);
    // A neighbour of the game's folder, to show that the removal does not reach the parent.
    Quarn::Test::WriteFile(games + "/canary", "keep");
    const auto game = makeEntry("game", true, "[bundle.id.game]check");
    catalog->add(game);
    install->updateInfo(game.catalogIds.softwareId, info(base));
    ContentUninstallDetails details;
    details.offerId = "game";
    run(details);
    EXPECT_EQ(probe->states(), (std::vector<int>{0, 2}));
    EXPECT_FALSE(fs::exists(base));
    EXPECT_TRUE(fs::exists(games + "/canary"));
    // Compares complete events, so an added, missing or renamed parameter fails here. The order of
    // events counts, the order of keys within an object does not. The request's owner and source
    // are left at their defaults, which print as "NULL" and "None".
    EXPECT_EQ(events(), nlohmann::json::parse(R"([
        {"taxonomy":"uninstall","params":{"installation_type":"base_game","item_id":"game","item_id_type":"offer_id",
         "status_code":"","status":"start"}},
        {"taxonomy":"uninstall","params":{"installation_type":"base_game","item_id":"game","item_id_type":"offer_id",
         "status_code":"","status":"finish"}},
        {"taxonomy":"title.uninst.succ","params":{"ityp":"base_game","content_id":"content-game","offer_id":"game",
         "mdm_mt_id":"mt","request_owner":"NULL","request_source":"None","slug":"slug-game"}}])"));
}

TEST_F(AttemptUninstall, ABaseGameFolderThatStaysIsAnError) {
    // A mount point cannot be removed: a bind mount in a mount namespace of this process's own.
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    // Makes the mounts private, so that the bind mount made below does not spread to the rest of
    // the system. Without the right to do this the test is skipped, not failed.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "mounts not private: " << std::strerror(errno);
    }
    const std::string base = games + "/Game";
    const std::string empty = root / "empty";
    fs::create_directories(base);
    fs::create_directories(empty);
    // The empty folder mounted over the game's folder turns it into a mount point, which stays
    // even though there is nothing in it to delete.
    if (::mount(empty.c_str(), base.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mount refused: " << std::strerror(errno);
    }
    const auto game = makeEntry("game", true, "[bundle.id.game]check");
    catalog->add(game);
    install->updateInfo(game.catalogIds.softwareId, info(base));
    ContentUninstallDetails details;
    details.offerId = "game";
    // Takes several seconds: the folder is tried up to ten times, a second apart, before it counts
    // as left in place. That still fits the 30 seconds of waitForEnd.
    run(details);
    ::umount2(base.c_str(), MNT_DETACH);
    EXPECT_EQ(probe->states(), (std::vector<int>{0, 1}));
    EXPECT_EQ(lastMessage(), "Could not remove [" + base + "]");
    // The warning comes from the folder removal, before the error that ends the uninstall, and the
    // generic finish must not appear.
    EXPECT_EQ(taxonomies(), (std::vector<std::string>{"uninstall:start", "title.uninst.warn", "uninstall:error",
                                                      "title.uninst.erro"}));
}

// A POSIX sh uninstaller in the game's folder that records who ran it and with what.
class Uninstallers : public AttemptUninstall {
protected:
    void SetUp() override {
        // Runs before the checks that may skip, because TearDown runs for a skipped test too and
        // needs the queues and the post office to be up.
        AttemptUninstall::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "runs the uninstaller as another user: needs root";
        if (::access(kSudoProgram, X_OK) != 0) GTEST_SKIP() << "needs " << kSudoProgram;
        ::chmod(games.c_str(), 0755);
        base = games + "/Game";
        fs::create_directories(base);
        ::chmod(base.c_str(), 0755);
        // The scripts leave their traces here. They run as another user, so the folder is opened
        // to everyone, while the game's folders need only be readable and searchable. The modes
        // are set by chmod because the umask would cut those given at creation.
        record = root / "record";
        fs::create_directories(record);
        ::chmod(record.c_str(), 0777);
        game = makeEntry("game", true, "[bundle.id.game]check");
        catalog->add(game);
    }
    void uninstaller(int status) {
        const std::string script = base + "/uninstall.sh";
        // The script notes its user and arguments before it exits with the given status, so the
        // record exists for a failing run too.
        Quarn::Test::WriteFile(script, "#!/bin/sh\nid -un > " + record + "/user\necho \"$@\" > " + record +
                                               "/args\nexit " + std::to_string(status) + "\n");
        ::chmod(script.c_str(), 0755);
        setCommand(script, "-p1");
    }
    // Stores a fresh install info over the earlier one, so a test can change the command between
    // uninstalls.
    void setCommand(const std::string& command, const std::string& parameters) {
        auto stored = info(base);
        stored->localUninstallProperties.uninstallCommand = command;
        stored->localUninstallProperties.uninstallParameters = parameters;
        install->updateInfo(game.catalogIds.softwareId, stored);
    }
    // Both flags are set so that the arguments added for them can be seen in the script's record.
    // The default user is an unprivileged one that differs from the root user the test runs as.
    ContentUninstallDetails details(const std::string& user = "nobody") const {
        ContentUninstallDetails made;
        made.offerId = "game";
        made.silent = true;
        made.skipGameIsRunningCheck = true;
        made.desktopUserName = user;
        return made;
    }

    std::string base;
    std::string record;
    CatalogEntry game;
};

TEST_F(Uninstallers, AFailingUninstallerIsAnErrorAndRunsAsTheDesktopUser) {
    uninstaller(7);
    run(details());
    EXPECT_EQ(probe->states(), (std::vector<int>{0, 1}));
    EXPECT_EQ(lastMessage(), "Uninstaller exited with status [7]");
    EXPECT_EQ(Quarn::Test::ReadFile(record + "/user"), "nobody\n");
    // The stored parameters come first, followed by the argument for silent and the one for the
    // skipped running check.
    EXPECT_EQ(Quarn::Test::ReadFile(record + "/args"), "-p1 -quiet -skipgameisrunningcheck\n");
    // The service removes nothing of a content with an uninstaller.
    EXPECT_TRUE(fs::exists(base));
}

TEST_F(Uninstallers, ASucceedingUninstallerIsASuccess) {
    uninstaller(0);
    run(details());
    EXPECT_EQ(probe->states(), (std::vector<int>{0, 2}));
    // No warning in between: the game's folder is still there, but with an uninstaller the service
    // does not try to remove it.
    EXPECT_EQ(taxonomies(), (std::vector<std::string>{"uninstall:start", "uninstall:finish", "title.uninst.succ"}));
}

TEST_F(Uninstallers, RefusedUninstallersRunNothing) {
    const std::string outside = root / "outside.sh";
    // Would leave a file named "ran" in the record folder, so a refused command that was started
    // after all can be noticed.
    Quarn::Test::WriteFile(outside, "#!/bin/sh\ntouch " + record + "/ran\n");
    ::chmod(outside.c_str(), 0755);
    // The link itself lies in the game's folder and its target does not, so a check of the path's
    // text alone would let it through.
    fs::create_symlink(outside, base + "/link.sh");
    struct Row {
        std::string command;
        std::string user;
        const char* message;
    };
    uninstaller(0);
    // The first three rows have a valid user and fail on the location. The last two use the script
    // inside the game's folder, so only the user can be the reason; root is refused just like an
    // empty name.
    const Row rows[] = {
            {outside, "nobody", "uninstaller outside install location"},
            {"../outside.sh", "nobody", "uninstaller outside install location"},
            {base + "/link.sh", "nobody", "uninstaller outside install location"},
            {base + "/uninstall.sh", "", "no desktop user for uninstaller"},
            {base + "/uninstall.sh", "root", "no desktop user for uninstaller"},
    };
    for (const Row& row : rows) {
        setCommand(row.command, "");
        const size_t before = probe->seen().size();
        attemptUninstall(details(row.user), catalog, install);
        ASSERT_TRUE(probe->waitForEnd(before));
        const auto seen = probe->states();
        EXPECT_EQ(std::vector<int>(seen.begin() + static_cast<long>(before), seen.end()), std::vector<int>{1})
                << row.command;
        EXPECT_EQ(lastMessage(), row.message) << row.command;
        EXPECT_FALSE(fs::exists(record + "/ran"));
        // The script inside the game's folder writes this file, so this covers the last two rows
        // as "ran" covers the others.
        EXPECT_FALSE(fs::exists(record + "/user"));
    }
}

TEST_F(Uninstallers, OneThatExitsAtOnceEndsExactlyOnce) {
    const std::string script = base + "/quick.sh";
    Quarn::Test::WriteFile(script, "#!/bin/sh\nexit 0\n");
    ::chmod(script.c_str(), 0755);
    setCommand(script, "");
    // A process that ends at once may be gone before its exit is being watched. Many rounds give
    // that order of events a chance to occur, and one stored install info serves them all.
    for (int i = 0; i < 200; ++i) {
        const size_t before = probe->seen().size();
        attemptUninstall(details(), catalog, install);
        ASSERT_TRUE(probe->waitForEnd(before));
    }
    // Every start has exactly one end: no late second report.
    const auto seen = probe->states();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 200);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 2), 200);
    // 200 starts and 200 successes already make 400, so the total rules out any further status,
    // such as an error reported on top of a success.
    EXPECT_EQ(seen.size(), 400u);
}

}  // namespace
