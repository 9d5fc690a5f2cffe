/*
 * Checks the retry strategies by themselves and the loop that drives them. One helper drains a
 * strategy into a list of waits, which is compared with sequences worked out by hand. The other
 * tests pass failing or finally succeeding lambdas to tryUntilOk and count calls, callbacks and
 * elapsed time, for both the bool form and the Result form.
 */
#include <vel/foundation/concurrency/RetryStrategy.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

namespace {

using namespace vel::foundation;
using namespace std::chrono_literals;

// The waits a strategy hands out until it stops.
std::vector<int64_t> waitsUntilStop(IRetryStrategy& strategy) {
    std::vector<int64_t> waits;
    for (RetryDecision d = strategy.next(); d.action == RetryAction::TryAgain; d = strategy.next()) {
        waits.push_back(d.wait.count());
        // An attempt count is a uint8_t, so 255 attempts give at most 254 waits; the cap ends the
        // loop for a strategy that does not stop, and the comparison then fails instead of
        // hanging.
        if (waits.size() > 300) {
            break;
        }
    }
    return waits;
}

TEST(RetryStrategy, ExponentialBackoffSequences) {
    struct Case {
        uint8_t attempts;
        int64_t initial, max;
        float multiplier;
        std::vector<int64_t> waits;
    };
    // N attempts have N-1 waits between them. Each wait is cut to whole milliseconds before the
    // next product: 1000, 1750, 3062 (from 3062.5), then 3062 * 1.75 = 5358.5 gives 5358, where
    // the uncut value would give 5359.
    const Case cases[] = {
            {4, 1000, 15000, 2.0f, {1000, 2000, 4000}},
            {10, 1000, 15000, 1.75f, {1000, 1750, 3062, 5358, 9376, 15000, 15000, 15000, 15000}},
            {10, 1000, 5000, 1.25f, {1000, 1250, 1562, 1952, 2440, 3050, 3812, 4765, 5000}},
            {1, 1000, 5000, 2.0f, {}},
            // A product far past the ceiling (or not a number) stays at it.
            {4, 1000, 3000, 1e30f, {1000, 3000, 3000}},
    };
    for (const Case& c : cases) {
        ExponentialBackoff strategy(c.attempts, std::chrono::milliseconds(c.initial), std::chrono::milliseconds(c.max),
                                    c.multiplier);
        EXPECT_EQ(waitsUntilStop(strategy), c.waits) << int(c.attempts) << " x" << c.multiplier;
    }
    FixedLengthWait fixed(3, 7ms);
    EXPECT_EQ(waitsUntilStop(fixed), (std::vector<int64_t>{7, 7}));
}

TEST(RetryStrategy, TryUntilOkOverAFailingOperation) {
    int calls = 0;
    std::vector<int> retried;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tryUntilOk([&] { return ++calls, false; }, [&](uint8_t n) { retried.push_back(n); },
                            FixedLengthWait(5, 10ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);  // four sleeps
    EXPECT_EQ(calls, 5);
    // The callback also runs after the fifth and last failure, although no sleep follows it.
    EXPECT_EQ(retried, (std::vector<int>{1, 2, 3, 4, 5}));

    // Success on the third call ends the loop; an empty onRetry is allowed.
    calls = 0;
    EXPECT_TRUE(tryUntilOk([&] { return ++calls == 3; }, {}, ExponentialBackoff(10, 1ms, 5ms, 1.75f)));
    EXPECT_EQ(calls, 3);

    EXPECT_THROW(tryUntilOk(std::function<bool()>(), {}, FixedLengthWait(1, 0ms)), std::bad_function_call);
}

TEST(RetryStrategy, ResultFormReturnsTheLastError) {
    int calls = 0;
    std::vector<std::pair<int, int>> retried;
    vel::Result<std::string, int> result =
            tryUntilOk([&]() -> vel::Result<std::string, int> { return vel::makeError(100 + ++calls); },
                       [&](uint8_t n, const int& error) { retried.emplace_back(n, error); }, FixedLengthWait(3, 0ms));
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.unwrapErrorUnchecked(), 103);
    EXPECT_EQ(retried, (std::vector<std::pair<int, int>>{{1, 101}, {2, 102}, {3, 103}}));

    calls = 0;
    // The error 7 from the first call is dropped once the second call succeeds.
    auto ok = tryUntilOk(
            [&]() -> vel::Result<std::string, int> {
                if (++calls < 2) {
                    return vel::makeError(7);
                }
                return vel::makeOk(std::string("done"));
            },
            {}, FixedLengthWait(3, 0ms));
    ASSERT_TRUE(ok.isOk());
    EXPECT_EQ(ok.unwrapUnchecked(), "done");
}

}  // namespace
