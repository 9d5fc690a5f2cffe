// The agent component on a kernel of its own, served over the TCP road to the client program
// placed as the background service; the programs it starts are stubs that record how they ran.

#include "AgentTestSupport.h"

#include <filesystem>

namespace vel::apps::test {
namespace {

using vel::LogSeverity;

// Runs the agent component inside the test process and talks to it through a real client program
// over TCP. A test sets its configuration after SetUp and before start(), which creates the agent,
// checks its published port and begins counting quit requests. connected() then supplies a client
// the agent has let in. Results are read from the recorded log, the files the stub programs write
// and the number of quit requests. That number adds up over the life of one recorder, so later
// expectations in a test include the earlier requests.
class AgentComponent : public ::testing::Test {
protected:
    void SetUp() override {
        QUARN_REQUIRE_TOOL("openssl");
        bench = std::make_unique<Bench>();
        // A fatal failure in SetUp keeps the test body from running, so no test meets a bench
        // without certificates.
        ASSERT_TRUE(bench->certificates.ok);
        bench->makeSharedFolder();
        // Root can start programs as another user, so the agent is told that 65534 holds the
        // console. For other callers the source is left alone, and the programs are expected to
        // run as the caller. Bench's destructor takes the source back.
        if (::geteuid() == 0) {
            vel::apps::setConsoleSessionSource([] {
                return vel::platform::ConsoleSession{vel::platform::ConsoleSession::State::User, 65534, 65534,
                                                     "nobody"};
            });
        }
    }
    // The agent goes first, because its kernel must stop while the bench's configuration, folders
    // and logger still exist. Resetting an empty pointer does nothing, so this also holds when
    // SetUp stopped early.
    void TearDown() override {
        agent.reset();
        quits.reset();
        bench.reset();
    }
    void start() {
        agent = std::make_unique<RunningAgent>();
        ASSERT_GT(agent->port(), 0);
        // Requests are counted when they are delivered, not when they are posted. One that the
        // kernel posts before this line is therefore still counted, as nothing delivers events in
        // between.
        quits = std::make_unique<QuitRecorder>();
    }
    // The service's client, once the agent saw it connect. A refused connection stays refused:
    // another process is tried then, and the refusals are shown when none gets in.
    std::unique_ptr<PortTest::Peer> connected() {
        const std::string joined = "QuarnBackgroundService connection changed: true";
        const std::string missed = "Server[agent] : Client identity check failed, client:[QuarnBackgroundService]";
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Counts taken beforehand tie the wait to this attempt. With one client already in,
            // joinedBefore is 1, and only a second line counts as this client's success.
            const size_t joinedBefore = bench->logged(LogSeverity::INFO, joined);
            const size_t missedBefore = bench->loggedPrefix(LogSeverity::ERROR, missed);
            auto client = bench->client(agent->port(), "QuarnBackgroundService");
            client->send("connect");
            // The client's own "connected" does not settle it, since the agent may still refuse it
            // afterwards. The log decides.
            EXPECT_EQ(client->readLine(), "connected");
            EXPECT_TRUE(waitUntil([&] {
                return bench->logged(LogSeverity::INFO, joined) > joinedBefore ||
                       bench->loggedPrefix(LogSeverity::ERROR, missed) > missedBefore;
            }));
            if (bench->logged(LogSeverity::INFO, joined) > joinedBefore) return client;
        }
        std::string refusals;
        for (const auto& line : bench->services.logger.lines())
            if (line.message.rfind(missed, 0) == 0) refusals += "\n" + line.message;
        // This failure does not stop the test, and the caller gets a null pointer, so each caller
        // asserts on the client before using it.
        ADD_FAILURE() << "the service's client never got in" << refusals;
        return nullptr;
    }

