// The agent's IPC client: its subscription list, a send that fails, and handlers queued for a
// client that is gone.

#include <vel/apps/serviceControllers/BackgroundAgentIpcClient.h>
#include <vel/domain/messages/content/DetectBundles.h>

#include "AgentFixture.h"

namespace vel::apps::test {
namespace {

// The name of a type the registry knows, used as the good entry among the missing ones.
const std::string kVerifyName(ConcreteMessage<vel::domain::messages::content::VerifyDetectedBundles>::kTypeName);

// No wire form: packing it fails.
struct Unpackable {};

TEST(AgentIpcClient, NamesTheRegistryLacksAreReportedAsAJsonArrayAndStillSubscribed) {
    vel::foundation::testing::AssertRecorder asserts;
    // A duplicate collapses: two equal names give one subscription, with no report.
    EXPECT_EQ(subscribeRegistered({kVerifyName, kVerifyName}), (std::vector<std::string>{kVerifyName}));
    EXPECT_TRUE(asserts.reports().empty());

    // The missing names stand on both sides of the registered one, so the test shows that the
    // order is kept and that both land in a single report.
    const auto plan = subscribeRegistered({"vel::x::Missing", kVerifyName, "vel::x::Other"});
    EXPECT_EQ(plan, (std::vector<std::string>{"vel::x::Missing", kVerifyName, "vel::x::Other"}));
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Error);
    // The outer brackets belong to the message text, the inner ones to the JSON array.
    EXPECT_EQ(reports[0].message, R"(Non-registered types [["vel::x::Missing","vel::x::Other"]])");
}

TEST(AgentIpcClient, OnlyTheSubscribedTypesComeOnFromTheAgent) {
    EXPECT_TRUE(isRelayedFromAgent(ConcreteMessage<vel::domain::messages::content::VerifyDetectedBundles>(
            vel::domain::messages::content::VerifyDetectedBundles{})));
    EXPECT_FALSE(isRelayedFromAgent(ConcreteMessage<Unpackable>(Unpackable{})));
}

TEST(AgentIpcClient, ASendThatFailsIsOneWarningNamingTheTypeAndTheError) {
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    // The client is never connected, and port 1 is just a filler. The expected error is about
    // packing, so packing has to fail before the missing connection matters.
    BackgroundAgentIpcClient client(services::ipc::IpcPort(uint16_t(1)), kConsoleUid, {});
    client.init();
    const MessagePtr message = std::make_shared<const ConcreteMessage<Unpackable>>(Unpackable{});
    EXPECT_FALSE(client.forwardAsAnyMessage(message));
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Warning);
    EXPECT_EQ(reports[0].condition, "false");
    EXPECT_EQ(reports[0].message.rfind(vel::expandFormatToStr("Failed to forward message [{}] to the background "
                                                              "agent: Failed to pack ",
                                                              message->getTypeNameView()),
                                       0),
              0u)
            << reports[0].message;
}

using AgentIpcClientLifetime = AgentFixture;

TEST_F(AgentIpcClientLifetime, AConnectionChangeQueuedForAClientThatIsGoneRunsNoHandler) {
    // The process id is kept so that the test can end the agent later and cause a real connection
    // loss.
    const pid_t agent = startAgentAs(kConsoleUid);
    ASSERT_TRUE(waitForLog("agent up " + std::to_string(kConsoleUid))) << Quarn::Test::ReadFile(log);
    auto target = determineAgentIpcTarget();
    ASSERT_TRUE(target.isOk()) << target.peekErrorUnchecked();
    auto client = std::make_unique<BackgroundAgentIpcClient>(target.peekUnchecked().port(), kConsoleUid,
                                                             vel::foundation::WorkQueueHandle("kernel0"));
    std::vector<bool> changes;
    // Added before init and connect, so the first change cannot be missed.
    client->connectionChanged.addListener(
            {[&](bool connected) { changes.push_back(connected); }, vel::foundation::Event<bool>::nextId(), {}});
    client->init();
    ASSERT_TRUE(client->connect(std::chrono::milliseconds(kAgentConnectTimeoutMs)).isOk());
    // The change is queued on "kernel0" and reaches the listener when the queue runs, not inside
    // connect.
    tick();
    EXPECT_EQ(changes, (std::vector<bool>{true}));

    // The loss reaches the queue; the client goes before the queue runs.
    ::kill(agent, SIGTERM);
    // Waits by hand and without ticking: tickUntil would run the queue and deliver the loss while
    // the client is still alive.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (queuedOnController() == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(queuedOnController(), 0u);
    // The order matters: the handler is already queued when its client is destroyed, and the tick
    // after that must skip it. A handler that still ran would make the list {true, false}.
    client.reset();
    tick();
    EXPECT_EQ(changes, (std::vector<bool>{true}));
}

}  // namespace
}  // namespace vel::apps::test
