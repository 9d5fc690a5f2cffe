#pragma once

#include <vel/foundation/concurrency/UniqueFunction.h>
#include <vel/foundation/concurrency/WorkQueue.h>

#include <functional>

namespace vel::foundation::concurrency {

// Decides where a piece of follow-up work runs.
using Executor = std::function<void(UniqueFunction<void()>&&)>;

// Runs the work at once on the calling thread; exceptions reach the caller.
Executor DirectDispatchExecutor();

// Posts the work to the queue, where it runs under the guarded task run.
Executor WorkQueueExecutor(WorkQueueHandle queue);

}  // namespace vel::foundation::concurrency
