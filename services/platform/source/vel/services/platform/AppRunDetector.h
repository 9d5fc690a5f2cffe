#pragma once

// Whether another instance of a named program runs, machine-wide ("global") or for this user
// ("local"), from advisory locks on lock files in "ARD" folders. A detector holds each lock it
// took until release() or its end; the system drops the lock when the process ends, however it
// ends. Used by one thread.

#include <memory>
#include <string>

namespace vel::services::platform {

class AppRunDetector {
public:
    explicit AppRunDetector(const std::string& appName);
    ~AppRunDetector();
    AppRunDetector(const AppRunDetector&) = delete;
    AppRunDetector& operator=(const AppRunDetector&) = delete;

    // False when this detector holds (or now took) the lock; true when it cannot be taken.
    bool isAnotherInstanceRunningGlobal();
    bool isAnotherInstanceRunningLocal();
    bool wasRunningGlobal() const;
    bool wasRunningLocal() const;
    void release();
    // Brings the first running application with the identifier (ours when empty) to the front.
    bool activateRunningInstance(const std::string& bundleIdentifier);

    class Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vel::services::platform
