/*
 * Pins conversion factors and runtime limits to exact values, and checks measured times against an
 * independent clock within a tolerance, because a thread can be held up between two readings.
 * Elapsed time is compared with std::chrono::steady_clock and wall time with clock_gettime. The
 * 2040 check has two halves: the last test starts a child process under a faked clock, and the
 * child body makes its assertions there.
 */
#include <quarn/stdc/DateTime.h>
#include <quarn/stdc/Stopwatch.h>

#include "ChildRun.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

using namespace Quarn::StdC;
using QuarnStdcTest::ExpectChildPassed;
using QuarnStdcTest::RunChildTest;

namespace {

uint64_t RealtimeNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The seconds are widened to 64 bits before the multiplication; a nanosecond count since 1970
    // fits in uint64_t until the year 2554.
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

TEST(Stopwatch, StaticsAndFactors) {
    EXPECT_EQ(Stopwatch::GetStopwatchFrequency(), 1000000000u);
    EXPECT_EQ(Stopwatch::GetUnitsPerStopwatchCycle(Stopwatch::kUnitsNanoseconds), 1.0f);
    // Exact float equality works here because both operands are exact in single precision, so the
    // quotient is the nearest float. A factor built another way, such as multiplying by 1e-9f,
    // could differ in the last bit.
    EXPECT_EQ(Stopwatch::GetUnitsPerStopwatchCycle(Stopwatch::kUnitsMicroseconds), 1000000.0f / 1e9f);
    EXPECT_EQ(Stopwatch::GetUnitsPerStopwatchCycle(Stopwatch::kUnitsMilliseconds), 1000.0f / 1e9f);
    EXPECT_EQ(Stopwatch::GetUnitsPerStopwatchCycle(Stopwatch::kUnitsSeconds), 1.0f / 1e9f);
    EXPECT_EQ(Stopwatch::GetUnitsPerStopwatchCycle(Stopwatch::kUnitsMinutes), (1.0f / 60.0f) / 1e9f);
    EXPECT_EQ(Stopwatch::GetUnitsPerStopwatchCycle(Stopwatch::kUnitsCycles), 1.0f);
    EXPECT_EQ(Stopwatch::GetUnitsPerStopwatchCycle(9), 1.0f);
    EXPECT_LT(Stopwatch::GetStopwatchOverhead(), 1000000u);

    // A frequency of zero reads back as 2 GHz, so the seconds factor is 1 / 2e9 and not a division
    // by zero. The setting is static and stays at 1 GHz when the test ends.
    Stopwatch::SetCPUFrequency(0);
    EXPECT_EQ(Stopwatch::GetCPUFrequency(), 2000000000u);
    EXPECT_EQ(Stopwatch::GetUnitsPerCPUCycle(Stopwatch::kUnitsSeconds), 1.0f / 2e9f);
    EXPECT_EQ(Stopwatch::GetUnitsPerStopwatchCycle(Stopwatch::kUnitsSeconds), 1.0f / 1e9f);
    Stopwatch::SetCPUFrequency(1000000000);
    EXPECT_EQ(Stopwatch::GetUnitsPerCPUCycle(Stopwatch::kUnitsSeconds), 1.0f / 1e9f);
}

TEST(Stopwatch, StartStopAccumulatesAndEveryStopAddsATick) {
    Stopwatch ms(Stopwatch::kUnitsMilliseconds, true);
    ms.Stop();
    EXPECT_FALSE(ms.IsRunning());
    EXPECT_EQ(ms.GetElapsedTime(), 0u);  // one tick or a few, rounded
    EXPECT_GT(ms.GetElapsedTimeFloat(), 0.0f);
    EXPECT_LT(ms.GetElapsedTimeFloat(), 1.0f);

    Stopwatch cycles(Stopwatch::kUnitsCycles);
    EXPECT_EQ(cycles.GetElapsedTime(), 0u);
    for (int i = 0; i < 5; ++i) {
        cycles.Start();
        cycles.Stop();
    }
    // Holds even if the clock reads the same at a start and its stop, because each stop adds at
    // least one tick: five pairs give at least 5.
    EXPECT_GE(cycles.GetElapsedTime(), 5u);

    // A stopped stopwatch keeps its total; a start continues it; a restart clears it.
    ms.SetElapsedTime(1500);
    EXPECT_EQ(ms.GetElapsedTime(), 1500u);
    ms.Start();
    ms.Start();  // no effect while running
    ms.Stop();
    EXPECT_GE(ms.GetElapsedTime(), 1500u);
    EXPECT_LT(ms.GetElapsedTime(), 1600u);
    ms.Restart();
    EXPECT_TRUE(ms.IsRunning());
    EXPECT_LT(ms.GetElapsedTime(), 100u);
    // Setting a running stopwatch restarts it from the value.
    ms.SetElapsedTime(700);
    EXPECT_TRUE(ms.IsRunning());
    EXPECT_GE(ms.GetElapsedTime(), 700u);
    EXPECT_LT(ms.GetElapsedTime(), 800u);
    ms.Stop();

    // Rounding to the nearest unit with 0.49999.
    Stopwatch rounding(Stopwatch::kUnitsMilliseconds);
    // 2.4 + 0.49999 truncates to 2 and 2.6 + 0.49999 to 3; a negative time reads as 0. An exact
    // half is left to the float getter below, as 2.5 + 0.49999 stays just under 3.
    for (auto [set, expected] : {std::pair{2.4f, 2u}, {2.6f, 3u}, {0.0f, 0u}, {-3.0f, 0u}}) {
        rounding.SetElapsedTimeFloat(set);
        EXPECT_EQ(rounding.GetElapsedTime(), expected) << set;
    }
    rounding.SetElapsedTimeFloat(2.5f);
    EXPECT_NEAR(rounding.GetElapsedTimeFloat(), 2.5f, 1e-5f);
    // A change of units keeps the time held: 2.5 ms now reads as about 2500 us.
    rounding.SetUnits(Stopwatch::kUnitsMicroseconds);
    EXPECT_NEAR(double(rounding.GetElapsedTime()), 2500.0, 1.0);
}

TEST(Stopwatch, AgreesWithSteadyClockToTheMillisecond) {
    for (int round = 0; round < 3; ++round) {
        Stopwatch ms(Stopwatch::kUnitsMilliseconds, false);
        // The steady clock is read outside the stopwatch's start and stop, so its span is slightly
        // longer. Rounding to whole milliseconds can use up to half of the 1 ms tolerance.
        auto start = std::chrono::steady_clock::now();
        ms.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(15 + 10 * round));
        ms.Stop();
        auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        EXPECT_NEAR(double(ms.GetElapsedTime()), elapsed, 1.0);
    }
}

