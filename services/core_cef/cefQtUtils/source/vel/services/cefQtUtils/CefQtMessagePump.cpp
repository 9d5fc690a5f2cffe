/*
 * Control passes back and forth between two threads: the worker queues pumpOnce to the main thread
 * through PumpContext and blocks on mTaskDone, which pumpOnce posts once the CEF work has run.
 * Requests from scheduleWork and changes of level reach the worker through mScheduledWorkTime and
 * mIntervalMs, and mWakeUp cuts its sleep short. Browser items report their visibility, and the
 * sets of visible windowed and offscreen items select the level. To stop, mRunning is cleared
 * first and both waits are then woken, so the worker can leave from either.
 */
#include <vel/services/cefQtUtils/CefQtMessagePump.h>

#include <vel/services/cefQtUtils/CefBrowserItem.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/component/NamedQuarnThread.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>

#include <cef/Cef.h>
#include <quarn/thread/Semaphore.h>
#include <quarn/thread/Thread.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>

namespace vel::services::cefQtUtils {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;
using ScheduledTime = std::chrono::time_point<SteadyClock, Nanos>;
// The largest time point, so that the minimum taken in run falls on the regular due time when
// nothing is scheduled.
constexpr ScheduledTime kNoWorkScheduled = ScheduledTime::max();
// Longest single wait for the main thread; after each slice the worker looks at mRunning again and
// may report a stall.
constexpr int64_t kStallSliceSeconds = 5;

int64_t millisSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Lives on the main thread, owned by the worker. Qt drops the calls still queued for it when
// it goes, so a queued pump call never reaches a destroyed worker's semaphore. Invoked by name,
// so the queued call carries nothing the worker thread wrote.
class PumpContext : public QObject {
    Q_OBJECT

public:
    explicit PumpContext(Quarn::Thread::Semaphore& taskDone) : mTaskDone(taskDone) {}

    Q_INVOKABLE void pumpOnce() {
        CefDoMessageLoopWork();
        // Posted after the work, not before, so the worker does not queue the next call while this
        // one is running.
        mTaskDone.Post();
    }

private:
    Quarn::Thread::Semaphore& mTaskDone;
};

}  // namespace

std::string toString(PumpStatus status) {
    switch (status) {
    case PumpStatus::Idle: return "Idle";
    case PumpStatus::Low: return "Low";
    case PumpStatus::High: return "High";
    }
    VEL_ASSERT_UNCONDITIONAL(Error, "Invalid PumpStatus value[{}]", static_cast<int>(status));
    return "Unknown";
}

uint64_t pumpIntervalMs(PumpStatus status) {
    switch (status) {
    // Measured from post to post, 16 ms allows about 62 calls a second, 33 ms about 30 and 100 ms
    // 10.
    case PumpStatus::High: return 16;
    case PumpStatus::Low: return 33;
    default: return 100;
    }
}

class CefQtMessagePump::Worker {
public:
    explicit Worker(uint64_t intervalMs)
        : mIntervalMs(intervalMs), mTaskParameters(semaphoreParameters()), mTaskDone(&mTaskParameters) {
        // A QObject belongs to the thread that creates it, and queued calls run there. The worker
        // object therefore has to be constructed on the main thread.
        mContext = std::make_unique<PumpContext>(mTaskDone);
    }

    ~Worker() {
        // Skipped after stop or a failed start, both of which leave mRunning false.
        if (mRunning.load()) {
            VEL_LOG(ERROR, "Emergency stop, always call stop first");
            mRunning.store(false);
            mTaskDone.Post();
            mWakeUp.notify_all();
            mThread.WaitForEnd(Quarn::Thread::GetThreadTime() + Quarn::Thread::ThreadTime(1, 0));
        }
        // Drops the pump call still queued, if any, before the semaphore it would post goes.
        mContext.reset();
    }

