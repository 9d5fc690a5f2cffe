// The plain tracer, the call-site table, the location cache and the process-wide state.
#include <quarn/test/TestKit.h>
#include <quarn/trace/Trace.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "TraceTestSupport.h"

namespace Quarn::Trace {
namespace {

using Quarn::Test::SelfPath;

using Test::AlertProbe;
using Test::At;
using Test::TraceStateTest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Started again with QUARN_TRACE_DEBUGGER_PROBE set, this binary prints whether it is traced.
[[maybe_unused]] const bool gDebuggerProbe = [] {
    // Runs while globals are set up, before main, so the child prints its line and leaves before
    // any test starts. The strace test compares that output whole, so nothing else may be printed
    // on this path.
    if (!std::getenv("QUARN_TRACE_DEBUGGER_PROBE")) return false;
    std::printf("attached=%d\n", IsDebuggerAttached() ? 1 : 0);
    // _Exit does not flush stdio, so without this the line could be lost when the output is a
    // pipe.
    std::fflush(stdout);
    std::_Exit(0);
}();

// Counts what reaches it; wants every call site unless told otherwise.
class CountingTracer : public ITracer, public ZoneObject {
public:
    int32_t AddRef() override { return ++mnRefs; }
    int32_t Release() override { return --mnRefs; }  // lives on the test's stack
    void* AsInterface(uint32_t id) override { return id == kIIDTracer ? this : nullptr; }
    int32_t Trace(TraceHelper*, const char* text) override {
        ++mnTraces;
        mLast = text;
        return mnAnswer;
    }
    // Counts like Trace but does not expand the format: mLast becomes a fixed word.
    int32_t TraceFormatted(TraceHelper* helper, const char*, va_list) override { return Trace(helper, "formatted"); }
    // Counts the questions, so that a test can tell a cached decision from a fresh one.
    bool IsFiltered(const TraceHelper*) override {
        ++mnFilterAsks;
        return mbFiltered;
    }
    void SetAutoFlush(bool) override {}
    bool GetAutoFlush() const override { return false; }

