#pragma once

#include <vel/foundation/concurrency/WorkQueue.h>

#include <atomic>
#include <thread>
#include <vector>

// Threads that serve one queue the way worker threads do, for these tests.
class TestWorkers {
public:
    TestWorkers(vel::foundation::WorkQueueHandle queue, int count) {
        for (int i = 0; i < count; ++i) {
            mThreads.emplace_back([this, queue] {
                vel::foundation::setCurrentThreadQueue(queue);
                while (mRunning.load()) {
                    vel::foundation::WorkItem item;
                    if (queue.pop(item)) {
                        item.execute();
                    }
                }
            });
        }
    }
    ~TestWorkers() { stop(); }

    // Stops the loops; the queue system must still be initialised.
    void stop() {
        mRunning.store(false);
        if (vel::foundation::isWorkQueueSystemInitialized()) {
            vel::foundation::stopAllWorkQueueThreads();
        }
        for (auto& t : mThreads) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    std::atomic<bool> mRunning{true};
    std::vector<std::thread> mThreads;
};

// Initialises the system with the given queues for one scope.
class QueueSystem {
public:
    explicit QueueSystem(std::vector<vel::foundation::WorkQueueParams> params) {
        vel::foundation::initWorkQueueSystem(params);
    }
    ~QueueSystem() {
        if (vel::foundation::isWorkQueueSystemInitialized()) {
            vel::foundation::termWorkQueueSystem();
        }
    }
};

inline std::vector<vel::foundation::WorkQueueParams> queueParams(std::initializer_list<const char*> names) {
    std::vector<vel::foundation::WorkQueueParams> params;
    for (const char* name : names) {
        params.push_back({name, {}});
    }
    return params;
}
