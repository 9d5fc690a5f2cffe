// The handshake between quarn-zel-host and its probe game, as two processes: the connection id
// is the game's pid as the kernel gives it, a request naming another pid is refused, and the
// block limits of a direct send.

#include "ZelHostSupport.h"

#include <ZelIPC.h>
#include <ZelIPCClient.h>
#include <ZelIPCImageBin.h>

#include <ambrel/mac/MachPort.h>

#include <unistd.h>

namespace ZelHostTest {
namespace {

using Ambrel::Mac::MachPort;

TEST(ZelHostHandshake, TheConnectionIdIsTheGamesPid) {
    Environment environment;
    Process host(HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving quarn.ambrel.zel$")) << host.said();
    Process game(GameCommand());
    const pid_t gamePid = PidOf(game, "game");
    ASSERT_GT(gamePid, 0);
    EXPECT_EQ(gamePid, game.pid());
    ASSERT_TRUE(game.waitFor("^game: start true$")) << game.said();
    EXPECT_TRUE(game.waitFor("^game: connected id=" + std::to_string(gamePid) + "$")) << game.said();
    EXPECT_TRUE(host.waitFor("^host: connect id=" + std::to_string(gamePid) + "$")) << host.said();
    EXPECT_TRUE(game.ask("start", "^game: start false$")) << "already connected";
    EXPECT_TRUE(game.ask("check", "^game: check true$")) << "and still connected";
    // The bin's name went once the host had mapped it; both ends still share the memory.
    EXPECT_TRUE(SharedMemory("BUF_quarn.ambrel.zel_" + std::to_string(gamePid)).empty());
    EXPECT_TRUE(host.ask("update 1 4096", "^host: update .* sent=true"));
    EXPECT_TRUE(game.waitFor("^game: image window=1 .* bytes=4096 .* sha256=[0-9a-f]{64}$")) << game.said();
}

// A runtime folder so deep that the service's socket path passes the socket's limit: the host
// names the path and the limit and ends.
TEST(ZelHostHandshake, ASocketPathPastTheLimitIsNamedAndTheHostEnds) {
    Environment environment;
    const std::string deep = environment.dir() / ("run-" + std::string(110, 'r'));
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(deep.c_str(), 0700), 0);
    environment.set("XDG_RUNTIME_DIR", deep);
    Process host(HostCommand());
    EXPECT_TRUE(host.waitFor("^host: cannot serve quarn.ambrel.zel \\(its socket path \\[" + deep +
                             "/quarn/quarn.ambrel.zel\\] is [0-9]+ bytes long, over the limit of 107 bytes"))
            << host.said();
    EXPECT_EQ(host.finish(), 1) << host.said();
}

// A game's statistics come each frame: the host says them once a minute, every one with --debug.
TEST(ZelHostHandshake, StatisticsAreOneLineAMinuteUnlessDebugging) {
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "default");
        Environment environment;
        Process host(HostCommand(debug ? std::vector<std::string>{"--debug"} : std::vector<std::string>{}));
        ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
        Process game(GameCommand());
        ASSERT_TRUE(game.waitFor("^game: connected id=")) << game.said();
        EXPECT_TRUE(game.ask("stats 100", "^game: stats sent=true$")) << game.said();
        // Sent after them on the same connection: once it is said, so is every one before.
        EXPECT_TRUE(game.ask("screen 12 34", "^game: screen sent=true$")) << game.said();
        ASSERT_TRUE(host.waitFor("^host: received id=[0-9]+ ScreenSize size=12x34$")) << host.said();
        EXPECT_EQ(host.countMatching("^host: received id=[0-9]+ GameStats "), debug ? 100u : 1u) << host.said();
        EXPECT_TRUE(host.waitFor("^host: received id=[0-9]+ GameStats values=60,8$")) << host.said();
    }
}

