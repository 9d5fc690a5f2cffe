// QuarnBackgroundService as a child process with folders of its own: its threads, its end on a
// termination signal and the start-up crash switch.

#include <vel/config/DeveloperMode.h>
#include <vel/foundation/platform/KorvoUtils.h>

#include <quarn/test/TestKit.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Bounds a hang only.
constexpr auto kDeadline = 60s;

class ServiceProcess {
public:
    // The service with the folder's home, XDG folders and machine root, unless another root is
    // named; before its own path, the command may name the programs that run it (setpriv ...). It
    // works in the working folder named, else in this process's.
    ServiceProcess(const Quarn::Test::TempDir& dir, std::vector<std::string> arguments, std::string machine = {},
                   std::vector<std::string> command = {QUARN_BACKGROUND_SERVICE}, const std::string& workIn = {})
        : mDir(dir) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (text.rfind("HOME=", 0) == 0 || text.rfind("QUARN_MACHINE_ROOT=", 0) == 0 ||
                text.rfind("XDG_DATA_HOME=", 0) == 0 || text.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
                text.rfind("XDG_CACHE_HOME=", 0) == 0 || text.rfind("XDG_STATE_HOME=", 0) == 0)
                continue;
            env.push_back(text);
        }
        env.push_back("HOME=" + (dir / "home"));
        // A user's logs folder, also for a user whose account names no home of its own.
        env.push_back("XDG_DATA_HOME=" + (dir / "home/.local/share"));
        env.push_back("XDG_CONFIG_HOME=" + (dir / "home/.config"));
        env.push_back("XDG_CACHE_HOME=" + (dir / "home/.cache"));
        env.push_back("XDG_STATE_HOME=" + (dir / "home/.local/state"));
        env.push_back("QUARN_MACHINE_ROOT=" + (machine.empty() ? dir / "machine" : machine));
        mMachine = machine.empty() ? dir / "machine" : machine;
        arguments.insert(arguments.begin(), command.begin(), command.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = dir / "stdout.txt";
        const std::string err = dir / "stderr.txt";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!workIn.empty()) posix_spawn_file_actions_addchdir_np(&actions, workIn.c_str());
        const int rc = posix_spawnp(&mPid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) mPid = -1;
    }
    ~ServiceProcess() {
        if (mPid > 0 && !mStatus) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }

    pid_t pid() const { return mPid; }

    // The wait status, or none when the deadline passed.
    std::optional<int> wait(std::chrono::steady_clock::duration deadline = kDeadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!mStatus && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mStatus = status;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return mStatus;
    }

    // Thread names by count.
    std::map<std::string, int> threadNames() const {
        std::map<std::string, int> names;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(mPid) + "/task", error)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name)) ++names[name];
        }
        return names;
    }

    // The service's main log, wherever the logs folder is under the two roots (a root service
    // logs in its machine root, which another may share: the lines of other processes left out).
    std::string log() const {
        for (const std::string& root : {mDir.path(), mMachine}) {
            for (const Quarn::Test::FileBelow& file : Quarn::Test::FilesBelow(root)) {
                if (std::filesystem::path(file.path).filename() != "QuarnBackgroundService.log") continue;
                std::string own;
                for (const std::string& line : Quarn::Test::Lines(Quarn::Test::ReadFile(file.path))) {
                    // "...\tPID:   824\tTID: ..."; the file's own lines carry none.
                    const size_t at = line.find("\tPID:");
                    if (at == std::string::npos || std::atol(line.c_str() + at + 6) == mPid) own += line + "\n";
                }
                return own;
            }
        }
        return {};
    }
    std::string err() const { return Quarn::Test::ReadFile(mDir / "stderr.txt"); }

private:
    const Quarn::Test::TempDir& mDir;
    std::string mMachine;
    pid_t mPid = -1;
    std::optional<int> mStatus;
};

int countPrefix(const std::map<std::string, int>& names, const std::string& prefix) {
    int n = 0;
    for (const auto& [name, count] : names) {
        if (name.rfind(prefix, 0) == 0) n += count;
    }
    return n;
}

// The developer configuration file of a child whose machine root is the folder's "machine", or
// the one named.
void writeOverrideFile(const Quarn::Test::TempDir& dir, const std::string& text, const std::string& machine = {}) {
    const char* previous = std::getenv("QUARN_MACHINE_ROOT");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("QUARN_MACHINE_ROOT", (machine.empty() ? dir / "machine" : machine).c_str(), 1);
    const std::string file = vel::PlatformUtils::getDevConfigFilePath("override.cfg");
    if (previous != nullptr) {
        ::setenv("QUARN_MACHINE_ROOT", saved.c_str(), 1);
    } else {
        ::unsetenv("QUARN_MACHINE_ROOT");
    }
    ASSERT_FALSE(file.empty());
    std::filesystem::create_directories(file.substr(0, file.rfind('/')));
    Quarn::Test::WriteFile(file, text);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
}

