// The agent's IPC server: where it listens, published in its port file, and what is left of
// that file when another agent's stands in the way.

#include <vel/apps/backgroundAgent/BackgroundAgentIpcServer.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/VersionMessages.h>
#include <vel/services/ipc/IpcClient.h>

#include "AgentTestSupport.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

namespace vel::apps::test {
namespace {

using vel::LogSeverity;

// The queue "kernel0", whose items wait until the test runs them.
class HeldQueue {
public:
    HeldQueue() {
        vel::foundation::initWorkQueueSystem(
                {vel::foundation::WorkQueueParams("kernel0", [this](vel::foundation::WorkItem&& item) {
                    std::lock_guard lock(mMutex);
                    mItems.push_back(std::move(item));
                })});
    }
    ~HeldQueue() {
        clear();
        vel::foundation::termWorkQueueSystem();
    }
    vel::foundation::WorkQueueHandle handle() const { return vel::foundation::WorkQueueHandle("kernel0"); }
    // Runs what is queued until done() holds.
    bool runUntil(const std::function<bool()>& done) {
        return waitUntil([&] {
            std::vector<vel::foundation::WorkItem> items;
            {
                std::lock_guard lock(mMutex);
                items.swap(mItems);
            }
            for (auto& item : items) item.execute();
            return done();
        });
    }
    void clear() {
        std::vector<vel::foundation::WorkItem> items;
        std::lock_guard lock(mMutex);
        items.swap(mItems);
    }

private:
    std::mutex mMutex;
    std::vector<vel::foundation::WorkItem> mItems;
};

std::string expectedFile(const std::string& port) {
    return Quarn::Test::RunCommand({"sh", "-c",
                                    "printf 'BackgroundAgentPort=" + port + "\\nBackgroundAgentPid=%d\\n' $0",
                                    std::to_string(::getpid())})
            .out;
}

TEST(AgentIpcServer, ThePipeRoadPublishesBitThirtyOneAndItsPid) {
    Bench bench;
    bench.makeSharedFolder();
    HeldQueue queue;
    auto server = std::make_unique<BackgroundAgentIpcServer>(queue.handle());
    EXPECT_EQ(server->port().value(), 0);
    // printf is the oracle of the two lines, each ended by a line feed alone.
    const auto same = Quarn::Test::RunShell("printf 'BackgroundAgentPort=2147483648\\nBackgroundAgentPid=%d\\n' " +
                                            std::to_string(::getpid()) + " | cmp - '" + agentPortFilePath() + "'");
    EXPECT_TRUE(same.ok()) << same.out << same.err;
    struct stat info {};
    ASSERT_EQ(::stat(agentPortFilePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_TRUE(removeAgentPortFile());
    EXPECT_NE(::access(agentPortFilePath().c_str(), F_OK), 0);
    server.reset();
    EXPECT_TRUE(bench.asserts.reports().empty());
}

TEST(AgentIpcServer, TheTcpRoadPublishesTheBoundPortWhichTheSystemShows) {
    QUARN_REQUIRE_TOOL("ss");
    Bench bench;
    bench.makeSharedFolder();
    HeldQueue queue;
    auto server = std::make_unique<BackgroundAgentIpcServer>(0, queue.handle());
    const int port = server->port().value();
    ASSERT_GT(port, 0);
    EXPECT_EQ(Quarn::Test::ReadFile(agentPortFilePath()), expectedFile(std::to_string(port)));
    const auto listening = Quarn::Test::RunCommand({"ss", "-Hltnp", "sport = :" + std::to_string(port)});
    ASSERT_TRUE(listening.ok()) << listening.err;
    // gRPC listens on an IPv6 socket, where the address shows v4-mapped.
    EXPECT_TRUE(
            std::regex_search(listening.out, std::regex("[ \\[:]127\\.0\\.0\\.1\\]?:" + std::to_string(port) + " ")))
            << listening.out;
    EXPECT_NE(listening.out.find("pid=" + std::to_string(::getpid()) + ","), std::string::npos) << listening.out;
    server.reset();
    // Post-termination's removal takes the file this process wrote.
    EXPECT_TRUE(removeAgentPortFile());
}

TEST(AgentIpcServer, AFileThatCannotBeWrittenIsLoggedAndTheServerServesOn) {
    Bench bench;  // no shared folder: the file's folder is missing
    HeldQueue queue;
    auto server = std::make_unique<BackgroundAgentIpcServer>(0, queue.handle());
    const int port = server->port().value();
    EXPECT_GT(port, 0);
    EXPECT_EQ(bench.loggedPrefix(LogSeverity::ERROR, "Failed to write agent port file [" + agentPortFilePath() + "]: "),
              1u);
    EXPECT_TRUE(Quarn::Test::LoopbackPortOpen(port));
    EXPECT_FALSE(removeAgentPortFile());
}

// Run as another user by the test below: publishes the pipe road and removes the file, printing
// both outcomes and the ERROR lines.
TEST(AgentPortFileHelper, PublishAndRemove) {
    if (std::getenv("QUARN_AGENT_PORT_FILE_HELPER") == nullptr) GTEST_SKIP() << "the writer of the test below";
    vel::foundation::testing::RecordingServices services;
    const bool written = publishAgentPortFile(FixedIpcTarget::pipe());
    const bool removed = removeAgentPortFile();
    std::printf("written=%d removed=%d\n", written, removed);
    for (const auto& line : services.logger.lines())
        if (line.severity == LogSeverity::ERROR) std::printf("ERROR %s\n", line.message.c_str());
}

// In the sticky shared folder a file of another user is neither replaced nor removed.
TEST(AgentIpcServer, AnotherUsersFileInTheStickyFolderStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "writes as another user";
    Bench bench;
    bench.makeSharedFolder();
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    const std::string path = agentPortFilePath();
    Quarn::Test::WriteFile(path, "BackgroundAgentPort=1234\nBackgroundAgentPid=1\n");
    ASSERT_EQ(::chown(path.c_str(), 65533, 65533), 0);
    ::chmod(path.c_str(), 0644);
    const auto run =
            nobody.Run({"env", "QUARN_AGENT_PORT_FILE_HELPER=1", "QUARN_MACHINE_ROOT=" + (bench.dir / "machine"),
                        nobody.program(), "--gtest_filter=AgentPortFileHelper.PublishAndRemove"});
    EXPECT_NE(run.out.find("written=0 removed=0"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("ERROR Failed to write agent port file [" + path + "]: "), std::string::npos) << run.out;
    EXPECT_EQ(Quarn::Test::ReadFile(path), "BackgroundAgentPort=1234\nBackgroundAgentPid=1\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65533u);
    // Nor does root's removal take a file that names another process.
    EXPECT_FALSE(removeAgentPortFile());
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
}

// A message that comes before the owner set its handler is reported and dropped. A root client
// passes the peer check under the service's name from any program.
TEST(AgentIpcServer, AMessageBeforeTheHandlerIsSetIsReported) {
    if (::geteuid() != 0) GTEST_SKIP() << "claims the service's name from the test program";
    Bench bench;
    bench.makeSharedFolder();
    HeldQueue queue;
    auto server = std::make_unique<BackgroundAgentIpcServer>(queue.handle());
    auto client = std::make_unique<vel::services::ipc::IpcClient>(
            getPipeIpcEndpoint("agent"), "QuarnBackgroundService", std::vector<std::string>{},
            vel::foundation::messaging::getMessageRegistryBinary());
    ASSERT_TRUE(client->connect(10s).isOk());
    using Launch = vel::domain::messages::application::LaunchAppInfo;
    ASSERT_TRUE(
            client->send(std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<Launch>>(Launch{}))
                    .isOk());
    EXPECT_TRUE(queue.runUntil([&] {
        for (const auto& report : bench.asserts.reports())
            if (report.condition == "handleMessage") return true;
        return false;
    }));
    client.reset();
    server.reset();
    removeAgentPortFile();
}

}  // namespace
}  // namespace vel::apps::test
