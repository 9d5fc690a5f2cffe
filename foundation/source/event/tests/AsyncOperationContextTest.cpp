#include <vel/foundation/event/AsyncOperationContext.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using vel::foundation::WrappedTask;
using vel::foundation::concurrency::awaitWithCancel;
using vel::foundation::concurrency::Executor;
using vel::foundation::concurrency::toFutureContext;

// A link that keeps the completion for the test to run later, and reports its handle's release.
struct HeldLink {
    std::shared_ptr<WrappedTask<void(std::string&&)>> completion = std::make_shared<WrappedTask<void(std::string&&)>>();
    std::shared_ptr<bool> released = std::make_shared<bool>(false);
    std::shared_ptr<std::string> request = std::make_shared<std::string>();

    vel::foundation::concurrency::Link<std::string, std::string> link() {
        return [this](std::string&& sent, WrappedTask<void(std::string &&)>&& task, Executor&&) {
            *request = sent;
            *completion = std::move(task);
            return std::shared_ptr<void>(nullptr, [released = released](void*) { *released = true; });
        };
    }
};

TEST(AsyncOperationContext, TheCompletionSetsTheFutureTheFlagAndFiresTheEvent) {
    HeldLink held;
    auto context = toFutureContext<std::string, std::string>(held.link(), "ask");
    EXPECT_EQ(*held.request, "ask");
    int fired = 0;
    context->completed.addListener({[&] { ++fired; }, 1, {}});
    EXPECT_FALSE(context->done.load());
    (*held.completion)("answer");
    EXPECT_TRUE(context->done.load());
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(context->future.get(), "answer");
    EXPECT_FALSE(*held.released);
    context.reset();
    EXPECT_TRUE(*held.released);
}

TEST(AsyncOperationContext, ReleasingTheContextFirstReleasesTheHandleAndTheCompletionDoesNothing) {
    HeldLink held;
    auto context = toFutureContext<std::string, std::string>(held.link(), "ask");
    context.reset();
    EXPECT_TRUE(*held.released);
    (*held.completion)("late");
}

// Runs awaitWithCancel on a thread of its own; the test's cancel answer is the flag.
struct Awaiter {
    explicit Awaiter(HeldLink& held) : context(toFutureContext<std::string, std::string>(held.link(), "ask")) {}

    void start() {
        thread = std::thread([this] {
            result = awaitWithCancel<std::string>(*context, cancelEvent, [this] {
                ++tests;
                return cancel.load();
            });
        });
    }
    // The predicate ran once under the context's mutex and only a wait releases it: once the
    // mutex is ours the awaiter is blocked in the wait.
    void untilWaiting() const {
        while (tests.load() == 0) std::this_thread::yield();
        std::lock_guard lock(context->mutex);
    }
    void join() { thread.join(); }

    std::shared_ptr<vel::foundation::concurrency::AsyncOperationContext<std::string>> context;
    vel::foundation::Event<> cancelEvent;
    std::atomic<bool> cancel{false};
    std::atomic<int> tests{0};
    std::optional<std::string> result;
    std::thread thread;
};

TEST(AwaitWithCancel, WakeUpsWithoutAResultOrACancelKeepWaitingForTheValue) {
    HeldLink held;
    Awaiter awaiter(held);
    awaiter.start();
    awaiter.untilWaiting();
    // A notify of the result event with no result, and a command change that is not a cancel.
    awaiter.context->completed.notify();
    awaiter.cancelEvent.notify();
    awaiter.untilWaiting();
    (*held.completion)("late answer");
    awaiter.join();
    ASSERT_TRUE(awaiter.result.has_value());
    EXPECT_EQ(*awaiter.result, "late answer");
    // Both listeners are gone: a later notify reaches no dead frame.
    EXPECT_TRUE(awaiter.cancelEvent.empty());
    EXPECT_TRUE(awaiter.context->completed.empty());
    awaiter.cancelEvent.notify();
}

TEST(AwaitWithCancel, ACancelEndsTheWaitWithNothingAndAResultAlreadyThereWinsOverIt) {
    {
        HeldLink held;
        Awaiter awaiter(held);
        awaiter.start();
        awaiter.untilWaiting();
        awaiter.cancel.store(true);
        awaiter.cancelEvent.notify();
        awaiter.join();
        EXPECT_FALSE(awaiter.result.has_value());
        (*held.completion)("after the wait");
    }
    {
        HeldLink held;
        Awaiter awaiter(held);
        (*held.completion)("before the wait");
        awaiter.cancel.store(true);
        awaiter.start();
        awaiter.join();
        ASSERT_TRUE(awaiter.result.has_value());
        EXPECT_EQ(*awaiter.result, "before the wait");
    }
}

}  // namespace
