// The download step: what the manager is asked, what each outcome leaves, the progress throttle,
// the one completion of two reports, the pause reasons, the folders a start refuses, and the
// removal of one attempt's files.

#include "UpdaterDeliveryTestSupport.h"

#include <vel/config/DeveloperMode.h>
#include <vel/services/updater/UpdateTarget.h>

#include <future>

namespace updater_test {
namespace {

using vel::config::ConfigScope;
using vel::services::updater::cleanDownloads;

class UpdaterDownload : public UpdaterDelivery {};

TEST_F(UpdaterDownload, RequestsInOrderAndTheStartReported) {
    // A release build always checks signatures: the test switch counts only in configurable builds.
    for (const bool switchedOn : {true, false}) {
        // With the switch off, signatures are left out only in a configurable build; in other
        // builds both passes expect two requests.
        const bool signatures = switchedOn || !vel::isConfigurableBuild;
        SCOPED_TRACE(switchedOn);
        resetConfig();
        // Has to follow resetConfig, which drops the setting that SetUp made for a user other than
        // root.
        restrictAsRoot();
        config().set("qa.updaterVerifyFileSignatures", switchedOn, ConfigScope::App);
        markTelemetry();
        TestHost& h = startToDownload(0);
        ASSERT_TRUE(waitForState(SM::kUpdateDownload));
        const std::string parent = vel::fs::normalizePathNoTrailingSeparator(h.config().mStagingParentPath);
        {
            std::lock_guard lock(h.downloads->mutex);
            const auto& requests = h.downloads->lastRequests;
            // The signature is asked for first and the package last, so back() is the package with
            // or without a signature.
            ASSERT_EQ(requests.size(), signatures ? 2u : 1u);
            if (signatures) {
                EXPECT_EQ(requests[0].sourceUrl, offer(update::UpdateType::Recommended).signatureUrl);
                EXPECT_EQ(requests[0].expectedSize, 512u);
            }
            EXPECT_EQ(requests.back().sourceUrl, offer(update::UpdateType::Recommended).downloadUrl);
            EXPECT_EQ(requests.back().expectedSize, 104857600u);
            EXPECT_TRUE(requests.back().headers.empty());
            EXPECT_EQ(h.downloads->lastInfo.tempNameQualifier, "10.2.0.0");
            EXPECT_EQ(h.downloads->lastInfo.additionalRequiredBytes,
                      vel::services::updater::getRequiredFreeSpace(parent, h.config().mClientFolderPath));
        }
        const auto paths = requestedPaths(h);
        // The file name starts with the version and a dash; the part between that and ".zip" is
        // left open here.
        EXPECT_EQ(paths.back().rfind(parent + "/10.2.0.0-", 0), 0u) << paths.back();
        EXPECT_EQ(paths.back().substr(paths.back().size() - 4), ".zip");
        if (signatures) {
            EXPECT_EQ(paths[0], paths[1] + ".sig");
        }
        // The manager's partial files lie in the parent's own folder, private to this user.
        struct stat st {};
        ASSERT_EQ(::lstat((parent + "/partial").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        const auto started = events("updt.dnld.strt");
        ASSERT_EQ(started.size(), 1u);
        const std::string uuid = started[0].value("uuid", "");
        // 36 characters is the length of a UUID in text form, 32 digits and four hyphens.
        EXPECT_EQ(uuid.size(), 36u);
        EXPECT_EQ(config().get<std::string>("machine.telemetry.updateCorrelationId", ""), uuid);
        EXPECT_EQ(started[0].value("stst", ""), "new");
        EXPECT_EQ(started[0].value("link", ""), offer(update::UpdateType::Recommended).downloadUrl);
        EXPECT_EQ(started[0].value("tpath", ""), paths.back());
        EXPECT_EQ(started[0].value("upst", ""), "recommended");
        // The check just found the version: whole seconds since then.
        EXPECT_EQ(started[0].value("delay", ""), "0");
        // 23 is the length of a time text such as 2024-01-02T03:04:05.006: 10 for the date, 1 for
        // the T, 8 for the time and 4 for the milliseconds.
        EXPECT_EQ(started[0].value("strt", "").size(), 23u);

        // The next start of the same version resumes with the same id.
        h.downloads->report(DownloadResult::Paused);
        ASSERT_TRUE(waitForState(SM::kIdle));
        // Answering with 1 where the first start got 0 is what turns the reported "stst" from
        // "new" to "resume".
        h.downloads->acceptAs = 1;
        h.wakeFromIdle();
        ASSERT_TRUE(waitForState(SM::kUpdateCheck));
        h.finishCheckForTests();
        ASSERT_TRUE(waitForState(SM::kUpdateDownload));
        // The mark was set before the first start, so this list holds both starts and the resumed
        // one is at index 1.
        const auto again = events("updt.dnld.strt");
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(again[1].value("stst", ""), "resume");
        EXPECT_EQ(again[1].value("uuid", ""), uuid);
        resetHost();
    }
}

// "delay": whole seconds from the version's first discovery to the start, left out for a
// discovery a second or more after it.
TEST_F(UpdaterDownload, DelaySinceTheFirstDiscovery) {
    const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // Each row pairs a discovery time with the texts accepted for it. A time 5 seconds ahead would
    // give a negative delay, so the field is missing and value() returns its empty default.
    const std::pair<int64_t, std::vector<std::string>> rows[] = {
            {now - 90, {"90", "91"}},  // the second may tick between the two readings
            {now + 5, {""}},
    };
    for (const auto& [discovered, expected] : rows) {
        SCOPED_TRACE(discovered - now);
        resetConfig();
        restrictAsRoot();
        markTelemetry();
        config().set("machine.telemetry.updateStats",
                     R"({"version":"10.2.0.0","versionDiscoveryTime":")" + std::to_string(discovered) + "\"}",
                     ConfigScope::Machine);
        startToDownload(0);
        ASSERT_TRUE(waitForState(SM::kUpdateDownload));
        const auto started = events("updt.dnld.strt");
        ASSERT_EQ(started.size(), 1u);
        const std::string delay = started[0].value("delay", "");
        EXPECT_NE(std::find(expected.begin(), expected.end(), delay), expected.end()) << delay;
        resetHost();
    }
}

// A test hook: each download then asks for its own acceptance.
TEST_F(UpdaterDownload, PerDownloadConsentClearsTheAcceptance) {
    config().set("qa.forcePerDownloadUpdateConsent", true, ConfigScope::App);
    TestHost& h = makeHost();
    h.setUpdateInfoForTests(offer(update::UpdateType::Recommended), false);
    h.holdCheckForTests();
    h.onInit(kernel());
    ASSERT_TRUE(waitForState(SM::kUpdateCheck));
    h.downloads->acceptAs = 0;
    h.acceptUpdate();
    // Seen as set before the check is finished, so a cleared flag at the end comes from the steps
    // after it.
    ASSERT_TRUE(h.isUpdateAcceptedFlag());
    h.finishCheckForTests();
    ASSERT_TRUE(waitForState(SM::kUpdateDownload));
    // In a configurable build the switch works and the flag ends false; in other builds the switch
    // is ignored and the acceptance stays.
    EXPECT_EQ(h.isUpdateAcceptedFlag(), !vel::isConfigurableBuild);
}

// The outcome of one download as the step reports it, what it counts and sends, and whether
// leaving the state gives the attempt's folder up.
TEST_F(UpdaterDownload, OutcomesOfOneDownload) {
    struct Row {
        const char* name;
        std::optional<DownloadResult> refusedStart;  // else accepted, then this report
        DownloadResult report;
        update::Status status;
        uint32_t failures;
        std::vector<std::string> sent;
        std::string code;  // "ecod" of the error event
        // Checked by the presence or absence of the clean-up line in the log.
        bool givenUp;
    };
    using S = update::Status;
    // A plain pause keeps the attempt and counts no failure. A pause on error counts none either,
    // but sends an error event and gives the attempt up. A cancellation sends nothing after the
    // start event. A refused start sends no start event at all, and the report in its row is never
    // delivered.
    const Row rows[] = {
            {"paused",
             std::nullopt,
             DownloadResult::Paused,
             S::UpdatePaused,
             0,
             {"updt.dnld.strt", "updt.dnld.succ"},
             "",
             false},
            {"paused on error",
             std::nullopt,
             DownloadResult::PausedOnError,
             S::UpdatePaused,
             0,
             {"updt.dnld.strt", "updt.dnld.erro"},
             "UPEC-1001",
             true},
            {"canceled", std::nullopt, DownloadResult::Canceled, S::UpdateCancelled, 0, {"updt.dnld.strt"}, "", true},
            {"404",
             std::nullopt,
             static_cast<DownloadResult>(404),
             S::UpdateError,
             1,
             {"updt.dnld.strt", "updt.dnld.erro"},
             "UPEC-1404",
             true},
            {"no room",
             DownloadResult::InsufficientDiskSpace,
             DownloadResult::Success,
             S::UpdateInsufficientDiskSpace,
             1,
             {"updt.dnld.erro"},
             "UPEC-2001",
             true},
            {"manager busy",
             DownloadResult::SubmissionFailed,
             DownloadResult::Success,
             S::UpdateError,
             1,
             {"updt.dnld.erro"},
             "UPEC-2009",
             true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        resetConfig();
        restrictAsRoot();
        markTelemetry();
        // The checks below count over the whole log and all noted steps, so what earlier rows left
        // must go first.
        services.logger.clear();
        probe->clear();
        TestHost& h = makeHost();
        h.setUpdateInfoForTests(offer(update::UpdateType::Recommended), false);
        h.holdCheckForTests();
        h.onInit(kernel());
        ASSERT_TRUE(waitForState(SM::kUpdateCheck));
        if (row.refusedStart) {
            h.downloads->startAnswer = *row.refusedStart;
        } else {
            h.downloads->acceptAs = 0;
        }
        h.finishCheckForTests();
        // A refused start leaves nothing to report, so that case goes straight to waiting for
        // idle.
        if (!row.refusedStart) {
            ASSERT_TRUE(waitForState(SM::kUpdateDownload));
            h.downloads->report(row.report);
        }
        ASSERT_TRUE(waitForState(SM::kIdle));
        const std::string step = "step 1/" + std::to_string(static_cast<int>(row.status));
        // The step is waited for on its own, as the probe may note it after the machine is already
        // seen idle.
        EXPECT_TRUE(waitUntil([&] { return sawStep(step); })) << step;
        EXPECT_EQ(h.downloadFailureCount(), row.failures);
        EXPECT_EQ(eventIds("updt.dnld."), row.sent);
        if (!row.code.empty()) {
            const auto error = events("updt.dnld.erro");
            ASSERT_EQ(error.size(), 1u);
            EXPECT_EQ(error[0].value("ecod", ""), row.code);
            EXPECT_EQ(error[0].value("esev", ""), row.report == DownloadResult::PausedOnError ? "warning" : "fatal");
            EXPECT_FALSE(error[0].value("estr", "").empty());
        }
        if (row.report == DownloadResult::Paused) {
            // A pause is sent through the same event as a success; "enst" tells them apart. The
            // share is 0.0000 because no progress was reported before.
            const auto done = events("updt.dnld.succ");
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].value("enst", ""), "paused");
            EXPECT_EQ(done[0].value("pct", ""), "0.0000");
            EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "Download Paused"), 1u);
        }
        if (row.report == DownloadResult::Canceled) {
            EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "Update download canceled"), 1u);
        }
        // For a refused start the answer to the start is the final result; otherwise it is the
        // report. The line is required to be absent for the plain pause, which is how keeping its
        // files is checked.
        const DownloadResult last = row.refusedStart ? *row.refusedStart : row.report;
        EXPECT_EQ(logged(vel::LogSeverity::INFO,
                         "Cleanup downloads if download never finished, result[" + vel::services::toString(last) + "]"),
                  row.givenUp ? 1u : 0u);
        if (row.refusedStart) {
            EXPECT_EQ(logged(vel::LogSeverity::ERROR,
                             "Failed to start update download: " + vel::services::toString(*row.refusedStart)),
                      1u);
        }
        resetHost();
    }
}

