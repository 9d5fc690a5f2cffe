// Starting a suite executable from its folder: a python stub records who it runs as and the
// argument vector it got, which must arrive element by element, with no shell in between.

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/appCore/DetachedStart.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/platform/Folders.h>
#include <vel/platform/Login.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vel::LogSeverity;
using vel::apps::PrivilegeLevel;
using vel::apps::startExecutable;

class StartExecutable : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Quarn::Test::RunCommand({"mkdir", "-p", install, out}).ok());
        // The console user must reach the stub and write its record.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(install.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
        ::setenv("QUARN_INSTALL_DIR", install.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QUARN_INSTALL_DIR");
        vel::apps::setConsoleSessionSource({});
    }

    // A stub that writes its user id and json.dumps of its arguments, renamed into place whole.
    void writeStub(const std::string& path, const std::string& interpreter = Quarn::Test::kPython) {
        Quarn::Test::WriteFile(path, "#!" + interpreter +
                                             "\nimport json, os, sys\n"
                                             "tmp = os.path.join('" +
                                             out +
                                             "', 'run.tmp')\n"
                                             "with open(tmp, 'w') as f:\n"
                                             "    f.write(str(os.getuid()) + '\\n' + json.dumps(sys.argv[1:]))\n"
                                             "os.rename(tmp, os.path.join('" +
                                             out + "', 'run'))\n");
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    // The stub's record, once it is there.
    std::string record() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (::access((out + "/run").c_str(), F_OK) == 0) return Quarn::Test::ReadFile(out + "/run");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }
    bool started() const { return ::access((out + "/run").c_str(), F_OK) == 0; }
    size_t logged(LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }

    Quarn::Test::TempDir dir{"quarn-start"};
    const std::string install = dir / "install";
    const std::string out = dir / "out";
    vel::foundation::testing::RecordingServices services;
};

TEST_F(StartExecutable, TheArgumentVectorReachesTheProgramAsIs) {
    writeStub(install + "/QuarnDestager");
    const std::vector<std::string> arguments{"-noclient", " --launchHelperArgument=\"true\"", "a b", "$(id)", "x;y",
                                             ""};
    ASSERT_TRUE(startExecutable(install, "QuarnDestager", arguments, PrivilegeLevel::Same));
    EXPECT_EQ(record(),
              std::to_string(::geteuid()) +
                      "\n[\"-noclient\", \" --launchHelperArgument=\\\"true\\\"\", \"a b\", \"$(id)\", \"x;y\", "
                      "\"\"]");

    // The bundle form names the executable in the install folder.
    ASSERT_EQ(::unlink((out + "/run").c_str()), 0);
    ASSERT_TRUE(
            startExecutable("/elsewhere/QuarnDestager.app/Contents/MacOS", "QuarnDestager", {}, PrivilegeLevel::Same));
    EXPECT_EQ(record(), std::to_string(::geteuid()) + "\n[]");
}

