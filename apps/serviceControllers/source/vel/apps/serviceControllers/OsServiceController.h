#pragma once

// Runs the process's one service object on the calling thread and lets any part of the process
// ask it to quit.

#include <memory>
#include <string>

namespace vel {

class IOsService {
public:
    virtual ~IOsService() = default;
    virtual int run() = 0;
    // Callable from any thread.
    virtual void quit() = 0;
    virtual void onSystemShutdown() = 0;
};

class OsServiceController {
public:
    // Keeps the service until process exit; -1 for an empty name or no service. With
    // "qa.crashOnStartBGS" (configurable builds only) the process crashes before the service runs.
    static int run(const std::string& name, std::shared_ptr<IOsService> service);
    // Only after run has stored a service.
    static void quit();
};

// Logs "Do Test CRASH now." and traps.
[[noreturn]] void doCrash();

}  // namespace vel
