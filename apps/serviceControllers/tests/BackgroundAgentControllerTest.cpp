// The agent controller against the stand-in agent and the systemctl stub: the attempt series, the
// console user's own agent, the queued tasks and their deadline.

#include <vel/apps/serviceControllers/BackgroundAgentController.h>
#include <vel/apps/serviceControllers/BackgroundAgentIpcClient.h>
#include <vel/domain/messages/application/VersionMessages.h>

#include "AgentFixture.h"

#include <algorithm>

namespace vel::apps::test {
namespace {

namespace application = vel::domain::messages::application;
namespace content = vel::domain::messages::content;

// The last word of each systemctl call that names a unit. The daemon-reload call names none, so
// the check on the recorded calls leaves it out.
const std::string kUnit = "com.quarn.app.backgroundAgent.service";
// Stops at the opening quote, because what follows is the failing command's own text. Tests
// compare it as a prefix with rfind(..., 0); the unknown-user test spells out its whole message
// instead.
const std::string kBootstrapFailed = "ensure running agent error: start, error: Unable to start agent: '";

// Builds the shared, const message that forwardAsAnyMessage takes. The payload comes in by value
// and is moved on, so a caller's named payload stays usable, as when one value is first sent and
// then turned into its expected receipt.
template <class M>
MessagePtr message(M payload) {
    return std::make_shared<const ConcreteMessage<M>>(std::move(payload));
}

template <class M>
std::string receipt(M payload) {
    auto packed = message(std::move(payload))->serialize(0);
    return packed.peekUnchecked().typeName + " " + Quarn::Test::ToHex(packed.peekUnchecked().payload);
}

// An event without "emsg" gives an empty string, which fails the prefix checks below instead of
// throwing.
std::string emsg(const vel::foundation::TelemetryEvent& event) {
    return event.getParams().value("emsg", std::string());
}

using AgentController = AgentFixture;

TEST_F(AgentController, TheFirstAttemptRestartsTheConsoleUsersAgentAndConnects) {
    Probe probe;
    connectAgent();
    // The leading stop belongs to the first attempt of a series. The other four verbs are the
    // start itself, and they are all that later attempts issue.
    EXPECT_EQ(stubVerbs(), (std::vector<std::string>{"stop", "enable", "stop", "daemon-reload", "start"}));
    const std::string machineWord = "--machine=" + vel::platform::userNameOf(kConsoleUid) + "@";
    for (const auto& call : stubCalls()) {
        // Words 0 to 2 are read below, so a shorter call has to end the test here.
        ASSERT_GE(call.size(), 3u);
        EXPECT_EQ(call[0], "--user");
        EXPECT_EQ(call[1], machineWord);
        if (call[2] != "daemon-reload") {
            EXPECT_EQ(call.back(), kUnit);
        }
    }
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "Background agent is available"), 1u);
    // Success leaves the full count of three; a failed first attempt would leave 2.
    EXPECT_EQ(controller->attemptsLeft(), 3);
    EXPECT_EQ(sent("agent.start.run").size(), 1u);

    // Two messages of one tick go in order, with consecutive ids.
    const application::LaunchAppInfo launch{application::AppId::LaunchHelper, {"-restartBgs", "-noclient"}};
    controller->forwardAsAnyMessage(message(launch));
    controller->forwardAsAnyMessage(message(content::DetectBundles{}));
    const auto tasks = controller->pendingTasks();
    // No tick has run since the two calls, so both tasks are still queued and their ids can be
    // compared.
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[1].id, tasks[0].id + 1);
    EXPECT_EQ(tasks[0].api, std::string(tasks[0].message->getTypeNameView()));
    ASSERT_TRUE(tickUntil([&] { return received().size() >= 2; })) << Quarn::Test::ReadFile(log);
    // Each goes out as a call of its own, so the agent may take them in either order.
    std::vector<std::string> both = received();
    std::sort(both.begin(), both.end());
    std::vector<std::string> expected{receipt(launch), receipt(content::DetectBundles{})};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(both, expected);

    // The agent's answer to the subscription reaches the service's subscribers once.
    ASSERT_TRUE(tickUntil([&] { return !probe.seen().empty(); }));
    // A third message makes a full round trip, giving a repeated answer time to arrive before the
    // answers are counted.
    controller->forwardAsAnyMessage(message(content::DetectBundles{}));
    ASSERT_TRUE(tickUntil([&] { return received().size() >= 3; }));
    ASSERT_EQ(probe.seen().size(), 1u);
    EXPECT_EQ(probe.seen()[0].rfind("VerifyDetectedBundles ", 0), 0u);
    EXPECT_EQ(received().size(), 3u);

    // A later attempt of a series finds the agent up: no systemctl call, only the connection.
    const size_t calls = stubCalls().size();
    SetupAgentParams params;
    params.userName = vel::platform::userNameOf(kConsoleUid);
    params.userId = std::to_string(kConsoleUid);
    params.previousUserName = params.userName;
    params.previousUserId = params.userId;
    params.callbackQueue = vel::foundation::WorkQueueHandle("kernel0");
    // Called directly, past the controller and its worker. Previous and current user are the same
    // here, so nothing asks for the stop that opens a series.
    auto again = setupAgentTask(params);
    ASSERT_TRUE(again.isOk()) << again.peekErrorUnchecked();
    EXPECT_TRUE(again.peekUnchecked().ipcClient->isConnected());
    EXPECT_EQ(stubCalls().size(), calls);
}