    // Back at 0 once the tracer has been replaced, which shows that SetTracer gives back the
    // reference it took.
    std::atomic<int32_t> mnRefs{0};
    int mnTraces = 0, mnFilterAsks = 0;
    int32_t mnAnswer = 0;
    bool mbFiltered = false;
    std::string mLast;
};

class PlainTracer : public TraceStateTest {};

TEST_F(PlainTracer, AssertionPrintsTextAndLocationAndReturnsTheAlertAnswer) {
    ASSERT_NE(GetTracer(), nullptr);
    EXPECT_EQ(GetTracer()->AsInterface(kIIDServer), nullptr);
    TraceHelper assertion(TraceHelper::kTypeAssert, nullptr, 0, At("a.cpp", 7, "Check"));
    AlertProbe probe;
    probe.mnAnswer = kAlertBreak;
    probe.Install();
    CaptureStdout();
    EXPECT_EQ(assertion.Trace("x > 0"), kAlertBreak);
    // A newline is added to a text that lacks one, and the location follows on a line of its own.
    // The alert gets the bare text, without either.
    EXPECT_EQ(GetCapturedStdout(), "x > 0\na.cpp(7): Check\n");
    EXPECT_EQ(probe.mTitle, "Alert");
    EXPECT_EQ(probe.mMessage, "x > 0");

    TraceHelper trace(TraceHelper::kTypeTrace, "Net", 50, At("t.cpp", 1, "T"));
    CaptureStdout();
    EXPECT_EQ(trace.TraceFormatted("%d items\n", 3), 0);
    // Empty text prints nothing, not even a newline, and the message before it already ends in one
    // and gets no second.
    EXPECT_EQ(trace.Trace(""), 0);
    EXPECT_EQ(GetCapturedStdout(), "3 items\n");
    EXPECT_EQ(probe.mnCalls, 1);  // a trace raises no alert
}

TEST_F(PlainTracer, DefaultAlertAnswersBreakAndShowsOnlyInModeOne) {
    TraceHelper assertion(TraceHelper::kTypeAssert, nullptr, 0, At("a.cpp", 7, "Check"));
    ASSERT_NE(GetTracer(), nullptr);
    // Mode 0 silences the alert on stderr but does not change the answer, which is break in both
    // modes.
    SetAlertDialogMode(0);
    EXPECT_FALSE(IsAlertDialogMode());
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(assertion.Trace("quiet"), kAlertBreak);
    EXPECT_EQ(GetCapturedStderr(), "");
    // The capture has to be ended even though its text is not wanted: gtest allows one capturer
    // per stream, and the next CaptureStdout would abort.
    GetCapturedStdout();

    SetAlertDialogMode(1);
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(assertion.Trace("loud"), kAlertBreak);
    EXPECT_EQ(GetCapturedStderr(), "Alert\nloud\n");
    GetCapturedStdout();
}

TEST_F(PlainTracer, IgnoreDisablesTheCallSiteAndTheSwitchStopsEverySite) {
    CountingTracer tracer;
    SetTracer(&tracer);
    TraceHelper site(TraceHelper::kTypeAssert, nullptr, 0, At("a.cpp", 1, "A"));
    // The ignore bit disables the site, while the whole answer, break bit included, still reaches
    // the caller. From then on the site answers 0 without asking the tracer, so the count stays at
    // 1.
    tracer.mnAnswer = kAlertIgnore | kAlertBreak;
    EXPECT_EQ(site.Trace("first"), kAlertIgnore | kAlertBreak);
    EXPECT_FALSE(site.GetEnabled());
    EXPECT_EQ(site.Trace("second"), 0);
    EXPECT_EQ(tracer.mnTraces, 1);
    EXPECT_FALSE(site.IsTracing());

    TraceHelper other(TraceHelper::kTypeTrace, nullptr, 0, At("a.cpp", 2, "A"));
    tracer.mnAnswer = 0;
    // Both calls made while the switch is off answer 0 and do not reach the tracer; the one after
    // it is on again is the second counted.
    SetTracingEnabled(false);
    EXPECT_FALSE(GetTracingEnabled());
    EXPECT_EQ(other.Trace("off"), 0);
    EXPECT_EQ(other.TraceFormatted("%s", "off"), 0);
    SetTracingEnabled(true);
    EXPECT_EQ(other.Trace("on"), 0);
    EXPECT_EQ(tracer.mnTraces, 2);
    // The tracer is a local, and the fixture's TearDown runs only after the locals of the test
    // body are gone, so it has to be taken out here.
    SetTracer(nullptr);
    EXPECT_EQ(tracer.mnRefs, 0);
}

TEST_F(PlainTracer, ANewTracerMakesEverySiteAskAgainOnce) {
    CountingTracer first, second;
    SetTracer(&first);
    TraceHelper a(TraceHelper::kTypeTrace, "Net", 0, At("s.cpp", 1, "S"));
    TraceHelper b(TraceHelper::kTypeTrace, "Net", 0, At("s.cpp", 2, "S"));
    EXPECT_TRUE(a.IsTracing());
    EXPECT_TRUE(a.IsTracing());
    EXPECT_EQ(first.mnFilterAsks, 1);  // cached
    second.mbFiltered = true;
    // Site a holds a cached yes from the first tracer and b has not asked yet. After the change
    // each asks the second tracer once, which makes two questions for the three calls below.
    SetTracer(&second);
    EXPECT_FALSE(a.IsTracing());
    EXPECT_FALSE(b.IsTracing());
    EXPECT_FALSE(b.IsTracing());
    EXPECT_EQ(second.mnFilterAsks, 2);
    EXPECT_EQ(a.GetTracer(), &second);
    ASSERT_NE(GetTraceHelperTable(), nullptr);
    GetTraceHelperTable()->SetAllHelpersEnabled(false);
    EXPECT_FALSE(a.GetEnabled());
    GetTraceHelperTable()->SetAllHelpersEnabled(true);
    // Also clears the tracer a site points at, before second goes out of scope.
    SetTracer(nullptr);
    EXPECT_EQ(a.GetTracer(), nullptr);
}

TEST_F(PlainTracer, LongFormattedMessagesArriveCutToTheBuffer) {
    ASSERT_NE(GetTracer(), nullptr);
    TraceHelper site(TraceHelper::kTypeTrace, "Net", 0, At("l.cpp", 1, "L"));
    // Formatted text is cut, not dropped: of 5000 characters the first 2047 arrive, and the
    // closing newline is still added.
    std::string text(5000, 'y');
    CaptureStdout();
    site.TraceFormatted("%s", text.c_str());
    EXPECT_EQ(GetCapturedStdout(), text.substr(0, 2047) + "\n");
}

// An alert callback that traces again is turned away instead of deadlocking or recursing.
TEST_F(PlainTracer, NestedMessagesFromTheAlertAreTurnedAway) {
    ASSERT_NE(GetTracer(), nullptr);
    // The callback is a lambda without captures, since it has to convert to a plain function
    // pointer, so it shares the site and its answer through statics.
    static TraceHelper* sNested;
    TraceHelper nested(TraceHelper::kTypeTrace, nullptr, 0, At("n.cpp", 1, "N"));
    sNested = &nested;
    static int32_t sNestedAnswer;
    SetAlertCallback(
            [](const char*, const char*, void*) -> int32_t {
                // The added 10 tells a callback that ran and got 0 from one that was not called,
                // which would leave the static at 0.
                sNestedAnswer = sNested->Trace("inner") + 10;
                return 0;
            },
            nullptr);
    TraceHelper assertion(TraceHelper::kTypeAssert, nullptr, 0, At("n.cpp", 2, "N"));
    CaptureStdout();
    assertion.Trace("outer");
    EXPECT_EQ(GetCapturedStdout(), "outer\nn.cpp(2): N\n");
    EXPECT_EQ(sNestedAnswer, 10);
}

TEST_F(PlainTracer, LocationCacheKeepsOneDescriptorPerFileAndLine) {
    TraceHelperCache cache;
    std::string file = "cache.cpp";
    TraceHelper* a = cache.GetHelper(TraceHelper::kTypeTrace, "Net", 0, At(file.c_str(), 10, "C"));
    ASSERT_NE(a, nullptr);
    std::string sameName = file;  // another pointer, the same text
    EXPECT_EQ(cache.GetHelper(TraceHelper::kTypeTrace, "Net", 0, At(sameName.c_str(), 10, "C")), a);
    TraceHelper* b = cache.GetHelper(TraceHelper::kTypeTrace, "Net", 0, At(file.c_str(), 11, "C"));
    EXPECT_NE(b, a);
    // Forty more entries, so that growth of the cache would show: b must still come back at its
    // old address, which means a descriptor may not move.
    for (int line = 20; line < 60; ++line)
        EXPECT_NE(cache.GetHelper(2, "Net", 0, At(file.c_str(), line, "C")), nullptr);
    EXPECT_EQ(cache.GetHelper(TraceHelper::kTypeTrace, "Net", 0, At(file.c_str(), 11, "C")), b);
    cache.Clear();
    // A cleared cache makes no new descriptors and answers null, as it does after Shutdown, so
    // callers have to check the result.
    EXPECT_EQ(cache.GetHelper(TraceHelper::kTypeTrace, "Net", 0, At(file.c_str(), 10, "C")), nullptr);
}

// Shut-down cannot be undone, so it runs in a child process.
TEST(TraceProcess, ShutdownLeavesNothingToTraceTo) {
    // One site and a cache are made before Shutdown and another site after it, as both sides have
    // to cope. The checks are gathered in ok because the exit code is what the parent judges by.
    EXPECT_EXIT(
            {
                ASSERT_NE(GetTracer(), nullptr);
                TraceHelper before(TraceHelper::kTypeTrace, nullptr, 0, At("s.cpp", 1, "S"));
                TraceHelperCache cache;
                bool ok = before.IsTracing();
                Shutdown();
                ok = ok && IsShutDown() && !GetTracer() && !GetTraceHelperTable();
                TraceHelper after(TraceHelper::kTypeTrace, nullptr, 0, At("s.cpp", 2, "S"));
                ok = ok && !after.IsTracing() && after.Trace("x") == 0;
                // The site born earlier no longer points at the released tracer.
                ok = ok && before.GetTracer() == nullptr && before.Trace("y") == 0;
                ok = ok && !cache.GetHelper(2, nullptr, 0, At("s.cpp", 3, "S"));
                std::fflush(stdout);
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
}

TEST(TraceProcess, DebuggerIsSeenUnderStrace) {
    QUARN_REQUIRE_TOOL("strace");
    auto plain = Quarn::Test::RunCommand({"env", "QUARN_TRACE_DEBUGGER_PROBE=1", SelfPath()});
    ASSERT_TRUE(plain.ok()) << plain.err;
    EXPECT_EQ(plain.out, "attached=0\n");
    // strace attaches through ptrace, as a debugger does, and so stands in for one. Its own log
    // goes to /dev/null and cannot mix with the child's output.
    auto traced = Quarn::Test::RunCommand(
            {"strace", "-f", "-qq", "-o", "/dev/null", "env", "QUARN_TRACE_DEBUGGER_PROBE=1", SelfPath()});
    ASSERT_TRUE(traced.ok()) << traced.err;
    EXPECT_EQ(traced.out, "attached=1\n");
}

}  // namespace
}  // namespace Quarn::Trace
