/*
 * Drives gRPC's own gpr_log and checks what the installed bridge passes on to the recorded
 * services logger. The fixture holds the recorders for log lines and assertions, and takes the
 * bridge out again after a test. Each test installs the bridge with a minimum severity first, then
 * logs, then reads the recorded lines back. Covered are the severity filter, the line format, the
 * last-error text, the trace and verbosity switches, and the return of gRPC's own output after
 * removal.
 */
#include <vel/foundation/platform/Environment.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/ipc/GrpcLogger.h>

#include <gtest/gtest.h>
#include <grpc/support/log.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vel::services::ipc {
namespace {

using foundation::testing::AssertRecorder;
using foundation::testing::LogLine;
using foundation::testing::RecordingServices;

// Keeps the lines that start with the bridge's prefix: rfind with position 0 can match only at the
// start. Other lines, such as those the installer writes about its switches, are left out.
std::vector<LogLine> grpcLines(const std::vector<LogLine>& lines) {
    std::vector<LogLine> out;
    for (const auto& line : lines) {
        if (line.message.rfind("[grpc] ", 0) == 0) out.push_back(line);
    }
    return out;
}

class GrpcLogBridge : public ::testing::Test {
protected:
    // The body runs before the members are destroyed, so gRPC stops logging into the recorders
    // while they still exist. It also runs when an ASSERT ends a test early.
    ~GrpcLogBridge() override { uninstallGrpcLogger(); }
    RecordingServices services;
    AssertRecorder asserts;
};

TEST_F(GrpcLogBridge, LevelsLinesAndTheLastError) {
    installGrpcLogger(LogSeverity::WARN);
    gpr_log("/src/core/lib/t.cc", 11, GPR_LOG_SEVERITY_INFO, "%s", "chatter");
    EXPECT_TRUE(grpcLines(services.logger.lines()).empty());

    gpr_log("/src/core/lib/t.cc", 12, GPR_LOG_SEVERITY_ERROR, "%s", "boom");
    auto lines = grpcLines(services.logger.lines());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, LogSeverity::ERROR);
    EXPECT_EQ(lines[0].message, "[grpc] [t.cc:12] boom");
    EXPECT_EQ(lines[0].function, "?");
    EXPECT_EQ(getLastGrpcError(), "[grpc] [t.cc:12] boom");

    // A lower minimum lets INFO through, as INFO, and leaves the last error alone.
    installGrpcLogger(LogSeverity::INFO);
    // The trailing newline must be gone from the recorded message. The recorder still holds the
    // earlier error, so this line is the second one.
    gpr_log("u.cc", 3, GPR_LOG_SEVERITY_INFO, "line with newline\n");
    lines = grpcLines(services.logger.lines());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].severity, LogSeverity::INFO);
    EXPECT_EQ(lines[1].message, "[grpc] [u.cc:3] line with newline");
    EXPECT_EQ(getLastGrpcError(), "[grpc] [t.cc:12] boom");
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(GrpcLogBridge, AnUnknownSeverityIsReportedAndLoggedAtInfo) {
    installGrpcLogger(LogSeverity::INFO);
    // The value 7 is outside gRPC's named severities; the line must raise one assertion report and
    // still be logged.
    gpr_log("v.cc", 7, static_cast<gpr_log_severity>(7), "%s", "odd");
    ASSERT_EQ(asserts.count("Unhandled severity [7]"), 1u);
    EXPECT_EQ(asserts.reports()[0].function, "toSeverity");
    EXPECT_EQ(asserts.reports()[0].level, foundation::AssertLevel::Error);
    const auto lines = grpcLines(services.logger.lines());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, LogSeverity::INFO);
    EXPECT_EQ(lines[0].message, "[grpc] [v.cc:7] odd");
}

TEST_F(GrpcLogBridge, SwitchesSetTheEnvironmentAndSayWhat) {
    ASSERT_TRUE(foundation::setEnvironmentVariable("GRPC_TRACE", "before"));
    // Without the switch arguments the installer must neither touch the variable nor log a line.
    installGrpcLogger(LogSeverity::WARN);
    EXPECT_STREQ(std::getenv("GRPC_TRACE"), "before");
    EXPECT_TRUE(services.logger.lines().empty());

    installGrpcLogger(LogSeverity::WARN, std::string("api"), 1);
    EXPECT_STREQ(std::getenv("GRPC_TRACE"), "api");
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, LogSeverity::INFO);
    EXPECT_EQ(lines[0].message, "GRPC trace enabled [api]");
    EXPECT_EQ(lines[1].message, "GRPC verbose enabled [1]");
    // Verbosity 1 forwards debug lines.
    gpr_log("w.cc", 1, GPR_LOG_SEVERITY_DEBUG, "%s", "fine detail");
    EXPECT_EQ(grpcLines(services.logger.lines()).size(), 1u);
    // The environment belongs to the process, not to the fixture, so the test has to put the
    // variable back itself.
    foundation::setEnvironmentVariable("GRPC_TRACE", nullptr);
}

TEST_F(GrpcLogBridge, UninstalledBridgeForwardsNothing) {
    installGrpcLogger(LogSeverity::INFO);
    uninstallGrpcLogger();
    // Capturing has to begin before the log call, or the text would go to the real stderr and the
    // last check would find nothing.
    testing::internal::CaptureStderr();
    gpr_log("x.cc", 2, GPR_LOG_SEVERITY_ERROR, "%s", "after");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(grpcLines(services.logger.lines()).empty());
    EXPECT_NE(err.find("after"), std::string::npos);  // gRPC's own output is back
}

}  // namespace
}  // namespace vel::services::ipc
