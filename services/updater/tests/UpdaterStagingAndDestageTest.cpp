// Staging on the I/O queue and the hand-over to the destager: the outcome of each stager code,
// one update from the check to the launcher through the real stager, the destage decision, the
// re-validation of a staged copy, its reuse by a later host once the client is gone, and a host gone mid-staging.

#include "UpdaterDeliveryTestSupport.h"

#include <vel/config/DeveloperMode.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/updater/StagingPaths.h>

#include <vel/foundation/platform/KorvoUtils.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace updater_test {
namespace {

using vel::config::ConfigScope;
using vel::services::updater::StagingResultCode;

class UpdaterStaging : public UpdaterDelivery {
public:
    std::string parentPath(TestHost& h) const {
        return vel::fs::normalizePathNoTrailingSeparator(h.config().mStagingParentPath);
    }
    std::string stagedFolderOf(TestHost& h) {
        const auto paths = requestedPaths(h);
        std::string zip = paths.back();
        return zip.substr(0, zip.size() - 4);
    }
    int32_t signatureFailures() { return config().get<int32_t>("machine.updaterErrorCount.updater.signature", -1); }
};

// What each stager code leaves: the status reported, the failure count, the signature count,
// the event, and the pending mark written whatever the outcome.
TEST_F(UpdaterStaging, OutcomeOfEachStagerCode) {
    using S = update::Status;
    struct Row {
        StagingResultCode code;
        S status;
        int32_t signatureCount;  // from 1
        const char* ecod;        // empty: success
    };
    const Row rows[] = {
            {StagingResultCode::Success, S::UpdateStaged, 0, ""},
            {StagingResultCode::ArchiveSignatureInvalid, S::UpdateError, 2, "UPEC-2104"},
            {StagingResultCode::FileSignatureInvalid, S::UpdateError, 2, "UPEC-2110"},
            {StagingResultCode::DirectoryCreateFailed, S::UpdateInsufficientDiskSpace, 1, "UPEC-2108"},
            {StagingResultCode::FileCreateFailed, S::UpdateInsufficientDiskSpace, 1, "UPEC-2109"},
            {StagingResultCode::FileCrcMismatch, S::UpdateError, 1, "UPEC-2117"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.code));
        resetConfig();
        restrictAsRoot();
        config().set("machine.updaterErrorCount.updater.signature", 1, ConfigScope::Machine);
        markTelemetry();
        services.logger.clear();
        probe->clear();
        TestHost& h = makeHost();
        h.setUpdateInfoForTests(offer(update::UpdateType::Recommended), false);
        h.holdStagingForTests();
        h.holdDestageForTests();
        h.holdCheckForTests();
        h.onInit(kernel());
        ASSERT_TRUE(waitForState(SM::kUpdateCheck));
        h.downloads->acceptAs = 0;
        h.finishCheckForTests();
        ASSERT_TRUE(waitForState(SM::kUpdateDownload));
        h.downloads->report(DownloadResult::Success);
        ASSERT_TRUE(waitForState(SM::kUpdateStaging));
        h.finishStagingForTests(static_cast<int32_t>(row.code));
        const bool ok = row.code == StagingResultCode::Success;
        ASSERT_TRUE(waitForState(ok ? SM::kDestage : SM::kIdle));
        const std::string step = "step 2/" + std::to_string(static_cast<int>(row.status));
        EXPECT_TRUE(waitUntil([&] { return sawStep(step); })) << step;
        EXPECT_EQ(h.downloadFailureCount(), ok ? 0u : 1u);
        EXPECT_EQ(signatureFailures(), row.signatureCount);
        EXPECT_TRUE(config().get<bool>("machine.updatePending", false));
        const auto done = events(ok ? "updt.stg.succ" : "updt.stg.erro");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].value("path", ""), stagedFolderOf(h));
        EXPECT_EQ(done[0].value("uuid", ""), events("updt.dnld.strt").at(0).value("uuid", ""));
        EXPECT_TRUE(std::regex_match(done[0].value("sdur", ""), std::regex(R"(\d+\.\d{4})")))
                << done[0].value("sdur", "");
        EXPECT_EQ(done[0].value("stgt", "").size(), 23u);
        if (!ok) {
            EXPECT_EQ(done[0].value("ecod", ""), row.ecod);
            EXPECT_EQ(done[0].value("esev", ""), "fatal");
            EXPECT_EQ(done[0].value("stst", ""), "new");
            EXPECT_EQ(logged(vel::LogSeverity::INFO,
                             "Cleaning up old client contents/update files, reason[staging failed]"),
                      1u);
        }
        resetHost();
    }
}

