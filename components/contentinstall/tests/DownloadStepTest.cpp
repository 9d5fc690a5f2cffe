// The download step with a scripted controller in place of the downloader's: the conversion of
// its errors, the throttle and command bridges, what the monitor receives, and the outcome.

#include <vel/components/contentInstall/steps/Download.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace vel::components::contentInstall;
using vel::domain::model::download::DecidedUpdateMethod;
using vel::domain::model::download::ModifyContentFlowStep;
using vel::services::downloader::DownloadError;
using vel::services::downloader::protocol::Control;
using vel::services::downloader::protocol::DownloadSuccess;
using vel::services::downloader::protocol::Monitor;
using vel::services::downloader::protocol::Success;
using vel::services::downloader::protocol::UrlInfo;
using RunResult = vel::Result<DownloadSuccess, DownloadError>;

// What the scripted controller saw.
struct Seen {
    // The two creation values are copied in the controller's constructor, so they show what the
    // step had already put into the downloader's control by the time it asked for a controller.
    uint32_t commandAtCreation = 0;
    // Starts at -1 so that a 0 read at creation can be told apart from a controller that was never
    // made.
    int64_t throttleAtCreation = -1;
    // The addresses as they reach the controller's run, after the step has rewritten them.
    UrlInfo urls;
    std::vector<uint32_t> commands;  // the control's command at each onCommandChanged
    std::vector<int64_t> throttles;  // each onThrottleChanged
};

using Script = std::function<RunResult(Control&, Monitor&)>;

// Takes the place of the real downloader: it notes what the step passes in, then lets the script
// act on the same control and monitor a real controller would use. The record lives in the
// fixture, because the step owns the controller and the test reads the record after the step has
// returned.
class ScriptedController : public vel::services::downloader::DownloadController {
public:
    // The listeners added here hold this, so the downloader's control must not notify them once
    // the controller is destroyed.
    ScriptedController(const vel::services::downloader::protocol::Params& params, Control& control, Monitor& monitor,
                       Seen& seen, Script script)
        : DownloadController(params, control, monitor), mSeen(seen), mScript(std::move(script)) {
        // Both values are read before the listeners are added, so a command or throttle set
        // earlier shows up here and not in the lists.
        seen.commandAtCreation = control.command.load();
        seen.throttleAtCreation = control.maxSourceRateBps.load();
        // The event carries no value, so the listener reads the command from the control. The
        // recorded list is right only if the new command is stored before the event is sent.
        control.onCommandChanged.addListener({[this] { mSeen.commands.push_back(mControl.command.load()); },
                                              vel::foundation::Event<>::nextId(),
                                              {}});
        // Unlike the command event this one passes its value, in bytes per second, and that value
        // is what gets recorded.
        control.onThrottleChanged.addListener({[this](int64_t bps) { mSeen.throttles.push_back(bps); },
                                               vel::foundation::Event<int64_t>::nextId(),
                                               {}});
    }

    // The script runs inside this call, so its expectations look at the control and monitor while
    // the step is still waiting for the download to end.
    RunResult run(const UrlInfo& urls) override {
        mSeen.urls = urls;
        return mScript(mControl, mMonitor);
    }

private:
    Seen& mSeen;
    Script mScript;
};

// GoogleTest builds a new fixture for each test, so control, monitor and record start fresh there.
// Several runs within one test share them, and the recorded lists then keep growing.
class DownloadStep : public ::testing::Test {
protected:
    // The configuration must exist before a throttle is set or the step reads one. Destroying it
    // in TearDown keeps a throttle set by one test out of the next.
    void SetUp() override { mConfig = &vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create(); }
    void TearDown() override { vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy(); }

