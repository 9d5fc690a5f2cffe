// The updater's timers at test scale and its shut-down: the check period, its restart on entering
// Idle and its end; the client-starting period; the pre-termination pause and the last second of
// the machine after its queue stopped.

#include "UpdaterTestHost.h"

namespace updater_test {
namespace {

using SM = UpdaterStateMachine;
using UpdaterTimers = UpdaterFixture;
using UpdaterShutdown = UpdaterFixture;

TEST_F(UpdaterTimers, TicksOfAOneSecondPeriod) {
    if (!vel::isConfigurableBuild) GTEST_SKIP() << "the check interval is a test setting";
    config().set("qa.checkUpdatesIntervalInSeconds", 1, vel::config::ConfigScope::App);
    // The minutes would give none.
    config().set("qa.checkUpdatesIntervalInMinutes", 0, vel::config::ConfigScope::App);
    config().set("updater.fsmtrace", true, vel::config::ConfigScope::App);
    TestHost& h = makeHost();
    start();
    ASSERT_TRUE(waitUntil([&] { return checks.load() >= 3; }));
    EXPECT_TRUE(h.hasUpdateCheckTimer());

    // A check that is held past several periods: the period starts again on entering Idle, so the
    // next tick comes a whole period after the return, not on the old beat.
    h.holdCheckForTests();
    ASSERT_TRUE(waitForState(SM::kUpdateCheck));
    // A tick of the old beat, ignored in UpdateCheck; the check then ends half way to the next.
    const auto ignoredTicks = [&] {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) {
            n += line.message.find("[UpdateCheck]: dispatch event 'EventTimeToCheckUpdate'") != std::string::npos;
        }
        return n;
    };
    const size_t ignored = ignoredTicks();
    ASSERT_TRUE(waitUntil([&] { return ignoredTicks() > ignored; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const int before = checks.load();
    const auto returned = std::chrono::steady_clock::now();
    h.finishCheckForTests();
    ASSERT_TRUE(waitUntil([&] { return checks.load() == before + 1; }));
    ASSERT_TRUE(waitForState(SM::kIdle));
    ASSERT_TRUE(waitForState(SM::kUpdateCheck));
    EXPECT_GE(std::chrono::steady_clock::now() - returned, std::chrono::milliseconds(1000));

    // Zero, re-read from another thread: the running timer stops, and Idle makes none.
    config().set("qa.checkUpdatesIntervalInSeconds", 0, vel::config::ConfigScope::App);
    std::thread([&] { h.startUpdateCheckTimer(); }).join();
    ASSERT_TRUE(waitUntil([&] {
        return logged(vel::LogSeverity::WARN,
                      "UpdateCheck interval negative or zero, disabling periodic update checks") == 1;
    }));
    EXPECT_FALSE(h.hasUpdateCheckTimer());
    h.finishCheckForTests();
    ASSERT_TRUE(waitForState(SM::kIdle));
    EXPECT_FALSE(h.hasUpdateCheckTimer());
}

// -1 falls back to the minutes; any other value, zero included, is the period.
TEST_F(UpdaterTimers, TheIntervalSettings) {
    struct Row {
        const char* name;
        std::optional<int32_t> seconds;
        std::optional<int32_t> minutes;
        bool timer;
    };
    const bool qa = vel::isConfigurableBuild;
    const std::vector<Row> rows = {
            {"defaults: 15 minutes", {}, {}, true},    {"-1 falls back to minutes", -1, 2, true},
            {"seconds zero, minutes set", 0, 15, !qa}, {"minutes zero", -1, 0, !qa},
            {"seconds negative", -5, 15, !qa},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.seconds) config().set("qa.checkUpdatesIntervalInSeconds", *row.seconds, vel::config::ConfigScope::App);
        if (row.minutes) config().set("qa.checkUpdatesIntervalInMinutes", *row.minutes, vel::config::ConfigScope::App);
        TestHost& h = makeHost();
        start();
        EXPECT_EQ(h.hasUpdateCheckTimer(), row.timer);
        resetHost();
        resetConfig();
    }
}

// A client that connects ends the starting period at once, without waiting for its timer.
TEST_F(UpdaterTimers, AClientConnectionEndsTheStartingPeriod) {
    config().set("updater.clientStartingPeriodInSeconds", 2, vel::config::ConfigScope::App);
    TestHost& h = makeHost();
    h.holdCheckForTests();
    const auto made = std::chrono::steady_clock::now();
    h.onInit(kernel());
    ASSERT_TRUE(waitForState(SM::kUpdateCheck));
    const int32_t during = onQueue([&] { return h.getClientState(); });
    const bool early = std::chrono::steady_clock::now() - made < std::chrono::milliseconds(1900);
    if (early) {
        EXPECT_EQ(during, 1);
    }
    h.handleClientConnected();
    EXPECT_EQ(onQueue([&] { return h.getClientState(); }), 0);
    EXPECT_EQ(h.clientConnectionsRun(), 1u);
}

// The period's own end wakes the machine: the tick in Idle starts a check.
TEST_F(UpdaterTimers, TheStartingPeriodsEndWakesTheMachine) {
    config().set("updater.clientStartingPeriodInSeconds", 1, vel::config::ConfigScope::App);
    makeHost();
    start();
    const int first = checks.load();
    ASSERT_TRUE(waitUntil([&] { return checks.load() == first + 1; }));
    EXPECT_EQ(onQueue([&] { return host->getClientState(); }), 0);
}

// Pre-termination acts once: one line, one pause (Idle's pause notifies once), no timers.
TEST_F(UpdaterShutdown, PreTerminationTwiceGivesOnePause) {
    config().set("updater.clientStartingPeriodInSeconds", 300, vel::config::ConfigScope::App);
    TestHost& h = makeHost();
    start();
    probe->clear();
    onQueue([&] {
        h.onPreTerm();
        h.onPreTerm();
    });
    onQueue([] {});
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "Application stopping; pausing client updates"), 1u);
    ASSERT_TRUE(waitUntil([&] { return probe->seen().size() == 1; }));
    EXPECT_EQ(probe->seen(), std::vector<std::string>{"info 3/0/0"});
    EXPECT_FALSE(h.hasUpdateCheckTimer());
    EXPECT_EQ(h.pausesRun(), 0u);
}

// After the queue stopped, onTerm runs the machine itself: a download that reports its pause from
// another thread 200 ms in lets it reach Stopped; one that never reports is left after a second.
// As in the kernel, broadcasting is prohibited meanwhile: what the machine announces on the way
// is dropped without an assertion.
TEST_F(UpdaterShutdown, TerminationDrivesTheMachineForASecond) {
    for (const bool reports : {true, false}) {
        SCOPED_TRACE(reports ? "the pause is reported" : "no report");
        TestHost& h = makeHost();
        h.setUpdateInfoForTests(offer(update::UpdateType::Recommended), false);
        h.setDownloadStartForTests([](vel::services::StreamingDownloadManager&) {
            return vel::Result<vel::services::DownloadStart, DownloadResult>(
                    vel::makeOk(vel::services::DownloadStart{}));
        });
        h.onInit(kernel());
        if (reports) h.downloads->pausedReportAfter = std::chrono::milliseconds(200);
        ASSERT_TRUE(waitForState(SM::kUpdateDownload));
        stopServing();

        const auto began = std::chrono::steady_clock::now();
        {
            const vel::foundation::messaging::ScopedBroadcastProhibition kernelTermination;
            h.onTerm();
        }
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(h.downloads->pauses.load(), 1);
        if (reports) {
            EXPECT_EQ(h.currentStateId(), SM::kStopped);
            EXPECT_EQ(h.status(), update::Status::UpdatePaused);
            EXPECT_GE(took, std::chrono::milliseconds(200));
        } else {
            EXPECT_EQ(h.currentStateId(), SM::kUpdateCancel);
            EXPECT_EQ(h.status(), update::Status::UpdateCancelled);
            EXPECT_GE(took, std::chrono::seconds(1));
            EXPECT_LT(took, std::chrono::seconds(20));
        }
        {
            std::lock_guard lock(connectivity->mutex);
            EXPECT_EQ(connectivity->removed, std::vector<uint32_t>{7});
            connectivity->removed.clear();
        }
        resetHost();
        restartServing();
    }
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "Service stopped event received. "), 2u);
    // Entering UpdateCancel announces the cancelled update in each round.
    EXPECT_GE(logged(vel::LogSeverity::DEBUG, "Update message not sent: the service is stopping"), 2u);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(UpdaterShutdown, AHostNeverStartedReturnsAtOnce) {
    TestHost& h = makeHost();
    h.onTerm();
    EXPECT_EQ(h.currentStateId(), 0);
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "Service stopped event received. "), 1u);
    std::lock_guard lock(connectivity->mutex);
    EXPECT_TRUE(connectivity->removed.empty());
}

}  // namespace
}  // namespace updater_test