// The service never fetches into a parent, or a partial folder, that is a link: the start is
// refused as a write error and nothing is asked of the manager.
TEST_F(UpdaterDownload, AFolderThatIsALinkRefusesTheStart) {
    // The empty entry makes the staging parent itself the link; the other makes a real parent
    // whose partial folder is the link.
    for (const char* linked : {"", "/partial"}) {
        SCOPED_TRACE(linked);
        resetConfig();
        restrictAsRoot();
        markTelemetry();
        TestHost& h = makeHost();
        const std::string parent = vel::fs::normalizePathNoTrailingSeparator(h.config().mStagingParentPath);
        // A link can only be made where nothing lies, so whatever is at the path goes first.
        stdfs::remove_all(parent);
        Quarn::Test::TempDir elsewhere{"quarn-elsewhere"};
        const std::string link = parent + linked;
        stdfs::create_directories(stdfs::path(link).parent_path());
        if (!std::string(linked).empty()) {
            stdfs::create_directories(parent);
            // A private, real parent leaves the link below it as the one reason for the refusal.
            ASSERT_EQ(::chmod(parent.c_str(), 0700), 0);
        }
        stdfs::create_directory_symlink(elsewhere.path(), link);
        h.setUpdateInfoForTests(offer(update::UpdateType::Recommended), false);
        h.holdCheckForTests();
        h.onInit(kernel());
        ASSERT_TRUE(waitForState(SM::kUpdateCheck));
        h.downloads->acceptAs = 0;
        h.finishCheckForTests();
        ASSERT_TRUE(waitForState(SM::kIdle));
        {
            std::lock_guard lock(h.downloads->mutex);
            EXPECT_EQ(h.downloads->starts, 0);
        }
        const auto error = events("updt.dnld.erro");
        ASSERT_EQ(error.size(), 1u);
        EXPECT_EQ(error[0].value("ecod", ""), "UPEC-2002");
        EXPECT_TRUE(events("updt.dnld.strt").empty());
        // A file here would show that something had been written through the link.
        EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
        // A start refused for its folder counts as a failed download, like the refusals by the
        // manager.
        EXPECT_EQ(h.downloadFailureCount(), 1u);
        resetHost();
    }
}

