#pragma once

// A work queue served by a thread of its own, as a caller's result queue would be. One per
// process at a time: it sets up and ends the work-queue system.

#include <vel/foundation/concurrency/WorkQueue.h>

#include <atomic>
#include <string>
#include <thread>

namespace panelstest {

class ResultQueue {
public:
    ResultQueue() {
        mWorker = std::thread([this] {
            mId = std::this_thread::get_id();
            vel::foundation::WorkItem item;
            while (!mStop) {
                if (mHandle.pop(item)) item.execute();
            }
        });
    }
    ~ResultQueue() {
        mStop = true;
        vel::foundation::stopAllWorkQueueThreads();
        mWorker.join();
    }
    vel::foundation::WorkQueueHandle handle() const { return mHandle; }
    std::thread::id workerId() {
        while (mId.load() == std::thread::id()) std::this_thread::yield();
        return mId;
    }

private:
    struct System {
        System() { vel::foundation::initWorkQueueSystem({{"results", {}}}); }
        ~System() { vel::foundation::termWorkQueueSystem(); }
    } mSystem;
    vel::foundation::WorkQueueHandle mHandle{std::string("results")};
    std::atomic<bool> mStop{false};
    std::atomic<std::thread::id> mId{};
    std::thread mWorker;
};

}  // namespace panelstest
