#pragma once

#include <vel/apps/appCore/WorkerThreadManager.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vel::apps {

// Default number of worker threads of a queue: 6 for "global-compute" and
// "global-io", 0 for the queues served otherwise; an unknown name is reported
// and gets 0.
int32_t getDefaultWorkQueueThreadCount(const std::string& name);

// Whether the developer configuration file may turn developer mode on: a
// regular file (not a link) owned by root or by this process's user that
// nobody else may write. A file planted in a shared folder never does.
bool isTrustedDeveloperConfigFile(const std::string& path);

// Gives the crash handling, when there is one, the logger's two files.
void passLogPathsToCrashHandling(const std::string& log, const std::string& verboseLog);

// The application core: for now its work queues and their worker threads.
class AppCore {
public:
    // The process's crash handling (Singleton<ExceptionSystem>): made before anything else of the
    // process, destroyed after everything else.
    void startCrashHandling(const std::string& appPath);
    void stopCrashHandling();

    // Sets gDeveloperMode from the developer configuration file, once, before
    // any configuration is loaded.
    static void settleDeveloperMode(const std::string& developerConfigFile);

    // Builds the queues and starts each queue's configured number of workers
    // ("app.workQueue.{name}.threadCount").
    void prepareWorkQueues(const std::vector<vel::foundation::WorkQueueParams>& wqParams,
                           const vel::config::ConfigSystem& config);

    // Creates the process's logger with the process clock (made here when there is none) and
    // opens its files: "logging.directoryOverride" (default: the logs folder) and
    // "logging.fileNameOverride" (default: appName), limits 4 MiB and 12 MiB. A failure to open
    // is sent as "diags.logs.erro" and leaves logging off. Returns the two log paths.
    std::pair<std::string, std::string> startLogging(const vel::config::ConfigSystem& config,
                                                     const std::string& appName);

    // Stops submission and the workers in order, then ends the queue system.
    void term();
    // Empties the logger singleton, destroys the logger (its writer drains and writes
    // "goodbye"), then the clock it was given when this core made it.
    void stopLogging();

    bool isInitialized() const { return mInitialized; }
    const WorkerThreadManager& workers() const { return mWorkers; }

private:
    WorkerThreadManager mWorkers;
    bool mInitialized = false;
    bool mOwnsClock = false;
    bool mOwnsLogger = false;
    bool mOwnsCrashHandling = false;
};

}  // namespace vel::apps
