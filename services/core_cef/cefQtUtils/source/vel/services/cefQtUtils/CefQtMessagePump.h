#pragma once

// Drives the embedded browser's external message loop from the Qt event loop. A worker thread
// "CefMessagePump" posts one CefDoMessageLoopWork call at a time to the main thread, waits for
// it to run, then sleeps until the next call is due: the level's interval counted from the
// post, or earlier when the browser schedules work. While it waits it reports a stalled main
// thread. start, stop, pumpMessageLoopFor and notifyBrowserVisibilityChanged run on the Qt main
// thread; scheduleWork on any thread.

#include <vel/foundation/concurrency/LockedValue.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

namespace vel::services::cefQtUtils {

class CefBrowserItem;

enum class PumpStatus : int { Idle = 0, Low = 1, High = 2 };

// "Idle", "Low" or "High"; any other value is reported and gives "Unknown".
std::string toString(PumpStatus status);
// 16, 33 or 100 ms; any value but Low and High gives 100.
uint64_t pumpIntervalMs(PumpStatus status);

class CefQtMessagePump {
public:
    explicit CefQtMessagePump(PumpStatus initial);
    // A started pump that was not stopped is stopped here, waiting at most 1 s for its thread.
    ~CefQtMessagePump();
    CefQtMessagePump(const CefQtMessagePump&) = delete;
    CefQtMessagePump& operator=(const CefQtMessagePump&) = delete;

    void start();
    // Waits for the worker thread to end.
    void stop();
    // The browser asks for a call delayMs from now (zero or negative: at once).
    void scheduleWork(int64_t delayMs);
    // Calls CefDoMessageLoopWork back to back on this thread for ms milliseconds, at least once.
    void pumpMessageLoopFor(int64_t ms);
    // After the item changed mBrowserVisible; only with the flag "cef_pump_dynamic" on.
    void notifyBrowserVisibilityChanged(CefBrowserItem* item);

    PumpStatus status() const { return mStatus.load(std::memory_order_acquire); }
    uint64_t workerIntervalMs() const;

private:
    class Worker;
    struct VisibleBrowsers {
        // Addresses only, for counting; never dereferenced.
        std::unordered_set<const CefBrowserItem*> windowed;
        std::unordered_set<const CefBrowserItem*> offscreen;
    };

    std::atomic<PumpStatus> mStatus;
    vel::foundation::LockedValue<VisibleBrowsers> mVisibleBrowsers;
    std::unique_ptr<Worker> mWorker;
};

}  // namespace vel::services::cefQtUtils
