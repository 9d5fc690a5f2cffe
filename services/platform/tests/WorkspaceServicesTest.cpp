/*
 * Checks URL opening, the file viewer and the device mount callbacks by what reaches the system
 * around them. The first two run with a script named xdg-open first on PATH, whose recorded
 * arguments are read back; the viewer tests also point the code at a test bus where the file
 * manager is a mock or absent. The callback tests first post notifications by hand, then mount a
 * real tmpfs in a mount namespace of their own. PATH and the session bus address belong to the
 * whole process, so the opener's destructor and the fixture's TearDown reset them after each use.
 */
#include <vel/platform/MountTableWatcher.h>
#include <vel/platform/WorkspaceOpener.h>
#include <vel/services/platform/WorkspaceServices.h>

#include "TestSupport.h"

#include <quarn/test/DBusMock.h>
#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

namespace platform = vel::services::platform;
namespace appkit = vel::platform::appkit;
using Quarn::Test::DBusMock;
using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

// An xdg-open first on PATH that records each call (its argument count, then one argument a
// line) and exits with the status in its folder's "status" file.
class RecordingOpener {
public:
    // The script finds its folder through $0, so the calls and status files lie beside it and the
    // tests reach them through mDir.
    RecordingOpener() {
        const std::string script = mDir / "xdg-open";
        WriteFile(script,
                  "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$#\" \"$@\" >> \"$d/calls\"\n"
                  "exit \"$(cat \"$d/status\")\"\n");
        ::chmod(script.c_str(), 0755);
        // The script ends by reading this file, so it must exist before the first call.
        setStatus(0);
        const char* path = std::getenv("PATH");
        mOldPath = path != nullptr ? path : "";
        ::setenv("PATH", (mDir.path() + ":" + mOldPath).c_str(), 1);
    }
    ~RecordingOpener() { ::setenv("PATH", mOldPath.c_str(), 1); }

    // Read anew at each call, so a change counts from the next one on.
    void setStatus(int status) { WriteFile(mDir / "status", std::to_string(status)); }
    // One entry per call: its arguments.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> calls;
        std::istringstream in(ReadFile(mDir / "calls"));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> arguments(std::stoul(line));
            for (auto& argument : arguments) std::getline(in, argument);
            calls.push_back(arguments);
        }
        return calls;
    }

private:
    // Members are destroyed after the destructor's body, so PATH no longer names this folder when
    // it goes.
    TempDir mDir{"quarn-opener"};
    std::string mOldPath;
};

TEST(OpenUrlInSystem, HandsOnlyAbsoluteNonFileUrlsToTheOpenerAsOneArgument) {
    // opened is the expected return value, spawned whether the script ran. They differ when the
    // opener itself fails, as with status 3: it was called, yet the result is false.
    struct Case {
        std::string url;
        int status;
        bool opened;
        bool spawned;
    };
    // A shell would expand $(id) and cut the command at &, so the first rows show that the URL
    // arrives unchanged. "FILE:" checks that the case of the scheme does not matter, "-x" and
    // "--help" would be options to the opener, and the last two rows hold control characters.
    const std::vector<Case> cases = {
            {"https://h/?a=$(id)&b=c", 0, true, true},
            {"https://h/?a=$(id)&b=c", 3, false, true},
            {"mailto:someone@example.com", 0, true, true},
            {"file:///etc/passwd", 0, false, false},
            {"FILE:/etc/passwd", 0, false, false},
            {"-x", 0, false, false},
            {"--help", 0, false, false},
            {"//h/path", 0, false, false},
            {"no scheme at all", 0, false, false},
            {"", 0, false, false},
            {"https://h/\n-x", 0, false, false},
            {"https://h/\x7f", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Made anew for each case, so the log lines and calls counted below belong to this URL
        // alone.
        platformtest::Environment env;
        RecordingOpener opener;
        opener.setStatus(c.status);
        EXPECT_EQ(platform::openUrlInSystem(c.url), c.opened);
        const auto calls = opener.calls();
        if (c.spawned) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0], std::vector<std::string>{c.url});
        } else {
            EXPECT_TRUE(calls.empty());
            const auto lines = env.services.logger.lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].severity, vel::LogSeverity::WARN);
            // The refused text itself stays out of the log.
            if (!c.url.empty()) {
                // An empty string is found in every text, so the empty URL is left out of this
                // check.
                EXPECT_EQ(lines[0].message.find(c.url), std::string::npos);
            }
        }
    }
}

