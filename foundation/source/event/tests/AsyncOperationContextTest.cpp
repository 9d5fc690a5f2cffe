#include <vel/foundation/event/AsyncOperationContext.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vel::foundation::WrappedTask;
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

}  // namespace
