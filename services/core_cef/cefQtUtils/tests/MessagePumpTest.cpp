/*
 * Runs CefQtMessagePump against a real Qt event loop and judges it by two records: the loop calls
 * counted by cefstandin and the lines kept by the recording logger. The pump's worker thread
 * queues calls that run once the main thread processes events, so a test that spins lets them
 * through, while one that sleeps makes the main thread look busy. The fixture renews both records
 * and the config singleton for each test, and the flag is set before the pump is built.
 */
#include <vel/services/cefQtUtils/CefBrowserItem.h>
#include <vel/services/cefQtUtils/CefQtMessagePump.h>

#include "InertBrowserItem.h"

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <cef/Cef.h>
#include <quarn/test/QtGuiApplication.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vel::services::cefQtUtils;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::AssertLevel;
using vel::foundation::utils::Singleton;
using Clock = std::chrono::steady_clock;

// A ceiling, not a delay: a wait ends as soon as its condition holds, and running into this limit
// fails the test.
constexpr auto kDeadline = std::chrono::seconds(60);

// The pump reads only the window kind and the visibility.
using FakeItem = vel::services::cefQtUtils::test::InertBrowserItem;

class MessagePumpFixture : public Quarn::Test::QtGuiTest {
protected:
    void SetUp() override {
        QtGuiTest::SetUp();
        // Absolute counts, such as exactly one call after pumpMessageLoopFor(0), rely on starting
        // from zero.
        cefstandin::reset();
        mConfig = &Singleton<ConfigSystem>::create();
        mConfig->set("experimentSystemStatus", "loaded", ConfigScope::Experiment);
        mServices = std::make_unique<vel::foundation::testing::RecordingServices>();
    }
    void TearDown() override {
        // Calls a test left queued go with their pump; spin them away before the next test.
        QCoreApplication::processEvents();
        mServices.reset();
        Singleton<ConfigSystem>::destroy();
        cefstandin::shutdown();
    }

    void setDynamic(bool on) {
        mConfig->set("features.cef_pump_dynamic", on ? "true" : "false", ConfigScope::Experiment);
    }

    // Runs the event loop until done holds; false at the deadline.
    static bool spinUntil(const std::function<bool()>& done) {
        const auto end = Clock::now() + kDeadline;
        // done is asked before the clock, so a condition that already holds returns true without
        // processing any events.
        while (!done()) {
            if (Clock::now() > end) return false;
            // Without WaitForMoreEvents this returns once nothing is pending, so the loop polls.
            // The 5 ms keeps a full queue from putting off the next look at done.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& line : mServices->logger.lines()) {
            // rfind at position 0 matches the start of the line alone: "CEF message pump:" does
            // not pick up "Starting CEF message pump: High".
            if (line.message.rfind(prefix, 0) == 0) found.push_back(line.message);
        }
        return found;
    }

    ConfigSystem* mConfig = nullptr;
    std::unique_ptr<vel::foundation::testing::RecordingServices> mServices;
};

using CefQtMessagePumpTest = MessagePumpFixture;

TEST_F(CefQtMessagePumpTest, FlagOffRunsHighOnTheMainThreadOneCallAtATime) {
    setDynamic(false);
    CefQtMessagePump pump(PumpStatus::High);
    EXPECT_EQ(pump.workerIntervalMs(), 16u);
    pump.start();
    ASSERT_TRUE(spinUntil([] { return cefstandin::messageLoopCallCount() >= 5; }));

    // The main thread away for a while: the worker waits for its one queued call.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The 300 ms cover about 18 High intervals of 16 ms. A worker that queued a call for each
    // would have them all delivered by the next processEvents; one more call at most shows that no
    // backlog builds up.
    const size_t before = cefstandin::messageLoopCallCount();
    QCoreApplication::processEvents();
    EXPECT_LE(cefstandin::messageLoopCallCount(), before + 1);

    FakeItem windowed(true);
    windowed.toggleBrowserVisibility(false);
    // With the flag on, having no visible browser leads to Idle and 100 ms; with it off the report
    // must change nothing.
    pump.notifyBrowserVisibilityChanged(&windowed);
    EXPECT_EQ(pump.status(), PumpStatus::High);
    EXPECT_EQ(pump.workerIntervalMs(), 16u);
    pump.stop();

    for (const auto& call : cefstandin::messageLoopCalls()) EXPECT_EQ(call.thread, std::this_thread::get_id());
    EXPECT_EQ(cefstandin::wrongThreadCalls(), 0);
    EXPECT_TRUE(lines("CEF message pump:").empty());
    EXPECT_EQ(lines("Starting CEF message pump: High").size(), 1u);
    EXPECT_EQ(lines("Stopping CEF message pump: High").size(), 1u);
}