// Reports close together: the first, then only the one at the total; a new start lets its
// first report through at once. Two results before the queue runs make one completion.
TEST_F(UpdaterDownload, ProgressThrottledAndOneCompletionOfTwoResults) {
    // Subscribed before the host starts, so the first report cannot be missed.
    UpdateProgressProbe progress;
    TestHost& h = startToDownload(0);
    ASSERT_TRUE(waitForState(SM::kUpdateDownload));
    // Of these three, 1 of 10 passes as the first report, 2 of 10 is dropped as too close behind
    // it, and 10 of 10 passes in spite of the interval because it reaches the total.
    h.downloads->progress(1, 10);
    h.downloads->progress(2, 10);  // well within 250 ms
    h.downloads->progress(10, 10);
    ASSERT_TRUE(waitUntil([&] { return progress.downloadReports().size() >= 2; }));

    // The queue held while two results arrive: the later one is the one that counts.
    std::promise<void> release;
    // Set by the task once it runs. The test must wait for it before it reports, or the first
    // result could be handled on its own before the queue is blocked.
    std::promise<void> holding;
    kernel().push(vel::foundation::WrappedTask<void()>(
            [&] {
                holding.set_value();
                release.get_future().wait();
            },
            VEL_SOURCE_LOCATION));
    holding.get_future().wait();
    h.downloads->report(static_cast<DownloadResult>(404));
    h.downloads->report(DownloadResult::Paused);
    release.set_value();
    ASSERT_TRUE(waitForState(SM::kIdle));
    // The 404 alone would have sent an error event and counted a failure; neither may be seen,
    // since the pause replaced it before the completion ran.
    EXPECT_EQ(events("updt.dnld.succ").size(), 1u);
    EXPECT_TRUE(events("updt.dnld.erro").empty());
    EXPECT_EQ(h.downloadFailureCount(), 0u);

    h.wakeFromIdle();
    ASSERT_TRUE(waitForState(SM::kUpdateCheck));
    h.finishCheckForTests();
    ASSERT_TRUE(waitForState(SM::kUpdateDownload));
    h.downloads->progress(3, 10);
    ASSERT_TRUE(waitUntil([&] { return progress.downloadReports().size() >= 3; }));
    // Empty tasks pushed through the queue give a late progress message time to arrive, so the
    // exact comparison below would also catch the dropped 2 of 10.
    for (int i = 0; i < 8; ++i) onQueue([] {});
    using P = std::pair<int64_t, int64_t>;
    EXPECT_EQ(progress.downloadReports(), (std::vector<P>{{1, 10}, {10, 10}, {3, 10}}));
}

