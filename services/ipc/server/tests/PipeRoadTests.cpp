// Both ends of the pipe road in two processes: this binary runs the server as a helper.

#include "PipeIpcTestPeer.h"
#include "ServerTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace vel::services::ipc::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Memo {  // B
    std::string text;
    friend constexpr auto wireFields(std::type_identity<Memo>) {
        return vel::serialization::fieldList(vel::serialization::field("text", &Memo::text));
    }
};
struct Flyer {  // C
    std::string text;
    friend constexpr auto wireFields(std::type_identity<Flyer>) {
        return vel::serialization::fieldList(vel::serialization::field("text", &Flyer::text));
    }
};

template <class M>
std::string nameOf() {
    return std::string(foundation::utils::qualifiedTypeName<M>());
}

foundation::messaging::MessageRegistryBinary roadRegistry() {
    foundation::messaging::MessageRegistryBinary registry;
    foundation::messaging::registerBinaryMessage<Note>(registry);
    foundation::messaging::registerBinaryMessage<Memo>(registry);
    foundation::messaging::registerBinaryMessage<Flyer>(registry);
    return registry;
}

// The helper: a pipe IPC server on QUARN_PIPE_URL printing its events, one per line. A Note
// "broadcast" makes it broadcast a Flyer, then a Memo. It ends when killed, or after a minute.
TEST(PipeRoadHelper, Server) {
    const char* url = std::getenv("QUARN_PIPE_URL");
    if (url == nullptr) GTEST_SKIP() << "the server program of the PipeRoad tests";
    const auto registry = roadRegistry();
    IpcServer server(apps::PipeIpcEndpoint{pipeKey(), url}, IpcServerOptions{"bgs", 0, 0}, registry);
    std::mutex mutex;
    const auto print = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    server.clientConnectionChanged.add(
            [&](const std::string& name, bool on) { print((on ? "connected:" : "disconnected:") + name); }, {});
    server.clientSubscribed.add(
            [&](const std::string& name, const std::string& type) { print("subscribed:" + name + ":" + type); }, {});
    server.messageReceived.add(
            [&](const foundation::messaging::MessagePtr& message) {
                const Note* note = message->get<Note>();
                print("message:" + (note ? note->text : std::string("?")));
                if (note && note->text == "broadcast") {
                    server.broadcastAsAnyMessage(
                            std::make_shared<const foundation::messaging::detail::ConcreteMessage<Flyer>>(Flyer{"c"}));
                    server.broadcastAsAnyMessage(
                            std::make_shared<const foundation::messaging::detail::ConcreteMessage<Memo>>(Memo{"b"}));
                }
            },
            {});
    print("listening");
    std::this_thread::sleep_for(60s);
}

