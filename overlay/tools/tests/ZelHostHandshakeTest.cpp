// The handshake between quarn-zel-host and its probe game, as two processes: the connection id
// is the game's pid as the kernel gives it, a request naming another pid is refused, and the
// block limits of a direct send.

#include "ZelHostSupport.h"

#include <ZelIPC.h>
#include <ZelIPCClient.h>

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
    // The bin's name went once the host had mapped it; both ends still share the memory.
    EXPECT_TRUE(SharedMemory("BUF_quarn.ambrel.zel_" + std::to_string(gamePid)).empty());
    EXPECT_TRUE(host.ask("update 1 4096", "^host: update .* sent=true"));
    EXPECT_TRUE(game.waitFor("^game: image window=1 .* bytes=4096 .* sha256=[0-9a-f]{64}$")) << game.said();
}

// The test plays a game that names another process in its request: no answer, and the host's
// log says why. A request of five bytes is dropped without a word.
TEST(ZelHostHandshake, ARequestNamingAnotherPidGetsNoConnection) {
    Environment environment;
    Process host(HostCommand());
    const pid_t hostPid = PidOf(host, "host");
    ASSERT_TRUE(host.waitFor("^host: serving quarn.ambrel.zel$")) << host.said();

    MachPort service(ZelIPC::kOverlayServiceName);
    ASSERT_TRUE(service.IsValid());
    MachPort posing(ZelIPCConnection::kQueueLimit), longer(ZelIPCConnection::kQueueLimit);
    int32_t claimed = hostPid;
    ASSERT_EQ(posing.ForwardSendRights(service, &claimed, sizeof claimed, 2000), Ambrel::Mac::kMPSuccess);
    char five[5] = {};
    const int32_t self = int32_t(::getpid());
    std::memcpy(five, &self, 4);
    ASSERT_EQ(longer.ForwardSendRights(service, five, sizeof five, 2000), Ambrel::Mac::kMPSuccess);

    // A real client after them: once it is answered, the host has handled both requests.
    std::unique_ptr<ZelIPCClient> client(
            ZelIPC::instance()->createClient(ZelIPC::kOverlayServiceName, 1 << 20, nullptr, nullptr));
    ASSERT_TRUE(client->start());
    EXPECT_TRUE(host.waitFor("^host: connect id=" + std::to_string(self) + "$")) << host.said();
    char answer[Ambrel::Mac::kMaxInlineData];
    unsigned long length = 0;
    MachPort carried(0u, false, false);
    EXPECT_NE(posing.Recv(answer, sizeof answer, 0, &length, &carried), Ambrel::Mac::kMPSuccess);
    EXPECT_NE(longer.Recv(answer, sizeof answer, 0, &length, &carried), Ambrel::Mac::kMPSuccess);
    EXPECT_EQ(host.countMatching("^host: connect "), 1u) << host.said();

    const std::string warning = "WARN.*ZelIPCServer: a connection request naming pid " + std::to_string(hostPid) +
                                " came from pid " + std::to_string(self) + "; ignored";
    std::string log;
    for (auto end = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < end;) {
        log = environment.log("quarn-zel-host_Log");
        if (std::regex_search(log, std::regex(warning))) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(std::regex_search(log, std::regex(warning))) << log;
    EXPECT_EQ(log.find("naming pid " + std::to_string(self)), std::string::npos) << "five bytes: no word\n" << log;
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

TEST(ZelIPCClientAlone, SendingWithoutAConnectionIsTrueAndSendsNothing) {
    Environment environment;
    std::unique_ptr<ZelIPCClient> client(
            ZelIPC::instance()->createClient(ZelIPC::kOverlayServiceName, 1 << 20, nullptr, nullptr));
    const std::vector<uint8_t> bytes(1017, 1);
    EXPECT_TRUE(client->send(std::shared_ptr<ZelIPCMessage>(ZelIPC::instance()->createMsgScreenSize(1, 2))));
    EXPECT_TRUE(client->send(
            std::shared_ptr<ZelIPCMessage>(ZelIPC::instance()->createMsgKeyboardEvent(bytes.data(), bytes.size()))))
            << "nothing is sent, so not even the size is checked";
    char buffer[1024];
    EXPECT_FALSE(client->recvRaw(buffer, sizeof buffer));
    EXPECT_FALSE(client->checkPipe(false));
    // No service: the attempt leaves nothing behind, and sending still drops.
    EXPECT_FALSE(client->start());
    EXPECT_TRUE(SharedMemory("BUF_quarn.ambrel.zel_" + std::to_string(::getpid())).empty());
    EXPECT_TRUE(client->send(std::shared_ptr<ZelIPCMessage>(ZelIPC::instance()->createMsgScreenSize(1, 2))));
    EXPECT_FALSE(client->start()) << "the next attempt only after 10 s";
}

}  // namespace
}  // namespace ZelHostTest
