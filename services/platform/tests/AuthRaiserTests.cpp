#include "ServiceStubs.h"

#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/launchd/Tools.h>
#include <vel/platform/privilege/Broker.h>
#include <vel/services/platform/AuthRaiser.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

using namespace vel::services::platform;
using vel::foundation::testing::RecordingServices;
namespace privilege = vel::platform::privilege;
namespace launchd = vel::platform::launchd;
using quarn_platform_test::ToolStubs;

namespace {

// Starts fail with EAGAIN until the count is used up, then spawn for real.
class ScriptedBroker : public privilege::Broker {
public:
    int failures = 0;
    int spawn(const std::vector<std::string>& argv, bool capture, privilege::StartedCommand& started) override {
        if (failures > 0) {
            --failures;
            return EAGAIN;
        }
        return Broker::spawn(argv, capture, started);
    }
};

// pkexec that first answers from a plan, one line a call: "cancel" (126), "deny" (127), or
// anything else to run its arguments.
void planPkexec(const ToolStubs& stubs, const std::string& plan) {
    const std::string folder = launchd::shellQuote(stubs.folder());
    Quarn::Test::WriteFile(stubs.folder() + "/plan", plan);
    Quarn::Test::WriteFile(stubs.folder() + "/pkexec",
                           "#!/bin/sh\nprintf '%s\\037' pkexec \"$@\" >> " + folder + "/calls.log\nprintf '\\n' >> " +
                                   folder +
                                   "/calls.log\n"
                                   "step=$(head -n 1 " +
                                   folder + "/plan); sed -i 1d " + folder +
                                   "/plan\n"
                                   "case $step in cancel) exit 126;; deny) exit 127;; esac\nexec \"$@\"\n");
}

struct BrokerFixture {
    Quarn::Test::TempDir dir;
    ToolStubs stubs{dir.path()};
    RecordingServices services;
    std::shared_ptr<ScriptedBroker> broker = std::make_shared<ScriptedBroker>();
    AuthRaiser raiser;
    BrokerFixture() { privilege::setBroker(broker); }
    ~BrokerFixture() { privilege::setBroker(nullptr); }

    size_t warnings(const std::string& part) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines())
            if (line.severity == vel::LogSeverity::WARN && line.message.find(part) != std::string::npos) ++n;
        return n;
    }
};

std::string numberedLines(int count) {
    std::string text;
    char line[16];
    for (int i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "%09d\n", i);
        text += line;
    }
    return text;
}

}  // namespace

// pkexec's refusals against the command's own statuses, and the rewritten message.
QUARN_CHILD_RUN_TEST(PrivilegedRunAsUser, RefusalsAreAuthStatusesOwnStatusesStayTheCommands) {
    ASSERT_NE(::geteuid(), 0u);
    BrokerFixture f;
    planPkexec(f.stubs, "cancel\ndeny\nrun\nrun\n");
    auto canceled = f.raiser.executeWithPrivileges("true");
    ASSERT_TRUE(canceled.isError());
    const AuthRaiserError error = canceled.unwrapErrorUnchecked();
    EXPECT_TRUE(error.isCanceled());
    EXPECT_EQ(error.authStatus, privilege::kStatusCanceled);
    EXPECT_FALSE(error.status);
    EXPECT_EQ(error.message,
              "status: [NA], auth-status: [-60006], command: [true], output: [authorization failed, error: The "
              "authorization was canceled by the user.]");

    auto denied = f.raiser.executeWithPrivileges("true");
    ASSERT_TRUE(denied.isError());
    EXPECT_EQ(denied.peekErrorUnchecked().authStatus, privilege::kStatusDenied);
    EXPECT_FALSE(denied.peekErrorUnchecked().isCanceled());

    for (int own : {127, 126}) {
        auto result = f.raiser.executeWithPrivileges("echo own; exit " + std::to_string(own));
        ASSERT_TRUE(result.isError());
        EXPECT_FALSE(result.peekErrorUnchecked().authStatus) << own;
        EXPECT_EQ(result.peekErrorUnchecked().status, own);
        EXPECT_EQ(result.peekErrorUnchecked().message, "status: [" + std::to_string(own) +
                                                               "], auth-status: [NA], command: [echo own; exit " +
                                                               std::to_string(own) + "], output: [own]");
    }
    // The broker's command line: the tool table's shell, errors on, the command with its suffix.
    const auto calls = f.stubs.calls("pkexec");
    ASSERT_EQ(calls.size(), 4u);
    ASSERT_EQ(calls[0].size(), 5u);
    EXPECT_EQ(calls[0][1], launchd::tools().sh);
    EXPECT_EQ(calls[0][2], "-e");
    EXPECT_EQ(calls[0][3], "-c");
    EXPECT_TRUE(calls[0][4].ends_with("; true 2>&1")) << calls[0][4];
    // One authorization for the whole run of the process.
    size_t starts = 0;
    for (const auto& event : f.services.telemetry.events())
        if (event.getTaxonomy() == "auth.raiser.strt") {
            ++starts;
            EXPECT_EQ(event.getParams().value("msg", ""), "true");
        }
    EXPECT_EQ(starts, 1u);
}

