/*
 * Keeps kernels in a map by name, so each pass below visits them in name order, and moves all of
 * them through the same step before any takes the next. It also switches the PostOffice on and off
 * around these steps. mStopComplete makes stop happen once and bars a later start.
 */
#include <vel/foundation/component/KernelController.h>

#include <vel/foundation/messaging/Mailbox.h>

namespace vel::foundation::core {

std::weak_ptr<Kernel> KernelController::createKernel(const char* name, double updateRate) {
    const std::string key = name != nullptr ? name : "";
    const auto existing = mKernels.find(key);
    // Releasing a kernel whose thread runs would leave the thread on a
    // destroyed kernel.
    if (!VEL_VERIFY(Fatal, existing == mKernels.end() || !existing->second->isThreadStarted(),
                    "Kernel [{}] cannot be replaced once its thread has started", key)) {
        return {};
    }
    auto kernel = std::make_shared<Kernel>(key.c_str(), updateRate);
    mKernels[key] = kernel;
    return kernel;
}

void KernelController::preInit() {
    for (auto& [name, kernel] : mKernels) {
        kernel->preInit();
    }
    // Started after every kernel has registered its mailboxes, so broadcasts held until now reach
    // all of them.
    messaging::PostOffice::start();
}

void KernelController::start() {
    if (!VEL_VERIFY(Fatal, not mStopComplete, "KernelController cannot restart after pre-termination has begun")) {
        return;
    }
    for (auto& [name, kernel] : mKernels) {
        kernel->start();
    }
}

void KernelController::stop() {
    // A kernel thread that waited here for its own reply would never get to send it.
    Kernel* callingKernel = Kernel::getCallingKernel();
    if (!VEL_VERIFY(Fatal, callingKernel == nullptr,
                    "KernelController::stop cannot block a managed kernel thread [{}] waiting for itself",
                    callingKernel != nullptr ? callingKernel->getName() : std::string())) {
        return;
    }
    if (mStopComplete) {
        return;
    }
    for (auto& [name, kernel] : mKernels) {
        kernel->requestPreTerm();
    }
    // Every onPreTerm must be over before any barrier is queued: a message one kernel broadcasts
    // there then lies ahead of the barrier in the other kernels' queues.
    for (auto& [name, kernel] : mKernels) {
        kernel->waitForPreTermComplete();
    }
    for (auto& [name, kernel] : mKernels) {
        kernel->requestDrain();
    }
    for (auto& [name, kernel] : mKernels) {
        kernel->waitForStop();
    }
    mStopComplete = true;
}

void KernelController::suspend() {
    messaging::PostOffice::stop();
    for (auto& [name, kernel] : mKernels) {
        kernel->suspend();
    }
}

void KernelController::resume() {
    for (auto& [name, kernel] : mKernels) {
        kernel->resume();
    }
    messaging::PostOffice::start();
}

void KernelController::term() {
    stop();
    messaging::PostOffice::stopForGood();
    for (auto& [name, kernel] : mKernels) {
        kernel->term();
    }
}

}  // namespace vel::foundation::core