TEST_F(StartExecutable, WhatIsNoExecutableFileIsMissingAndAFailedExecIsReported) {
    Quarn::Test::WriteFile(install + "/NotExecutable", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((install + "/NotExecutable").c_str(), 0644), 0);
    ASSERT_TRUE(Quarn::Test::RunCommand({"mkdir", install + "/AFolder"}).ok());
    ASSERT_EQ(::chmod((install + "/AFolder").c_str(), 0755), 0);
    for (const std::string name : {"Absent", "NotExecutable", "AFolder"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(startExecutable(install, name, {}, PrivilegeLevel::Same));
        EXPECT_EQ(logged(LogSeverity::ERROR, "Missing executable: [" + install + "/" + name + "]"), 1u);
    }
    // The file is there, but its interpreter is not: the exec's own error comes back.
    writeStub(install + "/BadInterpreter", dir / "no-such-interpreter");
    EXPECT_FALSE(startExecutable(install, "BadInterpreter", {}, PrivilegeLevel::Same));
    EXPECT_EQ(logged(LogSeverity::ERROR,
                     "Failed to start executable [" + install + "/BadInterpreter]. [No such file or directory]"),
              1u);
    EXPECT_FALSE(started());
}

// From root, the lower level is the console user's; without one nothing starts.
TEST_F(StartExecutable, AtLowerPrivilegeFromRootItRunsAsTheConsoleUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    writeStub(install + "/QuarnDestager");
    vel::apps::setConsoleSessionSource([] {
        return vel::platform::ConsoleSession{vel::platform::ConsoleSession::State::User, 65534, 65534, "nobody"};
    });
    ASSERT_TRUE(startExecutable(install, "QuarnDestager", {"-x"}, PrivilegeLevel::Lower));
    EXPECT_EQ(record(), "65534\n[\"-x\"]");

    // The user's exec failure comes back as it does for the caller's own.
    writeStub(install + "/BadInterpreter", dir / "no-such-interpreter");
    EXPECT_FALSE(startExecutable(install, "BadInterpreter", {}, PrivilegeLevel::Lower));
    EXPECT_EQ(logged(LogSeverity::ERROR,
                     "Failed to start executable [" + install + "/BadInterpreter]. [No such file or directory]"),
              1u);

    ASSERT_EQ(::unlink((out + "/run").c_str()), 0);
    vel::apps::setConsoleSessionSource([] { return vel::platform::ConsoleSession{}; });
    EXPECT_FALSE(startExecutable(install, "QuarnDestager", {"-x"}, PrivilegeLevel::Lower));
    EXPECT_EQ(
            logged(LogSeverity::ERROR, "Failed to start executable [" + install + "/QuarnDestager]. [no console user]"),
            1u);
    EXPECT_FALSE(started());
}

// What a program started for the console user from root gets: the user's places and session, none
// of root's, the rest as it was.
TEST(LoweredEnvironment, TheUsersPlacesAndSessionReplaceRootsAndTheRestPasses) {
    std::vector<std::string> current = {"HOME=/root",
                                        "USER=root",
                                        "LOGNAME=root",
                                        "XDG_RUNTIME_DIR=/run/user/0",
                                        "DISPLAY=:9",
                                        "WAYLAND_DISPLAY=wayland-1",
                                        "XDG_CONFIG_HOME=/root/.config",
                                        "XDG_DATA_HOME=/root/.local/share",
                                        "XDG_CACHE_HOME=/root/.cache",
                                        "XAUTHORITY=/root/.Xauthority",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus",
                                        "PATH=/usr/bin:/bin",
                                        "LANG=C.UTF-8",
                                        "QUARN_MACHINE_ROOT=/m",
                                        "HOMEPAGE=kept",
                                        "DISPLAYED"};
    std::vector<char*> envp;
    for (std::string& entry : current) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string runtime = "/run/user/65534";
    struct stat info {};
    const bool hasRuntime = ::lstat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 65534;
    const bool hasWayland = hasRuntime && ::lstat((runtime + "/wayland-0").c_str(), &info) == 0 &&
                            S_ISSOCK(info.st_mode) && info.st_uid == 65534;

    const struct {
        const char* type;
        const char* display;
        std::vector<std::string> session;
    } kCases[] = {
            {"x11", ":42", {"DISPLAY=:42"}},
            {"wayland", "",
             hasWayland ? std::vector<std::string>{"WAYLAND_DISPLAY=wayland-0"} : std::vector<std::string>{}},
            {"tty", "", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.type);
        const vel::platform::ConsoleSession user{
                vel::platform::ConsoleSession::State::User, 65534, 65534, "nobody", c.display, c.type};
        std::vector<std::string> expected = {
                "PATH=/usr/bin:/bin", "LANG=C.UTF-8",  "QUARN_MACHINE_ROOT=/m",
                "HOMEPAGE=kept",      "DISPLAYED",     "HOME=" + vel::platform::homeOfUser(65534),
                "USER=nobody",        "LOGNAME=nobody"};
        if (hasRuntime) expected.push_back("XDG_RUNTIME_DIR=" + runtime);
        expected.insert(expected.end(), c.session.begin(), c.session.end());
        EXPECT_EQ(vel::apps::loweredEnvironment(user, envp.data()), expected);
    }
}

}  // namespace

namespace {

// The X key a lowered start gets: the session leader's when it is a regular file of the user's,
// else the user's own ~/.Xauthority; never root's, a link or another user's file.
TEST(LoweredEnvironment, XauthorityIsTheSessionsWhenItIsAFileOfTheUsers) {
    Quarn::Test::TempDir dir{"quarn-xauth"};
    const uid_t uid = ::geteuid();
    const std::string key = dir / "Xauthority";
    const std::string link = dir / "link";
    const std::string foreign = dir / "foreign";
    Quarn::Test::WriteFile(key, "key");
    Quarn::Test::WriteFile(foreign, "key");
    ASSERT_EQ(::symlink(key.c_str(), link.c_str()), 0);
    const bool root = uid == 0;
    if (root) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    const std::string home = vel::platform::homeOfUser(uid);
    struct stat info {};
    const std::string own = home + "/.Xauthority";
    const bool hasOwn =
            !home.empty() && ::lstat(own.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == uid;
    const std::string fallback = hasOwn ? "XAUTHORITY=" + own : "";

    std::vector<std::string> current = {"XAUTHORITY=/root/.Xauthority", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& entry : current) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const struct {
        const char* name;
        std::string session;
        std::string expected;
    } kCases[] = {
            {"the leader's file", key, "XAUTHORITY=" + key},
            {"a link", link, fallback},
            {"a relative path", "Xauthority", fallback},
            {"none", "", fallback},
            {"another user's file", foreign, root ? fallback : "XAUTHORITY=" + foreign},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        vel::platform::ConsoleSession user{vel::platform::ConsoleSession::State::User,
                                           static_cast<uint32_t>(uid),
                                           static_cast<uint32_t>(::getegid()),
                                           "me",
                                           ":42",
                                           "x11"};
        user.xauthority = c.session;
        std::vector<std::string> found;
        for (const std::string& entry : vel::apps::loweredEnvironment(user, envp.data()))
            if (entry.rfind("XAUTHORITY=", 0) == 0) found.push_back(entry);
        EXPECT_EQ(found, c.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expected});
    }
}

}  // namespace

