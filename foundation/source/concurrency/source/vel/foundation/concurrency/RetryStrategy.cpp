/*
 * Decides after each failed attempt whether to go on and how long to wait, and runs the loop that
 * asks. The loop calls the operation, reports a failure, then consults the strategy, which keeps
 * its own attempt counter.
 */
#include <vel/foundation/concurrency/RetryStrategy.h>

#include <algorithm>
#include <thread>

namespace vel::foundation {

RetryDecision FixedLengthWait::next() {
    // With maxAttempts 3, two calls answer TryAgain and the third answers Stop.
    if (attempt < maxAttempts) {
        ++attempt;
        return {RetryAction::TryAgain, wait};
    }
    return {RetryAction::Stop, std::chrono::milliseconds(0)};
}

RetryDecision ExponentialBackoff::next() {
    if (attempt >= maxAttempts) {
        return {RetryAction::Stop, std::chrono::milliseconds(0)};
    }
    // The first retry uses the initial wait unscaled. Starting at 100 ms with multiplier 2 and a
    // 300 ms ceiling, the waits are 100, 200, 300.
    if (attempt == 1) {
        attempt = 2;
        return {RetryAction::TryAgain, currentWait};
    }
    ++attempt;
    const float product = static_cast<float>(currentWait.count()) * multiplier;
    // Past the ceiling (or not a number) the cast below would overflow.
    if (!(product < static_cast<float>(maxWait.count()))) {
        currentWait = maxWait;
    } else {
        const std::chrono::milliseconds grown(static_cast<std::chrono::milliseconds::rep>(product));
        currentWait = std::min(grown, maxWait);
    }
    return {RetryAction::TryAgain, currentWait};
}

bool tryUntilOk(const std::function<bool()>& op, const std::function<void(uint8_t)>& onRetry,
                IRetryStrategy&& strategy) {
    uint8_t attempt = 1;
    for (;;) {
        if (op()) {
            return true;
        }
        if (onRetry) {
            onRetry(attempt);
        }
        const RetryDecision decision = strategy.next();
        if (decision.action == RetryAction::Stop) {
            return false;
        }
        if (decision.wait.count() > 0) {
            std::this_thread::sleep_for(decision.wait);
        }
        ++attempt;
    }
}

}  // namespace vel::foundation
