#include <vel/platform/IoKitPower.h>
#include <vel/platform/Logind.h>

#include <quarn/test/LogindMock.h>
#include <quarn/test/QtEvents.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace iokit = vel::platform::iokit;
using Quarn::Test::LogindMock;

constexpr const char kDelayLock[] = "sleep|Quarn|Acknowledging system sleep|delay\n";

bool pumpUntil(const std::function<bool()>& done) { return Quarn::Test::PumpQtEventsUntil(done); }

class IoKitPower : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // Debian's Qt is not built for ThreadSanitizer, which then flags QtDBus's own bus thread.
        GTEST_SKIP() << "QtDBus under ThreadSanitizer";
#endif
    }
    void TearDown() override { vel::platform::logind::setSystemBusAddress({}); }

    void useBus(const LogindMock& logind) { vel::platform::logind::setSystemBusAddress(logind.address()); }

    int argc = 1;
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

TEST_F(IoKitPower, SleepIsDelayedUntilAllowedAndTheLockReturnsBeforeWake) {
    LogindMock logind;
    if (!logind.unavailable().empty()) GTEST_SKIP() << logind.unavailable();
    useBus(logind);

    std::vector<std::pair<uint32_t, std::string>> seen;  // message and the locks logind held then
    iokit::SystemPowerRegistration* self = nullptr;
    iokit::SystemPowerRegistration registration([&](uint32_t message, intptr_t argument) {
        if (message == iokit::kIOMessageSystemWillSleep) self->allowPowerChange(argument);
        seen.emplace_back(message, logind.inhibitors());
    });
    self = &registration;
    ASSERT_TRUE(registration.registered());
    EXPECT_TRUE(registration.holdsSleepDelay());
    EXPECT_EQ(logind.inhibitors(), kDelayLock);

    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0].first, iokit::kIOMessageSystemWillSleep);
    EXPECT_FALSE(registration.holdsSleepDelay());

    ASSERT_TRUE(logind.emitPrepareForSleep(false));
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1].first, iokit::kIOMessageSystemHasPoweredOn);
    EXPECT_EQ(seen[1].second, kDelayLock);
    EXPECT_TRUE(registration.holdsSleepDelay());
}

TEST_F(IoKitPower, WithoutABusNothingRegisters) {
    vel::platform::logind::setSystemBusAddress("unix:path=/nonexistent/quarn-bus");
    iokit::SystemPowerRegistration registration([](uint32_t, intptr_t) {});
    EXPECT_FALSE(registration.registered());
    EXPECT_FALSE(registration.holdsSleepDelay());
    EXPECT_FALSE(iokit::hidIdleTimeNanoseconds().has_value());
}

TEST_F(IoKitPower, IdleTimeFollowsLogindsIdleHint) {
    LogindMock logind;
    if (!logind.unavailable().empty()) GTEST_SKIP() << logind.unavailable();
    useBus(logind);
    EXPECT_EQ(iokit::hidIdleTimeNanoseconds(), 0);

    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t fiveSecondsAgoUs = static_cast<uint64_t>(now.tv_sec - 5) * 1000000u + now.tv_nsec / 1000;
    ASSERT_TRUE(logind.setProperty("IdleSinceHintMonotonic", "dbus.UInt64(" + std::to_string(fiveSecondsAgoUs) + ")"));
    // Not idle: the hint's time does not count.
    EXPECT_EQ(iokit::hidIdleTimeNanoseconds(), 0);
    ASSERT_TRUE(logind.setProperty("IdleHint", "True"));
    const auto idle = iokit::hidIdleTimeNanoseconds();
    ASSERT_TRUE(idle.has_value());
    EXPECT_GE(*idle, 5'000'000'000);
    EXPECT_LT(*idle, 3600'000'000'000);
}

}  // namespace