TEST(LimitStopwatch, ReportsTheTimeRemaining) {
    LimitStopwatch seconds(Stopwatch::kUnitsSeconds);
    seconds.SetTimeLimit(2, true);
    EXPECT_TRUE(seconds.IsRunning());
    EXPECT_NEAR(seconds.GetTimeRemaining(), 2.0f, 0.05f);

    LimitStopwatch ms(Stopwatch::kUnitsMilliseconds);
    // With false the stopwatch is not left running, yet the limit still counts from this call: 20
    // ms less a sleep of at least 30 leaves about -10. The wide lower bound allows for a late
    // wake-up.
    ms.SetTimeLimit(20, false);
    EXPECT_FALSE(ms.IsRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    float remaining = ms.GetTimeRemaining();
    EXPECT_LT(remaining, -5.0f);
    EXPECT_GT(remaining, -1000.0f);
}

// Integer conversion: a single-precision factor would step by milliseconds after a day.
TEST(Stopwatch, TicksConvertToNanosecondsExactlyAfterADayAndAYear) {
    const uint64_t day = 86400, year = 365 * day;
    EXPECT_EQ(TicksToNanoseconds(day * 1000000000 + 1, 1000000000), day * 1000000000 + 1);
    EXPECT_EQ(TicksToNanoseconds(year * 1000000000 + 7, 1000000000), year * 1000000000 + 7);
    // A 24 MHz counter: 41.666... ns per tick, rounded to the nearest.
    EXPECT_EQ(TicksToNanoseconds(day * 24000000, 24000000), day * 1000000000);
    EXPECT_EQ(TicksToNanoseconds(day * 24000000 + 1, 24000000), day * 1000000000 + 42);
    EXPECT_EQ(TicksToNanoseconds(year * 24000000 + 7, 24000000), year * 1000000000 + 292);
    // The largest tick count at 1 MHz whose nanoseconds still fit in 64 bits. Multiplying ticks by
    // 1000000000 first would overflow in 64-bit arithmetic.
    EXPECT_EQ(TicksToNanoseconds(~uint64_t(0) / 1000, 1000000), ~uint64_t(0) / 1000 * 1000);

    // A nanosecond stopwatch holding a year reads back every nanosecond.
    Stopwatch ns(Stopwatch::kUnitsNanoseconds);
    // About 3.15e16, above 2^53, so even a double on the way in or out would lose the final 1.
    ns.SetElapsedTime(year * 1000000000 + 1);
    EXPECT_EQ(ns.GetElapsedTime(), year * 1000000000 + 1);
    Stopwatch us(Stopwatch::kUnitsMicroseconds);
    us.SetElapsedTime(day * 1000000 + 1);
    EXPECT_EQ(us.GetElapsedTime(), day * 1000000 + 1);
}

TEST(RuntimeConstants, HoldTheLimitsAndTheNaN) {
    const RuntimeConstants& c = GetRuntimeConstants();
    EXPECT_EQ(&c, &GetRuntimeConstants());
    // Compared by bits, because a NaN is unequal to itself: every bit but the sign is set.
    EXPECT_EQ(std::bit_cast<uint64_t>(c.nan), 0x7FFFFFFFFFFFFFFFu);
    EXPECT_TRUE(std::isnan(c.nan));
    EXPECT_EQ(c.timeoutNone.seconds, 2147483647);
    EXPECT_EQ(c.timeoutNone.nanoseconds, 2147483647);
    EXPECT_EQ(c.timeoutImmediate.seconds, 0);
    EXPECT_EQ(c.timeoutYield.nanoseconds, 0);
    char text[132];
    EXPECT_STREQ(c.int128Min.ToText(text, nullptr, 10), "-170141183460469231731687303715884105728");
    EXPECT_STREQ(c.int128Max.ToText(text, nullptr, 10), "170141183460469231731687303715884105727");
    EXPECT_TRUE(c.uint128Min.IsZero());
    EXPECT_STREQ(c.uint128Max.ToText(text, nullptr, 10), "340282366920938463463374607431768211455");
    EXPECT_EQ(c.int128Max + Int128(1), c.int128Min);
}

TEST(Clock, NanosecondsNeverDecreaseAndFollowTheWallClock) {
    // The wall clock is read before and after the loop, so the first and last values must lie
    // between the two readings, give or take 1 ms.
    uint64_t before = RealtimeNanoseconds();
    uint64_t first = GetTimeNanoseconds();
    uint64_t previous = first;
    for (int i = 0; i < 200000; ++i) {
        uint64_t now = GetTimeNanoseconds();
        ASSERT_GE(now, previous);
        previous = now;
    }
    uint64_t after = RealtimeNanoseconds();
    EXPECT_GE(first + 1000000, before);
    EXPECT_LE(previous, after + 1000000);
    EXPECT_EQ(GetTimePrecision(), 1000u);
    EXPECT_NEAR(double(GetTimeMilliseconds()), double(RealtimeNanoseconds() / 1000000), 2.0);
    EXPECT_NEAR(double(GetTimeSeconds()), double(RealtimeNanoseconds() / 1000000000), 1.0);
}

QUARN_STDC_CHILD_TEST(ClockIn2040) {
    // 2040-01-01 is second 2208988800, past the signed 32-bit limit of 2147483647, so a narrow
    // count anywhere on this path would give a wrong year.
    time_t seconds = static_cast<time_t>(GetTimeSeconds());
    tm utc{};
    gmtime_r(&seconds, &utc);
    EXPECT_EQ(utc.tm_year + 1900, 2040);
    DateTime now;
    now.SetToNow(kTimeFrameUTC, true);
    EXPECT_EQ(now.GetField(DateTimeField::Year), 2040u);
    EXPECT_EQ(now.GetField(DateTimeField::Month), 1u);
    // The local year matches only because the parent sets TZ=UTC; in a zone west of Greenwich it
    // would still be 2039 at this moment.
    EXPECT_EQ(GetCurrentField(DateTimeField::Year, kTimeFrameLocal), 2040u);
}

TEST(Clock, FollowsAFakedClockIn2040) {
    QUARN_REQUIRE_TOOL("faketime");
    // The name must match the child body above, whose assertions fail under the real clock.
    ExpectChildPassed(RunChildTest("ClockIn2040", {"TZ=UTC"}, "2040-01-01 00:00:00"));
}

}  // namespace
