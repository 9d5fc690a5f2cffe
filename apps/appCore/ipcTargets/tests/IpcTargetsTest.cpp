// IPC targets and their texts, the configured targets, the pipe endpoints,
// the port files and the polling of a probe.

#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using vel::apps::FixedIpcTarget;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::utils::Singleton;
using Target = vel::Result<FixedIpcTarget, std::string>;

const char kKeyHex[] = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";

std::string text(const Target& target) {
    return target.isError() ? "error: " + target.peekErrorUnchecked()
                            : vel::apps::formatIpcTargetPort(target.peekUnchecked());
}

class WithConfig : public ::testing::Test {
protected:
    WithConfig() : mConfig(Singleton<ConfigSystem>::create()) {}
    ~WithConfig() override { Singleton<ConfigSystem>::destroy(); }

    size_t logged(vel::LogSeverity severity, const std::string& line) const {
        const auto lines = mServices.logger.lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.severity == severity && l.message == line;
        }));
    }

    vel::foundation::testing::RecordingServices mServices;
    ConfigSystem& mConfig;
};

TEST(IpcTarget, TextsAndNumbers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
            {"2147483648", "2147483648"},
            {"65535", "65535"},
            {"1", "1"},
            {"00080", "80"},
            {"65536", "error: invalid IPC port [65536]"},
            {"0", "error: invalid IPC port [0]"},
            {"2147483647", "error: invalid IPC port [2147483647]"},
            {"4294967295", "error: invalid IPC port [4294967295]"},
            {"", "error: invalid port value []"},
            {"1a", "error: invalid port value [1a]"},
            {" 1", "error: invalid port value [ 1]"},
            {"+1", "error: invalid port value [+1]"},
            {"4294967296", "error: invalid port value [4294967296]"},
            {"\xd9\xa1", "error: invalid port value [\xd9\xa1]"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(text(vel::apps::ipcTargetFromText(input)), expected) << input;

    EXPECT_TRUE(vel::apps::ipcTargetFromNumber(2147483648u).peekUnchecked().isPipe());
    EXPECT_EQ(text(vel::apps::ipcTargetFromNumber(2147483649u)), "error: invalid IPC port [2147483649]");
    for (const FixedIpcTarget target :
         {FixedIpcTarget::pipe(), FixedIpcTarget::fromPort(1), FixedIpcTarget::fromPort(65535)}) {
        auto back = vel::apps::ipcTargetFromText(vel::apps::formatIpcTargetPort(target));
        ASSERT_TRUE(back.isOk());
        EXPECT_EQ(back.peekUnchecked(), target);
    }

    vel::foundation::testing::AssertRecorder asserts;
    EXPECT_EQ(FixedIpcTarget::pipe().port().value(), 0);
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "not isPipe()");
    EXPECT_EQ(asserts.reports()[0].level, vel::foundation::AssertLevel::Error);
}

TEST(IpcTarget, FromTheEnvironment) {
    ::unsetenv("QUARN_TEST_IPC_TARGET");
    EXPECT_EQ(text(vel::apps::ipcTargetFromEnvironment("QUARN_TEST_IPC_TARGET")),
              "error: missing IPC target environment variable [QUARN_TEST_IPC_TARGET]");
    ::setenv("QUARN_TEST_IPC_TARGET", "2147483648", 1);
    EXPECT_EQ(text(vel::apps::ipcTargetFromEnvironment("QUARN_TEST_IPC_TARGET")), "2147483648");
    ::setenv("QUARN_TEST_IPC_TARGET", "12345678901", 1);
    auto tooLong = vel::apps::ipcTargetFromEnvironment("QUARN_TEST_IPC_TARGET");
    ASSERT_TRUE(tooLong.isError());
    EXPECT_EQ(tooLong.peekErrorUnchecked().find("invalid port value"), std::string::npos);
    ::setenv("QUARN_TEST_IPC_TARGET", "x", 1);
    EXPECT_EQ(text(vel::apps::ipcTargetFromEnvironment("QUARN_TEST_IPC_TARGET")), "error: invalid port value [x]");
    ::unsetenv("QUARN_TEST_IPC_TARGET");
}