    // The factory passes the step's own params, control and monitor on to the scripted controller
    // and adds the fixture's record. The script is copied into the controller, while the lambda
    // itself only refers to locals of this call.
    Download::Results run(Script script, const Download::Params& params = {}) {
        return Download::Run(params, control, monitor,
                             [&](const auto& p, Control& c, Monitor& m) -> std::unique_ptr<ScriptedController> {
                                 return std::make_unique<ScriptedController>(p, c, m, seen, script);
                             });
    }
    // The setting is in KB/s and the step multiplies it by 1024, so 500 here becomes 512000 on the
    // downloader's control.
    void setThrottleKbps(int64_t kbps) {
        mConfig->set("user.throttle.bandwidthKbps", kbps, vel::config::ConfigScope::User);
    }
    // Builds the success a script returns. The defaults describe a completed download with both
    // flags down, for tests that look at something else.
    static RunResult finished(Success status = Success::Completed, bool kvp = false, bool inPlace = false) {
        return vel::makeOk(DownloadSuccess{status, kvp, inPlace});
    }

    // Declared ahead of the control and monitor, so it is built before them and destroyed after
    // them. Its logger keeps the lines that the throttle test searches.
    vel::foundation::testing::RecordingServices services;
    ModifyContentControl control;
    ModifyContentMonitor monitor;
    Seen seen;

private:
    // Not owned: the singleton holds the object, and the pointer is stale after TearDown.
    vel::config::ConfigSystem* mConfig = nullptr;
};

// Pins the retry policy for each error type. Network and Ssl are the two rows with an attempt
// count, 2. Those two also rotate the CDN, as do Decompression and VerificationFailure. An error
// that is not external is retryable in every row, while among the external ones only FileError,
// Network and Ssl are.
TEST(DownloadErrorConversion, EveryTypeGetsItsFlags) {
    using Code = DownloadErrorCode;
    struct Row {
        Code type;
        bool isExternal, retryable;
        int32_t maxAttempts;
        bool rotate;
    };
    // The last two rows are values without a named type. They must fall back to internal and
    // retryable, with no attempt count and no rotation, while their number still comes through as
    // the error code.
    const Row rows[] = {
            {Code::None, false, true, 0, false},
            {Code::CleanupFailed, false, true, 0, false},
            {Code::CreateFolderError, true, false, 0, false},
            {Code::DataExpectation, false, true, 0, false},
            {Code::Decompression, false, true, 0, true},
            {Code::DestageFailure, false, true, 0, false},
            {Code::DiskFull, true, false, 0, false},
            {Code::FileError, true, true, 0, false},
            {Code::JournalRestoreFailure, false, true, 0, false},
            {Code::Network, true, true, 2, true},
            {Code::OutOfBounds, false, true, 0, false},
            {Code::SharingViolation, true, false, 0, false},
            {Code::Ssl, true, true, 2, true},
            {Code::VerificationFailure, false, true, 0, true},
            {Code::WrongDiskInserted, false, true, 0, false},
            {Code::DiskReadError, false, true, 0, false},
            {Code::PermissionFailure, true, false, 0, false},
            {Code::PermissionFailureFile, true, false, 0, false},
            {Code::DeviceNotFound, true, false, 0, false},
            {Code::IOCorruption, false, true, 0, false},
            {Code::JournalError, true, false, 0, false},
            {Code::ReadOnlyFileSystem, true, false, 0, false},
            {static_cast<Code>(22), false, true, 0, false},
            {static_cast<Code>(255), false, true, 0, false},
    };
    for (const Row& row : rows) {
        // Names the row by its number, since a failed expectation in the loop would otherwise not
        // tell which type it was.
        SCOPED_TRACE(static_cast<int>(row.type));
        DownloadError error;
        error.type = row.type;
        // The braces give step, current and total, so 1 of 4 must come out as a progress of 0.25.
        const auto converted = toFlowError(error, {ModifyContentFlowStep::Downloading, 1, 4});
        EXPECT_EQ(converted.category, InstallFlowErrorCategory::Download);
        EXPECT_EQ(converted.errorCode, static_cast<uint32_t>(row.type));
        EXPECT_EQ(converted.isExternal, row.isExternal);
        EXPECT_EQ(converted.retryable, row.retryable);
        EXPECT_EQ(converted.maxAttempts, row.maxAttempts);
        EXPECT_EQ(converted.shouldRotateCdn, row.rotate);
        EXPECT_FLOAT_EQ(converted.progress, 0.25f);
    }
}

