#pragma once

#include <vel/foundation/concurrency/WorkQueue.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::apps {

// The application core's worker threads: each serves one work queue, popping
// and executing items until its running flag is reset.
class WorkerThreadManager {
public:
    WorkerThreadManager() = default;
    ~WorkerThreadManager();
    WorkerThreadManager(const WorkerThreadManager&) = delete;
    WorkerThreadManager& operator=(const WorkerThreadManager&) = delete;

    // Sizes the table for this many workers.
    void init(size_t maxWorkers);
    // Starts one worker named name on queue; false when the table is full or
    // the thread could not start.
    bool createWorker(vel::foundation::WorkQueueHandle queue, const std::string& name);
    void stopWorker(size_t index);
    void stopAllWorkers();
    // Waits for every worker until one common deadline; true when all ended.
    bool join(std::chrono::steady_clock::time_point deadline);
    // Warns for every worker that has not ended, then frees the table.
    void term();

    size_t getWorkersCreated() const { return mWorkersCreated; }

private:
    struct WorkerContext {
        std::string name;
        std::atomic<bool> running{true};
        std::thread thread;
        std::mutex mutex;
        std::condition_variable endedChanged;
        bool ended = false;
    };

    std::vector<std::shared_ptr<WorkerContext>> mWorkerContexts;
    size_t mWorkersCreated = 0;
};

}  // namespace vel::apps