// A developer machine whose service listens on the pipe with a key of the folder's own.
void writePipeMachine(const Quarn::Test::TempDir& dir, const std::string& more = {}, const std::string& machine = {}) {
    Quarn::Test::WriteFile(dir / "ipc.key", "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n");
    ::chmod((dir / "ipc.key").c_str(), 0600);
    writeOverrideFile(dir, "app.ipc.pipeKeyFile=" + (dir / "ipc.key") + "\n" + more, machine);
}

// The ERROR lines of a log.
std::vector<std::string> errorLines(const std::string& log) {
    std::vector<std::string> found;
    for (const std::string& line : Quarn::Test::Lines(log))
        if (line.find("\tERROR") != std::string::npos || line.find("\tFATAL") != std::string::npos)
            found.push_back(line);
    return found;
}

TEST(BackgroundServiceProcess, RunsItsQueuesAndEndsInOrderOnTerminationSignals) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer; the in-process run tests "
                    "cover the same road with their frames suppressed";
#endif
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Quarn::Test::TempDir dir("quarn-bgs");
        writePipeMachine(dir);
        ServiceProcess service(dir, {"--runasexe"});
        ASSERT_GT(service.pid(), 0);

        // Running once the kernel thread and every worker exist.
        std::map<std::string, int> names;
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end) {
            names = service.threadNames();
            if (names.count("kernel0") == 1 && countPrefix(names, "global-compute") == 6 &&
                countPrefix(names, "global-io") == 6) {
                break;
            }
            ASSERT_FALSE(service.wait(0s)) << service.err();
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(names["kernel0"], 1);
        EXPECT_EQ(countPrefix(names, "global-compute"), 6);
        EXPECT_EQ(countPrefix(names, "global-io"), 6);

        ASSERT_EQ(::kill(service.pid(), signal), 0);
        const auto status = service.wait();
        ASSERT_TRUE(status) << "no end after the signal";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << service.err();

        // The teardown comes once, and only the teardown's own lines (telemetry's last events
        // and flush) follow it before the logger's own end.
        const std::string log = service.log();
        const size_t teardown = log.find("Closing app, starting teardown");
        ASSERT_NE(teardown, std::string::npos) << log;
        EXPECT_EQ(log.rfind("Closing app, starting teardown"), teardown);
        const std::string tail = log.substr(teardown);
        EXPECT_TRUE(tail.size() >= 8 && tail.compare(tail.size() - 8, 8, "goodbye\n") == 0) << tail;
    }
}

TEST(BackgroundServiceProcess, TheStartUpCrashSwitchTrapsBeforeTheServiceRuns) {
    Quarn::Test::TempDir dir("quarn-bgs");
    writePipeMachine(dir, "qa.crashOnStartBGS=1\n");
    ServiceProcess service(dir, {"--runasexe"});
    ASSERT_GT(service.pid(), 0);
    if (!vel::isConfigurableBuild) {
        // A release build never reads the switch: the service runs until it is asked to end.
        EXPECT_FALSE(service.wait(2s));
        ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
        const auto status = service.wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_EQ(service.err().find("Do Test CRASH now."), std::string::npos);
        return;
    }
    const auto status = service.wait();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << *status << "\n" << service.err();
    EXPECT_EQ(WTERMSIG(*status), SIGILL);
    // The switch acts before the log files open: the line goes to standard error.
    const std::string err = service.err();
    EXPECT_NE(err.find("Do Test CRASH now."), std::string::npos) << err;
    EXPECT_EQ(service.log().find("Closing app"), std::string::npos);
}

// The service's port file under a machine root.
std::string portFileUnder(const std::string& machine) {
    const Quarn::Test::ScopedEnv root("QUARN_MACHINE_ROOT", machine);
    return vel::PlatformUtils::getCommonAppPath(nullptr, "backgroundservice.ini", false);
}

// A second service whose socket another service holds, or whose fixed port another process
// listens on, ends at once: status 1, one ERROR line naming the holder (also on standard error),
// and the holder's socket and port file are left as they were.
TEST(BackgroundServiceProcess, ASocketOrPortAnotherHoldsEndsTheStartWithOneLineNamingTheHolder) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer";
#endif
    Quarn::Test::TempDir first("quarn-bgs-first");
    writePipeMachine(first);
    const std::string machine = first / "machine";
    ServiceProcess holder(first, {"--runasexe"});
    ASSERT_GT(holder.pid(), 0);
    const std::string portFile = portFileUnder(machine);
    const std::string named = "BackgroundServicePid=" + std::to_string(holder.pid()) + "\n";
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (Quarn::Test::ReadFile(portFile).find(named) == std::string::npos && std::chrono::steady_clock::now() < end) {
        ASSERT_FALSE(holder.wait(0s)) << holder.err();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(Quarn::Test::ReadFile(portFile).find(named), std::string::npos) << holder.log();
    const std::string socket = machine + "/tmp/com.quarn.bgs.sock";
    struct stat before {};
    ASSERT_EQ(::lstat(socket.c_str(), &before), 0);

    // A listener on a loopback port, for the port road; another port when another program took
    // the one it was given first.
    const std::string script =
            "import socket, sys, time\ns = socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('127.0.0.1', int(sys.argv[1])))\ns.listen()\nprint('up', flush=True)\n"
            "time.sleep(600)\n";
    Quarn::Test::TempDir listenerDir("quarn-listener");
    int port = 0;
    std::unique_ptr<ServiceProcess> listening;
    for (int attempt = 0; attempt < 20 && !listening; ++attempt) {
        const int candidate = Quarn::Test::FreeLoopbackPort();
        auto process = std::make_unique<ServiceProcess>(
                listenerDir, std::vector<std::string>{"-c", script, std::to_string(candidate)}, std::string(),
                std::vector<std::string>{Quarn::Test::kPython});
        const auto bound = [&] { return Quarn::Test::ListensOnLoopback(process->pid(), candidate); };
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (!bound() && !process->wait(0s) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        if (bound()) {
            port = candidate;
            listening = std::move(process);
        }
    }
    ASSERT_TRUE(listening) << "no loopback port could be listened on";
    ServiceProcess& listener = *listening;

    const struct {
        const char* road;
        std::string settings;  // of the second's own machine root; none: the holder's
        std::string said;      // what the one line starts with
        pid_t holder;
    } kCases[] = {
            {"pipe", "",
             "Another service holds the IPC socket [" + socket + "]: its lock [" + socket + ".lock] is held by pid " +
                     std::to_string(holder.pid()) + " (",
             holder.pid()},
            {"port", "features.pipe_ipc_backend=false\napp.bgsIpcPort=" + std::to_string(port) + "\n",
             "Another process listens on the IPC port [" + std::to_string(port) + "]: pid " +
                     std::to_string(listener.pid()) + " (",
             listener.pid()},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.road);
        Quarn::Test::TempDir dir("quarn-bgs-second");
        if (!c.settings.empty()) writePipeMachine(dir, c.settings);
        const auto started = std::chrono::steady_clock::now();
        ServiceProcess second(dir, {"--runasexe"}, c.settings.empty() ? machine : std::string());
        ASSERT_GT(second.pid(), 0);
        const auto status = second.wait();
        ASSERT_TRUE(status) << "it runs on";
        const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        ::testing::Test::RecordProperty(std::string(c.road) + "_end_ms", static_cast<int>(took.count()));
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << second.err();
        const auto errors = errorLines(second.log());
        ASSERT_EQ(errors.size(), 1u) << second.log();
        EXPECT_NE(errors[0].find("\t" + c.said), std::string::npos) << errors[0];
        EXPECT_EQ(second.err().rfind("QuarnBackgroundService: " + c.said, 0), 0u) << second.err();
        EXPECT_EQ(Quarn::Test::Lines(second.err()).size(), 1u) << second.err();
        EXPECT_EQ(second.log().find("Closing app, starting teardown"), std::string::npos);
    }
    // The holder serves on, its socket and its port file its own.
    EXPECT_FALSE(holder.wait(0s));
    struct stat after {};
    ASSERT_EQ(::lstat(socket.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_NE(Quarn::Test::ReadFile(portFile).find(named), std::string::npos);
    ASSERT_EQ(::kill(holder.pid(), SIGTERM), 0);
    EXPECT_TRUE(holder.wait());
}

// Started by hand as root with no argument, as the system's service, where no certificate for
// its gRPC endpoint is configured: it ends with a status that says so, the ERROR lines of the
// failed listen on standard error and, last, one line naming the cause and the log; root's own
// configuration is left alone (no URL-scheme handler set in its home).
TEST(BackgroundServiceProcess, AsRootWithoutAUsableCertificateItEndsNamingTheCauseAndTheLog) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "runs the service as root";
    Quarn::Test::TempDir dir("quarn-bgs-cert");
    std::filesystem::create_directories(dir / "home/.config");
    ServiceProcess service(dir, {});
    ASSERT_GT(service.pid(), 0);
    const auto status = service.wait();
    ASSERT_TRUE(status) << "it runs on";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << service.err();
    const auto lines = Quarn::Test::Lines(service.err());
    ASSERT_GE(lines.size(), 2u) << service.err();
    const std::string said = "QuarnBackgroundService: The service could not listen on its IPC endpoint: [grpc] ";
    const std::string& last = lines.back();
    EXPECT_EQ(last.rfind(said, 0), 0u) << service.err();
    // The cause in gRPC's own words, the first of the lines it led to.
    EXPECT_NE(last.find("] Invalid cert chain file.; its log: "), std::string::npos) << last;
    const std::string marker = "; its log: ";
    const size_t at = last.rfind(marker);
    ASSERT_NE(at, std::string::npos) << last;
    const std::string log = last.substr(at + marker.size());
    EXPECT_EQ(log.rfind(dir / "machine/", 0), 0u) << log;
    const size_t program = std::string("QuarnBackgroundService: ").size();
    const std::string cause = last.substr(program, at - program);
    EXPECT_NE(Quarn::Test::ReadFile(log).find("\t" + cause + "\n"), std::string::npos) << cause;
    // The lines before it are the log's ERROR lines of the failed start, as the log has them.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string prefix = "QuarnBackgroundService: ERROR: ";
        ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
        EXPECT_NE(Quarn::Test::ReadFile(log).find("\t" + lines[i].substr(prefix.size())), std::string::npos)
                << lines[i];
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "home/.config/mimeapps.list"));
    EXPECT_EQ(service.log().find("Closing app, starting teardown"), std::string::npos);
}

// A machine root the service cannot write is named in one ERROR line with what to do, and the
// service ends; a root service makes a missing one with its folders.
TEST(BackgroundServiceProcess, AMachineRootItCannotWriteIsNamedOnceAndRootMakesAMissingOne) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "runs the service as root and as user 65534";
    Quarn::Test::AnotherUser nobody(QUARN_BACKGROUND_SERVICE);
    QUARN_REQUIRE_ANOTHER_USER(nobody);

    // Root's machine root, which user 65534 may read but not write.
    Quarn::Test::TempDir dir("quarn-bgs-root", "/tmp");
    ::chmod(dir.path().c_str(), 0755);
    std::filesystem::create_directories(dir / "machine");
    std::filesystem::create_directories(dir / "home");
    ASSERT_EQ(::chown((dir / "home").c_str(), 65534, 65534), 0);
    ServiceProcess refused(dir, {"--runasexe"}, {}, nobody.Command({nobody.program()}));
    const auto status = refused.wait();
    ASSERT_TRUE(status) << "it runs on";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << refused.err();
    const std::string said = "The machine root [" + (dir / "machine") +
                             "] is not writable for this service: user [65534] cannot write [" + (dir / "machine") +
                             "] (Permission denied), where it keeps [" + (dir / "machine") +
                             "/tmp]: start the service "
                             "as root (it makes the machine root), or point QUARN_MACHINE_ROOT at a folder of this "
                             "user's own (scripts/run does)";
    EXPECT_EQ(refused.err(), "QuarnBackgroundService: " + said + "; its log: " +
                                     (dir / "home/.local/share/Quarnworks/Quarn app/Logs/QuarnBackgroundService.log") +
                                     "\n");
    size_t naming = 0;
    for (const std::string& line : errorLines(refused.log())) naming += line.find(dir / "machine") != std::string::npos;
    EXPECT_EQ(naming, 1u) << refused.log();
    EXPECT_NE(refused.log().find("\t" + said + "\n"), std::string::npos) << refused.log();

    // None at all, as root: made with the folders the programs expect.
    const std::string missing = dir / "new/machine";
    ServiceProcess maker(dir, {"--runasexe"}, missing);
    const std::vector<std::pair<std::string, mode_t>> folders = {
            {"", 0755},     {"/tmp", 0755},     {"/etc/systemd/system", 0755}, {"/etc/systemd/user", 0755},
            {"/opt", 0755}, {"/var/lib", 0755}, {"/var/lib/shared", 01777}};
    // The shared folder can come first (the crash hand-over makes it too): wait for all of them.
    const auto allThere = [&] {
        for (const auto& [path, mode] : folders)
            if (!std::filesystem::exists(missing + path)) return false;
        return true;
    };
    const auto made = std::chrono::steady_clock::now() + kDeadline;
    while (!allThere() && std::chrono::steady_clock::now() < made && !maker.wait(0s)) std::this_thread::sleep_for(20ms);
    for (const auto& [path, mode] : folders) {
        struct stat info {};
        ASSERT_EQ(::lstat((missing + path).c_str(), &info), 0) << path << maker.err();
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
        EXPECT_EQ(info.st_mode & 07777, mode) << path << " " << std::oct << info.st_mode;
        EXPECT_EQ(info.st_uid, 0u) << path;
    }
    if (!maker.wait(0s)) ::kill(maker.pid(), SIGTERM);
    EXPECT_TRUE(maker.wait());
}

// From folders over 200 characters deep (its working folder, home, XDG folders, and the machine
// root where the socket allows): the service serves and quarn-ipc's probe registers while the
// socket path fits a socket address, 103 bytes at most; one byte more, or the deep machine root
// itself, ends the service at once with one line naming the path and the limit.
TEST(BackgroundServiceProcess, FromDeepFoldersItServesTheProbeUntilTheSocketPathPassesTheLimit) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt and QtDBus in the service are not built for ThreadSanitizer";
#endif
    Quarn::Test::TempDir top("quarn-bgs-deep", "/tmp");
    const std::string deep = top / (std::string(120, 'd') + "/" + std::string(100, 'e'));
    std::filesystem::create_directories(deep);
    Quarn::Test::TempDir dir("quarn-bgs", deep);
    const std::string kSocket = "/tmp/com.quarn.bgs.sock";
    // A machine root under the short folder whose socket path is the given length.
    const auto machineFor = [&](size_t socketLength) {
        return top / std::string(socketLength - kSocket.size() - top.path().size() - 1, 'm');
    };
    ASSERT_LT(top.path().size() + 10, 103 - kSocket.size());
    const struct {
        std::string machine;
        bool serves;
    } kCases[] = {{machineFor(103), true}, {machineFor(104), false}, {dir / "machine", false}};
    for (const auto& c : kCases) {
        const std::string socket = c.machine + kSocket;
        SCOPED_TRACE(socket);
        writePipeMachine(dir, "", c.machine);
        ServiceProcess service(dir, {"--runasexe"}, c.machine, {QUARN_BACKGROUND_SERVICE}, deep);
        ASSERT_GT(service.pid(), 0);
        if (!c.serves) {
            const auto status = service.wait();
            ASSERT_TRUE(status) << "it runs on";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << service.err();
            const std::string said = "The IPC socket path [" + socket + "] is " + std::to_string(socket.size()) +
                                     " bytes long, over the limit of 103 bytes for a unix socket path: give the "
                                     "service a shorter machine root (QUARN_MACHINE_ROOT)";
            EXPECT_EQ(service.err().rfind("QuarnBackgroundService: " + said + "; its log: ", 0), 0u) << service.err();
            EXPECT_EQ(Quarn::Test::Lines(service.err()).size(), 1u) << service.err();
            const auto errors = errorLines(service.log());
            ASSERT_EQ(errors.size(), 1u) << service.log();
            EXPECT_NE(errors[0].find("\t" + said), std::string::npos) << errors[0];
            continue;
        }
        const std::string portFile = portFileUnder(c.machine);
        const std::string named = "BackgroundServicePid=" + std::to_string(service.pid()) + "\n";
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (Quarn::Test::ReadFile(portFile).find(named) == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            ASSERT_FALSE(service.wait(0s)) << service.err();
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_NE(Quarn::Test::ReadFile(portFile).find(named), std::string::npos) << service.log();
        // The probe from the same folders, as scripts/run's second terminal runs it.
        const auto probe = Quarn::Test::RunCommand(
                {"env", "-C", deep, "HOME=" + (dir / "home"), "XDG_CONFIG_HOME=" + (dir / "home/.config"),
                 "XDG_DATA_HOME=" + (dir / "home/.local/share"), "XDG_CACHE_HOME=" + (dir / "home/.cache"),
                 "XDG_STATE_HOME=" + (dir / "home/.local/state"), "QUARN_MACHINE_ROOT=" + c.machine, QUARN_IPC_TOOL,
                 "--name", "quarn-ipc", "--pipe-key", dir / "ipc.key", "--timeout",
                 std::to_string(std::chrono::milliseconds(Quarn::Test::kEventWait).count())});
        EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
        EXPECT_EQ(probe.out, "{\"event\":\"registered\",\"client\":\"quarn-ipc\",\"subscriptions\":[]}\n") << probe.err;
        ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
        const auto status = service.wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << service.err();
    }
}

}  // namespace
