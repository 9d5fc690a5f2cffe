/*
 * Drives the power, idle time and process queries against a mock logind and real child processes.
 * In the power tests a sleep signal from the mock travels over D-Bus into the Qt event loop, then
 * to the registered callbacks, the telemetry and the log, so each wait has to pump Qt events. The
 * bus address and the flag must be set before init() runs. The bus address is process-wide, so the
 * tests that set it also clear it.
 */
#include <vel/platform/Logind.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/platform/NotificationObserver.h>
#include <vel/services/platform/PowerState.h>

#include "TestSupport.h"

#include <quarn/test/LogindMock.h>
#include <quarn/test/QtEvents.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

// The power sources are process-wide: ctest runs every test in a process of its own.

namespace {

namespace platform = vel::services::platform;
using platform::PowerStateChangeEvent;
using Quarn::Test::LogindMock;
using vel::foundation::AppEvent;

// One inhibitor as the mock prints it: what is blocked, who holds it, why, and the mode, ended by
// a newline. An exact comparison with this text therefore also rules out a second lock.
constexpr const char kDelayLock[] = "sleep|Quarn|Acknowledging system sleep|delay\n";

bool pumpUntil(const std::function<bool()>& done) { return Quarn::Test::PumpQtEventsUntil(done); }

// The parameter is the value given to flags.power.useIoKit. A skip in SetUp() keeps the test body
// from running, but TearDown() still runs.
class PowerState : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // Debian's Qt is not built for ThreadSanitizer, which then flags QtDBus's own bus thread.
        GTEST_SKIP() << "QtDBus under ThreadSanitizer";
#endif
    }
    void TearDown() override { vel::platform::logind::setSystemBusAddress({}); }

    int argc = 1;
    // QCoreApplication keeps references to argc and argv, so these members are declared before app
    // and destroyed after it.
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

// The lock list and the suspended flag are copied inside the callback, because both may have
// changed by the time the test resumes after its wait.
struct Seen {
    PowerStateChangeEvent event;
    std::string locks;  // logind's locks when the callback ran
    bool suspended;
};

// The same reports from either source; only the system power registration holds a delay lock.
TEST_P(PowerState, SleepAndWakeFromLogindReachEveryCallbackOnce) {
    const bool useIoKit = GetParam();
    LogindMock logind;
    if (!logind.unavailable().empty()) GTEST_SKIP() << logind.unavailable();
    vel::platform::logind::setSystemBusAddress(logind.address());
    platformtest::Environment env;
    env.set("flags.power.useIoKit", useIoKit);

    std::vector<Seen> first, second;
    platform::addPowerStateChangedCb([&](PowerStateChangeEvent e) {
        first.push_back({e, logind.inhibitors(), platform::detail::isSuspended()});
    });
    platform::powerState::init();
    // No pumping comes first: with the flag on, the lock must already be held when init() returns.
    EXPECT_EQ(logind.inhibitors(), useIoKit ? kDelayLock : "");

    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    ASSERT_TRUE(pumpUntil([&] { return first.size() == 1; }));
    EXPECT_EQ(first[0].event, PowerStateChangeEvent::Suspend);
    EXPECT_EQ(first[0].locks, "");  // acknowledged before any listener ran
    EXPECT_TRUE(first[0].suspended);
    ASSERT_EQ(env.services.telemetry.events().size(), 1u);
    EXPECT_EQ(env.services.telemetry.events()[0].getTaxonomy(), "power.state.suspend");
    EXPECT_EQ(env.services.telemetry.appEvents(), std::vector<AppEvent>{AppEvent::HasSlept});

    // A second will-sleep is reported again but reaches no callback twice.
    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    // Waits on the log because the list of callbacks is expected not to grow: first stays at one
    // entry while the log count goes from 1 to 2.
    ASSERT_TRUE(pumpUntil([&] { return env.logCount("System suspend detected") == 2; }));
    // Joins between the suspend and the resume, so the single entry expected below shows that a
    // late listener gets the resume and no replay of the suspend.
    platform::addPowerStateChangedCb([&](PowerStateChangeEvent e) { second.push_back({e, {}, false}); });

    ASSERT_TRUE(logind.emitPrepareForSleep(false));
    ASSERT_TRUE(pumpUntil([&] { return first.size() == 2 && second.size() == 1; }));
    EXPECT_EQ(first[1].event, PowerStateChangeEvent::Resume);
    // The lock is back before the listeners hear of the resume, so the next sleep can be delayed
    // as well.
    EXPECT_EQ(first[1].locks, useIoKit ? kDelayLock : "");
    EXPECT_FALSE(first[1].suspended);
    EXPECT_EQ(second[0].event, PowerStateChangeEvent::Resume);
    EXPECT_EQ(env.logCount("System resume detected"), 1u);
    EXPECT_EQ(env.services.telemetry.events().back().getTaxonomy(), "power.state.resume");

    // The second call must do nothing; a complaint from it would show up in the assert reports
    // checked at the end.
    platform::powerState::term();
    platform::powerState::term();
    // The mock learns of the release through the bus, so the empty list may take a moment to
    // appear.
    EXPECT_TRUE(pumpUntil([&] { return logind.inhibitors().empty(); }));
    // Once the workspace has posted the next will-sleep, no source is left to report it.
    platform::NotificationObserver marker(&vel::platform::appkit::workspaceNotificationCenter(),
                                          vel::platform::appkit::kNSWorkspaceWillSleepNotification);
    int posted = 0;
    marker.notification().addListener(
            {[&posted] { ++posted; }, vel::foundation::Event<>::nextId(), VEL_SOURCE_LOCATION});
    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    ASSERT_TRUE(pumpUntil([&] { return posted == 1; }));
    EXPECT_EQ(env.logCount("System suspend detected"), 2u);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_TRUE(env.asserts.reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, PowerState, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "IoKit" : "Workspace"; });