TEST_F(WithConfig, ConfiguredTargets) {
    using vel::apps::detail::configuredIpcTarget;
    const std::string key = "app.bgsIpcPort";
    EXPECT_EQ(text(configuredIpcTarget(key, false)), "0");
    for (const auto& [value, off] :
         std::vector<std::pair<std::string, std::string>>{{"", "0"},
                                                          {"0", "0"},
                                                          {"4711", "4711"},
                                                          {"2147483648", "2147483648"},
                                                          {"x", "error: invalid port value [x]"}}) {
        mConfig.set(key, value, ConfigScope::App);
        EXPECT_EQ(text(configuredIpcTarget(key, false)), off) << value;
        EXPECT_EQ(text(configuredIpcTarget(key, true)), "2147483648") << value;
    }
    // The switch is the process's; each query logs it.
    mConfig.set("app.backgroundAgent.ipcPort", "4712", ConfigScope::App);
    const bool pipe = vel::apps::isPipeIpcBackendEnabled();
    EXPECT_EQ(text(vel::apps::getConfiguredAgentIpcTarget()), pipe ? "2147483648" : "4712");
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG, pipe ? "Pipe IPC backend is enabled" : "Pipe IPC backend is disabled"),
              2u);
}

class PipeIpcEndpoint : public WithConfig {
protected:
    PipeIpcEndpoint() {
        ::chmod(mDir.path().c_str(), 0755);
        ::setenv("QUARN_MACHINE_ROOT", (mDir / "root").c_str(), 1);
        ::setenv("HOME", (mDir / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (mDir / "home").c_str(), 1);
        Quarn::Test::WriteFile(mDir / "ipc.key", std::string(kKeyHex) + "\n");
        mConfig.set(vel::apps::kPipeIpcKeyFileSetting, mDir / "ipc.key", ConfigScope::App);
    }
    std::string hmac(const std::string& message) {
        auto r = Quarn::Test::RunCommand(
                {"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", std::string("hexkey:") + kKeyHex, "-r"},
                message);
        EXPECT_TRUE(r.ok()) << r.err;
        return r.out.substr(0, 64);
    }
    Quarn::Test::TempDir mDir;
};

TEST_F(PipeIpcEndpoint, KeysAndSocketsMatchTheTools) {
    QUARN_REQUIRE_TOOL("openssl");
    auto bgs = vel::apps::getPipeIpcEndpoint("bgs");
    EXPECT_EQ(Quarn::Test::ToHex(bgs.preSharedKey), hmac(":bgs"));
    EXPECT_EQ(bgs.url, "pipe:" + (mDir / "root") + "/tmp/com.quarn.bgs.sock");
    auto agent = vel::apps::getPipeIpcEndpoint("agent");
    EXPECT_EQ(Quarn::Test::ToHex(agent.preSharedKey), hmac(":agent"));
    EXPECT_EQ(agent.url.find(vel::apps::bgsSocketFolder()), std::string::npos);
    EXPECT_NE(agent.url.find("/sockets/com.quarn.agent.sock"), std::string::npos) << agent.url;

    mConfig.set("user.profile", "p1", ConfigScope::App);
    auto b64 = Quarn::Test::RunPython("import base64;print(base64.urlsafe_b64encode(b'p1').rstrip(b'=').decode())");
    ASSERT_TRUE(b64.ok()) << b64.err;
    b64.out.pop_back();
    auto profiled = vel::apps::getPipeIpcEndpoint("bgs");
    EXPECT_EQ(Quarn::Test::ToHex(profiled.preSharedKey), hmac("p1:bgs"));
    EXPECT_EQ(profiled.url.rfind("pipe:" + (mDir / "home"), 0), 0u) << profiled.url;
    const std::string tail = "/sockets/com.quarn." + b64.out + ".bgs.sock";
    ASSERT_GE(profiled.url.size(), tail.size());
    EXPECT_EQ(profiled.url.substr(profiled.url.size() - tail.size()), tail);
    // The folder is the transport's to make.
    struct stat info {};
    const std::string socketPath = profiled.url.substr(5);
    EXPECT_NE(::stat(socketPath.substr(0, socketPath.rfind('/')).c_str(), &info), 0);

    auto numbered = vel::apps::getPipeIpcEndpoint("agent", 7u);
    EXPECT_EQ(Quarn::Test::ToHex(numbered.preSharedKey), hmac("p1:agent-7"));

    for (const std::string bad : {"a b", "a.b", "a/b", ""}) {
        auto endpoint = vel::apps::getPipeIpcEndpoint(bad);
        EXPECT_TRUE(endpoint.url.empty() && endpoint.preSharedKey.empty()) << bad;
        EXPECT_EQ(logged(vel::LogSeverity::ERROR, "Invalid pipe IPC service name:[" + bad + "]"), 1u) << bad;
    }
    EXPECT_EQ(vel::apps::getPipeIpcEndpoint("A_z-09").preSharedKey.size(), 32u);
}

TEST_F(PipeIpcEndpoint, ABadKeyGivesTheEmptyEndpoint) {
    Quarn::Test::WriteFile(mDir / "ipc.key", std::string(kKeyHex).substr(2) + "zz");
    auto endpoint = vel::apps::getPipeIpcEndpoint("bgs");
    EXPECT_TRUE(endpoint.url.empty() && endpoint.preSharedKey.empty());
    const auto lines = mServices.logger.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().severity, vel::LogSeverity::ERROR);
    for (const auto& line : lines) EXPECT_EQ(line.message.find(kKeyHex + 2), std::string::npos);
}

