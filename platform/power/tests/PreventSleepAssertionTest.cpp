#include <vel/platform/PreventSleepAssertion.h>

#include <quarn/test/LogindMock.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace {

bool waitForInhibitors(const Quarn::Test::LogindMock& logind, const std::string& expected) {
    for (int i = 0; i < 500; ++i) {
        if (logind.inhibitors() == expected) return true;
        ::usleep(10000);
    }
    return false;
}

TEST(PreventSleepAssertion, HoldsALogindIdleLockUntilDestroyed) {
#if defined(__SANITIZE_THREAD__)
    // Debian's Qt is not built for ThreadSanitizer, which then flags QtDBus's own bus thread.
    GTEST_SKIP() << "QtDBus under ThreadSanitizer";
#endif
    Quarn::Test::LogindMock logind;
    if (!logind.unavailable().empty()) GTEST_SKIP() << logind.unavailable();

    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
    {
        vel::PreventSleepAssertion guard;
        EXPECT_TRUE(guard.held());
        EXPECT_EQ(logind.inhibitors(), "idle|Quarn|QuarnAppPreventSleepAssertion|block\n");
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_TRUE(waitForInhibitors(logind, "")) << logind.inhibitors();
}

TEST(PreventSleepAssertion, WithoutABusNothingIsHeld) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "QtDBus under ThreadSanitizer";
#endif
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quarn-bus", 1);
    {
        vel::PreventSleepAssertion guard;
        EXPECT_FALSE(guard.held());
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