TEST(PowerStateSources, AFailedRegistrationLeavesNoSource) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "QtDBus under ThreadSanitizer";
#endif
    // No socket exists at this path, so the connection fails without a mock and the registration
    // error is certain.
    vel::platform::logind::setSystemBusAddress("unix:path=/nonexistent/quarn-bus");
    platformtest::Environment env;
    env.set("flags.power.useIoKit", true);
    platform::powerState::init();
    EXPECT_EQ(env.logCount("Power Management, failed to connect the observer, error: [registration failed]"), 1u);
    // Nothing was left behind: a second start does not report a source still there.
    platform::powerState::init();
    EXPECT_TRUE(env.asserts.reports().empty());
    vel::platform::logind::setSystemBusAddress({});
}

TEST(IdleTime, ReadFromLogindInWholeSeconds) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "QtDBus under ThreadSanitizer";
#endif
    // Fractions are cut, not rounded: 1,999,999,999 ns is just under 2 s and gives 1, and
    // 999,999,999 ns gives 0.
    EXPECT_EQ(platform::idleSecondsFromNanoseconds(1'999'999'999), 1.0f);
    EXPECT_EQ(platform::idleSecondsFromNanoseconds(999'999'999), 0.0f);

    vel::platform::logind::setSystemBusAddress("unix:path=/nonexistent/quarn-bus");
    auto missing = platform::getUserIdleTime();
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.peekErrorUnchecked(), "Unable to get idle time.");

    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Builds a monotonic time 7 s in the past, in microseconds. With the clock at 107 s and
    // 500,000,000 ns this is 100 * 1,000,000 + 500,000 = 100,500,000. The cast makes the product
    // 64 bits wide.
    const uint64_t sinceUs = static_cast<uint64_t>(now.tv_sec - 7) * 1000000u + now.tv_nsec / 1000;
    LogindMock logind("{\"IdleHint\": true, \"IdleSinceHintMonotonic\": " + std::to_string(sinceUs) + "}");
    if (!logind.unavailable().empty()) GTEST_SKIP() << logind.unavailable();
    vel::platform::logind::setSystemBusAddress(logind.address());
    auto idle = platform::getUserIdleTime();
    ASSERT_TRUE(idle.isOk());
    EXPECT_GE(idle.peekUnchecked(), 7.0f);
    // A loose limit that leaves room for a slow machine yet catches a wrong unit: 7 s taken as
    // milliseconds would give 7000.
    EXPECT_LT(idle.peekUnchecked(), 3600.0f);
    // The trip through int drops a fraction, so equality holds only for a whole number of seconds.
    EXPECT_EQ(idle.peekUnchecked(), static_cast<float>(static_cast<int>(idle.peekUnchecked())));
    vel::platform::logind::setSystemBusAddress({});
}

TEST(ProcessQueries, ParentPidAndTheFixedWindowAnswer) {
    platformtest::Environment env;
    // The child just sleeps in pause(), which keeps its pid valid while the parent asks about it.
    // It must not return into the test, or a second process would carry on with the test run.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(platform::getParentPid(child), ::getpid());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // Once waitpid() has reaped the child, its process entry is gone: the answer is 0 and one
    // error line is logged. Before the reaping a zombie entry would still be there.
    EXPECT_EQ(platform::getParentPid(child), 0);
    const auto lines = env.services.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, vel::LogSeverity::ERROR);
    // rfind() with position 0 can match only at the start, so a result of 0 means the message
    // begins with this text. The system's reason after it is left open.
    EXPECT_EQ(lines[0].message.rfind("Unable to retrieve process information for pid=[" + std::to_string(child) + "]. ",
                                     0),
              0u)
            << lines[0].message;
    EXPECT_TRUE(platform::isNormalWindowStateAllowed());
}

}  // namespace
