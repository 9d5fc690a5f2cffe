#include <vel/foundation/assert/AssertHandler.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fmt/format.h>

#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>

namespace {

using vel::LogSeverity;
using vel::foundation::AppEvent;
using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;
namespace detail = vel::foundation::detail;

// Installs the default handler for one test, with recording services.
class DefaultHandler : public ::testing::Test {
protected:
    DefaultHandler() { detail::initAssertions(nullptr); }
    ~DefaultHandler() override { detail::termAssertions(); }
    RecordingServices services;
};

const void* gCallerReturnAddress = nullptr;

__attribute__((noinline)) void assertingFunction() {
    gCallerReturnAddress = __builtin_return_address(0);
    VEL_ASSERT(Fatal, 1 + 1 == 3, "sum was {}", 2);
    asm volatile("");  // keeps the assertion from being a tail call
}

std::string expectedFrameLine(const void* address) {
    Dl_info info{};
    EXPECT_NE(dladdr(address, &info), 0);
    std::string name = info.dli_fname;
    name = name.substr(name.rfind('/') + 1);
    return fmt::format("{}+{:x}", name,
                       reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase));
}

TEST(Assert, NothingHappensWithoutHandler) {
    RecordingServices services;
    VEL_ASSERT(Fatal, false, "lost");
    EXPECT_TRUE(services.logger.lines().empty());
    EXPECT_TRUE(services.telemetry.events().empty());
}

TEST_F(DefaultHandler, FatalBannerStackTelemetryAndFlush) {
    assertingFunction();
    asm volatile("");

    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, LogSeverity::FATAL);
    EXPECT_EQ(lines[0].function, "assertingFunction");
    const std::string& banner = lines[0].message;
    EXPECT_EQ(banner.rfind("\n********************************* ASSERT FAILED ********************************\n"
                           "  level: Fatal\n  cond:  1 + 1 == 3\n   msg:  sum was 2\n  func:  assertingFunction\n"
                           "    at:  (",
                           0),
              0u)
            << banner;

    const auto events = services.telemetry.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getTaxonomy(), "assert.report.fatal");
    const auto& params = events[0].getParams();
    EXPECT_EQ(params["cond"], "1 + 1 == 3");
    EXPECT_EQ(params["func"], "assertingFunction");
    EXPECT_EQ(params["msg"], "sum was 2");
    EXPECT_TRUE(params["line"].is_number_integer());
    const std::string stack = params["extra_ctx"];

    // One "\n<module>+<hex offset>" line per frame; the first is the caller
    // of the asserting function (this test body).
    EXPECT_TRUE(std::regex_match(stack, std::regex("(\n[^\n+]*\\+[0-9a-f]+)+"))) << stack;
    const std::string firstLine = stack.substr(1, stack.find('\n', 1) - 1);
    EXPECT_EQ(firstLine, expectedFrameLine(gCallerReturnAddress));
    EXPECT_NE(banner.find(" stack:  " + stack + "\n****"), std::string::npos);

    EXPECT_EQ(services.telemetry.appEvents(), std::vector<AppEvent>{AppEvent::FatalAssert});
    EXPECT_EQ(services.logger.flushes(), 1);
    EXPECT_EQ(services.telemetry.flushes(), 1);
}

struct LevelCase {
    AssertLevel level;
    LogSeverity severity;
    const char* report;
    const char* taxonomy;
    std::vector<AppEvent> appEvents;
};

class DefaultHandlerLevels : public DefaultHandler, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(DefaultHandlerLevels, OneLineReport) {
    const LevelCase& c = GetParam();
    detail::assertFailed(c.level, "x > 0", "", 12, "someFunction", 0, "bad x");
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, c.severity);
    EXPECT_EQ(lines[0].function, "someFunction");
    EXPECT_EQ(lines[0].message, c.report);
    const auto events = services.telemetry.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getTaxonomy(), c.taxonomy);
    EXPECT_EQ(events[0].getParams()["line"], 12);
    EXPECT_EQ(events[0].getParams()["extra_ctx"], "");
    EXPECT_EQ(services.telemetry.appEvents(), c.appEvents);
    EXPECT_EQ(services.logger.flushes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, DefaultHandlerLevels,
                         ::testing::Values(LevelCase{AssertLevel::Error,
                                                     LogSeverity::ERROR,
                                                     "Assert Error Failed: condition[x > 0], message[bad x]",
                                                     "assert.report.error",
                                                     {AppEvent::ErrorAssert}},
                                           LevelCase{AssertLevel::Warning,
                                                     LogSeverity::WARN,
                                                     "Assert Warning Failed: condition[x > 0], message[bad x]",
                                                     "assert.report.warning",
                                                     {}},
                                           LevelCase{AssertLevel::Debug,
                                                     LogSeverity::FATAL,
                                                     "Assert Debug Failed: condition[x > 0], message[bad x]",
                                                     "assert.report.debug",
                                                     {}}));

