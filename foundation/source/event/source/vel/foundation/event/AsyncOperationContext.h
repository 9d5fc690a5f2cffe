#pragma once

// An operation started through a link, seen as a future: the context keeps the link's handle
// (dropping the context may cancel the operation), the future of the result, a done flag and an
// event fired when the result is set.

#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/event/ListenerScope.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

namespace vel::foundation::concurrency {

template <class T>
struct AsyncOperationContext {
    std::shared_ptr<void> handle;
    std::mutex mutex;
    std::atomic<bool> done{false};
    std::future<T> future;
    vel::foundation::Event<> completed;
    vel::foundation::Lifetime lifetime;
};

template <class Request, class Result>
using Link = std::function<std::shared_ptr<void>(Request&&, WrappedTask<void(Result&&)>&&, Executor&&)>;

// Calls the link with a completion that, while the context lives, sets the promise, the done
// flag and fires the event under the context's mutex; the completion runs where it is delivered.
template <class Request, class Result>
std::shared_ptr<AsyncOperationContext<Result>> toFutureContext(Link<Request, Result>&& link, Request&& request) {
    auto context = std::make_shared<AsyncOperationContext<Result>>();
    auto promise = std::make_shared<std::promise<Result>>();
    context->future = promise->get_future();
    std::weak_ptr<AsyncOperationContext<Result>> weak = context;
    WrappedTask<void(Result &&)> completion(
            [weak, promise](Result&& result) {
                const auto strong = weak.lock();
                if (!strong) return;
                std::lock_guard lock(strong->mutex);
                promise->set_value(std::move(result));
                strong->done.exchange(true);
                strong->completed.notify();
            },
            SourceLocation{"", "toFutureContext", __LINE__});
    context->handle = link(std::move(request), std::move(completion), DirectDispatchExecutor());
    return context;
}

// Blocks until the context's result is set or the cancel test answers true; the result, or
// nothing when the test ended the wait first. The test runs under the context's mutex, on this
// thread and on the thread that notifies the cancel event, which only says "look again": a
// wake-up without a result and with the test false keeps waiting.
template <class Result>
std::optional<Result> awaitWithCancel(AsyncOperationContext<Result>& context, Event<>& cancelEvent,
                                      std::function<bool()>&& cancelTest) {
    std::condition_variable wake;
    // Both listeners touch this frame: the scopes detach (waiting for a call under way) before
    // it goes, and they are detached with the context's mutex released, since the cancel
    // listener takes it.
    ListenerScope<> onResult(
            context.completed, [&wake] { wake.notify_all(); }, SourceLocation{"", "awaitWithCancel", __LINE__});
    ListenerScope<> onCancel(
            cancelEvent,
            [&] {
                std::lock_guard lock(context.mutex);
                if (cancelTest()) wake.notify_all();
            },
            SourceLocation{"", "awaitWithCancel", __LINE__});
    std::optional<Result> result;
    {
        std::unique_lock lock(context.mutex);
        wake.wait(lock, [&] { return context.done.load() || cancelTest(); });
        if (context.done.load()) result.emplace(context.future.get());
    }
    onCancel.detach();
    onResult.detach();
    return result;
}

}  // namespace vel::foundation::concurrency
