// QuarnBackgroundAgent as a process: started with a machine and a home of its own, configured
// through the developer override file, its telemetry posted to a python3 sink. Its own end after
// the wait for a client, and a failed common start that leaves it serving.

#include "AgentProcessSupport.h"

#include <vel/apps/backgroundAgent/AppMain.h>
#include <vel/services/platform/Connectivity.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vel::apps::process_test {
namespace {

using vel::services::platform::connectivity::impl::ISysChecker;

std::string overrideText(const Machine& machine, const TelemetrySink& sink, int waitSeconds) {
    return "app.ipc.pipeKeyFile=" + (machine.dir / "ipc.key") +
           "\napp.waitForConnectionSeconds=" + std::to_string(waitSeconds) + "\ntelemetry.pin.url=" + sink.url("/pin") +
           "\ntelemetry.ratt.url=" + sink.url("/ratt") +
           "\ntelemetry.pin.offlineSaveEnabled=false\ntelemetry.ratt.offlineSaveEnabled=false\n"
           "app.connectivity.reachabilityHost=127.0.0.1\n";
}

size_t lineOf(const std::string& log, const std::string& text) {
    const size_t at = log.find(text);
    return at == std::string::npos ? std::string::npos : at;
}

// The agent's command line; as root, user 65534 runs it, the folder's home made its own.
struct AgentCommand {
    explicit AgentCommand(const Machine& machine) {
        if (::geteuid() != 0) return;
        nobody = std::make_unique<Quarn::Test::AnotherUser>(QUARN_BACKGROUND_AGENT);
        if (!nobody->reason().empty()) return;
        argv = nobody->Command({nobody->program()});
        homeGiven = Quarn::Test::RunCommand({"chown", "-R", "65534:65534", machine.dir / "home"}).ok();
    }
    std::unique_ptr<Quarn::Test::AnotherUser> nobody;
    std::vector<std::string> argv = {QUARN_BACKGROUND_AGENT};
    bool homeGiven = true;
};

// No client within "app.waitForConnectionSeconds" 1: the agent ends by itself once two whole
// seconds passed, with 0, its port file gone and its session reported; as root it runs as an
// unprivileged user, which it reports.
TEST(AgentProcess, WithNoClientItEndsAfterTheWaitAndReportsItsSession) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt and QtDBus in the agent are not built for ThreadSanitizer; the component's in-process tests "
                    "cover its wait";
#endif
    Machine machine;
    TelemetrySink sink;
    ASSERT_NE(sink.port(), 0) << "the python3 sink did not start";
    machine.writeOverride(overrideText(machine, sink, 1));
    AgentCommand command(machine);
    if (command.nobody) QUARN_REQUIRE_ANOTHER_USER(*command.nobody);
    ASSERT_TRUE(command.homeGiven);
    const std::vector<std::string>& argv = command.argv;
    const auto started = std::chrono::steady_clock::now();
    Child agent(argv, machine.dir / "agent.out");
    ASSERT_GT(agent.pid(), 0);
    const auto status = agent.wait();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(status) << "the agent did not end by itself";
    EXPECT_EQ(exitCode(*status), 0) << agent.said();
    EXPECT_GE(took, std::chrono::seconds(2));
    const std::string log = machine.log();
    EXPECT_NE(log.find("waiting for connection time exceeded, shutting down"), std::string::npos) << log;
    EXPECT_NE(log.find("\tClosing app\n"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(machine.portFile()));
    EXPECT_TRUE(eventually([&] { return sink.has("boot.sess.strt QuarnBackgroundAgent false"); }, 30s))
            << ::testing::PrintToString(sink.events());
    EXPECT_TRUE(eventually([&] { return sink.has("boot.sess.stop QuarnBackgroundAgent -"); }, 30s))
            << ::testing::PrintToString(sink.events());
    // The stop comes after the loop and before the kernels stop.
    const size_t closing = lineOf(log, "\tClosing app\n");
    const size_t stop = lineOf(log, "Telemetry Event [boot.sess.stop]");
    EXPECT_TRUE(closing < stop && stop != std::string::npos) << log;
}

constexpr const char kCommonStartFailure[] =
        "App init failure, message: [app common init], error: [platform init failure]";

// Holds the monitor's first check until the agent has logged that its common start missed its
// deadline, however late the agent came to that start.
class LateCheck : public ISysChecker {
public:
    explicit LateCheck(const Machine& machine) : mMachine(machine) {}
    bool isReachable() const override {
        (void)eventually([&] { return mMachine.log().find(kCommonStartFailure) != std::string::npos; });
        return true;
    }

private:
    const Machine& mMachine;
};

// The common start failing (its network monitor misses its deadline) is reported first, and the
// agent still starts its kernel, serves and ends by itself.
TEST(AgentProcess, AFailedCommonStartIsReportedAndTheAgentServesOn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt and QtDBus in the agent are not built for ThreadSanitizer";
#endif
    Machine machine;
    TelemetrySink sink;
    ASSERT_NE(sink.port(), 0) << "the python3 sink did not start";
    machine.writeOverride(overrideText(machine, sink, 30));
    const std::string portFile = machine.portFile();
    // The child is this binary; its pid names the port file.
    auto child = std::async(std::launch::async, [&machine] {
        return Quarn::Test::RunInChild([&machine] {
            vel::services::platform::connectivity::impl::setSysCheckerFactory(
                    [&machine] { return std::make_unique<LateCheck>(machine); });
            char name[] = "QuarnBackgroundAgent";
            char* argv[] = {name, nullptr};
            return vel::apps::AppMain(1, argv);
        });
    });
    // Serving: the port file names the child, which then takes the end a client's going asks
    // for, here a termination signal.
    std::string text;
    int pid = 0;
    ASSERT_TRUE(eventually([&] {
        text = Quarn::Test::ReadFile(portFile);
        const size_t at = text.find("BackgroundAgentPid=");
        if (at != std::string::npos) pid = std::atoi(text.c_str() + at + 19);
        return pid > 0;
    })) << machine.log();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_EQ(child.wait_for(kProcessDeadline), std::future_status::ready);
    EXPECT_EQ(exitCode(child.get()), 0);
    const std::string log = machine.log();
    const size_t failure = lineOf(log, kCommonStartFailure);
    const size_t error = lineOf(log, "Telemetry Event [boot.sess.error]");
    const size_t start = lineOf(log, "Telemetry Event [boot.sess.strt]");
    ASSERT_NE(failure, std::string::npos) << log;
    EXPECT_TRUE(error < start && start != std::string::npos) << log;
    EXPECT_NE(log.find("\tClosing app\n"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(portFile));
    EXPECT_TRUE(eventually([&] { return sink.has("boot.sess.error - -"); }, 30s))
            << ::testing::PrintToString(sink.events());
}

// A data folder so deep that the agent's socket path passes what a socket address holds: the
// agent ends at once with 1 and one line naming the path and the limit, no assertion, and
// publishes no port file.
TEST(AgentProcess, ASocketPathPastTheLimitEndsItWithOneLine) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt and QtDBus in the agent are not built for ThreadSanitizer";
#endif
    Machine machine;
    TelemetrySink sink;
    ASSERT_NE(sink.port(), 0) << "the python3 sink did not start";
    machine.writeOverride(overrideText(machine, sink, 30));
    const std::string data = machine.dir / ("home/" + std::string(120, 'd') + "/" + std::string(100, 'e'));
    std::filesystem::create_directories(data);
    const Quarn::Test::ScopedEnv deep("XDG_DATA_HOME", data.c_str());
    AgentCommand command(machine);
    if (command.nobody) QUARN_REQUIRE_ANOTHER_USER(*command.nobody);
    ASSERT_TRUE(command.homeGiven);
    const std::vector<std::string>& argv = command.argv;
    Child agent(argv, machine.dir / "agent.out");
    ASSERT_GT(agent.pid(), 0);
    const auto status = agent.wait();
    ASSERT_TRUE(status) << "it runs on";
    EXPECT_EQ(exitCode(*status), 1) << agent.said();
    std::vector<std::string> said;
    for (const std::string& line : Quarn::Test::Lines(agent.said()))
        if (line.rfind("QuarnBackgroundAgent: ", 0) == 0) said.push_back(line);
    ASSERT_EQ(said.size(), 1u) << agent.said();
    const std::string opening = "QuarnBackgroundAgent: The IPC socket path [";
    EXPECT_EQ(said[0].rfind(opening + data + "/", 0), 0u) << said[0];
    const size_t closing = said[0].find(".sock] is ");
    ASSERT_NE(closing, std::string::npos) << said[0];
    const std::string socket = said[0].substr(opening.size(), closing + 5 - opening.size());
    EXPECT_EQ(said[0].substr(closing + 5),
              "] is " + std::to_string(socket.size()) +
                      " bytes long, over the limit of 103 bytes for a unix socket path: give the agent a shorter data "
                      "folder (XDG_DATA_HOME, else HOME)");
    EXPECT_EQ(agent.said().find("ASSERT FAILED"), std::string::npos) << agent.said();
    EXPECT_EQ(machine.log().find("ASSERT FAILED"), std::string::npos) << machine.log();
    EXPECT_FALSE(std::filesystem::exists(machine.portFile()));
}

}  // namespace
}  // namespace vel::apps::process_test
