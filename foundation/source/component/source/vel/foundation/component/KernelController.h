#pragma once

// Owns the process's kernels by name and runs the process-wide sequences:
// pre-initialisation, start, suspend and resume, the four-pass stop and the
// final termination. Called from one thread (the main thread).

#include <vel/foundation/component/Kernel.h>

#include <map>
#include <memory>
#include <string>

namespace vel::foundation::core {

class KernelController {
public:
    KernelController() = default;
    KernelController(const KernelController&) = delete;
    KernelController& operator=(const KernelController&) = delete;

    // A kernel under an existing name replaces that kernel, unless its thread
    // has started: then the call is refused and gives an empty reference.
    std::weak_ptr<Kernel> createKernel(const char* name, double updateRate);

    // preInit of each kernel, then the PostOffice starts.
    void preInit();
    void start();
    // Pre-termination of all, wait, drain of all up to a barrier, wait.
    void stop();
    // Holds broadcasts while the kernels are suspended.
    void suspend();
    // Resumes the kernels, then delivers the held broadcasts.
    void resume();
    // stop, the PostOffice stops for good, then term of each kernel.
    void term();

private:
    std::map<std::string, std::shared_ptr<Kernel>> mKernels;
    bool mStopComplete = false;
};

}  // namespace vel::foundation::core