// The test plays the games, all on one socket to the service so that the host takes their
// requests in order: one naming another process gets no answer and the host's log says why, one of
// five bytes is dropped without a word, and a second request of a connected pid is not answered.
TEST(ZelHostHandshake, ARequestNamingAnotherPidGetsNoConnection) {
    Environment environment;
    Process host(HostCommand());
    const pid_t hostPid = PidOf(host, "host");
    ASSERT_TRUE(host.waitFor("^host: serving quarn.ambrel.zel$")) << host.said();
    const int32_t self = int32_t(::getpid());
    const std::string log = "quarn-zel-host_Log";
    const auto warned = [&](int32_t claimed) {
        const std::regex warning("WARN.*ZelIPCServer: a connection request naming pid " + std::to_string(claimed) +
                                 " came from pid " + std::to_string(self) + "; ignored");
        for (auto end = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < end;) {
            if (std::regex_search(environment.log(log), warning)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    const auto unanswered = [](const MachPort& port) {
        char answer[Ambrel::Mac::kMaxInlineData];
        unsigned long length = 0;
        MachPort carried(0u, false, false);
        return port.Recv(answer, sizeof answer, 0, &length, &carried) != Ambrel::Mac::kMPSuccess;
    };

    MachPort service(ZelIPC::kOverlayServiceName);
    ASSERT_TRUE(service.IsValid());
    MachPort posing(ZelIPCConnection::kQueueLimit), longer(ZelIPCConnection::kQueueLimit);
    int32_t claimed = hostPid;
    ASSERT_EQ(posing.ForwardSendRights(service, &claimed, sizeof claimed, 2000), Ambrel::Mac::kMPSuccess);
    char five[5] = {};
    std::memcpy(five, &self, 4);
    ASSERT_EQ(longer.ForwardSendRights(service, five, sizeof five, 2000), Ambrel::Mac::kMPSuccess);
    // A proper request after them, with the bin it names: once it is answered, both are handled.
    ZelIPCImageBin bin(("BUF_quarn.ambrel.zel_" + std::to_string(self)).c_str(), 1 << 20, ZelIPCBuffer::CreateNew,
                       ZelIPCBuffer::LocalLock);
    ASSERT_TRUE(bin.IsValid());
    MachPort mine(ZelIPCConnection::kQueueLimit);
    int32_t greeting = self;
    ASSERT_EQ(mine.ForwardSendRights(service, &greeting, sizeof greeting, 2000), Ambrel::Mac::kMPSuccess);
    char answer[Ambrel::Mac::kMaxInlineData];
    unsigned long length = 0;
    MachPort toHost(0u, false, false);
    ASSERT_EQ(mine.Recv(answer, sizeof answer, 120000, &length, &toHost), Ambrel::Mac::kMPSuccess);
    EXPECT_TRUE(toHost.IsValid());
    EXPECT_TRUE(host.waitFor("^host: connect id=" + std::to_string(self) + "$")) << host.said();
    EXPECT_TRUE(unanswered(posing));
    EXPECT_TRUE(unanswered(longer));
    EXPECT_TRUE(warned(hostPid)) << environment.log(log);

    // Again with a pid that is connected, then once more in another's name to know it was seen.
    MachPort again(ZelIPCConnection::kQueueLimit), posingAgain(ZelIPCConnection::kQueueLimit);
    ASSERT_EQ(again.ForwardSendRights(service, &greeting, sizeof greeting, 2000), Ambrel::Mac::kMPSuccess);
    claimed = 1;
    ASSERT_EQ(posingAgain.ForwardSendRights(service, &claimed, sizeof claimed, 2000), Ambrel::Mac::kMPSuccess);
    EXPECT_TRUE(warned(1)) << environment.log(log);
    EXPECT_TRUE(unanswered(again));
    EXPECT_TRUE(unanswered(posingAgain));
    EXPECT_EQ(host.countMatching("^host: connect "), 1u) << host.said();
    EXPECT_EQ(environment.log(log).find("naming pid " + std::to_string(self)), std::string::npos)
            << "five bytes and a repeated pid: no word\n"
            << environment.log(log);
}

TEST(ZelHostHandshake, ADirectSendCarriesAtMost1016PayloadBytes) {
    Environment environment;
    Process host(HostCommand());
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    Process game(GameCommand());
    ASSERT_TRUE(game.waitFor("^game: start true$")) << game.said();

    EXPECT_TRUE(game.ask("send 1016", "^game: send bytes=1016 result=true$")) << game.said();
    EXPECT_TRUE(host.waitFor("received id=[0-9]+ KeyboardEvent bytes=1016 block=1024$")) << host.said();
    EXPECT_TRUE(game.ask("send 1017", "^game: send bytes=1017 result=false$")) << game.said();
    // The next block the host gets is the one after: 1017 bytes never went.
    size_t at = 0;
    EXPECT_TRUE(game.ask("send 0", "^game: send bytes=0 result=true$")) << game.said();
    ASSERT_TRUE(host.waitFor("KeyboardEvent bytes=0 block=8$", 0, &at)) << host.said();
    EXPECT_EQ(host.countMatching("KeyboardEvent"), 2u) << host.said();
}

TEST(ZelIPCClientAlone, SendingWithoutAConnectionFailsAndSendsNothing) {
    Environment environment;
    std::unique_ptr<ZelIPCClient> client(
            ZelIPC::instance()->createClient(ZelIPC::kOverlayServiceName, 1 << 20, nullptr, nullptr));
    const std::vector<uint8_t> bytes(1017, 1);
    EXPECT_FALSE(client->send(std::shared_ptr<ZelIPCMessage>(ZelIPC::instance()->createMsgScreenSize(1, 2))));
    EXPECT_FALSE(client->send(
            std::shared_ptr<ZelIPCMessage>(ZelIPC::instance()->createMsgKeyboardEvent(bytes.data(), bytes.size()))));
    char buffer[1024];
    EXPECT_FALSE(client->recvRaw(buffer, sizeof buffer));
    EXPECT_FALSE(client->checkPipe(false));
    // No service: the attempt leaves nothing behind, and sending still fails.
    EXPECT_FALSE(client->start());
    EXPECT_TRUE(SharedMemory("BUF_quarn.ambrel.zel_" + std::to_string(::getpid())).empty());
    EXPECT_FALSE(client->send(std::shared_ptr<ZelIPCMessage>(ZelIPC::instance()->createMsgScreenSize(1, 2))));
    EXPECT_FALSE(client->start()) << "the next attempt only after 10 s";
}

}  // namespace
}  // namespace ZelHostTest
