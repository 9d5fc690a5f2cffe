// Periodic and one-shot callbacks, due by elapsed time, by manager updates (ticks) or by user
// events, and the manager that fires them from Update or from a thread of its own.
#pragma once

#include <quarn/stdc/Stopwatch.h>
#include <quarn/thread/Mutex.h>
#include <quarn/thread/Thread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Quarn::StdC {

class Callback;

// Regular firings pass the manager's current value of the callback's kind and the change since the
// previous firing; (0, 0) announces an assigned function, (1, 0) a stop.
using CallbackFunction = void (*)(Callback* callback, void* context, uint64_t absoluteValue, uint64_t deltaValue);

class ICallbackManager {
public:
    virtual ~ICallbackManager() = default;
    virtual void Update() = 0;
    virtual void OnUserEvent() = 0;
    virtual uint64_t GetTime() = 0;
    virtual bool Add(Callback* callback, bool oneShot) = 0;
    virtual bool Remove(Callback* callback) = 0;
};

class Callback {
public:
    enum Type {
        kTypeTime = 0,       // nanoseconds of the manager's clock
        kTypeTick = 1,       // manager updates
        kTypeUserEvent = 2,  // user events; so is every other value
    };

    Callback();
    // A null function means the default one, which stops the callback, with the callback itself as
    // context. With notifications the function is called with (0, 0) at once.
    Callback(CallbackFunction function, void* context, int64_t period, int64_t precision, int type = kTypeTime,
             bool notifications = false);
    virtual ~Callback();
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    bool SetFunction(CallbackFunction function, void* context, bool notifications = false);
    void GetFunction(CallbackFunction* function, void** context) const;

    bool SetPeriod(int64_t period) {
        mnPeriod = period;
        return true;
    }
    int64_t GetPeriod() const { return mnPeriod; }
    // Only the low 32 bits are used: due values are spread by up to that much either way.
    bool SetPrecision(int64_t precision) {
        mnPrecision = precision;
        return true;
    }
    int64_t GetPrecision() const { return mnPrecision; }
    bool SetType(int type) {
        mnType = type;
        return true;
    }
    int GetType() const { return mnType; }

    // Adds the callback to the manager, else to the default manager; false with neither.
    bool Start(ICallbackManager* manager = nullptr, bool oneShot = false);
    // Takes the callback off its manager; a started callback with notifications gets (1, 0).
    void Stop();
    bool IsStarted() const { return mnStarted.load(std::memory_order_acquire) != 0; }

    void Call(uint64_t absoluteValue, uint64_t deltaValue);
    void NotifyAssigned() { Call(0, 0); }
    void NotifyStopped() { Call(1, 0); }

    static ICallbackManager* GetDefaultCallbackManager();
    static void SetDefaultCallbackManager(ICallbackManager* manager);

protected:
    friend class CallbackManager;

    int64_t mnPeriod = 1000000000;
    int64_t mnPrecision = 500000;
    ICallbackManager* mpManager = nullptr;
    CallbackFunction mpFunction;
    void* mpContext;
    int mnType = kTypeTime;
    std::atomic<int32_t> mnStarted{0};
    bool mbOneShot = false;
    bool mbNotifications = false;
    // Guarded by the manager's mutex while listed.
    int64_t mnNextValue = 0;
    int64_t mnLastValue = 0;
};

class CallbackManager : public ICallbackManager {
public:
    CallbackManager();
    ~CallbackManager() override;
    CallbackManager(const CallbackManager&) = delete;
    CallbackManager& operator=(const CallbackManager&) = delete;

    // Asynchronous managers fire from the "CallbackManager" thread, started here when asked or by
    // the first Add; the others fire from Update.
    bool Init(bool asynchronous = false, bool startThread = false,
              const Thread::ThreadParameters& parameters = Thread::ThreadParameters());
    // Ends the thread and stops every listed callback (with stop notifications).
    void Shutdown();
    bool StartThread();
    void StopThread();

    // One pass over the callbacks, firing those that are due; each call is a tick.
    void Update() override;
    void OnUserEvent() override;
    // Nanoseconds since Init.
    uint64_t GetTime() override;
    bool Add(Callback* callback, bool oneShot) override;
    // The entry is cleared (the next pass drops it) and the callback stopped.
    bool Remove(Callback* callback) override;

    void Lock() { mMutex.Lock(); }
    void Unlock() { mMutex.Unlock(); }
    Thread::Thread& GetThread() { return mThread; }

protected:
    // Callback pointers with room for 8 in place; a longer list moves to the heap.
    class CallbackList {
    public:
        CallbackList() = default;
        ~CallbackList();
        CallbackList(const CallbackList&) = delete;
        CallbackList& operator=(const CallbackList&) = delete;

        size_t size() const { return mnSize; }
        Callback*& operator[](size_t i) { return mpData[i]; }
        void push_back(Callback* callback);
        void erase(size_t i);
        void clear() { mnSize = 0; }

    private:
        Callback* mInline[8] = {};
        Callback** mpData = mInline;
        size_t mnSize = 0;
        size_t mnCapacity = 8;
    };

    static intptr_t ThreadFunction(void* context);
    void RunLoop();
    // One pass with the mutex held; also a tick of the manager thread.
    void UpdatePass(uint64_t& time, uint64_t& tick);
    bool StartThreadLocked();
    // Jitter draws: a 32-bit number from the seed, and one below n.
    uint32_t Random32();
    uint32_t RandomBelow(uint32_t n);
    int64_t ValueOf(const Callback* callback, uint64_t time, uint64_t tick, uint64_t user) const;
    void LowerMarker(int type, int64_t value);
    // The smallest due value among the listed callbacks of the kind; INT64_MAX without any.
    int64_t EarliestDue(int type);

    CallbackList mCallbacks;  // guarded by mMutex; entries may be null
    Stopwatch mClock;         // guarded by mMutex
    std::atomic<uint64_t> mnTickCounter{0};
    std::atomic<uint64_t> mnUserEventCounter{0};
    bool mbUnused = false;
    bool mbRunning = false;       // guarded by mMutex
    bool mbAsynchronous = false;  // guarded by mMutex
    uint32_t mnRandomSeed;        // guarded by mMutex
    // The manager thread's own: its estimate of one turn of its loop.
    double mfNanosecondsPerTick = 10000000.0;
    int64_t mnEstimateTime = INT64_MIN;
    int64_t mnEstimateTick = INT64_MIN;
    // Guarded by mMutex: the earliest due values the manager thread sleeps towards.
    int64_t mnNextTimeMarker = 0;
    int64_t mnNextTickMarker = 0;
    Thread::Mutex mMutex;
    Thread::Thread mThread;
    std::atomic<int32_t> mnThreadStarted{0};
    Thread::ThreadParameters mThreadParameters;  // guarded by mMutex
};

}  // namespace Quarn::StdC