TEST_F(UpdaterStaging, DurationAndRateTexts) {
    using namespace std::chrono;
    using vel::services::updater::downloadRateText;
    using vel::services::updater::formatStagingDuration;
    EXPECT_EQ(formatStagingDuration(microseconds(2500500)), "2.5000");  // ties go to the even millisecond
    EXPECT_EQ(formatStagingDuration(microseconds(2501500)), "2.5020");
    EXPECT_EQ(formatStagingDuration(microseconds(2501400)), "2.5010");
    EXPECT_EQ(formatStagingDuration(nanoseconds(0)), "0.0000");
    EXPECT_EQ(downloadRateText(1048576, 2.0), "524288");
    EXPECT_EQ(downloadRateText(1048576, 0.0), "unknown");
    EXPECT_EQ(downloadRateText(10, 3.0), "3");
}

// One update from the check to the launcher: the real stager unpacks the package, the launcher
// gets the staged copy's top folder with the destager in it, and every event carries one id.
TEST_F(UpdaterStaging, OneUpdateFromCheckToDestager) {
    QUARN_REQUIRE_STAGING_PARENT_TO_ROOT();
    UpdateProgressProbe progress;
    TestHost& h = startToDownload(0);
    ASSERT_TRUE(waitForState(SM::kUpdateDownload));
    deliver(h, 4);
    ASSERT_TRUE(waitForState(SM::kDestage));
    const std::string staged = stagedFolderOf(h);
    const auto calls = launched();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(vel::fs::normalizePathNoTrailingSeparator(calls[0].folder), staged);
    EXPECT_TRUE(stdfs::is_regular_file(calls[0].folder + "/QuarnDestager"));
    // The destager, from the folder it is started in, finds the package the copy was staged from.
    EXPECT_EQ(vel::domain::paths::update::StagingPaths::fromExecutablesFolder(calls[0].folder).packagePath(),
              requestedPaths(h).back());
    EXPECT_TRUE(stdfs::is_regular_file(requestedPaths(h).back()));
    EXPECT_FALSE(calls[0].attended);
    EXPECT_FALSE(calls[0].pendingExternalAction);
    EXPECT_EQ(h.status(), update::Status::UpdateDestaging);
    EXPECT_TRUE(config().get<bool>("machine.updatePending", false));
    EXPECT_EQ(config().get<int32_t>("machine.updateType", -1), 1);
    EXPECT_EQ(signatureFailures(), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(staged.c_str(), &st), 0);
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);
    }

    std::vector<std::string> steps;
    for (const auto& id : eventIds()) {
        // The start-up report and the stager's diagnostics are not steps of this update.
        if (id != "updt.dstg.rslt" && id != "updt.dbg.diag") steps.push_back(id);
    }
    EXPECT_EQ(steps,
              (std::vector<std::string>{"updt.dnld.strt", "updt.dnld.succ", "updt.stg.succ", "updt.dnld.destg"}));
    const std::string uuid = events("updt.dnld.strt").at(0).value("uuid", "");
    for (const char* id : {"updt.dnld.succ", "updt.stg.succ", "updt.dnld.destg"}) {
        EXPECT_EQ(events(id).at(0).value("uuid", ""), uuid) << id;
    }
    EXPECT_EQ(events("updt.dnld.succ").at(0).value("enst", ""), "success");
    EXPECT_EQ(events("updt.dnld.destg").at(0).value("stst", ""), "new");
    EXPECT_EQ(events("updt.dnld.destg").at(0).value("ctx", ""), "background");

    // One report per regular file (the destager, the bundle's list, two data files), the last
    // at 100.
    ASSERT_TRUE(waitUntil([&] { return progress.stagingReports().size() >= 4; }));
    for (int i = 0; i < 4; ++i) onQueue([] {});
    const auto reports = progress.stagingReports();
    EXPECT_EQ(reports.size(), 4u);
    EXPECT_FLOAT_EQ(reports.back(), 100.0f);
}