// The reason of a pause: the service stopping, else whether the network is there.
TEST_F(UpdaterDownload, PauseReasons) {
    enum class How { UserOnline, UserOffline, Shutdown };
    const std::pair<How, const char*> rows[] = {
            {How::UserOnline, "user_action"}, {How::UserOffline, "user_offline"}, {How::Shutdown, "shutdown"}};
    for (const auto& [how, reason] : rows) {
        SCOPED_TRACE(reason);
        resetConfig();
        restrictAsRoot();
        markTelemetry();
        // The offline row switches the network off, and the shutdown row after it needs it back
        // on, so that its reason does not rest on a missing network.
        connectivity->available.exchange(true);
        TestHost& h = startToDownload(0);
        ASSERT_TRUE(waitForState(SM::kUpdateDownload));
        // Kept from the start event to show that the pause and the later completion carry the same
        // id.
        const std::string uuid = events("updt.dnld.strt").at(0).value("uuid", "");
        // Done only after the download has begun, so the network is there for the start and gone
        // at the pause.
        if (how == How::UserOffline) connectivity->available.exchange(false);
        if (how == How::Shutdown) {
            h.onPreTerm();
        } else {
            h.pause();
        }
        // A pause does not lead straight to idle: the manager is asked once, and the machine waits
        // here until it reports back. The "canc" event is sent at the request, the "succ" event
        // only with that report.
        ASSERT_TRUE(waitForState(SM::kWaitAsyncOperationsDone));
        const auto paused = events("updt.dnld.canc");
        ASSERT_EQ(paused.size(), 1u);
        EXPECT_EQ(paused[0].value("cnst", ""), reason);
        EXPECT_EQ(paused[0].value("pct", ""), "0.0000");
        EXPECT_EQ(paused[0].value("byte", ""), "0");
        EXPECT_EQ(paused[0].value("uuid", ""), uuid);
        EXPECT_EQ(h.downloads->pauses.load(), 1);
        // The manager's later report ends the wait; nothing of the attempt is removed.
        h.downloads->report(DownloadResult::Paused);
        ASSERT_TRUE(waitForState(SM::kIdle));
        EXPECT_EQ(events("updt.dnld.succ").at(0).value("enst", ""), "paused");
        EXPECT_EQ(events("updt.dnld.succ").at(0).value("uuid", ""), uuid);
        resetHost();
    }
}

