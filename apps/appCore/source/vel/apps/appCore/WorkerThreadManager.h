#pragma once

#include <vel/foundation/concurrency/WorkQueue.h>

#include <quarn/thread/Thread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vel::apps {

// The application core's worker threads: each serves one work queue, popping
// and executing items until its running flag is reset. Driven from the
// application core's thread only (start-up and exit).
class WorkerThreadManager {
public:
    WorkerThreadManager() = default;
    ~WorkerThreadManager();
    WorkerThreadManager(const WorkerThreadManager&) = delete;
    WorkerThreadManager& operator=(const WorkerThreadManager&) = delete;

    // Sizes the tables for this many workers; before any worker exists.
    void setWorkerCount(size_t count);
    // count workers for queue, named "<queue name>-<index>".
    void createWorkers(vel::foundation::WorkQueueHandle queue, size_t count);
    void createWorker(vel::foundation::WorkQueueHandle queue, const std::string& name);
    // Asks worker index to stop; the previous running value (0 when it was already asked).
    int stopWorker(size_t index);
    void stopAllWorkers();
    // Waits for every worker until one deadline, now plus milliseconds; true when all ended.
    bool waitForAllWorkers(unsigned milliseconds);
    // Warns for every worker that has not ended (it is left running), then empties the tables.
    void term();

    size_t getWorkersCreated() const { return mWorkersCreated; }
    const std::string& getWorkerName(size_t index) const { return mWorkerContexts[index]->name; }

private:
    struct WorkerContext {
        std::string name;
        vel::foundation::WorkQueueHandle queue;
        std::atomic<int32_t> running{1};
    };

    // Shared with the worker's thread: a worker abandoned by term() keeps its context.
    std::vector<std::shared_ptr<WorkerContext>> mWorkerContexts;
    std::vector<Quarn::Thread::Thread> mThreads;
    size_t mWorkersCreated = 0;
};

}  // namespace vel::apps
