/*
 * Checks how a byte-rate limit is shared among workers, using a clock that moves only when a test
 * moves it, so grants can be compared to the byte. The main test runs tables of steps, each row on
 * a fresh throttler: set a rate, advance time, ask for a chunk, report what was read. Time earns
 * budget, grants spend it and unread bytes return to it, so the order of steps within a row
 * matters. The other tests cover assertion conditions, timer factories that are empty or return
 * null, the default timers and very large rates.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/downloader/StreamThrottler.h>

#include "HttpStandIns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using foundation::testing::AssertRecorder;
using test::MovedClock;

// One call on the throttler or the clock. What a and b hold depends on the operation: the rate,
// the milliseconds, the desired size, or for a read the granted size and the bytes read.
struct Step {
    enum Op { Rate, Advance, Chunk, Read, Release, Buffer, TimersMade } op;
    int worker = 0;
    int64_t a = 0;
    int64_t b = 0;
    int64_t expect = 0;
    // The assertion message the step reports; empty: none.
    std::string assertion;
};

Step rate(int64_t bps, std::string assertion = {}) { return {Step::Rate, 0, bps, 0, 0, std::move(assertion)}; }
Step advance(int64_t ms) { return {Step::Advance, 0, ms, 0, 0, {}}; }
// The granted size goes into the expected value: this step asks for a chunk and checks the answer.
Step chunk(int worker, int64_t desired, int64_t granted, std::string assertion = {}) {
    return {Step::Chunk, worker, desired, 0, granted, std::move(assertion)};
}
Step read(int worker, int64_t granted, int64_t bytes, std::string assertion = {}) {
    return {Step::Read, worker, granted, bytes, 0, std::move(assertion)};
}
Step release(int worker) { return {Step::Release, worker, 0, 0, 0, {}}; }
Step buffer(int64_t size) { return {Step::Buffer, 0, 0, 0, size, {}}; }
// Counts the timers made by both factories together: one exists after construction, and a worker's
// first throttled request adds another.
Step timersMade(int count) { return {Step::TimersMade, 0, 0, 0, count, {}}; }

// At this rate 1 ms earns 1000 bytes, so the 60000 cap of a lone worker is 60 ms worth.
constexpr int64_t kTarget = 1000000;
const std::string kNegativeRate = "Negative rate value is not allowed";
const std::string kNegativeChunk = "Negative desired chunk size value is not allowed";
const std::string kReadOutside = "Read size must be within the granted chunk";

// Windows of exactly 4 s in which nothing is read: each one drains the budget 10 ms before it
// ends, so the grant at its end is the 10 ms refill at target plus the new extra.
void addIdleWindows(std::vector<Step>& steps, const std::vector<int64_t>& extras) {
    for (const int64_t extra : extras) {
        steps.push_back(advance(3990));
        // Empties the budget, so the next grant shows only what the last 10 ms earned. It stays at
        // 60000 while the extra grows, so the cap follows the target alone.
        steps.push_back(chunk(0, 10000000, 60000));
        steps.push_back(advance(10));
        // With an extra of 250000 the last 10 ms earn 10000 * 1250000 / 1000000 = 12500 bytes.
        steps.push_back(chunk(0, 10000000, 10000 * (kTarget + extra) / 1000000));
    }
}

// Worker 0 alone; after it the extra is 100000: 2400000 bytes read in a window of 4 s measure
// 600000 B/s, a quarter of the 400000 shortfall.
std::vector<Step> shortfallOfOneWindow() {
    // The measurement uses the bytes reported as read, so 2340000 can be reported here without a
    // grant of that size. The last grant is 10 ms at 1100000 B/s, which is 11000.
    return {rate(kTarget),         chunk(0, 1, 0),
            advance(3990),         chunk(0, 10000000, 60000),
            read(0, 60000, 60000), read(0, 2340000, 2340000),
            advance(10),           chunk(0, 10000000, 11000)};
}

std::vector<Step> join(std::vector<Step> first, const std::vector<Step>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(StreamThrottler, Cases) {
    // The first request is granted 0 but registers the worker, so that budget builds up from here
    // on.
    std::vector<Step> extraBounds = {rate(kTarget), chunk(0, 1, 0)};
    // 250000 a window up to twice the target.
    addIdleWindows(extraBounds, {250000, 500000, 750000, 1000000, 1250000, 1500000, 1750000, 2000000, 2000000});
    // A measured 5000000 B/s takes 1000000 off a window, down to 0 and not below.
    for (const int64_t extra : {int64_t(1000000), int64_t(0), int64_t(0)}) {
        extraBounds.push_back(advance(3990));
        extraBounds.push_back(chunk(0, 10000000, 60000));
        // 20000000 bytes in 4 s are 4000000 B/s over the target, and a quarter of that is taken
        // off: 2000000 falls to 1000000, then to 0, where it stays.
        extraBounds.push_back(read(0, 20000000, 20000000));
        extraBounds.push_back(advance(10));
        extraBounds.push_back(chunk(0, 10000000, 10000 * (kTarget + extra) / 1000000));
    }

    // Some rows traced: in the refill row, 4 ms earn nothing yet, but 1 ms later all 5 ms count
    // and give 5000. In the left-over row, 10000 earned less 5000 granted plus 3000 unread gives
    // 8000. In the misuse row, a read of 1500 against a grant of 1000 is reported and still
    // charged, so 9000 becomes 8500. Releasing worker 5, which never asked for a chunk, leaves the
    // cap as it is.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } rows[] = {
            {"unlimited: sizes pass, nothing is made or counted",
             {chunk(0, 12345, 12345), read(0, 100, 50), chunk(7, 1, 1), buffer(0), timersMade(1), chunk(0, 0, 0)}},
            {"one worker: a 60000 cap, the first grant 0, 10 ms earn 10000",
             {rate(kTarget), buffer(60000), chunk(0, 4000, 0), timersMade(2), advance(10), chunk(0, 4000, 4000),
              chunk(0, 100000, 6000), chunk(0, 1, 0)}},
            {"four workers: a 15000 cap, 10 ms earn 2500 each",
             {rate(kTarget), chunk(0, 1, 0), chunk(1, 1, 0), chunk(2, 1, 0), chunk(3, 1, 0), buffer(15000), advance(10),
              chunk(0, 100000, 2500), chunk(1, 100000, 2500), chunk(2, 100000, 2500), chunk(3, 100000, 2500)}},
            {"refills: at most 60 ms worth, never above the cap, none within 5 ms",
             {rate(kTarget), chunk(0, 1, 0), advance(1000), chunk(0, 1000000, 60000), advance(1000), chunk(0, 10, 10),
              chunk(0, 1000000, 59990), advance(4), chunk(0, 1, 0), advance(1), chunk(0, 1000000, 5000)}},
            {"left-overs go back to the budget up to the cap",
             {rate(kTarget), chunk(0, 1, 0), advance(10), chunk(0, 5000, 5000), read(0, 5000, 2000),
              chunk(0, 1000000, 8000), advance(60), chunk(0, 5000, 5000), read(0, 5000, 0), read(0, 20000, 0),
              chunk(0, 1000000, 60000)}},
            {"a window of 4 s measuring 600000 B/s against 1000000 gives an extra of 100000", shortfallOfOneWindow()},
            {"the extra stays within 0 and twice the target", extraBounds},
            {"an arrival and a release reset the extra and the cap",
             join(shortfallOfOneWindow(),
                  {chunk(1, 1, 0), buffer(30000), advance(10), chunk(0, 1000000, 5000), release(1), buffer(60000),
                   advance(10), chunk(0, 1000000, 10000), release(5), buffer(60000)})},
            {"misuse is reported: a negative rate keeps the previous one",
             {rate(kTarget), rate(-5, kNegativeRate), buffer(60000), chunk(0, 1, 0), chunk(0, -1, 0, kNegativeChunk),
              advance(10), chunk(0, 1000, 1000), read(0, 1000, 1500, kReadOutside), chunk(0, 1000000, 8500),
              read(0, 10, -1, kReadOutside)}},
            {"a target of 0 again ends throttling",
             {rate(kTarget), chunk(0, 1, 0), rate(0), buffer(0), chunk(0, 777, 777), read(0, 777, 0)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AssertRecorder asserts;
        MovedClock clock;
        // Both factories use the same clock, so the budget timers and the timer of the 4 s window
        // move together. The first argument makes a worker's timer, the second the rate timer.
        StreamThrottler throttler(clock.factory(), clock.factory());
        for (size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = row.steps[i];
            // Cleared before each step, so that a report is matched with the step that caused it.
            asserts.clear();
            switch (step.op) {
            case Step::Rate: throttler.setMaxSourceRateBps(step.a); break;
            case Step::Advance: clock.advance(std::chrono::milliseconds(step.a)); break;
            case Step::Chunk: EXPECT_EQ(throttler.getChunkSize(step.worker, step.a), step.expect); break;
            case Step::Read: throttler.onBytesRead(step.worker, step.a, step.b); break;
            case Step::Release: throttler.releaseWorker(step.worker); break;
            case Step::Buffer: EXPECT_EQ(throttler.getBufferSize(), step.expect); break;
            case Step::TimersMade: EXPECT_EQ(clock.made(), step.expect); break;
            }
            const auto reports = asserts.reports();
            if (step.assertion.empty()) {
                // The message is streamed only when the expectation fails, so front() is not
                // called on an empty list.
                EXPECT_TRUE(reports.empty()) << reports.front().message;
            } else {
                ASSERT_EQ(reports.size(), 1u);
                EXPECT_EQ(reports[0].message, step.assertion);
            }
        }
    }
}

TEST(StreamThrottler, AssertionConditions) {
    AssertRecorder asserts;
    MovedClock clock;
    StreamThrottler throttler(clock.factory(), clock.factory());
    throttler.setMaxSourceRateBps(-1);
    // The rejected rate is replaced by a valid one, so the next two misuses meet a throttler that
    // is limiting.
    throttler.setMaxSourceRateBps(kTarget);
    throttler.getChunkSize(0, -1);
    throttler.onBytesRead(0, 1, 2);
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].condition, "targetDownloadRateBps >= 0");
    EXPECT_EQ(reports[1].condition, "desiredSize >= 0");
    EXPECT_EQ(reports[2].condition, "bytesRead >= 0 && bytesRead <= grantedBytes");
}

TEST(StreamThrottler, BrokenFactoriesAreReported) {
    MovedClock clock;
    {
        AssertRecorder asserts;
        // The missing worker factory is reported at construction but does not throw there, because
        // it is first called when a worker asks for a chunk under a limit.
        StreamThrottler throttler(BuildTimerFn{}, clock.factory());
        ASSERT_EQ(asserts.reports().size(), 1u);
        EXPECT_EQ(asserts.reports()[0].condition, "kBuildWorkerBudgetTimerFn");
        EXPECT_EQ(throttler.getChunkSize(0, 10), 10);
        throttler.setMaxSourceRateBps(kTarget);
        // Calling an empty std::function throws std::bad_function_call.
        EXPECT_THROW(throttler.getChunkSize(0, 10), std::bad_function_call);
        // Nothing was made: the next worker gets the same answer, the unlimited path still works.
        EXPECT_THROW(throttler.getChunkSize(1, 10), std::bad_function_call);
        throttler.setMaxSourceRateBps(0);
        EXPECT_EQ(throttler.getChunkSize(0, 10), 10);
    }
    {
        AssertRecorder asserts;
        // The rate timer is made in the constructor, so here construction itself throws. The
        // assertion comes first and is still in the recorder afterwards.
        EXPECT_THROW(StreamThrottler(clock.factory(), BuildTimerFn{}), std::bad_function_call);
        ASSERT_EQ(asserts.reports().size(), 1u);
        EXPECT_EQ(asserts.reports()[0].condition, "kBuildRateUpdateTimerFn");
    }
    {
        // Null timers: reported, and the throttler grants nothing rather than failing.
        AssertRecorder asserts;
        const BuildTimerFn none = [] { return std::unique_ptr<foundation::SimpleTimer>(); };
        StreamThrottler throttler(none, none);
        throttler.setMaxSourceRateBps(kTarget);
        EXPECT_EQ(throttler.getChunkSize(0, 10), 0);
        throttler.onBytesRead(0, 10, 5);
        const auto reports = asserts.reports();
        // One report for each missing timer. The read reported after the grant adds no third one.
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].condition, "mRateUpdateTimer");
        EXPECT_EQ(reports[1].condition, "result->second.intervalTimer");
    }
}

TEST(StreamThrottler, DefaultTimersStartStopped) {
    const std::unique_ptr<foundation::SimpleTimer> timer = kDefaultBuildTimerFn();
    ASSERT_TRUE(timer);
    EXPECT_FALSE(timer->isRunning());
    EXPECT_EQ(timer->elapsed().count(), 0);
    // The first timer is still alive, so a different address proves that each call makes its own.
    EXPECT_NE(kDefaultBuildTimerFn().get(), timer.get());
}

TEST(StreamThrottler, HugeTargetsSaturateInsteadOfOverflowing) {
    MovedClock clock;
    StreamThrottler throttler(clock.factory(), clock.factory());
    constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
    throttler.setMaxSourceRateBps(kHuge);
    // The product does not fit into 64 bits, so the expected 60 ms worth is worked out in 128
    // bits.
    EXPECT_EQ(throttler.getBufferSize(), static_cast<int64_t>(static_cast<__int128>(kHuge) * 60000 / 1000000));
    EXPECT_EQ(throttler.getChunkSize(0, 1), 0);
    clock.advance(std::chrono::milliseconds(10));
    // 10 ms are a hundredth of a second, so a hundredth of the rate is granted, exactly and
    // without wrapping round.
    EXPECT_EQ(throttler.getChunkSize(0, kHuge), kHuge / 100);
}

}  // namespace
}  // namespace vel::services::downloader
