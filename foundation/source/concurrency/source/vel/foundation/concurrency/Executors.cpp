/*
 * Builds two executors: one calls the work inside the caller's own call, the other moves it into a
 * heap-allocated task and pushes that to its captured queue handle.
 */
#include <vel/foundation/concurrency/Executors.h>

#include <memory>
#include <utility>

namespace vel::foundation::concurrency {

Executor DirectDispatchExecutor() {
    return [](UniqueFunction<void()>&& work) { work(); };
}

Executor WorkQueueExecutor(WorkQueueHandle queue) {
    return [queue](UniqueFunction<void()>&& work) {
        using Task = WrappedTask<void()>;
        Task task(std::make_unique<Task::TaskStorage>(std::move(work)), SourceLocation{"", "operator()", __LINE__});
        queue.push(std::move(task));
    };
}

}  // namespace vel::foundation::concurrency
