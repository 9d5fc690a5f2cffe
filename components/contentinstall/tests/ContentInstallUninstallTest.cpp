/*
 * Checks how installed content leaves or enters the books: by a check file that vanishes, by
 * uninstall status reports, and by bundle folders reported for registration. The tests prepare
 * bundles, offers, records and job groups through the fixture, then deliver a message or call the
 * implementation inside onQueue. Results are read back from the install record, the job queue, the
 * bundle registry text, telemetry and counted log lines. The disk is the judge in most of these
 * flows, so whether a file is removed or restored before a message is delivered decides the
 * outcome.
 */
#include "InstalledContentFixture.h"

#include <vel/domain/messages/content/DetectBundles.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/platform/LaunchServices.h>
#include <vel/services/ipc/IpcSender.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vel::components::contentInstall::test {
namespace {

using namespace hosting;
using namespace installed;
using Uninstall = InstalledContent;

// The two games differ in job state. An unstarted job is dropped at once together with the DLC job
// of its group, while a started one stays queued as Canceling, because running work has to be
// stopped first.
TEST_F(Uninstall, AVanishedCheckFileTakesTheGameAndItsJobsOut) {
    startWithLibrary();
    for (const char* id : {"s-base", "s-running"}) bundle(id);
    offer("base", "s-base");
    offer("running", "s-running");
    record("base", "s-base", ContentInstallStatus::Installed);
    record("running", "s-running", ContentInstallStatus::Installed);
    addGroup({{"base", JobStatus::NotStarted}, {"dlc", JobStatus::NotStarted}});
    addGroup({{"running", JobStatus::Started}});

    // Files still there: reconciled, the queue left alone.
    onQueue([&] { impl().checkForUninstall(SoftwareId("s-base")); });
    EXPECT_EQ(statusOf("s-base"), ContentInstallStatus::Installed);
    EXPECT_TRUE(job("base"));

    std::filesystem::remove(checkFileOf("s-base"));
    std::filesystem::remove(checkFileOf("s-running"));
    onQueue([&] {
        impl().checkForUninstall(SoftwareId("s-base"));
        impl().checkForUninstall(SoftwareId("s-running"));
    });
    EXPECT_EQ(statusOf("s-base"), ContentInstallStatus::NotInstalled);
    EXPECT_FALSE(job("base"));
    EXPECT_FALSE(job("dlc"));  // its dependant went with it
    ASSERT_TRUE(job("running"));
    EXPECT_EQ(job("running")->status, JobStatus::Canceling);
    // A count of one covers both rounds: the check made while the file still existed must not have
    // logged a removal.
    EXPECT_EQ(lines("Remove/cancel job on uninstall, offerId: [base] softwareId: [s-base]"), 1u);
}

// A Started report for an offer whose catalog entry is absent is parked, not dropped. Once the
// entry is listed, the record becomes Uninstalling and the job goes. Completed then looks at the
// disk: "gone" ends as NotInstalled, "back" as Installed.
TEST_F(Uninstall, StatusReportsWaitForTheCatalogThenLetTheCheckDecide) {
    startWithLibrary();
    struct Case {
        const char* name;
        bool fileBack;
        ContentInstallStatus expected;
    };
    for (const Case& c : {Case{"gone", false, ContentInstallStatus::NotInstalled},
                          Case{"back", true, ContentInstallStatus::Installed}}) {
        SCOPED_TRACE(c.name);
        const std::string offerId = std::string("late-") + c.name, softwareId = std::string("s-late-") + c.name;
        bundle(softwareId);
        const auto made = offer(offerId, softwareId, true, false);
        record(offerId, softwareId, ContentInstallStatus::Installed);
        addGroup({{offerId, JobStatus::NotStarted}});

        uninstallStatus(offerId, content::UninstallState::Started);
        EXPECT_EQ(statusOf(softwareId), ContentInstallStatus::Installed);  // waits for the entry
        std::filesystem::remove(checkFileOf(softwareId));
        // The entry must be in the store before the update is delivered, since that message
        // carries just the offer id and the handler has to look the rest up.
        catalog->put({made->catalogIds, made->catalogDef});
        deliver(content::CatalogEntriesUpdate{{OfferId(offerId)}});
        EXPECT_EQ(statusOf(softwareId), ContentInstallStatus::Uninstalling);
        EXPECT_FALSE(job(offerId));

        // Restoring the file between the two reports shows that Completed does not by itself mean
        // the game is gone.
        if (c.fileBack) Quarn::Test::WriteFile(checkFileOf(softwareId), plistNaming("bundle." + softwareId));
        uninstallStatus(offerId, content::UninstallState::Completed);
        EXPECT_EQ(statusOf(softwareId), c.expected);
    }

    // This id is never put in the catalog, so even after a listing the parked report ends in
    // telemetry instead of a status change.
    uninstallStatus("unknown", content::UninstallState::Started);
    deliver(content::CatalogEntriesUpdate{{OfferId("unknown")}});
    EXPECT_TRUE(telemetryMentions("on uninstall status change could not obtain catalog from offerId"));
}

TEST_F(Uninstall, StatusWithoutACatalogStoreIsReported) {
    startWithLibrary(false);
    uninstallStatus("any", content::UninstallState::Started);
    EXPECT_TRUE(telemetryMentions("catalog store not loaded to handle uninstall request"));
}

class Bundles : public Uninstall {
protected:
    // The registry is compared as raw text, so an added, removed or rewritten entry shows up as a
    // difference.
    std::string registry() const { return readFile(vel::platform::bundleRegistryPath()); }
    void verify(const std::string& softwareId, const std::string& path) {
        content::VerifyDetectedBundles message;
        message.detectedBundles.push_back({SoftwareId(softwareId), path});
        deliver(message);
    }
};

TEST_F(Bundles, AValidFolderIsRegisteredForAnUnresolvedKey) {
    startWithLibrary();
    bundle("s-new", false);
    offer("new", "s-new");
    record("new", "s-new", ContentInstallStatus::NotInstalled);
    verify("s-new", folderOf("s-new"));
    EXPECT_EQ(lines("Succesfully registered softwareId=[s-new] with launch services."), 1u) << errorText();
    EXPECT_EQ(statusOf("s-new"), ContentInstallStatus::Installed);

    // A key that resolves is not registered again, whatever path is reported.
    const std::string before = registry();
    // The path is the parent of the game folders and would not match the key. It is never judged,
    // because the key resolves since the first call; the "Detected bundle" count therefore stays
    // at one.
    verify("s-new", games);
    EXPECT_EQ(registry(), before);
    EXPECT_EQ(lines("Detected bundle [s-new]. Registering with launch services."), 1u);
}

TEST_F(Bundles, AFolderThatIsNotTheKeysOwnIsRefused) {
    startWithLibrary();
    bundle("s-bad", false);
    offer("bad", "s-bad");
    record("bad", "s-bad", ContentInstallStatus::NotInstalled);
    bundle("s-other", false);
    Quarn::Test::WriteFile(checkFileOf("s-other"), plistNaming("bundle.somebody-else"));
    const std::string link = games + "/link";
    std::filesystem::create_directory_symlink(folderOf("s-bad"), link);
    // Gives the registry some content, so the comparisons below do not merely compare nothing with
    // nothing.
    vel::platform::registerBundle(games + "/unrelated", "bundle.unrelated");
    const std::string before = registry();

    size_t refused = 0;
    // Five refusals: a symlink to the right folder, a directory that is no bundle, a folder whose
    // plist names another bundle, a relative path, and the right folder spelled with "..". The
    // running total goes from 1 to 5, one error line per path.
    for (const std::string& path : {link, std::string("/etc"), folderOf("s-other"), std::string("relative/s-bad"),
                                    folderOf("s-bad") + "/../s-bad"}) {
        SCOPED_TRACE(path);
        const size_t errors = errorLines();
        verify("s-bad", path);
        EXPECT_EQ(errorLines(), errors + 1);
        EXPECT_EQ(linesStartingWith("Could not verify bundle for softwareId=[s-bad]."), ++refused);
        EXPECT_EQ(registry(), before);
    }
    EXPECT_EQ(statusOf("s-bad"), ContentInstallStatus::NotInstalled);

    // Sent by an IPC client rather than the agent's re-broadcast: one WARN, nothing registered.
    vel::services::ipc::IpcSender sender;
    sender.connection = 7;
    sender.clientName = "someone";
    content::VerifyDetectedBundles message;
    message.detectedBundles.push_back({SoftwareId("s-bad"), folderOf("s-bad")});
    auto posted =
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<content::VerifyDetectedBundles>>(
                    message);
    {
        // The mark is tied to the address of this message object, which is why the message is
        // built by hand and not passed to deliver. Broadcast and the empty task both run before
        // the mark leaves scope.
        vel::services::ipc::senders::SenderMark mark(posted.get(), sender);
        vel::foundation::messaging::Mailbox::broadcast(posted);
        env.component->run([] {});
    }
    EXPECT_EQ(linesStartingWith("Detected bundles sent by an IPC client"), 1u);
    EXPECT_EQ(registry(), before);
}

// Started without the library, so the import finds no entitlement store. Two calls but one assert
// and one log line show that the first attempt counts even though it failed.
TEST_F(Uninstall, TheLegacyImportRunsOncePerComponent) {
    start();
    vel::foundation::testing::AssertRecorder asserts;
    onQueue([&] {
        impl().importLegacyInstallations();
        impl().importLegacyInstallations();
    });
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports().front().condition, "entitlementStore");
    EXPECT_EQ(lines("entitlement store is nullptr."), 1u);
}

}  // namespace
}  // namespace vel::components::contentInstall::test