TEST_F(UpdaterDownload, CleanDownloadsTriesAllThree) {
    const std::string base = root / "attempt";
    // None of the three exists yet: missing files are no error, so the clean-up can be called for
    // an attempt that left nothing.
    EXPECT_TRUE(cleanDownloads(base + ".zip", base + ".zip.sig", base).isOk());
    // A folder with a file in a subfolder shows that the removal is recursive.
    stdfs::create_directories(base + "/sub");
    Quarn::Test::WriteFile(base + "/sub/file", "x");
    Quarn::Test::WriteFile(base + ".zip", "zip");
    Quarn::Test::WriteFile(base + ".zip.sig", "sig");
    EXPECT_TRUE(cleanDownloads(base + ".zip", base + ".zip.sig", base).isOk());
    EXPECT_FALSE(stdfs::exists(base));
    EXPECT_FALSE(stdfs::exists(base + ".zip"));
    EXPECT_FALSE(stdfs::exists(base + ".zip.sig"));
}

// Run as user 65534 by UpdaterDownload.CleanDownloadsAsAnotherUser.
TEST(UpdaterDownloadChild, CleanDownloads) {
    // In an ordinary run of the whole program the variable is not set and this test skips itself.
    const char* base = std::getenv("QUARN_CLEAN_BASE");
    if (base == nullptr) GTEST_SKIP() << "run by UpdaterDownload.CleanDownloadsAsAnotherUser";
    const std::string b = base;
    // The first and third paths lie in the locked folder and the second does not, so a clean-up
    // that stopped at its first failure would leave the signature behind.
    auto result = cleanDownloads(b + "/locked/attempt.zip", b + "/attempt.zip.sig", b + "/locked/attempt");
    // The result goes to standard output because the parent test reads it there; the error text is
    // touched only when there is one.
    std::printf("result=%s\n", result.isOk() ? "ok" : result.peekErrorUnchecked().c_str());
}