TEST_F(DefaultHandler, EmptyMessage) {
    VEL_ASSERT(Warning, false);
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Assert Warning Failed: condition[false], message[]");
    EXPECT_EQ(services.telemetry.events().at(0).getParams()["msg"], "");
}

TEST_F(DefaultHandler, ReentryFromInsideTheHandlerIsDropped) {
    int inner = 0;
    services.logger.onLog = [&] {
        ++inner;
        VEL_ASSERT(Error, false, "from the logger");
    };
    VEL_ASSERT(Fatal, false, "outer");
    EXPECT_EQ(inner, 1);
    EXPECT_EQ(services.logger.lines().size(), 1u);
    EXPECT_EQ(services.telemetry.events().size(), 1u);

    services.logger.onLog = nullptr;
    VEL_ASSERT(Warning, false, "after");
    EXPECT_EQ(services.logger.lines().size(), 2u);
}

TEST_F(DefaultHandler, OutOfRangeLevelIsAForcedCrash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child shows its log lines on stderr: the death must be the forced crash.
    EXPECT_DEATH(
            {
                services.logger.onLog = [this] {
                    std::fprintf(stderr, "%s\n", services.logger.lines().back().message.c_str());
                };
                detail::assertFailed(static_cast<AssertLevel>(4), "c", "", 1, "f", 0, "m");
            },
            "Forced Crash Requested");
}

TEST(Assert, SecondInitReportsThroughFirstHandlerAndReplacesIt) {
    AssertRecorder recorder;
    detail::initAssertions(nullptr);  // the default handler now
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].message, "asserts already initialized");
    EXPECT_EQ(recorder.reports()[0].condition, "sAssertFailureFn == nullptr");
    EXPECT_EQ(recorder.reports()[0].function, "initAssertions");
    EXPECT_EQ(recorder.reports()[0].level, AssertLevel::Fatal);

    RecordingServices services;
    VEL_ASSERT(Warning, false, "to default");
    EXPECT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(services.logger.lines().size(), 1u);
}

void throwingHandler(AssertLevel, const char*, const char*, int32_t, const char*, uint64_t, std::string_view) {
    throw std::runtime_error("handler failed");
}

TEST(Assert, HandlerExceptionPassesOnAndResetsTheFlag) {
    detail::initAssertions(&throwingHandler);
    EXPECT_THROW(VEL_ASSERT(Fatal, false), std::runtime_error);
    EXPECT_THROW(VEL_ASSERT(Fatal, false), std::runtime_error);
    detail::termAssertions();
}

TEST(Assert, ConditionIsEvaluatedOnceAndMessageOnlyOnFailure) {
    AssertRecorder recorder;
    int evaluations = 0;
    int formats = 0;
    auto value = [&] {
        ++formats;
        return 1;
    };
    VEL_ASSERT(Fatal, ++evaluations > 0, "{}", value());
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(formats, 0);
    EXPECT_TRUE(recorder.reports().empty());
}

// VEL_VERIFY reports like VEL_ASSERT and hands the condition back, evaluated once.
TEST(Assert, VerifyReportsAndReturnsTheCondition) {
    AssertRecorder recorder;
    int evaluations = 0;
    EXPECT_TRUE(VEL_VERIFY(Error, ++evaluations == 1, "unused {}", evaluations));
    EXPECT_TRUE(recorder.reports().empty());
    EXPECT_FALSE(VEL_VERIFY(Error, ++evaluations == 1, "count {}", 7));
    EXPECT_EQ(evaluations, 2);
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].level, AssertLevel::Error);
    EXPECT_EQ(recorder.reports()[0].condition, "++evaluations == 1");
    EXPECT_EQ(recorder.reports()[0].message, "count 7");
    EXPECT_EQ(recorder.reports()[0].function, "TestBody");
}

}  // namespace
