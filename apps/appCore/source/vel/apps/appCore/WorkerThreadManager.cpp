#include <vel/apps/appCore/WorkerThreadManager.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/PlatformUtils.h>

#include <system_error>

namespace vel::apps {

using vel::foundation::WorkItem;
using vel::foundation::WorkQueueHandle;

WorkerThreadManager::~WorkerThreadManager() {
    if (!mWorkerContexts.empty()) {
        stopAllWorkers();
        term();
    }
}

void WorkerThreadManager::init(size_t maxWorkers) {
    mWorkerContexts.clear();
    mWorkerContexts.resize(maxWorkers);
    mWorkersCreated = 0;
}

bool WorkerThreadManager::createWorker(WorkQueueHandle queue, const std::string& name) {
    const size_t index = mWorkersCreated;
    if (!VEL_VERIFY(Fatal, index < mWorkerContexts.size(),
                    "Maximum number of threads reached, can't create a new worker thread, index :{} "
                    "mWorkerContexts.size: {}",
                    index, mWorkerContexts.size())) {
        return false;
    }
    auto context = std::make_shared<WorkerContext>();
    context->name = name;
    try {
        context->thread = std::thread([context, queue] {
            vel::PlatformUtils::setCurrentThreadName(context->name);
            vel::foundation::setCurrentThreadQueue(queue);
            while (context->running.load(std::memory_order_acquire)) {
                WorkItem item;
                if (queue.pop(item)) {
                    item.execute();
                }
            }
            {
                std::lock_guard lock(context->mutex);
                context->ended = true;
            }
            context->endedChanged.notify_all();
        });
    } catch (const std::system_error& e) {
        VEL_ASSERT_UNCONDITIONAL(Error, "{}", e.what());
        return false;
    }
    mWorkerContexts[index] = std::move(context);
    ++mWorkersCreated;
    return true;
}

void WorkerThreadManager::stopWorker(size_t index) {
    if (!VEL_VERIFY(Fatal, index < mWorkersCreated,
                    "The worker thread index doesn't exists, it can't be stopped, index:%d , mWorkersCreated:%d",
                    static_cast<int>(index), static_cast<int>(mWorkersCreated))) {
        return;
    }
    mWorkerContexts[index]->running.store(false, std::memory_order_release);
}

void WorkerThreadManager::stopAllWorkers() {
    for (size_t i = 0; i < mWorkersCreated; ++i) {
        stopWorker(i);
    }
}

bool WorkerThreadManager::join(std::chrono::steady_clock::time_point deadline) {
    bool allEnded = true;
    for (size_t i = 0; i < mWorkersCreated; ++i) {
        WorkerContext& context = *mWorkerContexts[i];
        bool ended = false;
        {
            std::unique_lock lock(context.mutex);
            ended = context.endedChanged.wait_until(lock, deadline, [&] { return context.ended; });
        }
        if (ended && context.thread.joinable()) {
            context.thread.join();
        }
        allEnded = allEnded && ended;
    }
    return allEnded;
}

void WorkerThreadManager::term() {
    for (size_t i = 0; i < mWorkersCreated; ++i) {
        WorkerContext& context = *mWorkerContexts[i];
        if (!context.thread.joinable()) {
            continue;
        }
        bool ended = false;
        {
            std::lock_guard lock(context.mutex);
            ended = context.ended;
        }
        if (ended) {
            context.thread.join();
        } else {
            VEL_ASSERT_UNCONDITIONAL(Warning, "Worker thread (%s) did not shutdown upon request", context.name.c_str());
            // The thread keeps its own reference to its context.
            context.running.store(false, std::memory_order_release);
            context.thread.detach();
        }
    }
    mWorkerContexts.clear();
    mWorkersCreated = 0;
}

}  // namespace vel::apps