TEST_F(WithConfig, CredentialsComeFromTheNamedFiles) {
    Quarn::Test::TempDir dir;
    for (const char* name : {"sc", "sk", "cc", "ck"}) Quarn::Test::WriteFile(dir / name, std::string("pem-") + name);
    mConfig.set(vel::apps::kIpcServerCertificateFileSetting, dir / "sc", ConfigScope::App);
    mConfig.set(vel::apps::kIpcServerKeyFileSetting, dir / "sk", ConfigScope::App);
    mConfig.set(vel::apps::kIpcClientCertificateFileSetting, dir / "cc", ConfigScope::App);
    mConfig.set(vel::apps::kIpcClientKeyFileSetting, dir / "missing", ConfigScope::App);
    const auto client = vel::apps::getIpcClientCredentials();
    EXPECT_EQ(client.pem_root_certs, "pem-sc");
    EXPECT_EQ(client.pem_private_key, "");
    EXPECT_EQ(client.pem_cert_chain, "pem-cc");
    const auto server = vel::apps::getIpcServerCredentials();
    EXPECT_EQ(server.pem_root_certs, "pem-cc");
    ASSERT_EQ(server.pem_key_cert_pairs.size(), 1u);
    EXPECT_EQ(server.pem_key_cert_pairs[0].private_key, "pem-sk");
    EXPECT_EQ(server.pem_key_cert_pairs[0].cert_chain, "pem-sc");
}

TEST(DynamicIpcTarget, PollsUntilTheDeadline) {
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> tries;
    const auto failing = [&]() -> Target {
        tries.push_back(Clock::now());
        return vel::makeError("try " + std::to_string(tries.size()));
    };
    const auto start = Clock::now();
    auto result = vel::apps::getDynamicIpcTarget(failing, false, 2000);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.peekErrorUnchecked(), "try " + std::to_string(tries.size()));
    EXPECT_GE(tries.back() - start, std::chrono::milliseconds(2000));
    EXPECT_LE(tries.size(), 5u);
    for (size_t i = 1; i + 1 < tries.size(); ++i) EXPECT_GE(tries[i] - tries[i - 1], std::chrono::milliseconds(500));

    tries.clear();
    EXPECT_TRUE(vel::apps::getDynamicIpcTarget(failing, false, 0).isError());
    EXPECT_EQ(tries.size(), 1u);
    tries.clear();
    EXPECT_TRUE(vel::apps::getDynamicIpcTarget(failing, true, 5000).isError());
    EXPECT_EQ(tries.size(), 1u);

    int calls = 0;
    const auto thirdFinds = [&]() -> Target {
        return ++calls < 3 ? Target(vel::makeError(std::string("no"))) : Target(vel::makeOk(FixedIpcTarget::pipe()));
    };
    EXPECT_EQ(text(vel::apps::getDynamicIpcTarget(thirdFinds, false, 60000)), "2147483648");
    EXPECT_EQ(calls, 3);

    vel::foundation::testing::AssertRecorder asserts;
    const auto zero = [] { return Target(vel::makeOk(FixedIpcTarget::fromPort(0))); };
    EXPECT_EQ(text(vel::apps::getDynamicIpcTarget(zero, true, 0)), "error: unexpected invalid port value");
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "target.port().get() != 0");
}

}  // namespace