TEST_F(AgentController, ABootstrapThatFailsCostsThreeAttemptsThenTheErrorDialog) {
    Probe probe;
    // Has to exist before the controller does, since the first attempt can start on the first
    // tick. It makes the stub's start verb fail.
    Quarn::Test::WriteFile(out + "/fail-start", "");
    makeController();
    ASSERT_TRUE(tickUntil([&] { return !sent("agent.start.error").empty(); }));
    // Three failures give two warnings and one error: the count goes 3, 2, 1, 0, and the attempt
    // that reaches 0 is reported as agent.start.error instead of a warning.
    const auto warnings = sent("agent.start.warn");
    ASSERT_EQ(warnings.size(), 2u);
    for (const auto& warning : warnings) EXPECT_EQ(emsg(warning).rfind(kBootstrapFailed, 0), 0u) << emsg(warning);
    EXPECT_EQ(emsg(sent("agent.start.error")[0]).rfind(kBootstrapFailed, 0), 0u);
    // Collected in log order, so one comparison checks the texts, their severities and their
    // sequence.
    std::vector<std::string> counts;
    for (const auto& line : services.logger.lines()) {
        for (const char* n : {"2", "1"}) {
            const std::string prefix = std::string("Background agent connection attempt failed => stop in [") + n +
                                       "] attempts, error: [" + kBootstrapFailed;
            if (line.severity == vel::LogSeverity::WARN && line.message.rfind(prefix, 0) == 0) counts.push_back(n);
        }
        if (line.severity == vel::LogSeverity::ERROR &&
            line.message.rfind("Background agent is not available, last-error: [" + kBootstrapFailed, 0) == 0) {
            counts.push_back("error");
        }
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"2", "1", "error"}));
    ASSERT_TRUE(tickUntil([&] { return !probe.seen().empty(); }));
    EXPECT_EQ(probe.seen(), (std::vector<std::string>{"ShowErrorDialog 6c00000000000000"}));
    // Only the first attempt of the series stops the agent before it starts one.
    EXPECT_EQ(stubVerbs(),
              (std::vector<std::string>{"stop", "enable", "stop", "daemon-reload", "start", "enable", "stop",
                                        "daemon-reload", "start", "enable", "stop", "daemon-reload", "start"}));

    // Idle until re-armed.
    EXPECT_EQ(controller->attemptsLeft(), 0);
    // The worker's count of pushed jobs stands for attempts made: if it is unchanged after fifty
    // ticks, no further setup was dispatched.
    const size_t dispatched = worker->pushed();
    for (int i = 0; i < 50; ++i) tick();
    EXPECT_EQ(worker->pushed(), dispatched);
    // Opens a new series. Its first failure is a warning again, which makes three in all (2 + 1),
    // and the dialog count stays at one because this series has not run out.
    controller->resetAttempts();
    ASSERT_TRUE(tickUntil([&] { return sent("agent.start.warn").size() == 3; }));
    EXPECT_GT(worker->pushed(), dispatched);
    EXPECT_EQ(probe.seen().size(), 1u);
}

// Another user's agent with its own port file: not running for the console user, not trusted
// as its listener, and the series goes on.
TEST_F(AgentController, AnotherUsersAgentIsNeitherCountedNorConnectedTo) {
    startAgentAs(12345);
    ASSERT_TRUE(waitForLog("agent up 12345")) << Quarn::Test::ReadFile(log);
    EXPECT_TRUE(isAgentRunningFor(12345));
    EXPECT_FALSE(isAgentRunningFor(kConsoleUid));
    auto target = determineAgentIpcTarget();
    ASSERT_TRUE(target.isOk()) << target.peekErrorUnchecked();
    ASSERT_FALSE(target.peekUnchecked().isPipe());
    // This client is told to expect the console user behind the port, but the listener runs as
    // 12345. The port is right, so the refusal comes from the owner check.
    BackgroundAgentIpcClient forged(target.peekUnchecked().port(), kConsoleUid,
                                    vel::foundation::WorkQueueHandle("kernel0"));
    forged.init();
    EXPECT_TRUE(forged.connect(std::chrono::milliseconds(kAgentConnectTimeoutMs)).isError());
    EXPECT_FALSE(forged.isConnected());

    // Keeps the console user's own agent from coming up, so the attempt can succeed only by
    // wrongly accepting the other user's.
    Quarn::Test::WriteFile(out + "/fail-start", "");
    makeController();
    ASSERT_TRUE(tickUntil([&] { return sent("agent.start.warn").size() == 1; }));
    // The full sequence runs although an agent is already up, which shows that the other user's
    // process was not taken for the console user's.
    EXPECT_EQ(stubVerbs(), (std::vector<std::string>{"stop", "enable", "stop", "daemon-reload", "start"}));
    EXPECT_EQ(controller->attemptsLeft(), 2);
    EXPECT_FALSE(controller->isAgentConnected());
}

