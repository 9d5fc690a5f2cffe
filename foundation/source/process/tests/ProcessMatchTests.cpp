#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/platform/MacUtilsImpl.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/fs/FileName.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace process = vel::foundation::process;
using Quarn::Test::TempDir;

// A copy of sleep with a mixed-case name of its own (other tests and users run sleep too) in a
// folder of its own, world-readable so that another user may run it. The folder's path is
// longer than the path strings keep inline, as an install folder may be.
struct SleepCopy {
    TempDir dir;
    std::string base = dir / std::string(100, 'x');
    std::string folder;
    std::string path;
    std::string name = "QuarnSlEeP" + std::to_string(::getpid());
    std::string lowerName = "quarnsleep" + std::to_string(::getpid());
    SleepCopy(const std::string& sub = "bin") {
        ::chmod(dir.path().c_str(), 0755);
        std::filesystem::create_directories(base);
        ::chmod(base.c_str(), 0755);
        folder = base + "/" + sub;
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        path = folder + "/" + name;
        std::filesystem::copy_file(Quarn::Test::FindTool("sleep"), path);
        ::chmod(path.c_str(), 0755);
    }
};

int32_t start(const std::string& path, const std::vector<std::string>& arguments, const std::string& name) {
    auto launched = process::launchProcess(path, arguments, {}, false, false);
    EXPECT_TRUE(launched.isOk()) << launched.unwrapErrorUnchecked().message;
    const int32_t pid = launched.unwrapUnchecked();
    // Running once /proc shows the program, not the parent's image.
    for (int i = 0; i < 500; ++i) {
        auto found = process::getProcessName(pid);
        if (found.isOk() && found.unwrapUnchecked() == name) break;
        ::usleep(10000);
    }
    return pid;
}

TEST(ProcessMatch, FoundByCaseSymlinkAndTerminated) {
    SleepCopy copy;
    const int32_t pid = start(copy.path, {"30"}, copy.name);
    const std::string lower = copy.folder + "/" + copy.lowerName;
    const std::string link = copy.base + "/link";
    std::filesystem::create_directories(link);
    std::filesystem::create_symlink(copy.path, link + "/" + copy.lowerName);

    EXPECT_TRUE(process::isProcessRunning(lower));
    EXPECT_TRUE(process::isProcessRunning(link + "/" + copy.lowerName));
    EXPECT_TRUE(process::isProcessRunning(copy.folder + "/./" + copy.name));
    EXPECT_FALSE(process::isProcessRunning(copy.base + "/other/" + copy.name));
    EXPECT_FALSE(process::isProcessRunning(""));
    EXPECT_TRUE(process::waitForProcessStart(lower, 0, 0));

    const auto byName = process::getProcessesByName(copy.lowerName);
    EXPECT_TRUE(std::any_of(byName.begin(), byName.end(), [&](const auto& p) {
        return p.pid == pid && p.name == copy.name && p.directory == copy.folder + "/" && p.uid == ::geteuid();
    }));
    EXPECT_TRUE(process::getProcessesByName("").empty());
    EXPECT_EQ(process::getUserIdForExecutable(copy.lowerName).unwrapUnchecked(), ::geteuid());

    EXPECT_TRUE(process::terminateProcess(lower, 5000));
    EXPECT_EQ(process::waitForExitCode(pid).unwrapErrorUnchecked(), "abnormal process exit");
    EXPECT_FALSE(process::isProcessRunning(lower));
    EXPECT_TRUE(process::terminateProcess(lower, 0));  // nothing left to stop
    EXPECT_TRUE(process::waitForProcess(lower, 0, 0));
}

TEST(ProcessMatch, AnotherUsersProcessAndItsEffectiveUid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    QUARN_REQUIRE_TOOL("setpriv");
    QUARN_REQUIRE_TOOL("ps");
    SleepCopy copy;
    const int32_t pid = start(Quarn::Test::FindTool("setpriv"),
                              {"--reuid=65534", "--regid=65534", "--clear-groups", copy.path, "30"}, copy.name);
    const auto ps = Quarn::Test::RunCommand({"ps", "-o", "euid=", "-p", std::to_string(pid)});
    ASSERT_TRUE(ps.ok()) << ps.err;
    EXPECT_EQ(std::stoul(ps.out), 65534u);
    EXPECT_TRUE(process::isProcessRunning(copy.folder + "/" + copy.lowerName));
    EXPECT_EQ(process::getUserIdForExecutable(copy.name).unwrapUnchecked(), 65534u);
    EXPECT_TRUE(process::terminateProcess(copy.folder + "/" + copy.lowerName, 5000));
    process::waitForExitCode(pid);
}