QUARN_CHILD_RUN_TEST(PrivilegedRunAsUser, TransientStartsAreRetriedThreeTimes) {
    BrokerFixture f;
    planPkexec(f.stubs, "run\n");
    f.broker->failures = 2;
    const std::string marker = f.dir / "ran";
    EXPECT_TRUE(f.raiser.executeWithPrivileges("touch " + launchd::shellQuote(marker)).isOk());
    EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
    EXPECT_EQ(f.warnings("attempt [1/3]"), 1u);
    EXPECT_EQ(f.warnings("attempt [2/3]"), 1u);
    EXPECT_EQ(f.warnings("attempt [3/3]"), 0u);

    f.broker->failures = 3;
    auto failed = f.raiser.executeWithPrivileges("true");
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.peekErrorUnchecked().authStatus, privilege::kStatusToolExecuteFailure);
    EXPECT_NE(failed.peekErrorUnchecked().message.find(
                      "output: [authorization failed, error: The specified program could not be executed.]"),
              std::string::npos)
            << failed.peekErrorUnchecked().message;
    EXPECT_EQ(f.warnings("attempt [3/3]"), 1u);
}

QUARN_CHILD_RUN_TEST(PrivilegedRunAsUser, OnlyTheLastOutputIsKept) {
    BrokerFixture f;
    planPkexec(f.stubs, "run\n");
    const std::string lines = numberedLines(100);  // 1,000 bytes
    Quarn::Test::WriteFile(f.dir / "out", lines);
    auto result = f.raiser.executeWithPrivileges("cat " + launchd::shellQuote(f.dir / "out") + "; exit 2");
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.peekErrorUnchecked().status, 2);
    std::string kept = lines.substr(lines.size() - 256);
    kept.pop_back();  // trimmed
    const std::string& message = result.peekErrorUnchecked().message;
    EXPECT_TRUE(message.ends_with("output: [" + kept + "]")) << message;
    EXPECT_EQ(message.find("quarn-privileged"), std::string::npos) << message;
}

QUARN_CHILD_RUN_TEST(PrivilegedRunAsUser, DetachedReturnsOnceTheShellHasStartedIt) {
    BrokerFixture f;
    planPkexec(f.stubs, "run\ncancel\n");
    const std::string marker = f.dir / "late";
    // Fails later, in the background: still a success.
    EXPECT_TRUE(f.raiser.executeWithPrivilegesDetached("sleep 0.2; touch " + launchd::shellQuote(marker) + "; exit 3")
                        .isOk());
    const auto calls = f.stubs.calls("pkexec");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].back().ends_with("exit 3 &")) << calls[0].back();
    EXPECT_TRUE(quarn_platform_test::waitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }));
    auto canceled = f.raiser.executeWithPrivilegesDetached("true");
    ASSERT_TRUE(canceled.isError());
    EXPECT_TRUE(canceled.peekErrorUnchecked().isCanceled());
}

// Freed, the next command creates an authorization again (and says so); freeing twice is harmless.
QUARN_CHILD_RUN_TEST(PrivilegedRunAsUser, AFreedAuthorizationIsCreatedAgain) {
    BrokerFixture f;
    planPkexec(f.stubs, "run\nrun\nrun\n");
    const auto starts = [&] {
        size_t n = 0;
        for (const auto& event : f.services.telemetry.events()) n += event.getTaxonomy() == "auth.raiser.strt";
        return n;
    };
    ASSERT_TRUE(f.raiser.executeWithPrivileges("true").isOk());
    ASSERT_TRUE(f.raiser.executeWithPrivileges("true").isOk());
    EXPECT_EQ(starts(), 1u);
    f.raiser.freeAuthorization();
    f.raiser.freeAuthorization();
    ASSERT_TRUE(f.raiser.executeWithPrivileges("true").isOk());
    EXPECT_EQ(starts(), 2u);
}

TEST(PrivilegedRun, AnotherUserGoesThroughTheBroker) {
    Quarn::Test::CommandResult result;
    std::string reason;
    if (!quarn_platform_test::runChildSuiteAsNobody("PrivilegedRunAsUser", result, reason)) GTEST_SKIP() << reason;
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("FAILED"), std::string::npos) << result.out << result.err;
    for (const char* name :
         {"RefusalsAreAuthStatusesOwnStatusesStayTheCommands", "TransientStartsAreRetriedThreeTimes",
          "OnlyTheLastOutputIsKept", "DetachedReturnsOnceTheShellHasStartedIt", "AFreedAuthorizationIsCreatedAgain"})
        EXPECT_NE(result.out.find(std::string("[       OK ] PrivilegedRunAsUser.") + name), std::string::npos)
                << name << "\n"
                << result.out << result.err;
}

// As root no broker is asked: the shell runner's error comes back as it is.
TEST(PrivilegedRun, RootRunsTheShellItself) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    BrokerFixture f;
    auto result = f.raiser.executeWithPrivileges("echo x; exit 1");
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.peekErrorUnchecked().status, 1);
    EXPECT_FALSE(result.peekErrorUnchecked().authStatus);
    EXPECT_TRUE(result.peekErrorUnchecked().message.ends_with("output: [x]")) << result.peekErrorUnchecked().message;
    EXPECT_TRUE(f.raiser.executeWithPrivileges("true").isOk());
    EXPECT_TRUE(f.stubs.calls("pkexec").empty());
    EXPECT_TRUE(f.services.telemetry.events().empty());
}