// A package changed after it was signed: an error, the signature count up, the attempt's
// folder and package gone.
TEST_F(UpdaterStaging, ATamperedPackageIsGivenUp) {
    config().set("machine.updaterErrorCount.updater.signature", 0, ConfigScope::Machine);
    TestHost& h = startToDownload(0);
    ASSERT_TRUE(waitForState(SM::kUpdateDownload));
    const auto paths = requestedPaths(h);
    writePackage(paths.back());
    Quarn::Test::WriteFile(paths.back(), Quarn::Test::ReadFile(paths.back()) + "x");
    h.downloads->report(DownloadResult::Success);
    ASSERT_TRUE(waitForState(SM::kIdle));
    EXPECT_TRUE(waitUntil([&] { return sawStep("step 2/" + std::to_string(int(update::Status::UpdateError))); }));
    EXPECT_EQ(signatureFailures(), 1);
    EXPECT_EQ(h.downloadFailureCount(), 1u);
    EXPECT_EQ(events("updt.stg.erro").at(0).value("ecod", ""), "UPEC-2104");
    EXPECT_FALSE(stdfs::exists(stagedFolderOf(h)));
    EXPECT_FALSE(stdfs::exists(paths.back()));
    EXPECT_TRUE(launched().empty());
}

// The hand-over's conditions, tested in order: an external action (unless the update is
// required), then the client's state; a required update with an action pending goes ahead,
// attended.
TEST_F(UpdaterStaging, DestageDecisionInOrder) {
    QUARN_REQUIRE_STAGING_PARENT_TO_ROOT();
    struct Row {
        const char* name;
        update::UpdateType type;
        bool externalAction;
        bool clientActive;
        bool launches;
        const char* log;
    };
    const Row rows[] = {
            {"external action", update::UpdateType::Recommended, true, false, false,
             "Pending external action prevents destaging"},
            {"active client", update::UpdateType::Recommended, false, true, false,
             "Client state prevents destaging: [Active]"},
            {"required, action pending", update::UpdateType::Minimum, true, false, true, ""},
            {"nothing in the way", update::UpdateType::Recommended, false, false, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        resetConfig();
        restrictAsRoot();
        markTelemetry();
        services.logger.clear();
        probe->clear();
        {
            std::lock_guard lock(launchMutex);
            launches.clear();
        }
        TestHost& h = startToDownload(0, row.type);
        ASSERT_TRUE(waitForState(SM::kUpdateDownload));
        // Both arise after the download started: either would have kept it from starting.
        onQueue([&] {
            h.clientRunning = row.clientActive;
            pendingExternalAction.exchange(row.externalAction);
        });
        deliver(h);
        ASSERT_TRUE(waitForState(row.launches ? SM::kDestage : SM::kIdle));
        pendingExternalAction.exchange(false);
        if (!row.launches) {
            EXPECT_TRUE(launched().empty());
            EXPECT_EQ(logged(vel::LogSeverity::DEBUG, row.log), 1u);
            EXPECT_TRUE(
                    waitUntil([&] { return sawStep("step 3/" + std::to_string(int(update::Status::UpdatePaused))); }));
            // Only the client's state marks the update pending for a later try.
            EXPECT_EQ(h.isUpdatePending(), row.clientActive);
            EXPECT_TRUE(events("updt.dnld.destg").empty());
        } else {
            const auto calls = launched();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].attended, row.externalAction);
            EXPECT_EQ(calls[0].pendingExternalAction, row.externalAction);
            EXPECT_EQ(config().get<int32_t>("machine.updateType", -1), static_cast<int32_t>(row.type));
        }
        resetHost();
    }
}

