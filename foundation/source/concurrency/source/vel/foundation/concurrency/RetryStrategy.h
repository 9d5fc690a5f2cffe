#pragma once

// Retry strategies and the blocking retry loop. A strategy counts the
// attempts of one retried operation: build a fresh one for every operation.

#include <vel/foundation/result/Result.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace vel::foundation {

enum class RetryAction : int32_t { TryAgain = 0, Stop = 1 };

struct RetryDecision {
    RetryAction action;
    // Meaningless when action is Stop.
    std::chrono::milliseconds wait;
};

class IRetryStrategy {
public:
    virtual ~IRetryStrategy() = default;
    // The decision for the attempt that just failed.
    virtual RetryDecision next() = 0;
};

// Never retries: one attempt only.
class NoRetry : public IRetryStrategy {
public:
    RetryDecision next() override { return {RetryAction::Stop, std::chrono::milliseconds(0)}; }
};

// The same wait every time; maxAttempts counts every attempt (1: no retry).
class FixedLengthWait : public IRetryStrategy {
public:
    FixedLengthWait(uint8_t maxAttempts, std::chrono::milliseconds wait) : maxAttempts(maxAttempts), wait(wait) {}
    RetryDecision next() override;

private:
    uint8_t attempt = 1;
    uint8_t maxAttempts;
    std::chrono::milliseconds wait;
};

// The initial wait, then each wait the last one times the multiplier (single
// precision, truncated to whole milliseconds), never above maxWait.
class ExponentialBackoff : public IRetryStrategy {
public:
    ExponentialBackoff(uint8_t maxAttempts, std::chrono::milliseconds initialWait, std::chrono::milliseconds maxWait,
                       float multiplier)
        : maxAttempts(maxAttempts), currentWait(initialWait), maxWait(maxWait), multiplier(multiplier) {}
    RetryDecision next() override;

private:
    uint8_t attempt = 1;
    uint8_t maxAttempts;
    std::chrono::milliseconds currentWait;
    std::chrono::milliseconds maxWait;
    float multiplier;
};

// Calls op until it answers true or the strategy stops, sleeping the calling
// thread between attempts; onRetry (may be empty) sees every failed attempt's
// number, the last included. The answer of the last call. An empty op throws
// std::bad_function_call.
bool tryUntilOk(const std::function<bool()>& op, const std::function<void(uint8_t attempt)>& onRetry,
                IRetryStrategy&& strategy);

namespace detail {
template <class R>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<vel::Result<T, E>> : std::true_type {
    using Error = E;
};
}  // namespace detail

// The same loop over an operation that returns a vel::Result; onRetry also
// sees the failed attempt's error. The result of the last attempt.
template <class Op, class R = std::invoke_result_t<Op&>>
requires detail::IsResult<R>::value R tryUntilOk(
        Op&& op, const std::function<void(uint8_t attempt, const typename detail::IsResult<R>::Error& error)>& onRetry,
        IRetryStrategy&& strategy) {
    R last;
    const std::function<bool()> attempt = [&] {
        last = op();
        return last.isOk();
    };
    std::function<void(uint8_t)> report;
    if (onRetry) {
        report = [&](uint8_t number) { onRetry(number, last.peekErrorUnchecked()); };
    }
    tryUntilOk(attempt, report, std::move(strategy));
    return last;
}

}  // namespace vel::foundation
