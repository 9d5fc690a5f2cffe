#pragma once

// An operation started through a link, seen as a future: the context keeps the link's handle
// (dropping the context may cancel the operation), the future of the result, a done flag and an
// event fired when the result is set.

#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/event/Lifetime.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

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

}  // namespace vel::foundation::concurrency