class FileViewer : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // Debian's Qt is not built for ThreadSanitizer, which then flags QtDBus's own bus thread.
        GTEST_SKIP() << "QtDBus under ThreadSanitizer";
#endif
    }
    // Runs after a skipped or failed test too. The bus behind the address ends with the mock in
    // the test body, so the next test must not inherit it.
    void TearDown() override { appkit::setSessionBusAddress({}); }

    // A file whose name needs percent-encoding in its URL.
    std::string makeFile() {
        const std::string file = dir / "a b";
        WriteFile(file, "x");
        return file;
    }

    int argc = 1;
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
    // QCoreApplication keeps references to argc and argv for its whole life, so they are members
    // declared before it: built earlier, destroyed later.
    QCoreApplication app{argc, argv};
    TempDir dir{"quarn-viewer"};
    RecordingOpener opener;
};

TEST_F(FileViewer, AskTheFileManagerToShowTheFile) {
    DBusMock fileManager({"--session", "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                          "org.freedesktop.FileManager1"},
                         "org.freedesktop.FileManager1");
    if (!fileManager.unavailable().empty()) GTEST_SKIP() << fileManager.unavailable();
    const std::string object =
            "obj = bus.get_object('org.freedesktop.FileManager1', '/org/freedesktop/FileManager1')\n";
    // The mock knows no ShowItems until it is added here, before the code under test calls it. The
    // signature "ass" is an array of strings followed by one string.
    ASSERT_TRUE(fileManager
                        .python(object + "obj.AddMethod('org.freedesktop.FileManager1', 'ShowItems', 'ass', '', '', "
                                         "dbus_interface='org.freedesktop.DBus.Mock')")
                        .ok());
    appkit::setSessionBusAddress(fileManager.address());

    platform::selectFileInFileViewer(makeFile().c_str());

    // Prints a line per recorded call: the URLs joined by "|", then ";" and the second argument.
    const auto calls = fileManager.python(object +
                                          "for _, args in obj.GetMethodCalls('ShowItems', "
                                          "dbus_interface='org.freedesktop.DBus.Mock'):\n"
                                          "    print('|'.join(str(u) for u in args[0]) + ';' + str(args[1]))\n");
    ASSERT_TRUE(calls.ok()) << calls.err;
    // A single line proves a single call; it holds one URL, with the blank as %20, and an empty
    // second argument.
    EXPECT_EQ(calls.out, "file://" + dir.path() + "/a%20b;\n");
    // With a file manager that answers, the folder must not be opened as well.
    EXPECT_TRUE(opener.calls().empty());
}

TEST_F(FileViewer, WithoutAFileManagerOnTheBusTheFolderIsOpened) {
    // A bus on which nobody serves org.freedesktop.FileManager1.
    DBusMock other({"--session", "org.example.Other", "/org/example/Other", "org.example.Other"}, "org.example.Other");
    if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
    appkit::setSessionBusAddress(other.address());

    platform::selectFileInFileViewer(makeFile().c_str());

    // The opener gets the folder as a plain path, neither the file nor a file URL.
    EXPECT_EQ(opener.calls(), std::vector<std::vector<std::string>>{{dir.path()}});
}

using Notification = vel::foundation::Event<>;

TEST(DeviceMountCallbacks, IdsAreDistinctAndRemovingOneLeavesTheOthers) {
    platformtest::Environment env;
    std::atomic<int> first{0}, second{0}, unmounted{0};
    const uint32_t a = platform::addDeviceMountCb([&] { ++first; });
    const uint32_t b = platform::addDeviceMountCb([&] { ++second; });
    const uint32_t u = platform::addDeviceUnmountCb([&] { ++unmounted; });
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(b, u);

    auto& center = appkit::NotificationCenter::defaultCenter();
    // The counters are checked without waiting, so the callbacks must have run by the time post
    // returns.
    center.post(appkit::kNSWorkspaceDidMountNotification, appkit::sharedWorkspace());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(unmounted, 0);

    EXPECT_TRUE(platform::removeDeviceMountCb(a));
    // An id is good for one removal; the second finds nothing.
    EXPECT_FALSE(platform::removeDeviceMountCb(a));
    EXPECT_FALSE(platform::removeDeviceMountCb(u));  // an unmount id names no mount callback
    EXPECT_FALSE(platform::removeDeviceUnmountCb(0xfffffff0u));
    // The first callback is gone by now and stays at 1, while the second, still registered, goes
    // to 2.
    center.post(appkit::kNSWorkspaceDidMountNotification, appkit::sharedWorkspace());
    center.post(appkit::kNSWorkspaceDidUnmountNotification, appkit::sharedWorkspace());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(unmounted, 1);
    EXPECT_TRUE(platform::removeDeviceMountCb(b));
    EXPECT_TRUE(platform::removeDeviceUnmountCb(u));
    // The refused removals above are plain false results and must raise no assertion.
    EXPECT_TRUE(env.asserts.reports().empty());
}

// Runs inside a mount namespace of its own, where it may mount.
TEST(DeviceMountCallbacks, ATmpfsMountedAndUnmountedInTheNamespaceReachTheCallbacks) {
    // The first pass only finds out whether unshare is permitted and runs the test again inside a
    // new namespace; the return keeps that outer process from mounting. Private propagation keeps
    // the mounts of the rerun out of the namespace it came from.
    if (!Quarn::Test::InRerun()) {
        const auto probe = Quarn::Test::RunCommand({"unshare", "-m", "true"});
        if (!probe.ok()) GTEST_SKIP() << "unshare -m refused: " << probe.err;
        QUARN_RERUN_THROUGH({"unshare", "-m", "--propagation", "private"});
        return;
    }
    platformtest::Environment env;
    TempDir dir{"quarn-mount"};
    const std::string point = dir / "volume";
    ASSERT_EQ(::mkdir(point.c_str(), 0700), 0);

    std::atomic<int> mounted{0}, other{0}, unmounted{0};
    const uint32_t first = platform::addDeviceMountCb([&] { ++mounted; });
    const uint32_t second = platform::addDeviceMountCb([&] { ++other; });
    platform::addDeviceUnmountCb([&] { ++unmounted; });
    // Checked before the first mount, since the steps below depend on the watcher to notice it.
    ASSERT_TRUE(appkit::mountNotificationsWatching());

    ASSERT_EQ(::mount("quarn-test", point.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    // The news comes from the watcher some time after mount has returned, so the test polls
    // instead of checking at once.
    EXPECT_TRUE(platformtest::waitUntil([&] { return mounted == 1 && other == 1; }));
    EXPECT_EQ(unmounted, 0);

    ASSERT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
    EXPECT_TRUE(platformtest::waitUntil([&] { return unmounted == 1; }));
    EXPECT_EQ(mounted, 1);

    EXPECT_TRUE(platform::removeDeviceMountCb(first));
    ASSERT_EQ(::mount("quarn-test", point.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    // other reaching 2 shows that the second mount was delivered. Only then does mounted, still 1
    // at the end, prove that the removed callback was left out.
    EXPECT_TRUE(platformtest::waitUntil([&] { return other == 2; }));
    ASSERT_EQ(::umount2(point.c_str(), 0), 0);
    EXPECT_TRUE(platformtest::waitUntil([&] { return unmounted == 2; }));
    EXPECT_EQ(mounted, 1);
    EXPECT_TRUE(platform::removeDeviceMountCb(second));
}

}  // namespace