// The helper server in a process of its own; its output read line by line.
class ServerProcess {
public:
    explicit ServerProcess(const std::string& url) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string self = Quarn::Test::SelfPath();
        std::string filter = "--gtest_filter=PipeRoadHelper.Server";
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.push_back("QUARN_PIPE_URL=" + url);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {self.data(), filter.data(), nullptr};
        if (posix_spawn(&mPid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        mOut = out[0];
    }
    ~ServerProcess() {
        kill();
        if (mOut >= 0) ::close(mOut);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The next line that is not the test framework's own; empty at the end or after the limit.
    std::string readLine(std::chrono::seconds limit = 30s) {
        const auto until = Clock::now() + limit;
        for (;;) {
            if (const size_t nl = mBuffer.find('\n'); nl != std::string::npos) {
                std::string line = mBuffer.substr(0, nl);
                mBuffer.erase(0, nl + 1);
                if (!line.empty() && line[0] == '[') continue;
                if (line.rfind("Running main", 0) == 0 || line.rfind("Note:", 0) == 0) continue;
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (mOut < 0 || left.count() <= 0) return {};
            pollfd p{mOut, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(mOut, chunk, sizeof chunk);
            if (n <= 0) return {};
            mBuffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // Reads up to the line wanted; a client already retrying may connect before "listening" is out.
    bool skipTo(const std::string& wanted) {
        for (std::string line = readLine(); !line.empty(); line = readLine()) {
            if (line == wanted) return true;
        }
        return false;
    }
    void kill() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        int status = 0;
        while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {}
        mPid = -1;
    }

private:
    pid_t mPid = -1;
    int mOut = -1;
    std::string mBuffer;
};

class PipeRoad : public ::testing::Test {
protected:
    std::unique_ptr<IpcClient> makeClient(std::vector<std::string> plan) {
        auto client =
                std::make_unique<IpcClient>(apps::PipeIpcEndpoint{pipeKey(), url}, "desk", std::move(plan), registry);
        client->connectionChanged.add(foundation::WorkQueueHandle(kInlineQueue), lifetime,
                                      [this](bool on) { seen.add(on ? "true" : "false"); }, {});
        client->messageReceived.add(
                foundation::WorkQueueHandle(kInlineQueue), lifetime,
                [this](const foundation::messaging::MessagePtr& message) {
                    seen.add(message->getMessageId() ==
                                             foundation::messaging::detail::ConcreteMessage<Memo>::kPayloadTypeHash
                                     ? "memo"
                                     : "other");
                },
                {});
        return client;
    }

    foundation::testing::RecordingServices services;
    foundation::testing::AssertRecorder asserts;
    const foundation::messaging::MessageRegistryBinary registry = roadRegistry();
    Quarn::Test::TempDir dir{"qr", "/tmp"};
    std::string url = "pipe:" + (dir / "s");
    Seen seen;
    foundation::Lifetime lifetime;
};

TEST_F(PipeRoad, TwoProcessesRegisterSubscribeSendAndBroadcast) {
    ServerProcess server(url);
    ASSERT_EQ(server.readLine(), "listening");
    auto client = makeClient({nameOf<Note>(), nameOf<Memo>(), nameOf<Note>()});
    ASSERT_TRUE(client->connect(10s).isOk());
    EXPECT_EQ(server.readLine(), "connected:desk");
    EXPECT_EQ(server.readLine(), "subscribed:desk:" + nameOf<Note>());
    EXPECT_EQ(server.readLine(), "subscribed:desk:" + nameOf<Memo>());
    ASSERT_FALSE(client->send(makeNote("broadcast", 1)).peekUnchecked().refused);
    EXPECT_EQ(server.readLine(), "message:broadcast");
    ASSERT_TRUE(seen.waitCount("memo", 1));
    // The Flyer went first, had it gone at all.
    EXPECT_EQ(seen.events(), (std::vector<std::string>{"true", "memo"}));
    client.reset();
    EXPECT_EQ(server.readLine(), "disconnected:desk");
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(PipeRoad, AKilledServerIsLostOnceAndARestartedOneIsFoundAgain) {
    auto server = std::make_unique<ServerProcess>(url);
    ASSERT_EQ(server->readLine(), "listening");
    auto client = makeClient({nameOf<Memo>()});
    ASSERT_TRUE(client->connect(10s).isOk());
    ASSERT_TRUE(seen.waitCount("true", 1));
    server->kill();
    ASSERT_TRUE(seen.waitCount("false", 1));
    server = std::make_unique<ServerProcess>(url);
    ASSERT_TRUE(server->skipTo("listening"));
    const auto listening = Clock::now();
    ASSERT_TRUE(seen.waitCount("true", 2));
    const auto took = Clock::now() - listening;
    EXPECT_LT(took, 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(seen.events(), (std::vector<std::string>{"true", "false", "true"}));
    client.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

// Eight threads send while the server is killed and restarted and the client is stopped and
// connected again; the connection states alternate and the run ends.
TEST_F(PipeRoad, ASoakOfSendsKillsRestartsStopsAndConnects) {
    auto server = std::make_unique<ServerProcess>(url);
    ASSERT_EQ(server->readLine(), "listening");
    auto client = makeClient({nameOf<Memo>()});
    ASSERT_TRUE(client->connect(10s).isOk());
    std::atomic<bool> running{true};
    std::atomic<uint64_t> accepted{0};
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < 8; ++t) {
        senders.emplace_back([&, t] {
            for (uint32_t i = 0; running; ++i) {
                auto sent = client->send(makeNote("soak", t * 100000 + i));
                if (sent.isOk() && !sent.peekUnchecked().refused) ++accepted;
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    }
    const auto start = Clock::now();
    for (int round = 0; round < 20; ++round) {
        server->kill();
        if (round % 3 == 0) client->disconnect();
        server = std::make_unique<ServerProcess>(url);
        ASSERT_TRUE(server->skipTo("listening")) << "round " << round;
        if (round % 3 == 0) (void)client->connect(10s);
        // Each round loses the connection once and finds it again once.
        ASSERT_TRUE(seen.waitFor([&](const auto& events) {
            return Seen::count(events, "true") >= static_cast<size_t>(round) + 2;
        })) << "round "
            << round;
    }
    running = false;
    for (auto& sender : senders) sender.join();
    EXPECT_LT(Clock::now() - start, 240s);
    EXPECT_GT(accepted.load(), 0u);
    std::vector<std::string> states;
    for (const auto& e : seen.events()) {
        if (e == "true" || e == "false") states.push_back(e);
    }
    for (size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i], i % 2 == 0 ? "true" : "false") << i;
    client.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

}  // namespace
}  // namespace vel::services::ipc::test
