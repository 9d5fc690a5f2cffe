/*
 * Watches one process by pid from a dedicated thread and hands Started, Exited and Finished
 * events, or an error, to the caller's executor. create() builds the monitor, has open() put an
 * eventfd, a timerfd and a pidfd on one epoll queue, runs a first check itself and then starts
 * runListener(). The monitor and the thread share one MonitorListenerState, whose exitRecord
 * answers isTerminated() and getExitCode(). The pidfd reports the end directly, while the timer
 * rereads the process record each period. stop() silences the callback first, then wakes the
 * listener and waits for it to end.
 */
#include <vel/services/platform/AsyncProcessMonitor_osx/AsyncProcessMonitorOsx.h>

#include <vel/ExpandFormatToStr.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/NamedThread.h>
#include <vel/services/logging/Log.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace vel::services::process {

namespace {

// The epoll data of each descriptor.
constexpr uint32_t kCancellation = 1;
constexpr uint32_t kWatchdog = 2;
constexpr uint32_t kProcessExit = 3;

using EventResult = AsyncProcessMonitor::EventResult;

ProcessMonitorError systemError(const char* message, int error) { return ProcessMonitorError{message, error}; }

int registerDescriptor(int queue, int fd, uint32_t id) {
    epoll_event event{};
    // Without EPOLLET the descriptor stays level-triggered: it is reported on each wait until it
    // is drained or no longer ready.
    event.events = EPOLLIN;
    event.data.u32 = id;
    int result;
    do {
        result = ::epoll_ctl(queue, EPOLL_CTL_ADD, fd, &event);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

void closeDescriptor(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The result goes to the executor in a shared holder; the callable reaches the callback state
// only through a weak reference, so a monitor destroyed meanwhile receives nothing.
void deliverMonitorResult(const MonitorListenerState& state, EventResult&& result) {
    auto holder = std::make_shared<EventResult>(std::move(result));
    std::weak_ptr<MonitorCallbackStateHolder> weak = state.callbackState;
    state.executor([weak = std::move(weak), holder = std::move(holder)]() mutable {
        const std::shared_ptr<MonitorCallbackStateHolder> callbackState = weak.lock();
        if (callbackState == nullptr) return;
        // The stopped flag is tested and the callback run under the same access that stop() uses
        // to set the flag, so no callback begins once stop() has set it.
        auto access = callbackState->lock();
        if (access->stopped) return;
        MonitorCallbackState& value = *access;
        foundation::concurrency::runWithExceptionGuard([&] { value.callback(std::move(*holder)); },
                                                       value.callback.location());
    });
}

void deliverEvent(const MonitorListenerState& state, ProcessMonitorEvent::Type type) {
    deliverMonitorResult(state, makeOk(ProcessMonitorEvent{type, state.pid}));
}

// The exit state without reaping: 0 with info.si_pid 0 when there is no answer yet.
int peekExitStatus(int pidFd, siginfo_t& info) {
    // A zeroed si_pid means "not ended yet"; create() rejects pids below 2, so exitCodeOf() can't
    // mistake it for a match.
    std::memset(&info, 0, sizeof info);
    if (pidFd < 0) return ECHILD;
    int result;
    do {
        // WNOWAIT leaves the child waitable, so whoever owns the process can still reap it and
        // read its status. WNOHANG keeps a check on a running process from blocking.
        result = ::waitid(P_PIDFD, static_cast<id_t>(pidFd), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

// A normal end gives its status, one by a signal 128 plus the signal.
bool exitCodeOf(const siginfo_t& info, int32_t pid, int32_t& code) {
    if (info.si_pid != pid) return false;
    switch (info.si_code) {
    case CLD_EXITED: code = info.si_status; return true;
    case CLD_KILLED:
    // For example, a process killed by signal 9 gives 137.
    case CLD_DUMPED: code = 128 + info.si_status; return true;
    default: return false;
    }
}

// Returns an error only when the state could not be read; an end that was found is a success
// recorded in exitRecord. create() calls it once before the thread exists, and after that only the
// listener does, so startTime and identityCaptured need no lock.
Result<void, ProcessMonitorError> runWatchdogCheck(MonitorListenerState& state) {
    platform::ProcRecord record;
    int error;
    do {
        error = state.readRecord(state.pid, record);
    } while (error == EINTR);
    // The process record is gone, so the process has ended and been reaped. The exit code stays
    // unknown.
    if (error == ENOENT || error == ESRCH) {
        state.exitRecord.lock()->exited = true;
        return makeOk();
    }
    if (error != 0) return makeError(systemError("query process watchdog status", error));

    // With a start time of 1000 captured and 5000 read later under the same pid, the watched
    // process must have ended in between.
    if (state.identityCaptured && record.startTime != state.startTime) {
        // The pid names another process now.
        state.exitRecord.lock()->exited = true;
        return makeOk();
    }
    if (!state.identityCaptured) {
        state.startTime = record.startTime;
        state.identityCaptured = true;
    }

    siginfo_t info;
    error = peekExitStatus(state.pidFd, info);
    // ECHILD is the normal answer for a process that is not our child, or when there is no pidfd.
    // The state letter below then decides.
    if (error != 0 && error != ECHILD && error != ESRCH)
        return makeError(systemError("query process watchdog exit status", error));

    auto exit = state.exitRecord.lock();
    int32_t code = 0;
    if (error == 0 && exitCodeOf(info, state.pid, code)) {
        exit->exited = true;
        exit->exitCode = code;
        // The code is set together with exited under one lock, so getExitCode() can't see the end
        // without the code that came with it.
        exit->exitCodeKnown = true;
    } else if (record.state == 'Z') {
        // A zombie has ended but has not been reaped; with no readable status, only the end is
        // recorded.
        exit->exited = true;
    }
    return makeOk();
}

void onProcessExit(MonitorListenerState& state) {
    auto exit = state.exitRecord.lock();
    exit->exited = true;
    // For a process that is not our child waitid could only fail, so the code is left unknown.
    if (!exit->exitStatusRequested || exit->exitCodeKnown) return;
    siginfo_t info;
    int32_t code = 0;
    if (peekExitStatus(state.pidFd, info) == 0 && exitCodeOf(info, state.pid, code)) {
        exit->exitCode = code;
        exit->exitCodeKnown = true;
    }
}

void runListener(const std::shared_ptr<MonitorListenerState>& state) {
    // The process was already gone when create() looked, so the listener sends Finished alone,
    // with neither Started nor Exited.
    if (state->exitRecord.lock()->exited) {
        deliverEvent(*state, ProcessMonitorEvent::Type::Finished);
        return;
    }
    deliverEvent(*state, ProcessMonitorEvent::Type::Started);
    auto exitSequence = [&] {
        deliverEvent(*state, ProcessMonitorEvent::Type::Exited);
        deliverEvent(*state, ProcessMonitorEvent::Type::Finished);
    };
    for (;;) {
        epoll_event event{};
        // Takes one event at a time and waits without a timeout. Other ready descriptors are
        // reported on the next pass.
        const int n = ::epoll_wait(state->queue, &event, 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            deliverMonitorResult(*state, makeError(systemError("wait for process notification", errno)));
            return;
        }
        if (n == 0) continue;
        switch (event.data.u32) {
        // A cancelled listener sends no Finished event; stop() has already silenced the callback
        // by then.
        case kCancellation: return;
        case kWatchdog: {
            // Reading the expiration count clears the timer's readiness; otherwise epoll_wait
            // would return at once on every pass. Several missed ticks collapse into one check.
            uint64_t expirations = 0;
            (void)!::read(state->timerFd, &expirations, sizeof expirations);
            // Ends the listener at this tick even if the write to the eventfd failed in stop().
            if (state->stopRequested) return;
            auto checked = runWatchdogCheck(*state);
            if (checked.isError()) {
                // An error is the last thing delivered: neither Exited nor Finished follows it.
                deliverMonitorResult(*state, makeError(checked.unwrapErrorUnchecked()));
                return;
            }
            if (state->exitRecord.lock()->exited) {
                exitSequence();
                return;
            }
            continue;
        }
        case kProcessExit:
            // A pidfd reports its process's end as readable (and hung up once it is reaped).
            if ((event.events & (EPOLLIN | EPOLLHUP)) == 0) {
                deliverMonitorResult(*state, makeError(systemError("process notification", EIO)));
                return;
            }
            // The exit record is filled in before the events go out, so a callback that asks for
            // the exit code finds it settled.
            onProcessExit(*state);
            exitSequence();
            return;
        default: continue;
        }
    }
}

}  // namespace

MonitorListenerState::MonitorListenerState(int32_t pid, AsyncProcessMonitor::Callback&& callback,
                                           AsyncProcessMonitor::Executor&& executor, ProcRecordReader reader)
    : pid(pid),
      callbackState(std::make_shared<MonitorCallbackStateHolder>(MonitorCallbackState{false, std::move(callback)})),
      executor(std::move(executor)),
      readRecord(reader ? std::move(reader) : ProcRecordReader(&platform::readProcRecord)) {}

// Runs when both the monitor and the listener thread have let go of the state, so no descriptor is
// closed while the thread still waits on it.
MonitorListenerState::~MonitorListenerState() {
    closeDescriptor(pidFd);
    closeDescriptor(timerFd);
    closeDescriptor(wakeFd);
    closeDescriptor(queue);
}

AsyncProcessMonitorOsx::AsyncProcessMonitorOsx(int32_t pid, AsyncProcessMonitor::Callback&& callback,
                                               AsyncProcessMonitor::Executor&& executor,
                                               std::chrono::seconds watchdogPeriod, ProcRecordReader reader)
    : mState(std::make_shared<MonitorListenerState>(pid, std::move(callback), std::move(executor), std::move(reader))),
      mWatchdogPeriod(watchdogPeriod) {}

AsyncProcessMonitorOsx::~AsyncProcessMonitorOsx() {
    // join() and detach() can throw std::system_error, and an exception leaving a destructor would
    // terminate the program.
    try {
        stop();
    } catch (const std::system_error& e) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Failed to stop process monitor listener: [{}]", e.what());
    }
}

// Runs before the thread starts. On failure the descriptors opened so far stay in the state, whose
// destructor closes them.
Result<void, ProcessMonitorError> AsyncProcessMonitorOsx::open() {
    MonitorListenerState& state = *mState;
    state.queue = ::epoll_create1(EPOLL_CLOEXEC);
    if (state.queue < 0) return makeError(systemError("create process event queue", errno));

    state.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int error = state.wakeFd < 0 ? errno : registerDescriptor(state.queue, state.wakeFd, kCancellation);
    if (error != 0) return makeError(systemError("register process monitor cancellation", error));

    state.timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    error = state.timerFd < 0 ? errno : 0;
    if (error == 0) {
        itimerspec period{};
        period.it_interval.tv_sec = static_cast<time_t>(mWatchdogPeriod.count());
        // The first tick comes after one full period. A zero it_value would disarm the timer,
        // which is why create() raises periods below one second to one.
        period.it_value = period.it_interval;
        error = ::timerfd_settime(state.timerFd, 0, &period, nullptr) == 0 ? 0 : errno;
    }
    if (error == 0) error = registerDescriptor(state.queue, state.timerFd, kWatchdog);
    if (error != 0) return makeError(systemError("register process monitor watchdog", error));

    // pidfd_open marks its descriptor close-on-exec itself.
    state.pidFd = static_cast<int>(::syscall(SYS_pidfd_open, state.pid, 0));
    if (state.pidFd < 0) {
        if (errno != ESRCH) return makeError(systemError("register process exit notification", errno));
        // A process that has already gone is not a failure: the monitor is still created and
        // reports the end.
        state.exitRecord.lock()->exited = true;
        return makeOk();
    }
    error = registerDescriptor(state.queue, state.pidFd, kProcessExit);
    if (error != 0) return makeError(systemError("register process exit notification", error));
    // Only a parent may read the exit status.
    platform::ProcRecord record;
    if (state.readRecord(state.pid, record) == 0 && record.ppid != ::getpid())
        state.exitRecord.lock()->exitStatusRequested = false;
    return makeOk();
}

Result<std::unique_ptr<AsyncProcessMonitor>, ProcessMonitorError> AsyncProcessMonitorOsx::create(
        const Process& process, AsyncProcessMonitor::Callback&& callback, AsyncProcessMonitor::Executor&& executor,
        std::chrono::seconds watchdogPeriod, ProcRecordReader reader) {
    if (!executor) return makeError(systemError("missing process monitor executor", EINVAL));
    const int32_t pid = process.getPid();
    // Rejects negative ids, 0 and 1, the init process.
    if (pid < 2) return makeError(systemError("invalid process id", EINVAL));
    if (watchdogPeriod.count() < 1) watchdogPeriod = std::chrono::seconds(1);

    auto monitor = std::make_unique<AsyncProcessMonitorOsx>(pid, std::move(callback), std::move(executor),
                                                            watchdogPeriod, std::move(reader));
    if (auto opened = monitor->open(); opened.isError()) return makeError(opened.unwrapErrorUnchecked());
    // Captures the start time before the listener runs, so later ticks have an identity to compare
    // with, and notices a process that has already ended.
    if (auto checked = runWatchdogCheck(*monitor->mState); checked.isError())
        return makeError(checked.unwrapErrorUnchecked());

    // The thread owns a share of the state and no pointer to the monitor, so it can outlive a
    // monitor that detached it. Its Started event may reach the executor before create() returns.
    auto thread = makeNamedThread(expandFormatToStr("ProcessMonitor-{}", pid),
                                  [state = monitor->mState]() mutable { runListener(state); });
    if (thread.isError()) return makeError(ProcessMonitorError{thread.unwrapErrorUnchecked(), EAGAIN});
    monitor->mThread = thread.unwrapUnchecked();
    return makeOk(std::make_unique<AsyncProcessMonitor>(std::move(monitor)));
}

// Gives what the listener or the first check last recorded, without asking the system, so it can
// lag behind the real end and no longer changes once the listener has stopped.
Result<bool, ProcessMonitorError> AsyncProcessMonitorOsx::isTerminated() const {
    return makeOk(mState->exitRecord.lock()->exited);
}

// Fails with EAGAIN while no end is recorded, and with ECHILD when the process ended but its
// status could not be read, as for one that is not our child.
Result<int32_t, ProcessMonitorError> AsyncProcessMonitorOsx::getExitCode() const {
    auto exit = mState->exitRecord.lock();
    if (!exit->exited) return makeError(systemError("process is not terminated", EAGAIN));
    if (exit->exitCodeKnown) return makeOk(exit->exitCode);
    return makeError(systemError("process exit status unavailable", ECHILD));
}

void AsyncProcessMonitorOsx::stop() {
    // Set before the joinable test, so callbacks are silenced even when no thread was started. A
    // repeated call after the join returns at the next line.
    mState->callbackState->lock()->stopped = true;
    if (!mThread.joinable()) return;
    // Must be set before the write, so that a listener woken by either the eventfd or the timer
    // finds it.
    mState->stopRequested = true;
    // An eventfd accepts only writes of at least eight bytes, hence the 64-bit value.
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(mState->wakeFd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        // The listener then ends at its next watchdog tick or at the process's end.
        VEL_LOG(WARN, "Failed to wake process monitor listener, error: [{}]", errno);
    }
    // A thread can't join itself. When stop() runs on the listener thread, it is detached and
    // leaves its loop on the wake-up just written, with its own share keeping the state alive.
    if (mThread.get_id() == std::this_thread::get_id()) {
        mThread.detach();
    } else {
        mThread.join();
    }
}

}  // namespace vel::services::process