    void start() {
        // Set before the thread exists, because run tests it first and would end at once.
        mRunning.store(true);
        auto made = vel::makeNamedQuarnThread(
                "CefMessagePump", [this] { run(); }, Quarn::Thread::ThreadParameters());
        if (made.isError()) {
            // Keeps the destructor from waiting for a thread that was never made.
            mRunning.store(false);
            VEL_ASSERT_UNCONDITIONAL(Error, "{}", made.peekErrorUnchecked());
            return;
        }
        mThread = made.unwrapUnchecked();
    }

    void stop() {
        mRunning.store(false);
        // The caller blocks the main thread below, so a queued pumpOnce cannot run and post.
        // Without this Post the worker could sit out the rest of its 5 s slice.
        mTaskDone.Post();
        mWakeUp.notify_all();
        mThread.WaitForEnd(Quarn::Thread::kTimeoutNone);
    }

    void schedule(ScheduledTime at) {
        {
            std::lock_guard lock(mMutex);
            // One time is held: a newer request replaces the pending one, even if it is later. The
            // lock makes sure the worker sees the time before it starts to sleep.
            mScheduledWorkTime = at;
        }
        mWakeUp.notify_all();
    }

    void setInterval(uint64_t intervalMs) {
        mIntervalMs.exchange(intervalMs);
        // Ends the current sleep, so a change from 100 ms to 16 ms does not first wait out the old
        // interval.
        mWakeUp.notify_all();
    }

    uint64_t interval() const { return mIntervalMs.load(); }

private:
    static Quarn::Thread::SemaphoreParameters semaphoreParameters() {
        Quarn::Thread::SemaphoreParameters parameters(0, true, "CefMessagePump");
        parameters.mMaxCount = 1;  // at most one completion pending
        return parameters;
    }

    void run() {
        while (mRunning.load()) {
            // Taken before the post, so the call's own duration counts toward the interval. At 16
            // ms, a call of 5 ms leaves about 11 ms of sleep, and one of 20 ms leaves none.
            const auto nextDue = SteadyClock::now() + std::chrono::milliseconds(mIntervalMs.load());
            post();
            waitForTaskAndReportStalls();
            if (!mRunning.load()) break;
            std::unique_lock lock(mMutex);
            // At 33 ms, with a post at 0 and a request at 5 for 10 ms later, the worker wakes and
            // posts at 5, then sleeps until 15 instead of 38.
            const ScheduledTime wakeAt = std::min<ScheduledTime>(nextDue, mScheduledWorkTime);
            // Each scheduled time is used once. Left in place, it would soon lie in the past and
            // the loop would post without sleeping.
            mScheduledWorkTime = kNoWorkScheduled;
            // One wait, no predicate: any notify (schedule, level change, stop) posts at once.
            if (wakeAt > SteadyClock::now()) mWakeUp.wait_until(lock, wakeAt);
        }
    }

    void post() {
        QCoreApplication* qApplication = QCoreApplication::instance();
        VEL_ASSERT(Fatal, qApplication);
        if (qApplication == nullptr) return;
        // The method is looked up by this string at run time, so a rename of pumpOnce has to be
        // made here too. Queuing makes it run from the main thread's event loop.
        const bool invokeResult = QMetaObject::invokeMethod(mContext.get(), "pumpOnce", Qt::QueuedConnection);
        VEL_ASSERT(Error, invokeResult);
    }

    void waitForTaskAndReportStalls() {
        // Fixed for this wait: the first call to complete sets mStartupDone, and later waits count
        // as runtime.
        const char* phase = mStartupDone.load() ? "runtime" : "startup";
        const auto start = SteadyClock::now();
        bool reported = false;
        bool running = false;
        while (true) {
            running = mRunning.load();
            if (!running) break;
            const int result =
                    mTaskDone.Wait(Quarn::Thread::GetThreadTime() + Quarn::Thread::ThreadTime(kStallSliceSeconds, 0));
            if (result != Quarn::Thread::kResultTimeout) break;
            // One warning per stall: a stall of 12 s is reported after 5 s, not again after 10 s,
            // and closed below with a total of about 12000 ms.
            if (!reported) {
                VEL_LOG(WARN,
                        "UI thread has not serviced the CEF message pump for [{}] ms during {}, its event loop "
                        "appears to be stalled",
                        millisSince(start), phase);
                reported = true;
            }
        }
        if (running) mStartupDone.store(true);
        if (reported) {
            VEL_LOG(WARN, "UI thread {} stall {}, the CEF message pump was left waiting for [{}] ms in total", phase,
                    running ? "ended" : "was still ongoing at shutdown", millisSince(start));
        }
    }

