#include <config/ZelSharedConfig.h>

#include "../tools/tests/ZelHostSupport.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <semaphore.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every case starts without a block and leaves none behind: names of the test's own, or the
// user's with the cases of every test run on the machine taking turns (ZelHostTest::SharedFlagsNames).
class SharedFlags : public ::testing::Test {
protected:
    void SetUp() override {
        mNames = std::make_unique<ZelHostTest::SharedFlagsNames>();
        ASSERT_TRUE(mNames->usable()) << "the user's names are another test's";
        removeNames();
    }
    void TearDown() override {
        if (!mNames) return;
        removeNames();
        mNames.reset();
    }
    // This user's names, and as root those of user 65534, whom the tests run as well.
    void removeNames() { mNames->remove(); }
    std::string blockOf(unsigned uid) const { return mNames->blockOf(uid); }
    std::string semaphoreOf(unsigned uid) const { return mNames->semaphoreOf(uid); }
    static constexpr unsigned kOtherUser = ZelHostTest::SharedFlagsNames::kOtherUser;
    // One process running the tool with these arguments; its output.
    static std::string run(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{ZEL_FLAGS_TOOL};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = Quarn::Test::RunCommand(argv);
        EXPECT_TRUE(result.ok()) << result.out << result.err;
        return result.out;
    }
    static std::string mode(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return "missing";
        char text[8];
        std::snprintf(text, sizeof text, "%o", unsigned(st.st_mode & 07777));
        return text;
    }

    std::unique_ptr<ZelHostTest::SharedFlagsNames> mNames;
};