// Compares whole records, so a field the conversion sets beyond those listed in the expected error
// also fails the test. Retryable, attempts and rotation are left at their defaults there, which
// agrees with the DiskFull row of the table above.
TEST(DownloadErrorConversion, CopiesTheRecordAndKeepsAnAbsentExternalCodeAbsent) {
    DownloadError error;
    error.extraContext = "ctx";
    error.errorDetails = "details";
    error.externalCode = -5;
    error.type = DownloadErrorCode::DiskFull;
    error.errorData.value = vel::domain::messages::content::ModifyContentErrorData::WrongDiskInserted{3};
    // The three access flags differ from their neighbours, so swapping write with either of the
    // others in the copy would be noticed.
    error.errorData.readAccess = true;
    error.errorData.writeAccess = false;
    error.errorData.executeAccess = true;
    error.zipFileInfo = "zip";
    error.isRunningKvp = true;
    error.isInPlaceUpdate = true;
    error.internalError = 4;

    // Current is 3 but total is 0: the conversion must answer 0 instead of dividing.
    auto converted = toFlowError(error, {ModifyContentFlowStep::Verifying, 3, 0});
    ModifyContentFlowError expected;
    expected.message = "details";
    expected.category = InstallFlowErrorCategory::Download;
    // The number of DiskFull, carried over unchanged from the downloader's type.
    expected.errorCode = 6;
    expected.extraContext = "ctx";
    expected.externalCode = -5;
    expected.errorData = error.errorData;
    expected.step = ModifyContentFlowStep::Verifying;
    expected.progress = 0;  // total 0
    expected.isKvp = true;
    expected.isInPlaceUpdate = true;
    expected.errorZipFileInfo = "zip";
    expected.isExternal = true;
    EXPECT_EQ(converted, expected);

    // No external code must stay an empty optional. Turning it into 0 would make it look like a
    // code that was reported.
    error.externalCode.reset();
    EXPECT_FALSE(toFlowError(error, {}).externalCode.has_value());
}

TEST_F(DownloadStep, OutcomesAndFlagsOfASuccess) {
    // The status is a plain integer so that rows can hold values beyond the named ones. Here 3 and
    // -1 must both count as Completed, so only 1 and 2 lead to another outcome.
    struct Row {
        int32_t status;
        Download::DownloadOutcome outcome;
    };
    for (const Row row : {Row{0, Download::DownloadOutcome::Completed}, Row{1, Download::DownloadOutcome::Paused},
                          Row{2, Download::DownloadOutcome::Canceled}, Row{3, Download::DownloadOutcome::Completed},
                          Row{-1, Download::DownloadOutcome::Completed}}) {
        SCOPED_TRACE(row.status);
        // Both flags are raised in every row, which shows they are passed on for a paused or
        // cancelled download as well as for a completed one.
        auto result = run([&](Control&, Monitor&) { return finished(static_cast<Success>(row.status), true, true); });
        ASSERT_TRUE(result.isOk());
        EXPECT_EQ(result.peekUnchecked().outcome, row.outcome);
        EXPECT_TRUE(result.peekUnchecked().isRunningKvp);
        EXPECT_TRUE(result.peekUnchecked().isInPlaceUpdate);
    }
}

TEST_F(DownloadStep, TheUrlsLoseOneLeadingFileScheme) {
    Download::Params params;
    params.urlInfo.url = "file:/a/b.zip";
    params.urlInfo.syncUrl = "file:file:/s";
    params.urlInfo.planUrl = "http://p/file:x";
    params.urlInfo.baseStreamUrl = "File:/k";
    params.urlInfo.languageStreamUrl = "";
    ASSERT_TRUE(run([&](Control&, Monitor&) { return finished(); }, params).isOk());
    EXPECT_EQ(seen.urls, (UrlInfo{"/a/b.zip", "file:/s", "http://p/file:x", "File:/k", ""}));
}