TEST_F(CefQtMessagePumpTest, VisibleBrowsersSetTheLevel) {
    setDynamic(true);
    CefQtMessagePump pump(PumpStatus::Idle);
    EXPECT_EQ(pump.workerIntervalMs(), 100u);
    FakeItem windowed(true);
    FakeItem offscreen(false);
    struct Step {
        FakeItem* item;
        bool visible;
        PumpStatus level;
        uint64_t interval;
        bool logs;
    };
    // The steps build on one another, since pump and items live through the loop. A visible
    // windowed browser gives High, an offscreen one alone gives Low, none gives Idle. A line is
    // logged when the level changes: showing the offscreen item while the windowed one holds High
    // logs nothing, and hiding the windowed one then drops 16 ms to 33 ms with one line.
    const Step steps[] = {
            {&windowed, true, PumpStatus::High, 16, true},     {&offscreen, true, PumpStatus::High, 16, false},
            {&windowed, true, PumpStatus::High, 16, false},  // repeated report
            {&windowed, false, PumpStatus::Low, 33, true},     {&offscreen, false, PumpStatus::Idle, 100, true},
            {&offscreen, false, PumpStatus::Idle, 100, false},  // never visible again
    };
    for (const auto& step : steps) {
        mServices->logger.clear();
        // The item must change first, because the pump reads the visibility from it when notified.
        step.item->toggleBrowserVisibility(step.visible);
        pump.notifyBrowserVisibilityChanged(step.item);
        EXPECT_EQ(pump.status(), step.level);
        EXPECT_EQ(pump.workerIntervalMs(), step.interval);
        const auto changes = lines("CEF message pump: ");
        if (step.logs) {
            ASSERT_EQ(changes.size(), 1u);
            EXPECT_EQ(changes[0], "CEF message pump: " + toString(step.level));
        } else {
            EXPECT_TRUE(changes.empty());
        }
    }
    pump.notifyBrowserVisibilityChanged(nullptr);
    EXPECT_EQ(pump.status(), PumpStatus::Idle);
}