    // Declared first and so destroyed last: the quit recorder installs and removes its filter on
    // this application object.
    QtApp qt;
    std::unique_ptr<Bench> bench;
    std::unique_ptr<RunningAgent> agent;
    std::unique_ptr<QuitRecorder> quits;
};

TEST_F(AgentComponent, EachKindStartsItsProgramAnOtherKindAndTheClientsGoingQuit) {
    bench->config().set("app.multipleInstances", true, vel::config::ConfigScope::App);
    bench->config().set("user.profile", "P", vel::config::ConfigScope::App);
    start();
    auto client = connected();
    ASSERT_TRUE(client);
    // The number is the program's index in kPrograms, from 0 for QuarnLaunchHelper to 6 for
    // QuarnEgsLauncher. The arguments sent with kinds 3 and 4 to 6 are there to show that they are
    // not passed on.
    const std::vector<std::string> requests = {"launch 0 -a b", "launch 1 c", "launch 2 d", "launch 3 -repair",
                                               "launch 4 e",    "launch 5 f", "launch 6 g"};
    for (const auto& request : requests) {
        client->send(request);
        EXPECT_EQ(client->readLine(), "sent") << request;
    }
    const bool root = ::geteuid() == 0;
    // Run by root, user is 65534 and self is 0, so the records tell the two levels apart. For
    // another caller both are the same number.
    const std::string user = root ? "65534" : std::to_string(::geteuid());
    const std::string self = std::to_string(::geteuid());
    // The request's own arguments come first, followed by one for each of the two settings made at
    // the top of the test.
    EXPECT_EQ(bench->record("QuarnLaunchHelper"), user + R"( ["-a", "b", "-enableMultipleInstances", "-profile=P"])");
    EXPECT_EQ(bench->record("QuarnLauncher"), user + R"( ["c"])");
    EXPECT_EQ(bench->record("QuarnDesktop"), user + R"( ["d"])");
    EXPECT_EQ(bench->record("QuarnUpdater"), self + " []");  // at its own level, without the arguments
    for (const char* program : {"Link2Quarn", "QuarnSteamLauncher", "QuarnEgsLauncher"})
        EXPECT_EQ(bench->record(program), user + " []") << program;

    // The least bundle detection: one empty answer, to the client.
    client->send("detect");
    EXPECT_EQ(client->readLine(), "sent");
    client->send("wait");
    EXPECT_EQ(client->readLine(), "answer 0");
    // count() delivers what is posted before it answers, so a request already on its way would
    // show. Zero here is the base for the 2 and 3 expected below.
    EXPECT_EQ(quits->count(), 0);

    // The values just outside the valid kinds 0 to 6. No exec() loop runs in these tests, so the
    // first quit request ends nothing and the same client can send the second.
    for (const char* kind : {"7", "-1"}) {
        client->send(std::string("launch ") + kind);
        EXPECT_EQ(client->readLine(), "sent");
    }
    EXPECT_TRUE(quits->waitFor(2));
    EXPECT_EQ(bench->logged(LogSeverity::ERROR, "Invalid app requested to be launched, shutting down"), 2u);

    client->kill();
    EXPECT_TRUE(quits->waitFor(3));
    EXPECT_EQ(bench->logged(LogSeverity::INFO, "QuarnBackgroundService connection changed: false"), 1u);
    EXPECT_EQ(bench->logged(LogSeverity::INFO, "disconnected, shutting down"), 1u);

    // Post-termination takes the port file along.
    agent->stop();
    EXPECT_NE(::access(agentPortFilePath().c_str(), F_OK), 0);
    EXPECT_TRUE(bench->asserts.reports().empty());
}

TEST_F(AgentComponent, OfTwoConnectedClientsTheFirstToLeaveEndsTheAgent) {
    start();
    auto first = connected();
    ASSERT_TRUE(first);
    auto second = connected();
    ASSERT_TRUE(second);
    EXPECT_EQ(quits->count(), 0);
    // The client that came last leaves while the first is still connected, so one departure is
    // enough, whoever remains.
    second->kill();
    EXPECT_TRUE(quits->waitFor(1));
    EXPECT_EQ(bench->logged(LogSeverity::INFO, "disconnected, shutting down"), 1u);
}

// Only the service's program under its name gets in; the others start nothing and their going
// ends nothing.
TEST_F(AgentComponent, OnlyTheServiceProgramGetsIn) {
    start();
    // The file name and the contents are those of the admitted program; only the folder differs,
    // so a refusal has to come from the path.
    const std::string elsewhere = bench->dir / "elsewhere/QuarnBackgroundService";
    std::filesystem::create_directories(std::filesystem::path(elsewhere).parent_path());
    ::chmod(std::filesystem::path(elsewhere).parent_path().c_str(), 0755);
    std::filesystem::copy_file(AGENT_TEST_CLIENT, elsewhere);
    const bool root = ::geteuid() == 0;
    if (root) {
        Quarn::Test::AnotherUser nobody;
        QUARN_REQUIRE_ANOTHER_USER(nobody);
    }
    struct Refused {
        std::string name;
        std::string program;
        std::string line;
    };
    const Refused refused[] = {
            {"QuarnDesktop", "", "Server[agent] : Client [QuarnDesktop] is not admitted"},
            {"x", "", "Server[agent] : Client [x] is not admitted"},
            // A root peer passes as any program: the other path runs as the console user here.
            {"QuarnBackgroundService", elsewhere,
             "Server[agent] : Client identity check failed, client:[QuarnBackgroundService]"},
    };
    for (const auto& row : refused) {
        auto client = bench->client(agent->port(), row.name, row.program, root && !row.program.empty());
        client->send("connect");
        (void)client->readLine();
        // Kind 2 is QuarnDesktop, which the admitted client below does not ask for. A record of
        // that program could therefore only come from a refused client.
        client->send("launch 2 refused");
        (void)client->readLine();
        EXPECT_TRUE(waitUntil([&] { return bench->loggedPrefix(LogSeverity::ERROR, row.line) > 0; })) << row.name;
        client->kill();
    }
    auto admitted = connected();
    ASSERT_TRUE(admitted);
    admitted->send("launch 1 admitted");
    EXPECT_EQ(admitted->readLine(), "sent");
    EXPECT_NE(bench->record("QuarnLauncher"), "");
    // started() looks once and does not wait. It comes after the admitted launch was recorded,
    // which gave a wrongly accepted request time to show.
    EXPECT_FALSE(bench->started("QuarnDesktop"));
    EXPECT_EQ(quits->count(), 0);
    EXPECT_EQ(bench->loggedPrefix(LogSeverity::INFO, "QuarnDesktop connection changed"), 0u);
    EXPECT_EQ(bench->loggedPrefix(LogSeverity::INFO, "x connection changed"), 0u);
    admitted->kill();
    EXPECT_TRUE(quits->waitFor(1));
}

// The wait for the first client on the test's clock: whole seconds by truncation, and only past
// the limit.
TEST_F(AgentComponent, TheWaitForTheFirstClient) {
    struct Row {
        int64_t limit;
        std::chrono::milliseconds kept;  // still waiting at this elapsed time
        std::chrono::milliseconds ends;
    };
    // With limit 1, 1999 ms counts as 1 second, which is not past 1, and 2000 ms as 2, which is.
    // With limit 0 the step lies between 999 and 1000 ms. With limit -1 even 0 seconds is past it,
    // so there is no time at which the agent still waits, and the negative kept value skips that
    // check.
    const Row rows[] = {{1, 1999ms, 2000ms}, {0, 999ms, 1000ms}, {-1, std::chrono::milliseconds(-1), 0ms}};
    for (const auto& row : rows) {
        bench->config().set<int64_t>("app.waitForConnectionSeconds", row.limit, vel::config::ConfigScope::App);
        start();
        if (row.kept.count() >= 0) {
            agent->timer().set(row.kept);
            // Without a whole tick at this value, a count of zero would only show that the kernel
            // had not looked yet.
            ASSERT_TRUE(agent->timer().ticked());
            EXPECT_EQ(quits->count(), 0) << row.limit;
        }
        agent->timer().set(row.ends);
        EXPECT_TRUE(quits->waitFor(1)) << row.limit;
        EXPECT_FALSE(agent->timer().isRunning());
        EXPECT_EQ(bench->logged(LogSeverity::INFO, "waiting for connection time exceeded, shutting down"), 1u);
        // The bench and its log outlive the row. Left in place, this row's line would make the
        // next row count 2 instead of 1.
        bench->services.logger.clear();
        quits.reset();
        agent.reset();
    }
}

TEST_F(AgentComponent, AClientBeforeTheLimitKeepsTheAgentUntilItLeaves) {
    bench->config().set<int64_t>("app.waitForConnectionSeconds", 1, vel::config::ConfigScope::App);
    start();
    auto client = connected();
    ASSERT_TRUE(client);
    EXPECT_FALSE(agent->timer().isRunning());
    // Far past the limit of 1 second, but the connection has stopped the timer, so the elapsed
    // time no longer matters.
    agent->timer().set(100s);
    EXPECT_EQ(quits->count(), 0);
    client->kill();
    EXPECT_TRUE(quits->waitFor(1));
    EXPECT_EQ(bench->logged(LogSeverity::INFO, "waiting for connection time exceeded, shutting down"), 0u);
}

// "zel_on_mac" off claims no service; on claims it; an undeclared service fails alone.
TEST_F(AgentComponent, TheOverlayProxyFollowsItsFlag) {
    struct Row {
        bool flag;
        std::string declared;
        std::string line;
        LogSeverity severity;
        bool socket;
    };
    const Row rows[] = {
            {false, "quarn.ambrel.zel", "Zel IPC proxy is disabled", LogSeverity::DEBUG, false},
            {true, "quarn.ambrel.zel", "Zel IPC proxy started on service 'quarn.ambrel.zel'", LogSeverity::INFO, true},
            {true, "quarn.other", "Zel IPC proxy failed to start", LogSeverity::ERROR, false},
    };
    for (const auto& row : rows) {
        // Set up before start(), because the agent claims the service while starting. The agent is
        // reset at the end of the loop body, before this environment goes out of scope.
        PortTest::ServiceEnvironment services(row.declared);
        bench->config().set("features.zel_on_mac", row.flag, vel::config::ConfigScope::App);
        start();
        EXPECT_EQ(bench->logged(row.severity, row.line), 1u) << row.line;
        // The path asked for is that of quarn.ambrel.zel in each row, also in the last, where
        // another name is declared and no socket may appear.
        EXPECT_EQ(std::filesystem::exists(services.socketPath("quarn.ambrel.zel")), row.socket) << row.line;
        // The IPC server serves either way.
        auto client = connected();
        ASSERT_TRUE(client);
        client->send("launch 2 x");
        EXPECT_EQ(client->readLine(), "sent");
        client.reset();
        bench->services.logger.clear();
        quits.reset();
        agent.reset();
    }
}

// A target that cannot be read is reported, and the agent serves on a port the system chose.
TEST_F(AgentComponent, AnUnreadableTargetFallsBackToAnyFreePort) {
    // The value starts with a digit, so a reader that stopped at the first letter would take it
    // for port 4. The expected report shows that it is refused as a whole.
    bench->config().set("app.backgroundAgent.ipcPort", "4x", vel::config::ConfigScope::App);
    start();
    EXPECT_EQ(bench->asserts.count("Failed to determine configured agent IPC target, error: [invalid port value [4x]]"),
              1u);
    auto client = connected();
    ASSERT_TRUE(client);
    client->send("launch 2 served");
    EXPECT_EQ(client->readLine(), "sent");
    EXPECT_NE(bench->record("QuarnDesktop"), "");
}

}  // namespace
}  // namespace vel::apps::test