// The configured limit is not yet in the control when the controller is built, where it reads 0.
// It arrives afterwards as a throttle event, so a controller must listen to the event and not rely
// on the value seen in its constructor.
TEST_F(DownloadStep, TheThrottleIsAppliedAfterTheControllerExistsAndStaysRaised) {
    setThrottleKbps(500);
    auto result = run([&](Control& c, Monitor&) {
        EXPECT_EQ(c.maxSourceRateBps.load(), 512000);
        // The flow's event is in KB/s too. 0 reaches the downloader as 0, and 2 becomes 2048. The
        // check right after the notification shows that the bridge acts before notify returns.
        control.bandwidthChanged.notify(0);
        EXPECT_EQ(c.maxSourceRateBps.load(), 0);
        control.bandwidthChanged.notify(2);
        return finished();
    });
    ASSERT_TRUE(result.isOk());
    EXPECT_EQ(seen.throttleAtCreation, 0);
    EXPECT_EQ(seen.throttles, (std::vector<int64_t>{512000, 0, 2048}));
    EXPECT_TRUE(result.peekUnchecked().metrics.isDownloadThrottled);
    // The log line gives the configured KB/s figure, not the converted one.
    bool logged = false;
    for (const auto& line : services.logger.lines())
        logged |= line.message == "Configured throttle bandwidth is [500] KB/s.";
    EXPECT_TRUE(logged);
}

// A negative setting is neither clamped nor refused: -3 becomes -3072 on the control. The
// throttled flag therefore depends on a value above zero, not merely on one that differs from
// zero.
TEST_F(DownloadStep, NoThrottleOrANegativeOneLeavesTheFlagDown) {
    for (const int64_t kbps : {0, -3}) {
        setThrottleKbps(kbps);
        EXPECT_EQ(Download::getThrottleBandwidthBps(), kbps * 1024);
        auto result = run([&](Control& c, Monitor&) {
            EXPECT_EQ(c.maxSourceRateBps.load(), kbps * 1024);
            return finished();
        });
        ASSERT_TRUE(result.isOk());
        EXPECT_FALSE(result.peekUnchecked().metrics.isDownloadThrottled);
    }
}

// The downloader's command only moves on to pause or cancel. RUN is not forwarded, so after it the
// control still reads kPause until CANCEL replaces it.
TEST_F(DownloadStep, PauseAndCancelReachTheDownloaderAResumeDoesNot) {
    control.setCommand(AsyncCommand::PAUSE);
    ASSERT_TRUE(run([&](Control& c, Monitor&) {
                    EXPECT_EQ(c.command.load(), Control::kPause);
                    control.setCommand(AsyncCommand::RUN);
                    EXPECT_EQ(c.command.load(), Control::kPause);
                    control.setCommand(AsyncCommand::CANCEL);
                    EXPECT_EQ(c.command.load(), Control::kCancel);
                    return finished();
                }).isOk());
    // Pause was passed before the controller was made.
    EXPECT_EQ(seen.commandAtCreation, Control::kPause);
    // The pause is missing from the list because it was set before the controller added its
    // listener; the swallowed RUN raised no event either.
    EXPECT_EQ(seen.commands, (std::vector<uint32_t>{Control::kCancel}));

    // After the step the flow's events reach nothing.
    control.setCommand(AsyncCommand::PAUSE);
    control.bandwidthChanged.notify(10);
    EXPECT_EQ(seen.commands.size(), 1u);
}

