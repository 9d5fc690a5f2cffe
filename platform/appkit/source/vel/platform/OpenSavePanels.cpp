/*
 * Holds the process's current panel runner behind a mutex and shares ownership with whoever
 * fetches it.
 */
#include <vel/platform/OpenSavePanels.h>

#include <mutex>

namespace vel::platform::appkit {

namespace {

std::mutex gRunnerMutex;
std::shared_ptr<IPanelRunner> gRunner;  // guarded by gRunnerMutex

}  // namespace

std::shared_ptr<IPanelRunner> panelRunner() {
    std::lock_guard lock(gRunnerMutex);
    return gRunner;
}

std::shared_ptr<IPanelRunner> setPanelRunner(std::shared_ptr<IPanelRunner> runner) {
    std::lock_guard lock(gRunnerMutex);
    // After the swap the parameter holds the old runner, so its release is left to the caller,
    // outside the lock.
    gRunner.swap(runner);
    return runner;
}

}  // namespace vel::platform::appkit