// A staged copy cut after staging fails its check before the hand-over: reported and given up.
// Only a configurable build may turn the check off, and then the copy goes ahead after the
// ERROR line.
TEST_F(UpdaterStaging, StagedCopyRevalidatedBeforeTheHandOver) {
    QUARN_REQUIRE_STAGING_PARENT_TO_ROOT();
    for (const bool enforce : {true, false}) {
        SCOPED_TRACE(enforce);
        resetConfig();
        restrictAsRoot();
        if (!enforce) config().set("indev.enforceStagedUpdateValidation", false, ConfigScope::App);
        markTelemetry();
        services.logger.clear();
        {
            std::lock_guard lock(launchMutex);
            launches.clear();
        }
        TestHost& h = startToDownload(0);
        ASSERT_TRUE(waitForState(SM::kUpdateDownload));
        onQueue([&] { h.clientRunning = true; });
        deliver(h);
        ASSERT_TRUE(waitForState(SM::kIdle));
        ASSERT_EQ(logged(vel::LogSeverity::DEBUG, "Client state prevents destaging: [Active]"), 1u);
        const std::string staged = stagedFolderOf(h);
        Quarn::Test::WriteFile(staged + "/data/file0", "cut");
        onQueue([&] { h.clientRunning = false; });
        h.wakeFromIdle();
        ASSERT_TRUE(waitForState(SM::kUpdateCheck));
        h.finishCheckForTests();
        const bool handsOver = !enforce && vel::isConfigurableBuild;
        ASSERT_TRUE(waitForState(handsOver ? SM::kDestage : SM::kIdle));
        size_t errors = 0;
        for (const auto& line : services.logger.lines()) {
            errors += line.severity == vel::LogSeverity::ERROR &&
                      line.message.rfind("Staged update folder was invalidated prior to destaging: ", 0) == 0;
        }
        EXPECT_EQ(errors, 1u);
        {
            std::lock_guard lock(h.downloads->mutex);
            EXPECT_EQ(h.downloads->starts, 1);  // the staged copy, not a second download
        }
        if (handsOver) {
            EXPECT_EQ(launched().size(), 1u);
            EXPECT_TRUE(events("updt.dstg.erro").empty());
        } else {
            EXPECT_TRUE(launched().empty());
            const auto error = events("updt.dstg.erro");
            ASSERT_EQ(error.size(), 1u);
            EXPECT_EQ(error[0].value("ecod", ""), "UPEC-2212");
            EXPECT_EQ(error[0].value("emsg", ""), "system");
            EXPECT_EQ(error[0].value("estr", ""), "Failed to verify signature of staged client");
            EXPECT_EQ(error[0].value("path", ""), staged);
            EXPECT_EQ(error[0].value("stgt", ""), events("updt.stg.succ").at(0).value("stgt", ""));
            EXPECT_FALSE(stdfs::exists(staged));
        }
        resetHost();
    }
}

// A desktop-client name of this process's own: its run lock is in a folder all processes share.
std::string probeClientName() { return "QuarnDesktopUpdaterProbe" + std::to_string(::getpid()); }

