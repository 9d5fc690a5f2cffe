#include <vel/platform/PreventSleepAssertion.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

using Quarn::Test::TempDir;

// Stands in for logind on a private bus: records the Inhibit call, hands out one end of a pipe
// and notes when every copy of it is closed.
const char* const kFakeLogind = R"(
import dbus, dbus.service, dbus.mainloop.glib, os, sys
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[2])
name = dbus.service.BusName('org.freedesktop.login1', bus)
log = sys.argv[1]
class Manager(dbus.service.Object):
    @dbus.service.method('org.freedesktop.login1.Manager', in_signature='ssss', out_signature='h')
    def Inhibit(self, what, who, why, mode):
        r, w = os.pipe()
        open(log, 'a').write('|'.join([what, who, why, mode]) + '\n')
        GLib.io_add_watch(r, GLib.IO_HUP, self.released)
        handed = dbus.types.UnixFd(w)
        os.close(w)
        return handed
    def released(self, fd, condition):
        open(log, 'a').write('released\n')
        loop.quit()
        return False
Manager(bus, '/org/freedesktop/login1')
open(log + '.ready', 'w').close()
loop = GLib.MainLoop()
GLib.timeout_add_seconds(30, loop.quit)
loop.run()
)";

bool waitFor(const std::string& path) {
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) ::usleep(10000);
    return std::filesystem::exists(path);
}

TEST(PreventSleepAssertion, HoldsALogindIdleLockUntilDestroyed) {
#if defined(__SANITIZE_THREAD__)
    // Debian's Qt is not built for ThreadSanitizer, which then flags QtDBus's own bus thread.
    GTEST_SKIP() << "QtDBus under ThreadSanitizer";
#endif
    QUARN_REQUIRE_TOOL("dbus-daemon");
    TempDir dir;
    const std::string address = "unix:path=" + (dir / "bus");
    const std::string log = dir / "log";
    Quarn::Test::WriteFile(dir / "logind.py", kFakeLogind);
    // Both stop by themselves within 30 seconds.
    const auto started = Quarn::Test::RunShell("(timeout 30 dbus-daemon --session --nofork --address='" + address +
                                               "' >/dev/null 2>&1 &); for i in $(seq 100); do [ -S '" + (dir / "bus") +
                                               "' ] && break; sleep 0.05; done; (timeout 30 " + Quarn::Test::kPython +
                                               " '" + (dir / "logind.py") + "' '" + log + "' '" + address + "' >'" +
                                               (dir / "py.err") + "' 2>&1 &)");
    ASSERT_TRUE(started.ok()) << started.err;
    ASSERT_TRUE(waitFor(log + ".ready")) << Quarn::Test::ReadFile(dir / "py.err");

    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    {
        vel::PreventSleepAssertion guard;
        EXPECT_TRUE(guard.held());
        EXPECT_EQ(Quarn::Test::ReadFile(log), "idle|Quarn|QuarnAppPreventSleepAssertion|block\n");
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    for (int i = 0; i < 500 && Quarn::Test::ReadFile(log).find("released") == std::string::npos; ++i) ::usleep(10000);
    EXPECT_EQ(Quarn::Test::ReadFile(log), "idle|Quarn|QuarnAppPreventSleepAssertion|block\nreleased\n");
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
