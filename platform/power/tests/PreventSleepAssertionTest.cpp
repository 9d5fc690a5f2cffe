#include <vel/platform/PreventSleepAssertion.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace {

TEST(PreventSleepAssertion, WithoutABusNothingIsHeld) {
#if defined(__SANITIZE_THREAD__)
    // Debian's Qt is not built for ThreadSanitizer, which then flags QtDBus's own bus thread.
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