// The order of notifications inside the script matters: the warning is sent after the two
// decisions but before the progress of 30 of 40, and its fields show the state at that moment.
TEST_F(DownloadStep, TheMonitorGetsProgressWarningsTimesAndDecisions) {
    std::vector<DecidedUpdateMethod> methods;
    std::vector<bool> kvps;
    int refreshes = 0;
    monitor.updateMethodDecided.addListener({[&](DecidedUpdateMethod m) { methods.push_back(m); },
                                             vel::foundation::Event<DecidedUpdateMethod>::nextId(),
                                             {}});
    monitor.kvpDecided.addListener({[&](bool k) { kvps.push_back(k); }, vel::foundation::Event<bool>::nextId(), {}});
    monitor.catalogRefreshRequested.addListener({[&] { ++refreshes; }, vel::foundation::Event<>::nextId(), {}});

    auto result = run([&](Control&, Monitor& m) {
        // Sets the step while leaving the total at 0, so the warning that follows has a step to
        // name but a progress of 0.
        m.onProgress.notify({0, 0, ModifyContentFlowStep::Downloading});
        DownloadError warning;
        warning.type = DownloadErrorCode::Network;
        warning.errorDetails = "slow";
        // Both flags are down in the downloader's warning, yet the flow's warning must have them
        // raised. For warnings the step takes them from the monitor, which the two decisions below
        // have just set.
        warning.isRunningKvp = false;
        warning.isInPlaceUpdate = false;
        m.onUpdateMethodDecided.notify(DecidedUpdateMethod::InPlace);
        m.onKvpDecided.notify(true);
        m.onWarning.notify(warning);  // total 0, the monitor's flags
        m.onProgress.notify({30, 40, ModifyContentFlowStep::Downloading});
        m.onPhaseTimer.notify({2.5f, 700, ModifyContentFlowStep::Downloading});
        // A version mismatch reaches the flow as a request to refresh the catalog, once per
        // notification.
        m.onKppVersionMismatch.notify();
        return finished();
    });
    ASSERT_TRUE(result.isOk());
    EXPECT_EQ(monitor.getProgress(), (ModifyContentMonitor::Progress{ModifyContentFlowStep::Downloading, 30, 40}));
    const auto warnings = monitor.takeWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "slow");
    EXPECT_EQ(warnings[0].progress, 0.0f);
    EXPECT_EQ(warnings[0].step, ModifyContentFlowStep::Downloading);
    EXPECT_TRUE(warnings[0].isKvp);
    EXPECT_TRUE(warnings[0].isInPlaceUpdate);
    // The same 2 attempts as Network has in the conversion table, so warnings get their retry
    // policy in the same way as errors.
    EXPECT_EQ(warnings[0].maxAttempts, 2);
    EXPECT_EQ(methods, std::vector<DecidedUpdateMethod>{DecidedUpdateMethod::InPlace});
    EXPECT_EQ(kvps, std::vector<bool>{true});
    EXPECT_EQ(refreshes, 1);
    const auto& metrics = result.peekUnchecked().metrics;
    EXPECT_FLOAT_EQ(metrics.clocks.transferTime, 2.5f);
    EXPECT_EQ(metrics.counters.bytesDownloaded, 700u);
}

// The counterpart of the warning case: a final error keeps the flags the downloader gave it. The
// monitor's are raised beforehand and the error's left down, so a mix-up would show.
TEST_F(DownloadStep, AFailureKeepsTheDownloadersFlagsAndTheStepsMetrics) {
    monitor.isKvp = true;
    monitor.isInPlaceUpdate = true;
    setThrottleKbps(1);
    auto result = run([&](Control&, Monitor& m) -> RunResult {
        // The last progress sent supplies the error's step and its fraction, 1 of 2 giving 0.5.
        m.onProgress.notify({1, 2, ModifyContentFlowStep::Verifying});
        m.onPhaseTimer.notify({1.0f, 10, ModifyContentFlowStep::Downloading});
        DownloadError error;
        error.type = DownloadErrorCode::Ssl;
        error.errorDetails = "handshake";
        error.externalCode = 35;
        return vel::makeError(std::move(error));
    });
    ASSERT_TRUE(result.isError());
    const auto& error = result.peekErrorUnchecked();
    EXPECT_EQ(error.message, "handshake");
    EXPECT_EQ(error.errorCode, 12u);
    EXPECT_TRUE(error.isExternal);
    EXPECT_TRUE(error.retryable);
    EXPECT_EQ(error.maxAttempts, 2);
    EXPECT_TRUE(error.shouldRotateCdn);
    EXPECT_EQ(error.externalCode, 35);
    EXPECT_EQ(error.step, ModifyContentFlowStep::Verifying);
    EXPECT_FLOAT_EQ(error.progress, 0.5f);
    EXPECT_FALSE(error.isKvp);
    EXPECT_FALSE(error.isInPlaceUpdate);
    // Metrics travel inside the error, so the transfer time and the throttled flag, raised here by
    // a limit of 1 KB/s, are not lost when the download fails.
    EXPECT_FLOAT_EQ(error.metrics.clocks.transferTime, 1.0f);
    EXPECT_TRUE(error.metrics.isDownloadThrottled);
}

}  // namespace
