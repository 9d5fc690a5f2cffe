#pragma once

// The wake-up half of an HTTP worker's sleep: a self-pipe whose read end joins the worker's
// sockets in one readiness wait, and a signal function any thread may call to make the worker
// run a turn now. drain, resetPending and waitForActivity belong to the worker thread.

#include <vel/foundation/result/Result.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace vel::services::tolmHttp {

// A socket descriptor to wait on for readability; -1 for none.
using PollHandle = int;

class TolmHttpWakeSignal {
public:
    using Clock = std::chrono::steady_clock;
    struct WaitState {
        // A signal interrupted the wait; it is to be repeated.
        bool interrupted = false;
    };
    // (wake read end, sockets, time-out in ms or -1 for none) -> the wait's outcome or errno.
    using PollOperation = std::function<vel::Result<WaitState, int>(int, const std::vector<PollHandle>&, int)>;
    // Holders keep the pipe's write end open; calling it never blocks.
    using SignalFunction = std::shared_ptr<const std::function<void()>>;

    // A pipe that cannot be set up is logged and leaves no signal function: the worker then
    // wakes on its sockets and deadlines alone.
    explicit TolmHttpWakeSignal(size_t workerIndex);
    ~TolmHttpWakeSignal();
    TolmHttpWakeSignal(const TolmHttpWakeSignal&) = delete;
    TolmHttpWakeSignal& operator=(const TolmHttpWakeSignal&) = delete;

    // Empty without a pipe.
    const SignalFunction& getSignalFunction() const { return mSignal; }
    // -1 without a pipe.
    int getReadFd() const { return mReadFd; }

    // Empties the pipe.
    void drain();
    // Clears the pending flag; true when a signal came since the last reset. Until then
    // further signals write nothing.
    bool resetPending();
    // Until a socket or the pipe is readable, the deadline passes (the largest time point: no
    // deadline) or the wait fails for good.
    void waitForActivity(const std::vector<PollHandle>& handles, Clock::time_point deadline, const PollOperation& poll);

    // poll(2) for readability of the wake end, then of each handle.
    static vel::Result<WaitState, int> pollForActivity(int wakeFd, const std::vector<PollHandle>& handles,
                                                       int timeoutMs);
    // -1 for the largest time point; else the time left rounded up to whole milliseconds,
    // capped at INT_MAX, 0 once passed.
    static int timeoutFor(Clock::time_point deadline, Clock::time_point now);

private:
    struct Shared;

    size_t mWorkerIndex;
    int mReadFd = -1;
    std::shared_ptr<Shared> mShared;
    SignalFunction mSignal;
};

}  // namespace vel::services::tolmHttp
