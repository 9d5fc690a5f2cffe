/*
 * Runs the thread of one kernel as a state machine over mThreadSig. Other threads ask for a state
 * through signalThread, which refuses or ignores moves that do not fit the current one; the kernel
 * thread itself publishes the two replies, SigPreTermComplete and SigStop, that the wait methods
 * look for. The usual order is preInit, start, requestPreTerm, waitForPreTermComplete,
 * requestDrain, waitForStop, term. Between start and pre-termination, update alternates between
 * queued tasks and component ticks. Components are called in creation order on the way up and in
 * reverse on the way down.
 */
#include <vel/foundation/component/Kernel.h>

#include <vel/foundation/component/NamedQuarnThread.h>
#include <vel/foundation/messaging/Mailbox.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace vel::foundation::core {

namespace {

thread_local Kernel* tCurrentKernel = nullptr;

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// Whole microseconds of one update period, truncated to 32 bits.
uint64_t updatePeriodUs(double updateRate) {
    const double period = 1'000'000.0 / updateRate;
    // The negated test also catches NaN, which fails every ordered comparison; a negative rate
    // ends here too.
    if (!(period >= 0.0)) {
        return 0;
    }
    // A rate of 0 gives an infinite period, which is capped here, since converting a double beyond
    // the target range is undefined. 30.0 gives 33333.33 and so 33333.
    if (period >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(period);
}

bool isRunSignal(KernelSignal signal) {
    return signal == KernelSignal::SigStart || signal == KernelSignal::SigSuspend || signal == KernelSignal::SigResume;
}

}  // namespace

// mNextUpdate is computed from mUpdatePeriodUs and mWorkQueue from mName, so the order of these
// members in the class matters. The first tick falls due one period after construction, not after
// start.
Kernel::Kernel(const char* name, double updateRate)
    : mName(name != nullptr ? name : ""),
      mUpdateRate(updateRate),
      mUpdatePeriodUs(updatePeriodUs(updateRate)),
      mNextUpdate(steadyNowNs() + static_cast<int64_t>(mUpdatePeriodUs) * 1000),
      mWorkQueue(mName) {}

Kernel::~Kernel() = default;

Kernel* Kernel::getCallingKernel() { return tCurrentKernel; }

void Kernel::preInit() {
    for (const auto& component : mComponents) {
        component->onPreInit();
        component->mMailbox.registerMailbox();
    }
    Quarn::Thread::ThreadParameters parameters;
    parameters.mpName = mName.c_str();
    auto thread = makeNamedQuarnThread(
            mName, [this] { runThread(); }, parameters);
    if (thread.isError()) {
        // mThreadStarted stays false on failure, so start, the stop requests and the waits return
        // at once instead of blocking on a thread that will never answer.
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Kernel [{}] thread not started: {}", mName, thread.peekErrorUnchecked());
        return;
    }
    mThread = thread.unwrapUnchecked();
    mThreadStarted = true;
}

void Kernel::runThread() {
    tCurrentKernel = this;
    setCurrentThreadQueue(mWorkQueue);
    for (const auto& component : mComponents) {
        component->onInit();
    }

    while (mThreadSig != KernelSignal::SigExit) {
        {
            std::unique_lock lock(mMutex);
            // Parks the thread in the states where the next move belongs to the controller: before
            // start, after pre-termination and after the drain.
            mCondition.wait(lock, [this] {
                const KernelSignal signal = mThreadSig;
                return signal != KernelSignal::SigNone && signal != KernelSignal::SigStop &&
                       signal != KernelSignal::SigPreTermComplete;
            });
        }
        while (isRunSignal(mThreadSig)) {
            mRunning = true;
            {
                std::unique_lock lock(mMutex);
                // A suspended kernel sleeps here and leaves its queue untouched. Pre-termination
                // or exit also wakes it, and then neither onResume nor update runs.
                mCondition.wait(lock, [this] { return mThreadSig != KernelSignal::SigSuspend; });
            }
            if (mThreadSig == KernelSignal::SigResume) {
                for (const auto& component : mComponents) {
                    component->onResume();
                }
            }
            // A change from SigStart to SigResume stays inside this loop, so no hook runs for it.
            // The signal is read only between passes: a pass under way finishes its tasks and any
            // due tick first.
            while (mThreadSig == KernelSignal::SigStart || mThreadSig == KernelSignal::SigResume) {
                update();
            }
            if (mThreadSig == KernelSignal::SigSuspend) {
                for (const auto& component : mComponents) {
                    component->onSuspend();
                }
            }
        }
        mRunning = false;

        if (mThreadSig == KernelSignal::SigPreTerm) {
            for (auto it = mComponents.rbegin(); it != mComponents.rend(); ++it) {
                (*it)->onPreTerm();
            }
            {
                std::lock_guard lock(mMutex);
                // The hooks ran without the lock, so SigExit may have come meanwhile; writing the
                // reply over it would lose the exit and leave term waiting.
                if (mThreadSig == KernelSignal::SigPreTerm) {
                    mThreadSig = KernelSignal::SigPreTermComplete;
                }
            }
            mCondition.notify_all();
        } else if (mThreadSig == KernelSignal::SigDrain) {
            // Returns even when the barrier is missing, so SigStop is published and waitForStop
            // can end.
            drainToBarrier();
            {
                std::lock_guard lock(mMutex);
                if (mThreadSig == KernelSignal::SigDrain) {
                    mThreadSig = KernelSignal::SigStop;
                }
            }
            mCondition.notify_all();
        }
    }

    for (auto it = mComponents.rbegin(); it != mComponents.rend(); ++it) {
        AppComponentBase& component = **it;
        component.mMailbox.inbox().remove(component.mInboxListenerId);
        messaging::ScopedBroadcastProhibition prohibition;
        component.onTerm();
    }
    tCurrentKernel = nullptr;
}

void Kernel::update() {
    // Both times are nanoseconds: a tick due in 5,000,000 ns gives a wait of 5000 us, and an
    // overdue one gives 0, so the queue is served without waiting.
    int64_t timeoutUs = (mNextUpdate - steadyNowNs()) / 1000;
    if (timeoutUs < 0) {
        timeoutUs = 0;
    }
    if (isValidWorkQueueIndex(mWorkQueue.getIndex())) {
        mWorkQueue.popAll(mWorkItems, std::chrono::microseconds(timeoutUs));
    } else {
        // No queue to wait on (reported when the kernel was made): just tick.
        std::this_thread::sleep_for(std::chrono::microseconds(timeoutUs));
    }
    if (!mWorkItems.empty()) {
        for (WorkItem& item : mWorkItems) {
            item.execute();
        }
        while (!mWorkItems.empty()) {
            mWorkItems.pop_back();
        }
    }
    const int64_t now = steadyNowNs();
    if (now >= mNextUpdate) {
        // Counted from now, not from the missed deadline: a tick that comes 100 ms late is
        // followed by one full period, not by a burst of catch-up ticks.
        mNextUpdate = now + static_cast<int64_t>(mUpdatePeriodUs) * 1000;
        for (const auto& component : mComponents) {
            component->onUpdate();
        }
    }
}

void Kernel::requestDrain() {
    if (!mThreadStarted) {
        return;
    }
    // The barrier goes in before the signal, so that the kernel thread can find it once it sees
    // SigDrain. Tasks ahead of it run, tasks behind it stay in the queue.
    mWorkQueue.push(
            WrappedTask<void()>([this] { mDrainBarrierReached = true; }, SourceLocation{"", "requestDrain", 199}));
    signalThread(KernelSignal::SigDrain);
}

void Kernel::drainToBarrier() {
    // A plain bool is enough, as the barrier task that sets it runs on this same thread.
    while (!mDrainBarrierReached) {
        WorkItem item;
        const bool hasWork = isValidWorkQueueIndex(mWorkQueue.getIndex()) && mWorkQueue.tryPop(item);
        if (!VEL_VERIFY(Fatal, hasWork, "Kernel drain barrier is missing from work queue [{}]", mName)) {
            return;
        }
        item.execute();
    }
}

void Kernel::signalThread(KernelSignal signal) {
    {
        // mThreadSig is atomic for the lock-free reads in runThread, yet it is changed under the
        // mutex: otherwise a waiter could test its condition, miss the change and the
        // notification, and sleep on.
        std::lock_guard lock(mMutex);
        const KernelSignal current = mThreadSig;
        switch (signal) {
        case KernelSignal::SigStart:
            if (current != KernelSignal::SigNone) {
                ::vel::foundation::detail::assertFailed(
                        AssertLevel::Fatal, "mThreadSig == KernelSignal::SigNone", "", __LINE__, "signalThread", 0,
                        ::vel::expandFormatToStr("Kernel [{}] may only be started once", mName));
            } else {
                mThreadSig = KernelSignal::SigStart;
            }
            break;
        case KernelSignal::SigStop:
            ::vel::foundation::detail::assertFailed(AssertLevel::Fatal, "false", "", __LINE__, "signalThread", 0,
                                                    "SigStop may only be published by the kernel thread");
            break;
        case KernelSignal::SigSuspend:
            // A suspend in any other state is dropped without a report, so a kernel that has not
            // started or is already stopping is left as it is.
            if (current == KernelSignal::SigStart || current == KernelSignal::SigResume) {
                mThreadSig = KernelSignal::SigSuspend;
            }
            break;
        case KernelSignal::SigResume:
            if (current == KernelSignal::SigStart || current == KernelSignal::SigSuspend) {
                mThreadSig = KernelSignal::SigResume;
            }
            break;
        case KernelSignal::SigPreTerm:
            // Also accepted from SigNone, so a kernel that was never started still gets onPreTerm,
            // and from SigSuspend.
            if (current != KernelSignal::SigExit && current != KernelSignal::SigStop) {
                mThreadSig = KernelSignal::SigPreTerm;
            }
            break;
        case KernelSignal::SigPreTermComplete:
            ::vel::foundation::detail::assertFailed(AssertLevel::Fatal, "false", "", __LINE__, "signalThread", 0,
                                                    "SigPreTermComplete may only be published by the kernel thread");
            break;
        case KernelSignal::SigDrain:
            if (current != KernelSignal::SigPreTermComplete) {
                ::vel::foundation::detail::assertFailed(
                        AssertLevel::Fatal, "mThreadSig == KernelSignal::SigPreTermComplete", "", __LINE__,
                        "signalThread", 0, "Kernel drain requested before pre-termination completed");
            } else {
                mThreadSig = KernelSignal::SigDrain;
            }
            break;
        case KernelSignal::SigExit: mThreadSig = KernelSignal::SigExit; break;
        default:
            ::vel::foundation::detail::assertFailed(AssertLevel::Fatal, "kUnconditionalAssert", "", __LINE__,
                                                    "signalThread", 0, "Unexpected signal");
            break;
        }
    }
    mCondition.notify_one();
}

void Kernel::start() {
    if (mThreadStarted) {
        signalThread(KernelSignal::SigStart);
    }
}

void Kernel::suspend() { signalThread(KernelSignal::SigSuspend); }

void Kernel::resume() { signalThread(KernelSignal::SigResume); }

void Kernel::requestPreTerm() {
    if (mThreadStarted) {
        signalThread(KernelSignal::SigPreTerm);
    }
}

void Kernel::waitForPreTermComplete() {
    if (!mThreadStarted) {
        return;
    }
    std::unique_lock lock(mMutex);
    mCondition.wait(lock, [this] {
        const KernelSignal signal = mThreadSig;
        return signal == KernelSignal::SigPreTermComplete || signal == KernelSignal::SigStop ||
               signal == KernelSignal::SigExit;
    });
}

void Kernel::waitForStop() {
    if (!mThreadStarted) {
        return;
    }
    std::unique_lock lock(mMutex);
    mCondition.wait(lock, [this] {
        const KernelSignal signal = mThreadSig;
        return signal == KernelSignal::SigStop || signal == KernelSignal::SigExit;
    });
}

void Kernel::term() {
    if (mThreadStarted) {
        signalThread(KernelSignal::SigExit);
        mThread.WaitForEnd(Quarn::Thread::kTimeoutNone);
        mThreadStarted = false;
    }
    for (auto it = mComponents.rbegin(); it != mComponents.rend(); ++it) {
        messaging::ScopedBroadcastProhibition prohibition;
        (*it)->onPostTerm();
        (*it)->mWorkQueue = WorkQueueHandle();
    }
}

}  // namespace vel::foundation::core