namespace {

// A program of the suite's name in an install folder of its own, running.
class IpcPortFile : public ::testing::Test {
protected:
    IpcPortFile() {
        ::chmod(mDir.path().c_str(), 0755);
        ::mkdir((mDir / "bin").c_str(), 0755);
        ::mkdir((mDir / "elsewhere").c_str(), 0755);
        ::setenv("QUARN_INSTALL_DIR", (mDir / "bin").c_str(), 1);
        mService = start(mDir / "bin/QuarnBackgroundService");
    }
    ~IpcPortFile() override {
        for (const pid_t pid : mChildren) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::unsetenv("QUARN_INSTALL_DIR");
    }
    pid_t start(const std::string& copy) {
        EXPECT_TRUE(Quarn::Test::RunCommand({"cp", Quarn::Test::FindTool("sleep"), copy}).ok());
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(copy.c_str(), copy.c_str(), "1000", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        mChildren.push_back(pid);
        // Running the copy once /proc names it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            char exe[4096] = {};
            const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
            if (n > 0 && std::string(exe, static_cast<size_t>(n)) == copy) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pid;
    }
    std::string write(const std::string& name, long pid, const std::string& port, mode_t mode = 0644) {
        const std::string path = mDir / name;
        Quarn::Test::WriteFile(
                path, "BackgroundServicePid=" + std::to_string(pid) + "\nBackgroundServicePort=" + port + "\n");
        ::chmod(path.c_str(), mode);
        return path;
    }
    std::string read(const std::string& path, const std::string& name = vel::apps::kBgsProcessName) {
        return text(vel::apps::readPortFileTarget(path, vel::apps::kBgsPidKey, vel::apps::kBgsPortKey, name));
    }

    Quarn::Test::TempDir mDir;
    std::vector<pid_t> mChildren;
    pid_t mService = 0;
};

TEST_F(IpcPortFile, TheChecksInTheirOrder) {
    const std::string good = write("good.ini", mService, "4711");
    EXPECT_EQ(read(good), "4711");
    EXPECT_EQ(read(good, "quarnbackgroundSERVICE"), "4711");
    EXPECT_EQ(read(write("pipe.ini", mService, "2147483648")), "2147483648");
    EXPECT_EQ(read(good, vel::apps::kAgentProcessName),
              "error: file is not up to date, process-name:[QuarnBackgroundService] path:[" + good + "]");
    EXPECT_EQ(read(write("self.ini", ::getpid(), "4711")).rfind("error: file is not up to date, process-name:[", 0),
              0u);
    EXPECT_EQ(read(write("empty.ini", mService, "")), "error: invalid port value");
    EXPECT_EQ(read(write("bad.ini", mService, "x1")), "error: invalid port value [x1]");
    EXPECT_EQ(read(write("zero.ini", 0, "4711")), "error: invalid pid value");
    EXPECT_EQ(read(write("nopid.ini", -5, "4711")), "error: invalid pid value");

    Quarn::Test::WriteFile(mDir / "noport.ini", "BackgroundServicePid=1\n");
    EXPECT_EQ(read(mDir / "noport.ini"), "error: no port value");
    Quarn::Test::WriteFile(mDir / "none.ini", "BackgroundServicePort=1\n");
    EXPECT_EQ(read(mDir / "none.ini"), "error: no pid value");
    EXPECT_EQ(read(mDir / "missing.ini").rfind("error: ", 0), 0u);

    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    EXPECT_EQ(read(write("dead.ini", dead, "4711")), "error: process [" + std::to_string(dead) +
                                                             "] named by port file [" + (mDir / "dead.ini") +
                                                             "] is not running: the file is stale");

    // The file is read afresh at every call.
    write("good.ini", mService, "4712");
    EXPECT_EQ(read(good), "4712");
}

TEST_F(IpcPortFile, OnlyATrustedFileCounts) {
    const std::string refused = "error: port file is not trusted, path:[";
    for (const mode_t mode : {0666, 0664, 0646}) {
        const std::string path = write("open.ini", mService, "4711", mode);
        EXPECT_EQ(read(path), refused + path + "]") << std::oct << mode;
    }
    const std::string good = write("good.ini", mService, "4711");
    ASSERT_EQ(::symlink(good.c_str(), (mDir / "link.ini").c_str()), 0);
    EXPECT_EQ(read(mDir / "link.ini"), refused + (mDir / "link.ini") + "]");
    ASSERT_EQ(::mkdir((mDir / "dir.ini").c_str(), 0755), 0);
    EXPECT_EQ(read(mDir / "dir.ini"), refused + (mDir / "dir.ini") + "]");
    // A program of the right name outside the install folder.
    const pid_t stranger = start(mDir / "elsewhere/QuarnBackgroundService");
    const std::string planted = write("planted.ini", stranger, "4711");
    EXPECT_EQ(read(planted), refused + planted + "]");
    // A file of another user naming a root process.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
    ASSERT_EQ(::chown(good.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read(good), refused + good + "]");
}

TEST_F(IpcPortFile, AnUnprivilegedReaderGetsThePort) {
    Quarn::Test::AnotherUser user;
    QUARN_REQUIRE_ANOTHER_USER(user);
    const std::string good = write("good.ini", mService, "4711");
    auto r = user.Run({"env", "QUARN_TEST_PORT_FILE=" + good, "QUARN_INSTALL_DIR=" + (mDir / "bin"), user.program(),
                       "--gtest_also_run_disabled_tests", "--gtest_filter=IpcPortFileChild.DISABLED_Read"});
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_NE(r.out.find("target:4711\n"), std::string::npos) << r.out;
}

// Run by the test above as another user.
TEST(IpcPortFileChild, DISABLED_Read) {
    const char* path = std::getenv("QUARN_TEST_PORT_FILE");
    ASSERT_NE(path, nullptr);
    std::printf("target:%s\n", text(vel::apps::readPortFileTarget(path, vel::apps::kBgsPidKey, vel::apps::kBgsPortKey,
                                                                  vel::apps::kBgsProcessName))
                                       .c_str());
}

TEST_F(IpcPortFile, TheServiceIsFoundThroughItsFile) {
    ::setenv("QUARN_MACHINE_ROOT", (mDir / "root").c_str(), 1);
    auto missing = vel::apps::determineBgsIpcTarget(vel::apps::ServiceStartMode::DontStart,
                                                    vel::apps::TargetWaitMode::NoWait, std::chrono::milliseconds(0));
    ASSERT_TRUE(missing.isError());
    const std::string path = vel::apps::bgsPortFilePath();
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(Quarn::Test::RunCommand({"mkdir", "-p", path.substr(0, path.rfind('/'))}).ok());
    Quarn::Test::WriteFile(path, "BackgroundServicePid=" + std::to_string(mService) + "\nBackgroundServicePort=4711\n");
    EXPECT_EQ(text(vel::apps::determineBgsIpcTarget(vel::apps::ServiceStartMode::DontStart,
                                                    vel::apps::TargetWaitMode::Wait, std::chrono::milliseconds(5000))),
              "4711");
    EXPECT_EQ(vel::apps::detail::resolveBgsIpcPort().value(), 4711);
    Quarn::Test::WriteFile(path,
                           "BackgroundServicePid=" + std::to_string(mService) + "\nBackgroundServicePort=2147483648\n");
    EXPECT_EQ(vel::apps::detail::resolveBgsIpcPort().value(), 0);
    ::unsetenv("QUARN_MACHINE_ROOT");
}

}  // namespace

namespace {

TEST(BgsStart, AServiceThatCannotStartEndsTheSearch) {
    vel::foundation::testing::RecordingServices services;
    Quarn::Test::TempDir root;
    ::setenv("QUARN_MACHINE_ROOT", root.path().c_str(), 1);
    EXPECT_EQ(text(vel::apps::determineBgsIpcTarget(vel::apps::ServiceStartMode::Start, vel::apps::TargetWaitMode::Wait,
                                                    std::chrono::milliseconds(0))),
              "error: failed to start BGS, status[ServiceNotInstalled]");
    ::unsetenv("QUARN_MACHINE_ROOT");
}

}  // namespace