namespace {

using vel::apps::awaitDetachedStart;
using vel::apps::sendStartRecord;
using vel::apps::StartAnswer;
using vel::apps::StartRecordKind;

// A child that holds the write end of a close-on-exec pipe and does what the starting process
// does with it; the test keeps the read end.
struct PipeChild {
    template <typename Body>
    explicit PipeChild(Body body) {
        int channel[2];
        if (::pipe2(channel, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(channel[0]);
            body(channel[1]);
            ::_exit(0);
        }
        ::close(channel[1]);
        readEnd = channel[0];
    }
    ~PipeChild() {
        if (readEnd >= 0) ::close(readEnd);
        if (pid <= 0 || status() >= 0) return;
        ::kill(pid, SIGKILL);
        int got = 0;
        while (::waitpid(pid, &got, 0) < 0 && errno == EINTR) {}
    }
    // The child's wait status once it ended (reaped here), else -1.
    int status() {
        if (pid <= 0) return -1;
        if (reaped) return reapedStatus;
        int got = 0;
        const pid_t waited = ::waitpid(pid, &got, WNOHANG);
        if (waited != pid) return -1;
        reaped = true;
        reapedStatus = got;
        return got;
    }
    // The child's wait status, once it ended within a generous bound; -1 when it did not.
    int endStatus() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (const int got = status(); got >= 0) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    pid_t pid = -1;
    int readEnd = -1;
    bool reaped = false;
    int reapedStatus = 0;
};

// The children's answers as they come: the pid, then the exec (the pipe closes) or an errno. The
// same with and without a bound.
TEST(DetachedStart, TheAnswerIsTheExecOrTheErrnoAndThePidComesWithIt) {
    static const char* const kTrue[] = {"/bin/true", nullptr};
    const struct {
        const char* name;
        void (*body)(int);
        StartAnswer::Outcome outcome;
        int error;
        bool withPid;
    } kCases[] = {
            {"exec'd",
             [](int w) {
                 sendStartRecord(w, StartRecordKind::Pid, ::getpid());
                 ::execv(kTrue[0], const_cast<char* const*>(kTrue));
             },
             StartAnswer::Outcome::Started, 0, true},
            {"an errno",
             [](int w) {
                 sendStartRecord(w, StartRecordKind::Pid, ::getpid());
                 sendStartRecord(w, StartRecordKind::Error, ENOENT);
             },
             StartAnswer::Outcome::Failed, ENOENT, true},
            {"an errno and no pid", [](int w) { sendStartRecord(w, StartRecordKind::Error, EACCES); },
             StartAnswer::Outcome::Failed, EACCES, false},
            {"an unknown record",
             [](int w) {
                 const int32_t record[2] = {7, 1};
                 (void)!::write(w, record, sizeof record);
             },
             StartAnswer::Outcome::NoAnswer, 0, false},
            {"half a record", [](int w) { (void)!::write(w, "abc", 3); }, StartAnswer::Outcome::NoAnswer, 0, false},
    };
    for (const std::optional<std::chrono::milliseconds> bound :
         {std::optional<std::chrono::milliseconds>{}, std::optional(std::chrono::milliseconds(30000))}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (bound ? " bounded" : " unbounded"));
            PipeChild child(c.body);
            ASSERT_GT(child.pid, 0);
            const StartAnswer answer = awaitDetachedStart(child.readEnd, bound);
            EXPECT_EQ(answer.outcome, c.outcome);
            EXPECT_EQ(answer.error, c.error);
            if (c.withPid) {
                EXPECT_EQ(answer.pid, child.pid);
            }
            const int status = child.endStatus();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
}

// A process that stops itself before its exec holds the caller only until the bound, and is
// killed though it is stopped.
TEST(DetachedStart, AStartThatStopsBeforeItsExecIsKilledAtTheBound) {
    PipeChild child([](int w) {
        sendStartRecord(w, StartRecordKind::Pid, ::getpid());
        ::raise(SIGSTOP);
    });
    ASSERT_GT(child.pid, 0);
    const auto bound = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    const StartAnswer answer = awaitDetachedStart(child.readEnd, bound);
    EXPECT_GE(std::chrono::steady_clock::now() - start, bound);
    EXPECT_EQ(answer.outcome, StartAnswer::Outcome::TimedOut);
    EXPECT_EQ(answer.pid, child.pid);
    const int status = child.endStatus();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace
