#include <vel/apps/backgroundAgent/ZelProxyConfig.h>

#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include "PortTestSupport.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using PortTest::Peer;
using PortTest::ServiceEnvironment;
using vel::foundation::testing::RecordingLogger;

namespace {

RecordingLogger& Logger() { return vel::foundation::utils::Singleton<vel::ILogger>::createDerived<RecordingLogger>(); }

struct LoggerScope {
    RecordingLogger& logger = Logger();
    ~LoggerScope() { vel::foundation::utils::Singleton<vel::ILogger>::destroy(); }
    bool has(vel::LogSeverity severity, const std::string& text) const {
        for (const auto& line : logger.lines())
            if (line.severity == severity && line.message == text) return true;
        return false;
    }
};

// An install folder with the peer program as the desktop client, and the same program elsewhere.
struct Install {
    Quarn::Test::TempDir dir{"agent"};
    std::string install = dir / "install";
    std::string desktop = install + "/QuarnDesktop";
    std::string elsewhere = dir / "QuarnDesktop";
    Install() {
        std::filesystem::create_directories(install);
        std::filesystem::copy_file(ZEL_TEST_PEER, desktop);
        std::filesystem::copy_file(ZEL_TEST_PEER, elsewhere);
    }
};

// A process of the program that waits on its input.
std::unique_ptr<Peer> Running(const std::string& program) {
    auto peer = std::make_unique<Peer>(std::vector<std::string>{program, "game", "quarn.ambrel.zel"});
    peer->send("hello");  // its answer ("sent" or "failed") shows it runs its own program now
    peer->readLine();
    return peer;
}

}  // namespace

// The desktop client of the install folder is the host, however its folder is spelled; the
// same program elsewhere is not.
TEST(ZelHostCheck, TheInstalledDesktopClientOnly) {
    LoggerScope log;
    ServiceEnvironment env;
    Install setup;
    std::filesystem::create_directory_symlink(setup.install, setup.dir / "linked");
    auto desktop = Running(setup.desktop);
    auto elsewhere = Running(setup.elsewhere);
    const std::vector<std::string> spellings = {setup.install, setup.dir / "x/../install/.", setup.dir / "linked"};
    for (const std::string& folder : spellings) {
        Quarn::Test::ScopedEnv installDir("QUARN_INSTALL_DIR", folder);
        EXPECT_TRUE(vel::apps::verifyZelIpcProxyHost(desktop->pid())) << folder;
        EXPECT_FALSE(vel::apps::verifyZelIpcProxyHost(elsewhere->pid())) << folder;
    }
    EXPECT_TRUE(log.has(vel::LogSeverity::INFO, "Zel IPC proxy: host verified pid=" + std::to_string(desktop->pid())));
    EXPECT_TRUE(log.has(vel::LogSeverity::DEBUG,
                        "Zel IPC proxy: host verification for pid=" + std::to_string(elsewhere->pid()) +
                                ": process path [" + std::filesystem::canonical(setup.elsewhere).string() +
                                "] does not match expected [" + setup.install + "/QuarnDesktop]"));
    elsewhere->kill();
    EXPECT_FALSE(vel::apps::verifyZelIpcProxyHost(999999999));
    bool reported = false;
    for (const auto& line : log.logger.lines())
        reported |= line.message.starts_with(
                "Zel IPC proxy: host verification for pid=999999999: failed to get "
                "process info for pid=999999999, error: ");
    EXPECT_TRUE(reported);
}

// The client check accepts listed ids only and prints the list in its range form, cut after 256.
TEST(ZelClientCheck, ListedIdsAndTheirLogLine) {
    LoggerScope log;
    EXPECT_TRUE(vel::apps::verifyZelIpcProxyClient(7, {5, 6, 7}));
    EXPECT_TRUE(
            log.has(vel::LogSeverity::DEBUG, "Zel IPC proxy: client verification for pid=7, allowedPids={5, 6, 7}"));
    EXPECT_TRUE(log.has(vel::LogSeverity::INFO, "Zel IPC proxy: client verified pid=7"));
    log.logger.clear();
    EXPECT_FALSE(vel::apps::verifyZelIpcProxyClient(8, {}));
    ASSERT_EQ(log.logger.lines().size(), 1u);
    EXPECT_EQ(log.logger.lines()[0].message, "Zel IPC proxy: client verification for pid=8, allowedPids={}");
    log.logger.clear();
    std::vector<pid_t> many;
    for (pid_t i = 1; i <= 300; ++i) many.push_back(i);
    EXPECT_FALSE(vel::apps::verifyZelIpcProxyClient(301, many));
    const std::string line = log.logger.lines().at(0).message;
    EXPECT_TRUE(line.ends_with(", 255, 256 ... <other elements>")) << line;
    EXPECT_TRUE(line.starts_with("Zel IPC proxy: client verification for pid=301, allowedPids={1, 2, ")) << line;
}

// The agent's proxy end to end: the installed desktop client registers, a game it lists gets in,
// a peer of another user in a folder opened to it is ignored.
TEST(ZelAgentProxy, TheInstalledHostAndItsGames) {
    LoggerScope log;
    Install setup;
    ServiceEnvironment env;
    Quarn::Test::ScopedEnv installDir("QUARN_INSTALL_DIR", setup.install);
    ZelIPCProxy proxy(vel::apps::makeZelProxyConfig());
    ASSERT_TRUE(proxy.start());
    // The same program elsewhere is taken for a client: unlisted, it gets nothing.
    Peer impostor({setup.elsewhere, "host", vel::apps::kZelServiceName});
    impostor.send("hello");
    Peer host({setup.desktop, "host", vel::apps::kZelServiceName});
    host.send("hello");
    EXPECT_EQ(host.readLine(), "registered");
    Peer game({setup.elsewhere, "game", vel::apps::kZelServiceName});
    host.send("allow " + std::to_string(game.pid()));
    EXPECT_EQ(host.readLine(), "sent");
    game.send("hello");
    EXPECT_EQ(game.readLine(), "sent");
    EXPECT_EQ(host.readLine(), "client " + std::to_string(game.pid()));
    game.send("wait");
    EXPECT_EQ(game.readLine(), "answered 0 conn right");
    game.send("talk");
    EXPECT_EQ(game.readLine(), "talked 100");

    if (::geteuid() == 0 && !Quarn::Test::FindTool("setpriv").empty()) {
        // The folder opened for the test: the other user reaches the socket, and is ignored.
        const std::string socket = env.socketPath(vel::apps::kZelServiceName);
        ::chmod(env.dir().path().c_str(), 0755);
        ::chmod(env.runtime().c_str(), 0755);
        ::chmod((env.runtime() + "/quarn").c_str(), 0755);
        ::chmod(socket.c_str(), 0777);
        Peer other({Quarn::Test::FindTool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups",
                    "/usr/bin/python3", "-c", R"(
import os, socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(sys.argv[1])
a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
rec = bytearray(1068)
struct.pack_into('<IIIIII', rec, 0, 0x80000013, 1068, 0, 0, 0, 1)
struct.pack_into('<IIIIi', rec, 24, 1, 0, 0x00130000, 4, os.getpid())
sys.stdin.readline()
socket.send_fds(s, [bytes(rec)], [b.fileno()])
print('sent', os.getpid(), flush=True)
sys.stdin.read()
)",
                    socket});
        host.send("allow " + std::to_string(game.pid()) + " " + std::to_string(other.pid()));
        EXPECT_EQ(host.readLine(), "sent");
        other.send("go");
        EXPECT_EQ(other.readLine(), "sent " + std::to_string(other.pid()));
        ::chmod((env.runtime() + "/quarn").c_str(), 0700);
        ::chmod(env.runtime().c_str(), 0700);
        // Listed, yet ignored: the next introduction the host gets is our own game's.
        game.send("hello");
        EXPECT_EQ(game.readLine(), "sent");
        EXPECT_EQ(host.readLine(), "client " + std::to_string(game.pid()));
    }
    proxy.stop();
}