TEST(ProcessMatch, FolderPrefixTakesSubfoldersAndSiblings) {
    SleepCopy copy("app");
    const std::string sibling = copy.base + "/application";
    std::filesystem::create_directories(sibling);
    std::filesystem::copy_file(copy.path, sibling + "/" + copy.name);
    const int32_t first = start(copy.path, {"30"}, copy.name);
    const int32_t second = start(sibling + "/" + copy.name, {"30"}, copy.name);
    auto pidsIn = [](const std::string& folder) {
        std::set<int32_t> pids;
        for (const auto& p : process::getProcessesInDirectory(folder)) pids.insert(p.pid);
        return pids;
    };
    EXPECT_EQ(pidsIn(copy.folder), (std::set<int32_t>{first, second}));
    EXPECT_EQ(pidsIn(copy.base), (std::set<int32_t>{first, second}));
    EXPECT_EQ(pidsIn(sibling + "/../application"), (std::set<int32_t>{second}));
    EXPECT_TRUE(process::getProcessesInDirectory("").empty());
    for (int32_t pid : {first, second}) {
        ::kill(pid, SIGKILL);
        process::waitForExitCode(pid);
    }
}

TEST(ProcessMatch, ParentAmongCandidates) {
    SleepCopy copy;
    auto launched = process::launchProcess("/bin/sh", {"-c", copy.path + " 30; :"}, {}, false, false);
    ASSERT_TRUE(launched.isOk());
    const int32_t shell = launched.unwrapUnchecked();
    int32_t child = 0;
    for (int i = 0; i < 500 && child == 0; ++i) {
        for (const auto& p : process::getProcessesByName(copy.name))
            if (process::getProcessInfo(p.pid).unwrapUnchecked().ppid == shell) child = p.pid;
        if (child == 0) ::usleep(10000);
    }
    ASSERT_NE(child, 0);
    const std::vector<process::ProcessInfo> candidates{{child, copy.name, copy.folder, 0}, {shell, "sh", "/bin", 0}};
    EXPECT_EQ(process::findParentProcess(candidates).unwrapUnchecked().pid, shell);
    EXPECT_EQ(process::findParentProcess({}).unwrapErrorUnchecked(),
              "No parent process found in the list of running processes");
    EXPECT_EQ(process::findParentProcess({candidates[0]}).unwrapErrorUnchecked(),
              "No parent process found in the list of running processes");
    ::kill(child, SIGKILL);
    ::kill(shell, SIGKILL);
    process::waitForExitCode(shell);
}

// A process table that this process cannot see (as when /proc is not readable).
struct BlindTable : process::ProcessUtilsOsxImpl {
    std::vector<process::ProcessRecord> getProcessListImpl() override { return {}; }
};

TEST(ProcessMatch, UnreadableTableIsNoProofOfExit) {
    SleepCopy copy;
    auto blind = std::make_shared<BlindTable>();
    process::setProcessUtilsOsxImpl(blind);
    EXPECT_FALSE(process::isProcessRunning(copy.path));
    EXPECT_FALSE(process::terminateProcess(copy.path, 0));
    EXPECT_FALSE(process::waitForProcess(copy.path, 0, 0));
    process::setProcessUtilsOsxImpl(nullptr);
    EXPECT_TRUE(process::waitForProcess(copy.path, 0, 0));
}

TEST(PortOwner, NamesTheListenerNotAClient) {
    QUARN_REQUIRE_TOOL("lsof");
    TempDir dir;
    const std::string portFile = dir / "port";
    // The listener is a later child, so this process (its client) has the lower pid and comes
    // first in lsof's unfiltered list.
    auto launched = process::launchProcess(
            Quarn::Test::kPython,
            {"-c",
             "import socket,sys,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen()\n"
             "open(sys.argv[1]+'.tmp','w').write(str(s.getsockname()[1]))\n"
             "import os\nos.rename(sys.argv[1]+'.tmp',sys.argv[1])\nc,_=s.accept()\ntime.sleep(30)\n",
             portFile},
            {}, false, false);
    ASSERT_TRUE(launched.isOk());
    const int32_t server = launched.unwrapUnchecked();
    for (int i = 0; i < 1000 && !std::filesystem::exists(portFile); ++i) ::usleep(10000);
    const int port = std::stoi(Quarn::Test::ReadFile(portFile));

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    std::error_code error;
    const std::string serverExe = std::filesystem::read_symlink("/proc/" + std::to_string(server) + "/exe", error);
    auto owner = process::getPortOwnerName(static_cast<uint32_t>(port));
    ASSERT_TRUE(owner.isOk()) << owner.unwrapErrorUnchecked();
    EXPECT_EQ(owner.unwrapUnchecked(), vel::fs::fileName(serverExe));

    ::close(client);
    ::kill(server, SIGKILL);
    process::waitForExitCode(server);
    // Nobody listens now: lsof finds nothing and ends with status 1.
    auto none = process::getPortOwnerName(static_cast<uint32_t>(port));
    ASSERT_TRUE(none.isError());
    EXPECT_EQ(none.unwrapErrorUnchecked().rfind("status: [1], command: [lsof", 0), 0u) << none.unwrapErrorUnchecked();
}