// The desktop client counted running while another process holds its lock, in use.
class HeldClientLock {
public:
    HeldClientLock() {
        const std::string lock = vel::PlatformUtils::getSharedPath("ARD", ("G" + probeClientName()).c_str(), false);
        // The detector makes the folder at its first look, which may come after this.
        std::filesystem::create_directories(std::filesystem::path(lock).parent_path());
        std::vector<std::string> texts{"flock", "-n", lock, "sleep", "60"};
        std::vector<char*> argv;
        for (auto& text : texts) argv.push_back(text.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        EXPECT_EQ(::posix_spawnp(&mPid, "flock", nullptr, &attributes, argv.data(), environ), 0);
        posix_spawnattr_destroy(&attributes);
    }
    ~HeldClientLock() { release(); }
    void release() {
        if (mPid <= 0) return;
        ::kill(-mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
        mPid = 0;
    }

private:
    pid_t mPid = 0;
};

// A staged copy waits while the client is in use; a new host on the same machine settings finds
// it again at its first check, waits for the client too, and hands the copy over without a
// download once the client is gone.
TEST_F(UpdaterStaging, AStagedCopyWaitsForTheClientThenANewHostHandsItOver) {
    QUARN_REQUIRE_STAGING_PARENT_TO_ROOT();
    QUARN_REQUIRE_TOOL("flock");
    config().set("app.DesktopAppExecutableName", probeClientName(), ConfigScope::App);
    TestHost& first = startToDownload(0);
    ASSERT_TRUE(waitForState(SM::kUpdateDownload));
    onQueue([&] { first.clientRunning.reset(); });
    HeldClientLock client;
    ASSERT_TRUE(waitUntil([&] { return onQueue([&] { return first.getClientState(); }) == 2; }));
    first.recordUserActivity();
    deliver(first);
    ASSERT_TRUE(waitForState(SM::kIdle));
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "Client state prevents destaging: [Active]"), 1u);
    EXPECT_TRUE(waitUntil([&] { return sawStep("step 3/" + std::to_string(int(update::Status::UpdatePaused))); }));
    EXPECT_TRUE(launched().empty());
    const std::string staged = stagedFolderOf(first);
    resetHost();
    ASSERT_TRUE(config().get<bool>("machine.updatePending", false));

    TestHost& second = makeHost();
    second.stagerRetries = retries;
    second.realStagedCheck = true;
    second.clientRunning.reset();
    second.mCallbacks.launchDestagerCB = [this](const vel::fs::Path& folder, bool attended, bool pending) {
        std::lock_guard lock(launchMutex);
        launches.push_back({folder.string(), attended, pending});
    };
    second.setUpdateInfoForTests(offer(update::UpdateType::Recommended), false);
    second.recordUserActivity();
    second.onInit(kernel());
    ASSERT_TRUE(waitForState(SM::kIdle));
    EXPECT_TRUE(launched().empty());
    client.release();
    second.wakeFromIdle();
    ASSERT_TRUE(waitForState(SM::kDestage));
    {
        std::lock_guard lock(second.downloads->mutex);
        EXPECT_EQ(second.downloads->starts, 0);
    }
    const auto calls = launched();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(vel::fs::normalizePathNoTrailingSeparator(calls[0].folder), staged);
}

// The host goes while its stager runs: the staging finishes on the I/O worker and its result
// reaches nothing.
TEST_F(UpdaterStaging, HostGoneWhileStaging) {
    QUARN_REQUIRE_STAGING_PARENT_TO_ROOT();
    std::promise<void> gate;
    TestHost& h = makeHost();
    h.stagerRetries = retries;
    h.stagerGate = gate.get_future().share();
    h.setUpdateInfoForTests(offer(update::UpdateType::Recommended), false);
    h.holdCheckForTests();
    h.onInit(kernel());
    ASSERT_TRUE(waitForState(SM::kUpdateCheck));
    h.downloads->acceptAs = 0;
    h.finishCheckForTests();
    ASSERT_TRUE(waitForState(SM::kUpdateDownload));
    deliver(h);
    ASSERT_TRUE(waitForState(SM::kUpdateStaging));
    h.onPreTerm();
    ASSERT_TRUE(waitForState(SM::kWaitAsyncOperationsDone));
    const std::string staged = stagedFolderOf(h);
    markTelemetry();
    resetHost();
    gate.set_value();
    // The stager ends, then whatever it queued on the machine's queue runs.
    std::promise<void> drained;
    vel::foundation::WorkQueueHandle("global-io")
            .push(vel::foundation::WrappedTask<void()>([&] { drained.set_value(); }, VEL_SOURCE_LOCATION));
    ASSERT_EQ(drained.get_future().wait_for(kDeadline), std::future_status::ready);
    for (int i = 0; i < 4; ++i) onQueue([] {});
    EXPECT_TRUE(stdfs::is_regular_file(staged + "/QuarnDestager"));
    EXPECT_TRUE(events("updt.stg.succ").empty());
    EXPECT_TRUE(events("updt.stg.erro").empty());
}

}  // namespace
}  // namespace updater_test