TEST_F(AgentController, AConsoleUidThatNamesNoUserGivesTheBuildersErrorAndNoStubCall) {
    console->set(4000000000u, "ghost");
    makeController();
    ASSERT_TRUE(tickUntil([&] { return sent("agent.start.warn").size() == 1; }));
    EXPECT_EQ(emsg(sent("agent.start.warn")[0]),
              "ensure running agent error: start, error: Unable to start agent: 'no user with id 4000000000'");
    // The user's name is needed for the --machine word, so a failed lookup ends the attempt before
    // any systemctl call.
    EXPECT_TRUE(stubCalls().empty());
}

// The setup's result comes back after the controller is gone: it is dropped, the client with it.
TEST_F(AgentController, ASetupThatEndsAfterTheControllerIsGoneIsDropped) {
    makeController();
    // One tick is enough to dispatch the setup. The assertion below makes sure there is a job to
    // outlive the controller; otherwise the test would pass without testing anything.
    tick();
    ASSERT_EQ(worker->pushed(), 1u);
    controller.reset();
    // The setup posts its result before its worker goes idle; the client's own notices may come
    // before or after it.
    ASSERT_TRUE(tickUntil([&] { return worker->idle(); }));
    // Runs whatever was posted to the controller's queue. Without these ticks the result could
    // still be waiting there, and the zero counts below would prove nothing.
    for (int i = 0; i < 20; ++i) tick();
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "Background agent is available"), 0u);
    EXPECT_TRUE(sent("agent.start.warn").empty());
}

// No console user here: nothing connects, and the clock is the test's.
class AgentTasks : public AgentFixture {
protected:
    // A skip in the base SetUp returns from that function only, so it has to be asked about here
    // before the fixture's members are used.
    void SetUp() override {
        AgentFixture::SetUp();
        if (IsSkipped()) return;
        console->set(std::nullopt, "");
        fixed = std::make_unique<ScopedFixedClock>();
    }
    // The base is torn down while the clock is still fixed, and the real clock returns last. After
    // a skip the pointer is null and the reset does nothing.
    void TearDown() override {
        AgentFixture::TearDown();
        fixed.reset();
    }
    std::unique_ptr<ScopedFixedClock> fixed;
};

TEST_F(AgentTasks, ATaskWithoutAnAgentIsDroppedAtItsDeadline) {
    makeController();
    std::vector<bool> outcomes;
    const auto launch = message(application::LaunchAppInfo{application::AppId::DesktopClient, {}});
    controller->forwardAsAnyMessage(launch, [&](bool delivered) { outcomes.push_back(delivered); });
    const uint32_t id = controller->pendingTasks().at(0).id;
    // One microsecond short of the lifetime, the task has to survive several ticks with its
    // callback not run.
    fixed->clock.time += std::chrono::microseconds(kAgentTaskLifetimeUs - 1);
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(controller->pendingTasks().size(), 1u);
    EXPECT_TRUE(outcomes.empty());

    // The age now equals the lifetime exactly, and that already counts as expired: the next tick
    // drops the task and calls back once with false.
    fixed->clock.time += std::chrono::microseconds(1);
    tick();
    EXPECT_TRUE(controller->pendingTasks().empty());
    EXPECT_EQ(outcomes, (std::vector<bool>{false}));
    const std::string api(launch->getTypeNameView());
    EXPECT_EQ(logged(vel::LogSeverity::WARN, vel::expandFormatToStr("Drop expired task, id: [{}], api: [{}]", id, api)),
              1u);
    const auto errors = sent("agent.api.error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].getParams(), (nlohmann::json{{"func", api}, {"emsg", "no ipc"}}));
    // With no console user no setup was dispatched, so the drop comes from the deadline alone and
    // not from a failed attempt.
    EXPECT_EQ(worker->pushed(), 0u);
}

TEST_F(AgentTasks, DestroyingTheControllerRunsNoQueuedTask) {
    makeController();
    int outcomes = 0;
    for (int i = 0; i < 2; ++i) {
        controller->forwardAsAnyMessage(message(content::DetectBundles{}), [&](bool) { ++outcomes; });
    }
    // Gives the controller a chance to run the tasks while no agent is connected; both stay queued
    // for the destructor.
    tick();
    controller.reset();
    // Destruction does not report false either: the callbacks are discarded without being run.
    EXPECT_EQ(outcomes, 0);
    for (const auto& line : services.logger.lines()) EXPECT_EQ(line.message.find("Execute task"), std::string::npos);
}

}  // namespace
}  // namespace vel::apps::test
