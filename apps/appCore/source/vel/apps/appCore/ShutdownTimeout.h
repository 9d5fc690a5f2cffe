#pragma once

// A process told to stop must not hang for ever. Once the stop signal arrived, the guard's thread
// "ShutdownTimeout" waits "app.serviceStopTimeoutInSeconds" (default 300); if the process is still
// there then, the mode decides: "Log" does nothing more, "Quit" ends the process abnormally
// (std::terminate), "Crash" forces a crash so the crash handler reports where it was stuck. The
// guard's destruction cancels the wait and joins the thread. Held by Singleton<ShutdownTimeout>.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vel::apps {

class ShutdownTimeout {
public:
    ShutdownTimeout() = default;
    ~ShutdownTimeout();
    ShutdownTimeout(const ShutdownTimeout&) = delete;
    ShutdownTimeout& operator=(const ShutdownTimeout&) = delete;

    // Reads "app.serviceStopTimeoutForceCrash" (default false), then
    // "app.serviceStopTimeoutForceTerminate" (default terminateByDefault, or true with force crash).
    void init(bool terminateByDefault);
    // Only the first call arms the timer; a duration of 0 or less arms none.
    void stopSignalReceived();

    // "Crash", "Quit" or "Log".
    const char* modeText() const;

private:
    void waitAndAct(int64_t seconds);

    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mStopRequested = false;  // guarded by mMutex
    bool mCancelled = false;      // guarded by mMutex
    bool mForceCrash = false;     // set by init, before any stop signal
    bool mForceTerminate = false;
    std::thread mThread;  // guarded by mMutex; joined by the destructor
};

}  // namespace vel::apps
