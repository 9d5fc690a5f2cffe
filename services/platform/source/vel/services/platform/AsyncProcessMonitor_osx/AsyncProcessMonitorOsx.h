#pragma once

// The listener behind AsyncProcessMonitor. One epoll set per monitor waits on three
// close-on-exec descriptors: the process's pidfd (readable once it has ended, child or not), an
// eventfd that stop() writes, and a timerfd for the watchdog, which re-reads the /proc record so
// that a pid now naming another process ends the watch.

#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/platform/Proc.h>
#include <vel/services/platform/AsyncProcessMonitor_osx/ProcessMonitor.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace vel::services::process {

struct MonitorCallbackState {
    bool stopped = false;
    AsyncProcessMonitor::Callback callback;
};

// Serialises the callback calls with each other and with stop(); recursive so that a callback
// may stop (destroy) its own monitor.
using MonitorCallbackStateHolder = foundation::LockedValue<MonitorCallbackState, std::recursive_mutex>;

struct MonitorExitRecord {
    bool exited = false;  // never returns to false
    bool exitStatusRequested = true;
    int32_t exitCode = 0;
    bool exitCodeKnown = false;
};

// 0 and the record, or an errno (ENOENT or ESRCH: the process is gone).
using ProcRecordReader = std::function<int(int32_t pid, platform::ProcRecord& record)>;

// Shared by the monitor and its listener thread; the last holder closes the descriptors.
struct MonitorListenerState {
    MonitorListenerState(int32_t pid, AsyncProcessMonitor::Callback&& callback,
                         AsyncProcessMonitor::Executor&& executor, ProcRecordReader reader);
    ~MonitorListenerState();
    MonitorListenerState(const MonitorListenerState&) = delete;
    MonitorListenerState& operator=(const MonitorListenerState&) = delete;

    const int32_t pid;
    int queue = -1;   // the epoll set
    int pidFd = -1;   // -1 when the process was gone at registration
    int wakeFd = -1;  // eventfd, written by stop()
    int timerFd = -1;
    const std::shared_ptr<MonitorCallbackStateHolder> callbackState;
    const AsyncProcessMonitor::Executor executor;
    foundation::LockedValue<MonitorExitRecord> exitRecord;
    const ProcRecordReader readRecord;
    // Also seen at the next watchdog tick, should the wake-up write ever fail.
    std::atomic<bool> stopRequested{false};
    // The identity of the watched process: touched by the creator before the listener starts,
    // then by the listener only.
    uint64_t startTime = 0;
    bool identityCaptured = false;
};

class AsyncProcessMonitorOsx : public AsyncProcessMonitor::Impl {
public:
    static constexpr std::chrono::seconds kDefaultWatchdogPeriod{10};

    AsyncProcessMonitorOsx(int32_t pid, AsyncProcessMonitor::Callback&& callback,
                           AsyncProcessMonitor::Executor&& executor,
                           std::chrono::seconds watchdogPeriod = kDefaultWatchdogPeriod, ProcRecordReader reader = {});
    ~AsyncProcessMonitorOsx() override;

    // What AsyncProcessMonitor::create does, with the watchdog's period and its record reader
    // (the /proc record when empty) chosen.
    static Result<std::unique_ptr<AsyncProcessMonitor>, ProcessMonitorError> create(
            const Process& process, AsyncProcessMonitor::Callback&& callback, AsyncProcessMonitor::Executor&& executor,
            std::chrono::seconds watchdogPeriod = kDefaultWatchdogPeriod, ProcRecordReader reader = {});

    Result<bool, ProcessMonitorError> isTerminated() const override;
    Result<int32_t, ProcessMonitorError> getExitCode() const override;

    // No callback runs after it returns; joins the listener, or detaches it when called on it.
    void stop();

private:
    Result<void, ProcessMonitorError> open();

    std::shared_ptr<MonitorListenerState> mState;
    std::chrono::seconds mWatchdogPeriod;
    std::thread mThread;
};

}  // namespace vel::services::process