TEST_F(SharedFlags, ProcessesShareTheBlockAndALaterSetterKeepsWhatOthersSet) {
    EXPECT_EQ(run({"log?", "menu?", "state"}), "log 0\nmenu 0\nunmapped enabled=0 api=0\n");
    run({"log=1"});
    // A game maps the block with its first setter; the readers see what the other process set.
    EXPECT_EQ(run({"usage=4242", "log?"}), "log 1\n");
    EXPECT_EQ(mode(blockOf(::geteuid())), "600");
    EXPECT_EQ(mode(semaphoreOf(::geteuid())), "600");
    struct stat st {};
    ASSERT_EQ(::stat(blockOf(::geteuid()).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, ::sysconf(_SC_PAGESIZE));
    // A third process's EnableZel(false) keeps byte 1.
    EXPECT_EQ(run({"enable=0", "state"}), "bytes 0101 enabled=0 api=0\n");
    EXPECT_EQ(run({"usage=1", "log?", "state"}), "log 1\nbytes 0101 enabled=0 api=1\n");
    run({"menu=1"});
    EXPECT_EQ(run({"usage=1", "menu?", "log=0", "log?"}), "menu 1\nlog 0\n");
}

struct Row {
    const char* name;
    std::vector<std::string> before;  // run first, in a process of its own (empty: none)
    std::vector<std::string> steps;
    const char* expected;
};

TEST_F(SharedFlags, TheSettersRows) {
    const std::vector<Row> rows = {
            {"a new block has byte 0 set", {}, {"log=0", "state"}, "bytes 1000 enabled=0 api=0\n"},
            {"SetZelAPIUsage(0) changes no process flag", {}, {"usage=0", "state"}, "bytes 1000 enabled=0 api=0\n"},
            {"SetZelAPIUsage(pid) makes it available", {}, {"usage=4321", "state"}, "bytes 1001 enabled=1 api=1\n"},
            {"SetZelAPI(true) likewise", {}, {"api=1", "state"}, "bytes 1001 enabled=1 api=1\n"},
            {"disabled first: in use but not available",
             {},
             {"enable=0", "usage=4321", "state"},
             "bytes 0001 enabled=0 api=1\n"},
            {"no setter resets the process flags",
             {},
             {"usage=7", "usage=0", "api=0", "state"},
             "bytes 1000 enabled=1 api=1\n"},
            {"EnableZel(true) with byte 3 set by another process",
             {"usage=5"},
             {"enable=1", "state"},
             "bytes 1001 enabled=1 api=0\n"},
            {"EnableZel(false) with byte 3 set", {"usage=5"}, {"enable=0", "state"}, "bytes 0001 enabled=0 api=0\n"},
            {"byte 3 set but byte 0 cleared",
             {"enable=0", "usage=5"},
             {"api=1", "state"},
             "bytes 0001 enabled=0 api=1\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        removeNames();
        if (!row.before.empty()) run(row.before);
        EXPECT_EQ(run(row.steps), row.expected);
    }
}

TEST_F(SharedFlags, OneMappingPerProcessAndFreeRemovesTheNames) {
    // SetZelAPI maps with attach, EnableZelLog without: the second call reuses the mapping.
    EXPECT_EQ(run({"api=1", "log=1", "state"}), "bytes 1101 enabled=1 api=1\n");
    removeNames();
    EXPECT_EQ(run({"log=1", "free", "state", "log?"}), "unmapped enabled=0 api=0\nlog 0\n");
    // free removed the names: the next process starts a new block.
    EXPECT_EQ(mode(blockOf(::geteuid())), "missing");
    EXPECT_EQ(run({"menu=1", "enable=0", "log?", "state"}), "log 0\nbytes 0010 enabled=0 api=0\n");
}

// Two users: each has a block and a semaphore of its own, 0600, and sees only its own values.
TEST_F(SharedFlags, TwoUsersEachOpenTheirOwnBlock) {
    Quarn::Test::AnotherUser user(ZEL_FLAGS_TOOL);
    QUARN_REQUIRE_ANOTHER_USER(user);
    run({"log=1"});
    const auto other = user.Run({user.program(), "usage=7", "log?", "state"});
    EXPECT_EQ(other.out, "log 0\nbytes 1001 enabled=1 api=1\n") << other.err;
    EXPECT_EQ(user.Run({user.program(), "menu=1"}).err, "");
    EXPECT_EQ(run({"usage=7", "log?", "menu?"}), "log 1\nmenu 0\n");
    for (const unsigned uid : {unsigned(::geteuid()), kOtherUser}) {
        SCOPED_TRACE("user " + std::to_string(uid));
        for (const std::string& path : {blockOf(uid), semaphoreOf(uid)}) {
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
            EXPECT_EQ(st.st_uid, uid) << path;
            EXPECT_EQ(mode(path), "600") << path;
        }
    }
}

// What lies under the user's names and is not the user's own regular file of mode 0600 and the
// block's size: refused before it is mapped, with one ERROR line in the log, the overlay off and
// the file as it was. The rows are user 65534's: planted under the names of the user running the
// tests, they would meet that user's games in other tests.
TEST_F(SharedFlags, ABlockThatIsNotTheUsersOwnIsRefusedUnmappedAndTheOverlayStaysOff) {
    Quarn::Test::AnotherUser user(ZEL_FLAGS_TOOL);
    QUARN_REQUIRE_ANOTHER_USER(user);
    const unsigned uid = kOtherUser;
    Quarn::Test::TempDir data("zel-flags-data");
    ::chmod(data.path().c_str(), 0755);
    ASSERT_EQ(::chown(data.path().c_str(), uid, uid), 0);
    const off_t page = ::sysconf(_SC_PAGESIZE);
    const std::string target = data / "target";
    struct Plant {
        const char* name;
        std::string path;
        mode_t mode;
        off_t size;
        bool rootOwns = false;  // another user's
        bool link = false;      // a link to a file of the user's, of the right mode and size
    };
    std::vector<Plant> rows = {{"a block of mode 0644", blockOf(uid), 0644, page},
                               {"an empty block", blockOf(uid), 0600, 0},
                               {"a block of 100 bytes", blockOf(uid), 0600, 100},
                               {"a link to a block", blockOf(uid), 0600, page, false, true},
                               {"a semaphore of mode 0644", semaphoreOf(uid), 0644, 32},
                               {"another user's block, open to all", blockOf(uid), 0666, page, true},
                               {"another user's semaphore, open to all", semaphoreOf(uid), 0666, 32, true}};
    for (const Plant& row : rows) {
        SCOPED_TRACE(row.name);
        removeNames();
        ::unlink(target.c_str());
        std::error_code error;
        std::filesystem::remove_all(data / "Ambrel", error);
        const std::string file = row.link ? target : row.path;
        const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
        const std::string bytes(size_t(row.size), '\x5a');
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        EXPECT_EQ(::fchmod(fd, row.mode), 0);
        EXPECT_EQ(::fchown(fd, row.rootOwns ? 0 : uid, row.rootOwns ? 0 : uid), 0);
        ::close(fd);
        if (row.link) {
            ASSERT_EQ(::symlink(target.c_str(), row.path.c_str()), 0);
        }
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);

        const std::vector<std::string> steps = {"logger", "log=1", "usage=5", "api=1", "log?", "maps?", "state"};
        std::vector<std::string> command = {"env", "XDG_DATA_HOME=" + data.path(), user.program()};
        command.insert(command.end(), steps.begin(), steps.end());
        const auto result = user.Run(command);
        EXPECT_EQ(result.out, "log 0\nmaps 0\nunmapped enabled=0 api=0\n") << result.err;

        std::string log;
        for (const auto& entry : std::filesystem::directory_iterator(data / "Ambrel/Logs", error))
            log += Quarn::Test::ReadFile(entry.path());
        size_t errors = 0;
        for (const std::string& line : Quarn::Test::Lines(log)) errors += line.rfind("ERROR\t", 0) == 0;
        EXPECT_EQ(errors, 1u) << log;
        EXPECT_NE(log.find("Refusing shared memory " + row.path), std::string::npos) << log;
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_TRUE(Quarn::Test::ReadFile(file) == bytes) << "the planted file was written";
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
    removeNames();
}

// libZel.so: the C API, the flag setters and the interposed Xlib functions are all it exports; its
// own allocation operators stay inside it, so a game's allocations are not counted.
TEST_F(SharedFlags, TheSharedLibraryExportsTheAPIOnly) {
    const auto symbols = Quarn::Test::RunCommand({"nm", "-D", "--defined-only", LIBZEL});
    ASSERT_TRUE(symbols.ok()) << symbols.err;
    std::vector<std::string> names;
    std::istringstream lines(symbols.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) names.push_back(line.substr(line.rfind(' ') + 1));
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> wanted = {"AmbrelZelInit_impl",
                                       "AmbrelZelProcessEvents_impl",
                                       "AmbrelZelReset_impl",
                                       "AmbrelZelResize",
                                       "AmbrelZelResize_impl",
                                       "AmbrelZelSetLoggingContext",
                                       "AmbrelZelShutdown_impl",
                                       "AmbrelZelUpdate_impl",
                                       "EnableZel",
                                       "EnableZelDebugMenu",
                                       "EnableZelLog",
                                       "SetZelAPI",
                                       "SetZelAPIUsage"};
    // The Xlib functions the hook mode interposes.
    const std::vector<std::string> interposed = {
            "XCheckIfEvent",     "XCheckMaskEvent", "XCheckTypedEvent", "XCheckTypedWindowEvent",
            "XCheckWindowEvent", "XEventsQueued",   "XIfEvent",         "XMaskEvent",
            "XNextEvent",        "XPeekEvent",      "XPeekIfEvent",     "XPending",
            "XQueryKeymap",      "XWindowEvent"};
    // And the xcb event functions, with the two that say which connections a game reads so.
    const std::vector<std::string> xcb = {"XSetEventQueueOwner", "xcb_disconnect", "xcb_poll_for_event",
                                          "xcb_poll_for_queued_event", "xcb_wait_for_event"};
    // And the cursor functions.
    const std::vector<std::string> cursor = {
            "XChangeActivePointerGrab", "XDefineCursor",  "XDestroyWindow", "XFixesHideCursor",
            "XFixesShowCursor",         "XFreeCursor",    "XGrabPointer",   "XQueryPointer",
            "XUndefineCursor",          "XUngrabPointer", "XUnmapWindow",   "XWarpPointer"};
    // And the user lock, which the close of a display gives up around libZel's waits.
    const std::vector<std::string> locks = {"XLockDisplay", "XUnlockDisplay"};
    // And the game's server grabs, while which the overlay's own connection is not used.
    const std::vector<std::string> grabs = {"XGrabServer", "XUngrabServer"};
    // And the GLX, EGL and GL frame and context functions, their lookups, and dlopen.
    const std::vector<std::string> gl = {"dlopen",
                                         "eglCreateContext",
                                         "eglCreatePlatformWindowSurface",
                                         "eglCreatePlatformWindowSurfaceEXT",
                                         "eglCreateWindowSurface",
                                         "eglDestroyContext",
                                         "eglDestroySurface",
                                         "eglGetDisplay",
                                         "eglGetPlatformDisplay",
                                         "eglGetPlatformDisplayEXT",
                                         "eglGetProcAddress",
                                         "eglSwapBuffers",
                                         "eglSwapBuffersWithDamageEXT",
                                         "eglSwapBuffersWithDamageKHR",
                                         "eglSwapInterval",
                                         "glFlush",
                                         "glXCreateContext",
                                         "glXCreateContextAttribsARB",
                                         "glXCreateWindow",
                                         "glXDestroyContext",
                                         "glXDestroyWindow",
                                         "glXGetProcAddress",
                                         "glXGetProcAddressARB",
                                         "glXSwapBuffers",
                                         "glXSwapIntervalEXT",
                                         "glXSwapIntervalMESA"};
    wanted.insert(wanted.end(), cursor.begin(), cursor.end());
    wanted.insert(wanted.end(), interposed.begin(), interposed.end());
    wanted.insert(wanted.end(), gl.begin(), gl.end());
    wanted.insert(wanted.end(), xcb.begin(), xcb.end());
    wanted.insert(wanted.end(), locks.begin(), locks.end());
    wanted.insert(wanted.end(), grabs.begin(), grabs.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(names, wanted) << symbols.out;

    const auto libraries = Quarn::Test::RunCommand({"ldd", LIBZEL});
    ASSERT_TRUE(libraries.ok()) << libraries.err;
    EXPECT_EQ(libraries.out.find("libQt"), std::string::npos) << libraries.out;
    EXPECT_EQ(libraries.out.find("libGL"), std::string::npos) << libraries.out;
    EXPECT_EQ(libraries.out.find("not found"), std::string::npos) << libraries.out;

    Quarn::Test::TempDir home("zel-dlopen");
    Quarn::Test::ScopedEnv homeEnv("HOME", home.path());
    Quarn::Test::ScopedEnv data("XDG_DATA_HOME", home / "data");
    const auto probe = Quarn::Test::RunCommand({ZEL_DLOPEN_PROBE, LIBZEL});
    ASSERT_TRUE(probe.ok()) << probe.out << probe.err;
    EXPECT_EQ(probe.out, "init=0 during=0 after=0 shutdown=0\n");
}

// A configurable build's tests give the names a suffix of their own, which must stay one name in
// /dev/shm: any other value than 1 to 32 letters, digits, '-' or '_' leaves the user's names. A
// release build never reads it: games and hosts of other builds find each other by the names.
TEST(SharedFlagsDevelopment, OnlyAConfigurableBuildTakesATestsSuffixAndOnlyOneThatStaysAName) {
    const std::string user = std::to_string(::geteuid());
    const struct {
        std::string value;
        bool taken;
    } rows[] = {{"t0123456789abcdef", true},
                {"A-b_9", true},
                {std::string(32, 'x'), true},
                {std::string(33, 'x'), false},
                {"", false},
                {"a/b", false},
                {"..", false},
                {"a.b", false},
                {"a b", false},
                {"\xc3\xa9", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE("'" + row.value + "'");
        Quarn::Test::ScopedEnv suffix(AmbrelZel::kZelSharedSuffixVariable, row.value);
        const std::string tail = row.taken && QUARN_CONFIGURABLE_BUILD ? "." + row.value : "";
        EXPECT_EQ(AmbrelZel::ZelSharedMemName().text, "/ZelSharedMemFileMap." + user + tail);
        EXPECT_EQ(AmbrelZel::ZelSharedMutexName().text, "/ZelApplicationSharedDataMutex." + user + tail);
    }
    Quarn::Test::ScopedEnv unset(AmbrelZel::kZelSharedSuffixVariable, nullptr);
    EXPECT_EQ(AmbrelZel::ZelSharedMemName().text, "/ZelSharedMemFileMap." + user);
}

// The tests' names: a suffix left in the environment the suite starts from (a shell's, or a
// parent test's) is never taken for the test's own; the outermost object of the process sets a
// fresh one, the objects inside it share that, what it made goes with it and the variable holds
// what it held before.
TEST(SharedFlagsDevelopment, EachTestSetsASuffixOfItsOwnWhateverTheEnvironmentHeld) {
    const char* const variable = AmbrelZel::kZelSharedSuffixVariable;
    const Quarn::Test::ScopedEnv inherited(variable, "dev");
    std::string first, block;
    {
        const ZelHostTest::SharedFlagsNames outer(false);
        ASSERT_NE(::getenv(variable), nullptr);
        first = ::getenv(variable);
        EXPECT_NE(first, "dev");
        block = outer.blockOf(::geteuid());
        EXPECT_EQ(outer.own(), QUARN_CONFIGURABLE_BUILD != 0);
        if (outer.own()) {
            EXPECT_TRUE(block.ends_with("." + first)) << block;
        }
        {
            const ZelHostTest::SharedFlagsNames inner;
            EXPECT_EQ(::getenv(variable), first);
            EXPECT_EQ(inner.blockOf(::geteuid()), block);
        }
        EXPECT_EQ(::getenv(variable), first);
        if (outer.own()) {
            const auto made = Quarn::Test::RunCommand({ZEL_FLAGS_TOOL, "log=1"});
            EXPECT_TRUE(made.ok()) << made.err;
            EXPECT_TRUE(std::filesystem::exists(block)) << block;
        }
    }
    EXPECT_STREQ(::getenv(variable), "dev");
    EXPECT_FALSE(std::filesystem::exists(block)) << block;
    const ZelHostTest::SharedFlagsNames next(false);
    EXPECT_NE(::getenv(variable), first);
    EXPECT_STRNE(::getenv(variable), "dev");
}

// The turn on the user's names is a lock anyone can hold: one not given within the bound fails the
// wait, naming the holder, and comes once it is given back.
TEST(SharedFlagsDevelopment, ATurnHeldElsewhereIsAwaitedWithinABoundThatNamesTheHolder) {
    auto held = std::make_unique<ZelHostTest::SharedFlagsTurn>();
    ASSERT_EQ(held->take(), "");
    ZelHostTest::SharedFlagsTurn waiting;
    const std::string failed = waiting.take(std::chrono::seconds(1));
    EXPECT_NE(failed.find("the turn on the user's flags block (a lock on /dev/shm) did not come within 1 s: held by "
                          "process " +
                          std::to_string(::getpid())),
              std::string::npos)
            << failed;
    held.reset();
    EXPECT_EQ(waiting.take(), "");
}

TEST(SharedFlagsDevelopment, TheApiFlagIsSetByTheVariableWhateverItsValue) {
    {
        Quarn::Test::ScopedEnv unset("QuarnUseZelAPI", nullptr);
        EXPECT_FALSE(AmbrelZel::QuarnUseZelAPI_DEVELOPMENT_FLAG());
    }
    for (const char* value : {"", "0", "1"}) {
        Quarn::Test::ScopedEnv set("QuarnUseZelAPI", value);
        EXPECT_TRUE(AmbrelZel::QuarnUseZelAPI_DEVELOPMENT_FLAG()) << "'" << value << "'";
    }
}

}  // namespace