TEST_F(UpdaterDownload, CleanDownloadsAsAnotherUser) {
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    const std::string base = root / "clean";
    // Walks from the attempt's folder up to the fixture's root and opens each folder to others,
    // since the other user has to pass through all of them. It stops once the path is shorter than
    // the root's.
    for (std::string p = base; p.size() > 1; p = stdfs::path(p).parent_path()) {
        if (p.size() < root.path().size()) break;
        stdfs::create_directories(p);
        ::chmod(p.c_str(), 0755);
    }
    // The package and the staged folder in root's folder, the signature in one the user owns.
    stdfs::create_directories(base + "/locked/attempt");
    Quarn::Test::WriteFile(base + "/locked/attempt.zip", "zip");
    Quarn::Test::WriteFile(base + "/locked/attempt/file", "x");
    Quarn::Test::WriteFile(base + "/attempt.zip.sig", "sig");
    // Removing an entry needs write permission on the folder that holds it, so owning this folder
    // lets the user delete the signature, while the locked folder stays with root and keeps its
    // entries.
    ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((base + "/attempt.zip.sig").c_str(), 65534, 65534), 0);
    // Runs this same test program again as the other user, with the filter narrowed to the child
    // test and the folder passed in the environment.
    const auto child = nobody.Run({"env", "QUARN_CLEAN_BASE=" + base, nobody.program(),
                                   "--gtest_filter=UpdaterDownloadChild.CleanDownloads"});
    EXPECT_TRUE(child.ok()) << child.out << child.err;
    // Both failures are gathered into one message, and the signature is not named in it because
    // its removal succeeded between them.
    EXPECT_NE(child.out.find("result=Failed to clean up: zip (ec[13]), staged folder (ec[13])\n"), std::string::npos)
            << child.out;
    EXPECT_FALSE(stdfs::exists(base + "/attempt.zip.sig"));
    EXPECT_TRUE(stdfs::exists(base + "/locked/attempt.zip"));
    EXPECT_TRUE(stdfs::exists(base + "/locked/attempt/file"));
}

}  // namespace
}  // namespace updater_test