TEST(PlatformErrors, KindsMatchTheirNumbers) {
    using Kind = vel::PlatformUtils::SystemErrorKind;
    struct Case {
        int32_t code;
        int32_t kind;
        bool match;
    };
    const Case cases[] = {
            {EACCES, int32_t(Kind::AccessDenied), true},
            {EPERM, int32_t(Kind::AccessDenied), true},
            {ENOMEM, int32_t(Kind::OutOfMemory), true},
            {ENAMETOOLONG, int32_t(Kind::NameTooLong), true},
            {ENOSPC, int32_t(Kind::DiskFull), true},
            {EEXIST, int32_t(Kind::AlreadyExists), true},
            {EACCES, int32_t(Kind::DiskFull), false},
            {EACCES, EACCES, false},
            {EIO, EIO, true},
            {EIO, int32_t(Kind::AccessDenied), false},
    };
    for (const Case& c : cases) EXPECT_EQ(vel::PlatformUtils::isErrorOfKind(c.code, c.kind), c.match) << c.code;
    EXPECT_EQ(vel::PlatformUtils::getDnsServers().unwrapErrorUnchecked(), "getDnsServers is not implemented for macOS");
}

}  // namespace

namespace {

TEST(ProcessQueries, SmallQueriesAgainstTheSystemsTools) {
    const auto groups = Quarn::Test::RunShell("id -Gn");
    ASSERT_TRUE(groups.ok());
    std::istringstream names(groups.out);
    bool admin = false;
    for (std::string name; names >> name;) admin |= name == "sudo" || name == "admin" || name == "wheel";
    EXPECT_EQ(process::isUserAdmin(), admin);
    EXPECT_EQ(process::isRunningAsRoot(), ::geteuid() == 0);
    EXPECT_EQ(process::getCurrentProcessId(), ::getpid());
    EXPECT_EQ(process::getCurrentDirectory(), std::filesystem::current_path().string());

    const auto rss = Quarn::Test::RunCommand({"ps", "-o", "rss=", "-p", std::to_string(::getpid())});
    ASSERT_TRUE(rss.ok());
    const int64_t bytes = process::getCurrentProcessMemoryUsage();
    EXPECT_NEAR(static_cast<double>(bytes), std::stod(rss.out) * 1024, 64.0 * 1024 * 1024);

    EXPECT_EQ(process::getFrontmostProcessId(), 0);
    EXPECT_FALSE(process::activateApplication(""));
    EXPECT_FALSE(process::getLockingProcess("/").has_value());
    EXPECT_FALSE(process::isEligibleForElevation("/bin/sh", {}));
    EXPECT_EQ(process::getProcessName(::getpid()).unwrapUnchecked(), "foundation_process_tests");
}

TEST(ProcessQueries, TerminateApplicationSignals) {
    for (bool force : {false, true}) {
        auto launched = process::launchProcess(Quarn::Test::FindTool("sleep"), {"30"}, {}, false, false);
        ASSERT_TRUE(launched.isOk());
        const int32_t pid = launched.unwrapUnchecked();
        EXPECT_TRUE(process::terminateApplication(pid, force));
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), force ? SIGKILL : SIGTERM);
        EXPECT_FALSE(process::terminateApplication(pid, force));
    }
}

TEST(ProcessQueries, UnknownWaitConditionAsserts) {
    vel::foundation::testing::AssertRecorder asserts;
    process::ProcessUtilsImpl impl;
    EXPECT_FALSE(impl.waitForProcess("/bin/sh", static_cast<process::WaitCondition>(7), 0, 0));
    EXPECT_EQ(asserts.count("Unknown condition"), 1u);
}

}  // namespace

namespace {

TEST(ProcessQueries, DeletedExecutableKeepsItsName) {
    SleepCopy copy;
    const int32_t pid = start(copy.path, {"30"}, copy.name);
    std::filesystem::remove(copy.path);
    EXPECT_EQ(process::getProcessName(pid).unwrapUnchecked(), copy.name);
    EXPECT_TRUE(process::isProcessRunning(copy.path));
    ::kill(pid, SIGKILL);
    process::waitForExitCode(pid);
}

TEST(ProcessQueries, CorruptedFilesAlertText) {
    struct Recorder : vel::IAlertPresenter {
        std::vector<std::string> seen;
        void present(const std::string& m, const std::string& i, const std::string& b) override { seen = {m, i, b}; }
    } recorder;
    vel::PlatformUtils::setAlertPresenter(&recorder);
    vel::PlatformUtils::showAppFilesCorruptedAlert();
    vel::PlatformUtils::setAlertPresenter(nullptr);
    EXPECT_EQ(recorder.seen,
              (std::vector<std::string>{"We couldn't launch the app because some files have been deleted or corrupted. "
                                        "To fix the issue, reinstall the app.\n\nError Code: EC-109",
                                        "App files corrupted", ""}));
}

}  // namespace
