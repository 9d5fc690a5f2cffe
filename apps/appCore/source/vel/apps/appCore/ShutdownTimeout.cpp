#include <vel/apps/appCore/ShutdownTimeout.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/ConfiguredValue.h>
#include <vel/foundation/assert/AssertHandler.h>
#include <vel/foundation/concurrency/NamedThread.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/exception/ExceptionSystem.h>
#include <vel/services/logging/Log.h>

#include <chrono>
#include <exception>

namespace vel::apps {

namespace {

using vel::foundation::utils::Singleton;

bool crashHandlingEnabled() {
    auto* system = Singleton<vel::services::exception::ExceptionSystem>::getMutableUnchecked();
    return system != nullptr && system->isEnabled();
}

}  // namespace

ShutdownTimeout::~ShutdownTimeout() {
    std::thread thread;
    {
        std::lock_guard lock(mMutex);
        mCancelled = true;
        thread = std::move(mThread);
    }
    mCondition.notify_all();
    if (thread.joinable()) thread.join();
}

void ShutdownTimeout::init(bool terminateByDefault) {
    mForceCrash = vel::config::configuredValue<bool>("app.serviceStopTimeoutForceCrash", false);
    mForceTerminate = vel::config::configuredValue<bool>("app.serviceStopTimeoutForceTerminate",
                                                         terminateByDefault || mForceCrash);
    VEL_LOG(DEBUG, "Shutdown guard running, mode[{}]", modeText());
}

const char* ShutdownTimeout::modeText() const {
    if (mForceCrash) return "Crash";
    return mForceTerminate ? "Quit" : "Log";
}

void ShutdownTimeout::stopSignalReceived() {
    std::lock_guard lock(mMutex);
    if (mStopRequested) return;
    mStopRequested = true;
    const int64_t seconds = vel::config::configuredValue<int64_t>("app.serviceStopTimeoutInSeconds", 300);
    if (seconds <= 0) return;
    VEL_LOG(INFO, "Starting shutdown timeout, duration[{}]", seconds);
    auto started = vel::makeNamedThread("ShutdownTimeout", [this, seconds] { waitAndAct(seconds); });
    if (started.isError()) {
        VEL_LOG(ERROR, "Failed to start shutdown timeout thread: {}", started.peekErrorUnchecked());
        return;
    }
    mThread = started.unwrapUnchecked();
}

void ShutdownTimeout::waitAndAct(int64_t seconds) {
    std::unique_lock lock(mMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    mCondition.wait_until(lock, deadline, [this] { return mCancelled; });
    if (mCancelled) return;
    // The mutex stays held: a destructor that comes now waits, and no second action can start.
    if (mForceCrash && crashHandlingEnabled()) {
        // Logs, flushes, then raises SIGSEGV: the crash handler reports the stuck threads.
        vel::foundation::detail::forceCrash();
    }
    if (mForceTerminate) std::terminate();
}

}  // namespace vel::apps
