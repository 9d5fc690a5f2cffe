#include <vel/apps/appCore/WorkerThreadManager.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/component/NamedQuarnThread.h>

#include <fmt/format.h>

namespace vel::apps {

using vel::foundation::WorkItem;
using vel::foundation::WorkQueueHandle;

WorkerThreadManager::~WorkerThreadManager() {
    if (mWorkersCreated != 0) {
        stopAllWorkers();
        term();
    }
}

void WorkerThreadManager::setWorkerCount(size_t count) {
    mWorkerContexts.resize(count);
    mThreads.resize(count);
    mWorkersCreated = 0;
}

void WorkerThreadManager::createWorkers(WorkQueueHandle queue, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        createWorker(queue, fmt::format("{}-{}", queue.getName(), i));
    }
}

void WorkerThreadManager::createWorker(WorkQueueHandle queue, const std::string& name) {
    if (!VEL_VERIFY(Fatal, mWorkersCreated < mWorkerContexts.size(),
                    "Maximum number of threads reached, can't create a new worker thread, index :{} "
                    "mWorkerContexts.size: {}",
                    mWorkersCreated, mWorkerContexts.size())) {
        return;
    }
    const size_t index = mWorkersCreated++;
    auto context = std::make_shared<WorkerContext>();
    context->name = name;
    context->queue = queue;
    mWorkerContexts[index] = context;

    Quarn::Thread::ThreadParameters params;
    params.mpName = context->name.c_str();
    auto started = vel::makeNamedQuarnThread(
            name,
            [context] {
                vel::foundation::setCurrentThreadQueue(context->queue);
                while (context->running.load() != 0) {
                    WorkItem item;
                    if (context->queue.pop(item)) {
                        item.execute();
                    }
                }
            },
            params);
    if (started.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Error, "{}", started.peekErrorUnchecked());
        return;
    }
    mThreads[index] = started.unwrapUnchecked();
}

int WorkerThreadManager::stopWorker(size_t index) {
    if (!VEL_VERIFY(Fatal, index < mWorkersCreated,
                    "The worker thread index doesn't exists, it can't be stopped, index:%d , mWorkersCreated:%d",
                    static_cast<int>(index), static_cast<int>(mWorkersCreated))) {
        return 0;
    }
    return mWorkerContexts[index]->running.exchange(0);
}

void WorkerThreadManager::stopAllWorkers() {
    for (size_t i = 0; i < mWorkersCreated; ++i) {
        stopWorker(i);
    }
}

bool WorkerThreadManager::waitForAllWorkers(unsigned milliseconds) {
    const Quarn::Thread::ThreadTime deadline =
            Quarn::Thread::GetThreadTime() +
            Quarn::Thread::ThreadTime(milliseconds / 1000, static_cast<int64_t>(milliseconds % 1000) * 1'000'000);
    for (size_t i = 0; i < mWorkersCreated; ++i) {
        Quarn::Thread::Thread& thread = mThreads[i];
        // An entry whose thread never started has nothing to wait for.
        if (thread.GetDynamicData() == nullptr || thread.GetStatus() == Quarn::Thread::Thread::kStatusEnded) {
            continue;
        }
        if (thread.WaitForEnd(deadline) != Quarn::Thread::Thread::kStatusEnded) {
            return false;
        }
    }
    return true;
}

void WorkerThreadManager::term() {
    for (size_t i = 0; i < mWorkersCreated; ++i) {
        if (mThreads[i].GetDynamicData() != nullptr && mThreads[i].GetStatus() != Quarn::Thread::Thread::kStatusEnded) {
            VEL_ASSERT_UNCONDITIONAL(Warning, "Worker thread (%s) did not shutdown upon request",
                                     mWorkerContexts[i]->name.c_str());
        }
    }
    mThreads.clear();
    mWorkerContexts.clear();
    mWorkersCreated = 0;
}

}  // namespace vel::apps
