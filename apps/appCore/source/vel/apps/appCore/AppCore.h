#pragma once

#include <vel/apps/appCore/WorkerThreadManager.h>
#include <vel/foundation/concurrency/WorkQueue.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vel::apps {

// Default number of worker threads of a queue: 6 for "global-compute" and
// "global-io", 0 for the queues served otherwise; an unknown name is reported
// and gets 0.
int32_t getDefaultWorkQueueThreadCount(const std::string& name);

// The application core: for now its work queues and their worker threads.
class AppCore {
public:
    // Reads an integer configuration value, or the default when absent.
    using ConfigIntReader = std::function<int32_t(const std::string& key, int32_t defaultValue)>;

    // Builds the queues and starts each queue's configured number of workers
    // ("app.workQueue.{name}.threadCount").
    void prepareWorkQueues(const std::vector<vel::foundation::WorkQueueParams>& wqParams,
                           const ConfigIntReader& config);

    // Stops submission and the workers in order, then ends the queue system.
    void term();

    bool isInitialized() const { return mInitialized; }

private:
    WorkerThreadManager mWorkers;
    bool mInitialized = false;
};

}  // namespace vel::apps