    std::atomic<uint64_t> mIntervalMs;
    std::atomic<bool> mRunning{false};
    std::mutex mMutex;
    // Declared before mTaskDone, whose constructor takes its address; members are initialized in
    // order of declaration.
    Quarn::Thread::SemaphoreParameters mTaskParameters;
    Quarn::Thread::Semaphore mTaskDone;
    std::condition_variable mWakeUp;
    Quarn::Thread::Thread mThread;
    ScheduledTime mScheduledWorkTime = kNoWorkScheduled;  // guarded by mMutex
    std::atomic<bool> mStartupDone{false};
    std::unique_ptr<PumpContext> mContext;  // main thread
};

CefQtMessagePump::CefQtMessagePump(PumpStatus initial)
    : mStatus(initial), mWorker(std::make_unique<Worker>(pumpIntervalMs(initial))) {}

CefQtMessagePump::~CefQtMessagePump() = default;

void CefQtMessagePump::start() {
    VEL_LOG(DEBUG, "Starting CEF message pump: {}", toString(mStatus.load()));
    mWorker->start();
}

void CefQtMessagePump::stop() {
    VEL_LOG(DEBUG, "Stopping CEF message pump: {}", toString(mStatus.load()));
    mWorker->stop();
}

void CefQtMessagePump::scheduleWork(int64_t delayMs) {
    // Made absolute here, so the time until the worker notices the request is not added to the
    // delay.
    mWorker->schedule(SteadyClock::now() + std::chrono::milliseconds(delayMs));
}

// Does not involve the worker, so it also pumps before start or after stop.
void CefQtMessagePump::pumpMessageLoopFor(int64_t ms) {
    vel::foundation::SimpleTimer timer;
    timer.start();
    do {
        CefDoMessageLoopWork();
    } while (std::chrono::duration_cast<std::chrono::milliseconds>(timer.elapsed()).count() < ms);
}

void CefQtMessagePump::notifyBrowserVisibilityChanged(CefBrowserItem* item) {
    if (!vel::services::featureFlags::isFeatureEnabled("cef_pump_dynamic", false) || item == nullptr) return;
    PumpStatus level;
    {
        auto browsers = mVisibleBrowsers.lock();
        // mIsWindowed must not change while the item is in a set, or the later erase would look in
        // the other one. Repeated reports are harmless, since a set holds an address once.
        auto& set = item->mIsWindowed ? browsers->windowed : browsers->offscreen;
        if (item->mBrowserVisible) {
            set.insert(item);
        } else {
            set.erase(item);
        }
        // One visible windowed browser is enough for High, whatever the offscreen ones do. Two
        // offscreen browsers alone give Low, and hiding both gives Idle.
        level = !browsers->windowed.empty()    ? PumpStatus::High
                : !browsers->offscreen.empty() ? PumpStatus::Low
                                               : PumpStatus::Idle;
    }
    PumpStatus current = mStatus.load();
    if (level == current) return;
    // Another thread's change wins; it logs and sets the pace itself.
    if (!mStatus.compare_exchange_strong(current, level)) return;
    VEL_LOG(DEBUG, "CEF message pump: {}", toString(level));
    mWorker->setInterval(pumpIntervalMs(level));
}

uint64_t CefQtMessagePump::workerIntervalMs() const { return mWorker->interval(); }

}  // namespace vel::services::cefQtUtils

#include "CefQtMessagePump.moc"