TEST_F(CefQtMessagePumpTest, ScheduledWorkOutpacesTheIdleInterval) {
    setDynamic(true);
    CefQtMessagePump pump(PumpStatus::Idle);
    pump.start();
    // Waits for the first call so that the start of the worker is not part of the measured rate.
    ASSERT_TRUE(spinUntil([] { return cefstandin::messageLoopCallCount() >= 1; }));

    auto rate = [&](size_t calls) {
        const size_t from = cefstandin::messageLoopCallCount();
        const auto start = Clock::now();
        // A timeout is recorded but does not leave the test, so the scheduler thread below still
        // gets joined.
        EXPECT_TRUE(spinUntil([&] { return cefstandin::messageLoopCallCount() >= from + calls; }));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return static_cast<double>(calls) / seconds;
    };
    // At 100 ms per call, four calls take roughly 0.4 s, which is about 10 per second.
    const double idle = rate(4);

    std::atomic<bool> scheduling{true};
    std::thread scheduler([&] {
        while (scheduling.load()) {
            pump.scheduleWork(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const double scheduled = rate(40);
    scheduling = false;
    // The thread holds a reference to the pump, so it has to end before the pump is stopped and
    // destroyed.
    scheduler.join();
    pump.stop();
    EXPECT_GT(scheduled, 3 * idle) << "idle " << idle << "/s, scheduled " << scheduled << "/s";
}

TEST_F(CefQtMessagePumpTest, PumpForZeroCallsOnceAndUnknownLevels) {
    CefQtMessagePump pump(PumpStatus::High);
    // The pump is not started, so no worker adds to the count: the calls are made before
    // pumpMessageLoopFor returns, one even for a span of 0 ms.
    pump.pumpMessageLoopFor(0);
    EXPECT_EQ(cefstandin::messageLoopCallCount(), 1u);
    pump.pumpMessageLoopFor(20);
    EXPECT_GT(cefstandin::messageLoopCallCount(), 2u);

    vel::foundation::testing::AssertRecorder asserts;
    EXPECT_EQ(toString(static_cast<PumpStatus>(3)), "Unknown");
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Error);
    EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
    EXPECT_EQ(reports[0].message, "Invalid PumpStatus value[3]");
    // An unknown level falls back to the interval of Idle.
    EXPECT_EQ(pumpIntervalMs(static_cast<PumpStatus>(7)), 100u);
}

TEST_F(CefQtMessagePumpTest, DestroyedWithoutStopStopsWithinItsDeadline) {
    auto pump = std::make_unique<CefQtMessagePump>(PumpStatus::High);
    pump->start();
    ASSERT_TRUE(spinUntil([] { return cefstandin::messageLoopCallCount() >= 2; }));
    const auto start = Clock::now();
    pump.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1) + std::chrono::seconds(10));
    EXPECT_EQ(lines("Emergency stop, always call stop first").size(), 1u);
}

TEST_F(CefQtMessagePumpTest, CallStillQueuedWhenThePumpGoesIsDropped) {
    auto pump = std::make_unique<CefQtMessagePump>(PumpStatus::High);
    pump->start();
    // Not spun: the worker's first call stays queued behind the stop.
    pump->stop();
    pump.reset();
    // A queued call that outlived the pump would run here and raise the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(cefstandin::messageLoopCallCount(), 0u);
}

TEST_F(CefQtMessagePumpTest, StopWhileTheWorkerWaitsReturns) {
    CefQtMessagePump pump(PumpStatus::Idle);
    pump.start();
    pump.stop();
    EXPECT_TRUE(lines("UI thread").empty());
}

using CefQtMessagePumpStalls = MessagePumpFixture;

TEST_F(CefQtMessagePumpStalls, StartupStallIsReportedOnceThenClosed) {
    CefQtMessagePump pump(PumpStatus::High);
    pump.start();
    // Six seconds without events outlast the stall limit of about five, so the worker reports
    // during the sleep. The closing line can come only once spinning lets the queued call run.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    ASSERT_TRUE(spinUntil([&] { return lines("UI thread startup stall").size() == 1; }));
    pump.stop();
    const auto first = lines("UI thread has not serviced");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("during startup"), std::string::npos) << first[0];
    // Reads the milliseconds after the first '['. Without a bracket, npos + 1 wraps to 0 and stol
    // throws on the leading text, which also fails the test.
    const auto ms = std::stol(first[0].substr(first[0].find('[') + 1));
    EXPECT_GE(ms, 4900);
    const auto closing = lines("UI thread startup stall");
    EXPECT_NE(closing[0].find("stall ended"), std::string::npos) << closing[0];
    const auto total = std::stol(closing[0].substr(closing[0].find('[') + 1));
    // The closing line gives the length of the whole stall, so it must cover the 6 s sleep, less
    // 100 ms of tolerance.
    EXPECT_GE(total, 5900);
}

TEST_F(CefQtMessagePumpStalls, StopDuringAStallClosesTheReport) {
    CefQtMessagePump pump(PumpStatus::High);
    pump.start();
    // The main thread never spins: stop falls inside the stall.
    const auto end = Clock::now() + kDeadline;
    // Sleeps instead of calling spinUntil, since processing events would serve the queued call and
    // end the stall.
    while (lines("UI thread has not serviced").empty() && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pump.stop();
    EXPECT_EQ(lines("UI thread has not serviced").size(), 1u);
    EXPECT_EQ(lines("UI thread startup stall").size(), 1u);
}

}  // namespace
