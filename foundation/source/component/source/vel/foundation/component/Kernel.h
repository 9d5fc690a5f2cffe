#pragma once

// A kernel hosts components on a thread of its own: it serves the work queue
// named like the kernel, ticks the components at a fixed rate and calls their
// lifecycle hooks in a fixed order.

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/component/AppComponentBase.h>
#include <vel/foundation/concurrency/WorkQueue.h>

#include <quarn/thread/Thread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vel::foundation::core {

enum class KernelSignal : uint32_t {
    SigNone = 0,
    SigStart = 1,
    SigStop = 2,
    SigSuspend = 3,
    SigResume = 4,
    SigPreTerm = 5,
    SigPreTermComplete = 6,
    SigDrain = 7,
    SigExit = 8,
};

class Kernel {
public:
    // The work queue named like the kernel must exist.
    Kernel(const char* name, double updateRate);
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // Creates T with the kernel's queue as its first argument. Components
    // are created before preInit; one created once the thread runs is not
    // added to the kernel (the thread reads the list) and gets no hooks.
    template <class T, class... A>
    std::shared_ptr<T> createComponent(A&&... args) {
        VEL_ASSERT(Fatal, mThreadSig == KernelSignal::SigNone, "mThreadSig != KernelSignal::SigNone,  mThreadSig:%d",
                   static_cast<uint32_t>(mThreadSig.load()));
        VEL_ASSERT(Fatal, !mThreadStarted, "Kernel [{}] thread is running: component not added", mName);
        auto component = std::make_shared<T>(mWorkQueue, std::forward<A>(args)...);
        if (!mThreadStarted) {
            mComponents.push_back(component);
        }
        return component;
    }

    // onPreInit and mailbox registration of each component, then the thread.
    void preInit();
    void start();
    void suspend();
    void resume();
    void requestPreTerm();
    void waitForPreTermComplete();
    void requestDrain();
    void waitForStop();
    // Ends and joins the thread, then onPostTerm of each component.
    void term();

    void signalThread(KernelSignal signal);

    // The kernel whose thread calls, or null.
    static Kernel* getCallingKernel();

    const std::string& getName() const { return mName; }
    uint64_t getUpdatePeriodUs() const { return mUpdatePeriodUs; }
    bool isThreadStarted() const { return mThreadStarted; }
    KernelSignal getSignal() const { return mThreadSig.load(); }
    WorkQueueHandle getWorkQueue() const { return mWorkQueue; }
    // The names of the kernel's components, in creation order.
    std::vector<std::string> getComponentNames() const {
        std::vector<std::string> names;
        for (const auto& component : mComponents) names.push_back(component->getName());
        return names;
    }

private:
    void runThread();
    void update();
    void drainToBarrier();

    std::string mName;
    double mUpdateRate;
    uint64_t mUpdatePeriodUs;
    int64_t mNextUpdate;
    Quarn::Thread::Thread mThread;
    bool mThreadStarted = false;
    std::mutex mMutex;
    std::atomic<KernelSignal> mThreadSig{KernelSignal::SigNone};
    std::condition_variable mCondition;
    bool mDrainBarrierReached = false;
    std::vector<WorkItem> mWorkItems;
    WorkQueueHandle mWorkQueue;
    bool mRunning = false;
    std::vector<std::shared_ptr<AppComponentBase>> mComponents;
};

}  // namespace vel::foundation::core
