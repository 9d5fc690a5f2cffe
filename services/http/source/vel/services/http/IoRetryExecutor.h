/*
 * Runs a request in a loop of two methods: createRequest sends a copy through the next link, and
 * handleResult either gives the result to the caller's completion or sets a timer that leads back
 * to createRequest. The strategy counts attempts across that loop, so it is state of one request
 * and is copied for each call of the link. The mutex guards the in-flight handle and the timer;
 * the next link and the caller's completion run without it.
 */
#pragma once

// A link decorator that sends a request again while the success test rejects its result and
// the strategy allows another attempt, waiting between attempts on a work queue's timer. Each
// call of the link makes one retry object owned by the returned handle; its completion,
// forwarder and timer task hold it weakly, so dropping the handle stops the retries and
// destroys the caller's completion without running it.

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/Guard.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/concurrency/WrappedTask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vel::services::httpUtils {

template <class Strategy, class Result>
struct IoRetryParams {
    Strategy strategy{10, std::chrono::milliseconds(1000)};
    // Has to be set by the caller: the default asserts and answers false, so even a good result is
    // retried until the strategy stops.
    std::function<bool(const Result&)> successTest = [](const Result&) {
        VEL_ASSERT_UNCONDITIONAL(Warning, "Failed to set success test function in retry executor");
        return false;
    };
    vel::foundation::WorkQueueHandle queue;
};

template <class Strategy, class Request, class Result>
class IoRetryExecutor : public std::enable_shared_from_this<IoRetryExecutor<Strategy, Request, Result>> {
public:
    using Executor = vel::foundation::concurrency::Executor;
    using Completion = vel::foundation::WrappedTask<void(Result&&)>;
    using Link = std::function<std::shared_ptr<void>(Request&&, Completion&&, Executor&&)>;
    using Params = IoRetryParams<Strategy, Result>;

    IoRetryExecutor(Link next, Params params, Request request, Completion completion, Executor executor)
        : mNext(std::move(next)),
          mParams(std::move(params)),
          mRequest(std::move(request)),
          mCompletion(std::move(completion)),
          mExecutor(std::move(executor)) {}

    static Link link(Link next, Params&& params) {
        return [next = std::move(next), params = std::move(params)](Request&& request, Completion&& completion,
                                                                    Executor&& executor) -> std::shared_ptr<void> {
            // next and params are copied, not moved, because the link can be called again and each
            // request needs a strategy that has not counted yet.
            auto object = std::make_shared<IoRetryExecutor>(next, params, std::move(request), std::move(completion),
                                                            std::move(executor));
            // Not possible in the constructor: createRequest calls shared_from_this, which needs
            // the shared owner that make_shared sets up.
            object->createRequest();
            return object;
        };
    }

    void createRequest() {
        std::weak_ptr<IoRetryExecutor> weak = this->shared_from_this();
        Completion onResult(vel::foundation::guard(weak, &IoRetryExecutor::handleResult),
                            vel::foundation::SourceLocation{"", "createRequest", __LINE__});
        Executor forward = [weak](vel::foundation::UniqueFunction<void()>&& task) {
            if (const auto strong = weak.lock()) strong->mExecutor(std::move(task));
        };
        // mRequest has to stay intact for a later attempt, so the link gets a copy it may consume.
        Request copy = mRequest;
        // Called before the lock is taken, since a link that completes within this call enters
        // handleResult, which may lock mMutex itself.
        std::shared_ptr<void> handle = mNext(std::move(copy), std::move(onResult), std::move(forward));
        std::lock_guard lock(mMutex);
        mInFlight = std::move(handle);
    }

    void handleResult(Result&& result) {
        // Asked for every result, a good one too, so each result uses one step of the strategy. On
        // Stop the success test is skipped, and the last result goes to the caller even if the
        // test would reject it.
        const vel::foundation::RetryDecision decision = mParams.strategy.next();
        if (decision.action != vel::foundation::RetryAction::Stop && !mParams.successTest(result)) {
            VEL_ASSERT(Error, 0 < decision.wait.count(), "Retry attempted with negative time");
            std::weak_ptr<IoRetryExecutor> weak = this->shared_from_this();
            auto timer = mParams.queue.createTimer(
                    vel::foundation::WrappedTask<void()>(vel::foundation::guard(weak, &IoRetryExecutor::createRequest),
                                                         vel::foundation::SourceLocation{"", "handleResult", __LINE__}),
                    vel::foundation::WorkQueueTimerMode::SingleShot, decision.wait);
            std::lock_guard lock(mMutex);
            mTimer = std::move(timer);
            return;
        }
        mCompletion(std::move(result));
    }

private:
    Link mNext;
    Params mParams;
    Request mRequest;
    Completion mCompletion;
    Executor mExecutor;
    std::mutex mMutex;
    std::shared_ptr<void> mInFlight;
    std::shared_ptr<vel::foundation::WorkQueueTimer> mTimer;
};

}  // namespace vel::services::httpUtils
