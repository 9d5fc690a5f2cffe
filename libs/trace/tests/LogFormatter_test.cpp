// The simple, prefixed and fancy formatters.
#include <quarn/test/TestAllocator.h>
#include <quarn/trace/LogFormatter.h>

#include <gtest/gtest.h>

#include <string>

#include "TraceTestSupport.h"

namespace Quarn::Trace {
namespace {

using Test::At;
using Test::TraceStateTest;

class LogFormatters : public TraceStateTest {};

std::string Format(ILogFormatter& formatter, const char* group, int32_t level, const char* text,
                   TraceLocation at = At("io.cpp", 42, "Open")) {
    TraceHelper helper(7, group, level, at);
    LogRecord record(0, &helper, text);
    return formatter.FormatRecord(&record);
}

TEST_F(LogFormatters, SimpleEndsTheLineAndAddsTheLocationFromWarn) {
    LogFormatterSimple simple("s");
    struct Case {
        int32_t level;
        const char* text;
        const char* expected;
    } cases[] = {
            {150, "disk full", "disk full\nio.cpp(42): Open\n"},
            {100, "x\n", "x\nio.cpp(42): Open\n"},
            {99, "x", "x\n"},
            {50, "ok\n", "ok\n"},
            {50, "", "\n"},
            {50, "two\n\n", "two\n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(Format(simple, "Net", c.level, c.text), c.expected) << c.text;
}

TEST_F(LogFormatters, PrefixedPutsTheGroupInBracketsAndItsOwnLineEnd) {
    LogFormatterPrefixed crlf("p", "\r\n");
    LogFormatterPrefixed none("p", nullptr);
    EXPECT_EQ(Format(crlf, "Net", 150, "up\n"), "[Net] up\r\n");  // no location line at any level
    EXPECT_EQ(Format(crlf, "Net", 25, "up\n\n"), "[Net] up\n\r\n");
    EXPECT_EQ(Format(crlf, "Net", 25, "up"), "[Net] up\r\n");
    EXPECT_EQ(Format(none, "Disk", 25, "up\n"), "[Disk] up");
}

TEST_F(LogFormatters, FancyWithoutFlagsPassesQuietMessagesAsTheyAre) {
    LogFormatterFancy fancy("f");
    TraceHelper helper(7, "Net", 50, At("io.cpp", 42, "Open"));
    LogRecord record(0, &helper, "quiet");
    EXPECT_EQ(fancy.FormatRecord(&record), record.GetText());  // the record's own text
    EXPECT_EQ(Format(fancy, "Net", 100, "loud"), "loud\nio.cpp(42): Open\n");
    fancy.SetLocationThreshold(200);
    EXPECT_EQ(Format(fancy, "Net", 150, "loud"), "loud");
}

TEST_F(LogFormatters, FancyGroupAndLevelName) {
    LogFormatterFancy fancy("f");
    fancy.SetFlags(LogFormatterFancy::kFancyGroup | LogFormatterFancy::kFancyLevelName);
    EXPECT_EQ(Format(fancy, "Net", 100, "up"), "Net Warn up\nio.cpp(42): Open\n");
    EXPECT_EQ(Format(fancy, "Disk", 25, "x\n"), "Disk Debug x\n");
}

// The stopwatch is set rather than waited for.
class SteeredFancy : public LogFormatterFancy {
public:
    using LogFormatterFancy::LogFormatterFancy;
    // Stopped, so that a slow run reads exactly this much.
    void SetElapsed(uint64_t ms) {
        mStopwatch.Stop();
        mStopwatch.SetElapsedTime(ms);
    }
    uint64_t Elapsed() const { return mStopwatch.GetElapsedTime(); }
};

TEST_F(LogFormatters, FancyTimeStamps) {
    SteeredFancy fancy("f");
    fancy.SetFlags(LogFormatterFancy::kFancyDelta | LogFormatterFancy::kFancyMilliseconds);
    fancy.SetElapsed(1500);
    EXPECT_EQ(Format(fancy, "Net", 25, "a"), "00:00:01:500 a\n");
    EXPECT_LT(fancy.Elapsed(), 1000u);  // the delta restarts at each message
    fancy.SetElapsed(1500);
    EXPECT_EQ(Format(fancy, "Net", 25, "b"), "00:00:01:500 b\n");

    fancy.SetFlags(LogFormatterFancy::kFancyElapsed);
    fancy.SetElapsed((25 * 3600 + 61) * 1000 + 7);  // hours wrap after a day
    EXPECT_EQ(Format(fancy, "Net", 25, "c"), "01:01:01 c\n");
    EXPECT_GE(fancy.Elapsed(), 90061000u);  // elapsed alone does not restart

    fancy.SetFlags(LogFormatterFancy::kFancyDate);
    std::string dated = Format(fancy, "Net", 25, "d");
    // "%b %d %H:%M:%S " is 16 characters.
    ASSERT_EQ(dated.size(), 16u + 2u) << dated;
    EXPECT_EQ(dated.substr(16), "d\n");
    EXPECT_EQ(dated[3], ' ');
    EXPECT_EQ(dated[9], ':');
}

TEST_F(LogFormatters, ClonesKeepSettingsAndPrefixedBecomesSimple) {
    Quarn::Test::TestAllocator mine;
    LogFormatterPrefixed prefixed("p", "\r\n", &mine);
    ILogFormatter* clone = prefixed.Clone();
    ASSERT_NE(clone, nullptr);
    clone->AddRef();
    EXPECT_EQ(mine.AllocationsTagged("QuarnTrace/LogFormatterSimple"), 1);
    EXPECT_NE(clone->AsInterface(kCIDLogFormatterSimple), nullptr);
    EXPECT_STREQ(clone->GetName(), "p");
    EXPECT_EQ(Format(*clone, "Net", 25, "up\n"), "up\n");  // no brackets, no chosen line end
    clone->Release();

    LogFormatterFancy fancy("f", &mine);
    fancy.SetFlags(0x30);
    fancy.SetLocationThreshold(150);
    ILogFormatter* fancyClone = fancy.Clone();
    ASSERT_NE(fancyClone, nullptr);
    fancyClone->AddRef();
    auto* copy = static_cast<LogFormatterFancy*>(fancyClone->AsInterface(kCIDLogFormatterFancy));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetFlags(), 0x30);
    EXPECT_EQ(copy->GetLocationThreshold(), 150);
    EXPECT_EQ(fancyClone->AsInterface(kCIDLogFormatterSimple), nullptr);
    fancyClone->Release();
    EXPECT_EQ(mine.Outstanding(), 0);
}

TEST_F(LogFormatters, LongTextsArriveWhole) {
    LogFormatterSimple simple("s");
    std::string text(10000, 'x');
    EXPECT_EQ(Format(simple, "Net", 25, text.c_str()), text + "\n");
    LogFormatterPrefixed prefixed("p", "\n");
    EXPECT_EQ(Format(prefixed, "Net", 25, text.c_str()), "[Net] " + text + "\n");
}

}  // namespace
}  // namespace Quarn::Trace
