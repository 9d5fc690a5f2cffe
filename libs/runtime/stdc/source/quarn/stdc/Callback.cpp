/*
 * Fires callbacks once the manager's clock, tick counter or user event counter reaches their due
 * value. Start lists a callback through Add, UpdatePass calls the due ones and sets their next due
 * values, and Stop takes a callback off through Remove. Passes come from Update or from RunLoop on
 * the manager's thread, which sleeps towards markers that Add and the passes lower. Callback
 * functions run with mMutex held and may call Stop, which locks it again, so the mutex has to
 * admit the thread that already holds it. Removal nulls an entry rather than shifting the list,
 * which keeps the index of a running pass valid.
 */
#include <quarn/stdc/Callback.h>

#include <quarn/stdc/String.h>  // the named array allocation
#include <quarn/thread/ThreadTime.h>

#include <atomic>
#include <cstring>
#include <ctime>

namespace Quarn::StdC {
namespace {

std::atomic<ICallbackManager*> gpDefaultCallbackManager{nullptr};

// A callback without a function of its own fires once.
void DefaultCallbackFunction(Callback* callback, void*, uint64_t, uint64_t) { callback->Stop(); }

constexpr int64_t kEstimateInterval = 50000000;  // ns between estimates of one loop turn
constexpr int64_t kIdleSleepMs = 50;             // sleep without callbacks
constexpr int64_t kTimeMarkerStep = 100000000;   // longest sleep towards time callbacks
constexpr int64_t kTickMarkerStep = 1000;        // and towards tick callbacks, in turns
constexpr int64_t kShortestSleepNs = 2000000;    // shorter waits only yield

// Splits the wait into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
void SleepMilliseconds(int64_t ms) { Thread::ThreadSleep(Thread::ThreadTime(ms / 1000, (ms % 1000) * 1000000)); }

// The low 32 bits of the nanoseconds since boot, so managers made at different moments usually
// draw different jitter.
uint32_t InitialSeed() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    return static_cast<uint32_t>(ns);
}

// A value below the marker replaces it.
void Lower(int64_t& marker, int64_t value) {
    if (value < marker) marker = value;
}

}  // namespace

// ---- Callback ---------------------------------------------------------------------------------

Callback::Callback() : mpFunction(DefaultCallbackFunction), mpContext(this) {}

Callback::Callback(CallbackFunction function, void* context, int64_t period, int64_t precision, int type,
                   bool notifications)
    : mnPeriod(period), mnPrecision(precision), mnType(type) {
    SetFunction(function, context, notifications);
}

Callback::~Callback() { Stop(); }

// Function and context change together. A null function drops the caller's context too, because
// the default function goes with the callback itself. Passing false for notifications leaves an
// earlier request for them in force.
bool Callback::SetFunction(CallbackFunction function, void* context, bool notifications) {
    if (function) {
        mpFunction = function;
        mpContext = context;
    } else {
        mpFunction = DefaultCallbackFunction;
        mpContext = this;
    }
    // The flag also makes Stop announce itself later; the (0, 0) call comes after both members are
    // set, so it reaches the new function.
    if (notifications) {
        mbNotifications = true;
        NotifyAssigned();
    }
    return true;
}

void Callback::GetFunction(CallbackFunction* function, void** context) const {
    if (function) *function = mpFunction;
    if (context) *context = mpContext;
}

// Starting a callback that is already started changes nothing and returns true; manager and
// oneShot are then ignored.
bool Callback::Start(ICallbackManager* manager, bool oneShot) {
    if (!IsStarted()) {
        if (!manager) manager = GetDefaultCallbackManager();
        if (!manager) return false;
        mpManager = manager;
        mnStarted.store(manager->Add(this, oneShot) ? 1 : 0, std::memory_order_release);
    }
    return IsStarted();
}

void Callback::Stop() {
    // Taking the flag first makes the manager's own Stop during Remove a no-op, so a stop is
    // announced once however it was reached.
    if (!mnStarted.exchange(0, std::memory_order_acq_rel)) return;
    // Remove looks for the entry and nulls it. When Remove itself led here the entry is already
    // null, so this second call finds nothing and the mutual calls end.
    if (mpManager) mpManager->Remove(this);
    if (mbNotifications && mpFunction) NotifyStopped();
}

void Callback::Call(uint64_t absoluteValue, uint64_t deltaValue) {
    if (mpFunction) mpFunction(this, mpContext, absoluteValue, deltaValue);
}

ICallbackManager* Callback::GetDefaultCallbackManager() {
    return gpDefaultCallbackManager.load(std::memory_order_acquire);
}

void Callback::SetDefaultCallbackManager(ICallbackManager* manager) {
    gpDefaultCallbackManager.store(manager, std::memory_order_release);
}

// ---- CallbackManager::CallbackList ------------------------------------------------------------

CallbackManager::CallbackList::~CallbackList() {
    // The list starts out in mInline, which is part of the object; only a block obtained by
    // push_back may be freed.
    if (mpData != mInline) ::operator delete[](mpData);
}

void CallbackManager::CallbackList::push_back(Callback* callback) {
    if (mnSize == mnCapacity) {
        // A full list doubles: the ninth callback moves the eight in-place pointers to a heap
        // block for 16.
        size_t capacity = mnCapacity * 2;
        if (capacity < 4) capacity = 4;
        auto* fresh = static_cast<Callback**>(
                ::operator new[](capacity * sizeof(Callback*), "QuarnCallback", 0, 0, nullptr, 0));
        std::memcpy(fresh, mpData, mnSize * sizeof(Callback*));
        if (mpData != mInline) ::operator delete[](mpData);
        mpData = fresh;
        mnCapacity = capacity;
    }
    mpData[mnSize++] = callback;
}

// Closes the gap and keeps the order. The index must be below mnSize, or the count of pointers to
// move would wrap around.
void CallbackManager::CallbackList::erase(size_t i) {
    std::memmove(mpData + i, mpData + i + 1, (mnSize - i - 1) * sizeof(Callback*));
    --mnSize;
}

// ---- CallbackManager --------------------------------------------------------------------------

CallbackManager::CallbackManager() : mClock(Stopwatch::kUnitsNanoseconds), mnRandomSeed(InitialSeed()) {}

CallbackManager::~CallbackManager() { Shutdown(); }

// A call on a running manager returns true and ignores its arguments; a new mode takes effect
// after Shutdown.
bool CallbackManager::Init(bool asynchronous, bool startThread, const Thread::ThreadParameters& parameters) {
    mMutex.Lock();
    if (mbRunning) {
        mMutex.Unlock();
        return true;
    }
    mbAsynchronous = asynchronous;
    mbRunning = true;
    mThreadParameters = parameters;
    mClock.Restart();
    // mbRunning is already true here because the loop runs on that flag. The new thread first
    // waits for the mutex held here, so it sees the final state; if it can't be started, the
    // manager counts as not running.
    if (asynchronous && startThread) mbRunning = StartThreadLocked();
    bool running = mbRunning;
    mMutex.Unlock();
    return running;
}

bool CallbackManager::StartThreadLocked() {
    if (mnThreadStarted.load(std::memory_order_acquire)) return true;
    // The name goes into the manager's own copy of the parameters, so the caller's structure is
    // left alone.
    mThreadParameters.mpName = "CallbackManager";
    if (mThread.Begin(ThreadFunction, this, &mThreadParameters,
                      Thread::Thread::GetGlobalRunnableFunctionUserWrapper()) == Thread::kThreadIdInvalid)
        return false;
    mnThreadStarted.store(1, std::memory_order_release);
    return true;
}

bool CallbackManager::StartThread() {
    mMutex.Lock();
    bool result = mbAsynchronous && StartThreadLocked();
    mMutex.Unlock();
    return result;
}

// The exchange lets one caller do the waiting. That wait has no time limit, and the loop ends on
// mbRunning alone, so Shutdown clears that flag before calling this.
void CallbackManager::StopThread() {
    if (!mnThreadStarted.exchange(0, std::memory_order_acq_rel)) return;
    mThread.Wake();
    mThread.WaitForEnd(Thread::kTimeoutNone);
}

void CallbackManager::Shutdown() {
    mMutex.Lock();
    if (!mbRunning) {
        mMutex.Unlock();
        return;
    }
    // The flag falls under the mutex, which is then released before the wait: the manager thread
    // needs the mutex to see the flag and leave its loop. From here on Add refuses new callbacks
    // as well.
    mbRunning = false;
    mMutex.Unlock();
    StopThread();
    mMutex.Lock();
    mClock.Stop();
    // Each callback is stopped with the mutex released, so its stop notification may call back in.
    for (size_t i = 0; i < mCallbacks.size(); ++i) {
        Callback* callback = mCallbacks[i];
        if (!callback) continue;
        // The entry is nulled while the mutex is still held, so nothing reads the pointer from the
        // list after Stop, when the callback's owner may destroy it.
        mCallbacks[i] = nullptr;
        mMutex.Unlock();
        callback->Stop();
        mMutex.Lock();
    }
    mCallbacks.clear();
    mMutex.Unlock();
}

// One step of a linear congruential generator: the low 32 bits of x become the next seed, and bits
// 16 to 47 are the result. A seed of 1 gives x = 0x41C67EA6 and returns 0x41C6. Each call changes
// the seed, so callers hold the mutex.
uint32_t CallbackManager::Random32() {
    uint64_t x = static_cast<uint64_t>(mnRandomSeed) * 0x41C64E6Du + 0x3039u;
    mnRandomSeed = static_cast<uint32_t>(x);
    return static_cast<uint32_t>(x >> 16);
}

uint32_t CallbackManager::RandomBelow(uint32_t n) {
    // A power of two divides the 32-bit range evenly, so scaling needs no retry. n = 0 also lands
    // here and gives 0, which keeps it away from the modulo below.
    if ((n & (n - 1)) == 0) return static_cast<uint32_t>((static_cast<uint64_t>(Random32()) * n) >> 32);
    for (;;) {
        // For n = 3 the one rejected draw is 0xFFFFFFFF: its remainder is 0, and a full run from
        // there would end beyond 32 bits.
        uint64_t random = Random32();
        uint64_t r = random % n;
        // Draws from the last, incomplete run of n would favour small results.
        if (random - r + (n - 1) <= 0xFFFFFFFFu) return static_cast<uint32_t>(r);
    }
}

// The due value, the last value and the delta of a callback are all in the unit chosen here, so
// they can be compared only within one type.
int64_t CallbackManager::ValueOf(const Callback* callback, uint64_t time, uint64_t tick, uint64_t user) const {
    switch (callback->mnType) {
    case Callback::kTypeTime: return static_cast<int64_t>(time);
    case Callback::kTypeTick: return static_cast<int64_t>(tick);
    default: return static_cast<int64_t>(user);
    }
}

// Markers matter to the manager thread alone, hence the early return. User events have no marker;
// their callbacks are examined whenever the next pass comes.
void CallbackManager::LowerMarker(int type, int64_t value) {
    if (!mbAsynchronous) return;
    if (type == Callback::kTypeTime) Lower(mnNextTimeMarker, value);
    else if (type == Callback::kTypeTick) Lower(mnNextTickMarker, value);
}

void CallbackManager::Update() {
    mMutex.Lock();
    uint64_t time, tick;
    UpdatePass(time, tick);
    mMutex.Unlock();
}

void CallbackManager::UpdatePass(uint64_t& time, uint64_t& tick) {
    // A stopped manager still reports its time and tick, but counts no tick and fires nothing.
    if (!mbRunning) {
        tick = mnTickCounter.load(std::memory_order_acquire);
        time = mClock.GetElapsedTime();
        return;
    }
    tick = mnTickCounter.fetch_add(1, std::memory_order_acq_rel) + 1;
    time = mClock.GetElapsedTime();
    // Time, tick and user count are read once, so all callbacks of a pass are judged against the
    // same values.
    const uint64_t user = mnUserEventCounter.load(std::memory_order_acquire);

    // The size is read again on every turn because a callback function may add entries during the
    // pass.
    for (size_t i = 0; i < mCallbacks.size();) {
        Callback* callback = mCallbacks[i];
        if (!callback) {
            mCallbacks.erase(i);  // the entry moving into place is examined next
            continue;
        }
        const int64_t current = ValueOf(callback, time, tick, user);
        if (current < callback->mnNextValue) {
            ++i;
            continue;
        }
        callback->Call(static_cast<uint64_t>(current), static_cast<uint64_t>(current - callback->mnLastValue));
        // The function may have removed or even destroyed its callback, so the pointer is compared
        // with the list entry before anything is read through it.
        if (i >= mCallbacks.size() || mCallbacks[i] != callback) {
            ++i;  // removed or moved by its own function
            continue;
        }
        callback->mnLastValue = current;
        if (callback->mbOneShot) {
            callback->Stop();
        } else {
            // The period counts from the actual firing, not from the missed due value: due at 1000
            // with period 100 but fired at 1030, the next due value is 1130 before jitter.
            int64_t next = current + callback->mnPeriod;
            const auto precision = static_cast<int32_t>(callback->mnPrecision);
            if (precision != 0) {
                // With precision 1000, n is 1999 and the draw 0 to 1998, which shifts the due
                // value by -1000 to +998.
                const uint32_t n = 2u * static_cast<uint32_t>(precision) - 1u;
                const int64_t jittered = next + static_cast<int64_t>(RandomBelow(n)) - precision;
                // Jitter that would put the next firing at or before the current value is dropped,
                // leaving the plain period.
                if (jittered > current) next = jittered;
            }
            callback->mnNextValue = next;
            LowerMarker(callback->mnType, next);
        }
        ++i;
    }
}

bool CallbackManager::Add(Callback* callback, bool oneShot) {
    if (!callback) return false;
    mMutex.Lock();
    if (!mbRunning) {
        mMutex.Unlock();
        return false;
    }
    bool listed = false;
    // The list size stands for "no free slot"; the first null entry replaces it, so cleared slots
    // are reused before the list grows.
    size_t freeSlot = mCallbacks.size();
    for (size_t i = 0; i < mCallbacks.size(); ++i) {
        if (mCallbacks[i] == callback) listed = true;
        else if (!mCallbacks[i] && freeSlot == mCallbacks.size()) freeSlot = i;
    }
    // A callback that is already listed keeps its due value and its one-shot setting.
    if (!listed) {
        if (freeSlot < mCallbacks.size()) mCallbacks[freeSlot] = callback;
        else mCallbacks.push_back(callback);
        callback->mbOneShot = oneShot;
        int64_t base = 0;
        if (callback->mnType == Callback::kTypeTick)
            base = static_cast<int64_t>(mnTickCounter.load(std::memory_order_acquire));
        else if (callback->mnType == Callback::kTypeTime) base = static_cast<int64_t>(mClock.GetElapsedTime());
        callback->mnNextValue = base + callback->mnPeriod;
        callback->mnLastValue = base;
        const auto precision = static_cast<int32_t>(callback->mnPrecision);
        if (precision != 0) {
            const int64_t jitter =
                    static_cast<int64_t>(RandomBelow(2u * static_cast<uint32_t>(precision) - 1u)) - precision;
            // Negative jitter is ignored for the first firing, so it comes no sooner than one full
            // period after Add.
            if (jitter > 0) callback->mnNextValue += jitter;
        }
        LowerMarker(callback->mnType, callback->mnNextValue);
        // A callback listed here is started on this manager, also when added without Start, so
        // that its own Stop (a one-shot firing, the default function) takes it off again.
        callback->mpManager = this;
        callback->mnStarted.store(1, std::memory_order_release);
    }
    bool result = true;
    if (mbAsynchronous) {
        if (!mnThreadStarted.load(std::memory_order_acquire)) {
            result = StartThreadLocked();
        } else if (mnNextTimeMarker < static_cast<int64_t>(mClock.GetElapsedTime()) ||
                   mnNextTickMarker < static_cast<int64_t>(mnTickCounter.load(std::memory_order_acquire))) {
            mThread.Wake();
        }
    }
    mMutex.Unlock();
    return result;
}

bool CallbackManager::Remove(Callback* callback) {
    if (!callback) return false;
    mMutex.Lock();
    bool found = false;
    // Once Shutdown has cleared the flag, the list belongs to its loop; Remove then reports false
    // and Stop still sends its notification.
    if (mbRunning) {
        for (size_t i = 0; i < mCallbacks.size(); ++i) {
            if (mCallbacks[i] == callback) {
                mCallbacks[i] = nullptr;  // the next pass drops the entry
                found = true;
                break;
            }
        }
    }
    mMutex.Unlock();
    if (!found) return false;
    // Called with this function's lock released. For a callback stopped by its own Stop the
    // started flag is already 0, so nothing happens; after a direct Remove this clears the flag
    // and announces the stop.
    callback->Stop();
    return true;
}

void CallbackManager::OnUserEvent() {
    if (mnThreadStarted.load(std::memory_order_acquire)) mThread.Wake();
    mnUserEventCounter.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t CallbackManager::GetTime() {
    // The clock is also restarted and stopped under the mutex.
    mMutex.Lock();
    uint64_t time = mClock.GetElapsedTime();
    mMutex.Unlock();
    return time;
}

intptr_t CallbackManager::ThreadFunction(void* context) {
    static_cast<CallbackManager*>(context)->RunLoop();
    return 0;
}

// Scans the whole list with the mutex held; RunLoop asks for it just when a marker has been
// passed, not on each turn.
int64_t CallbackManager::EarliestDue(int type) {
    int64_t earliest = INT64_MAX;
    for (size_t i = 0; i < mCallbacks.size(); ++i)
        if (mCallbacks[i] && mCallbacks[i]->mnType == type) Lower(earliest, mCallbacks[i]->mnNextValue);
    return earliest;
}

// Holds the mutex through the pass and the sleep calculation and gives it up only to wait, which
// is when other threads get to Add, Remove or Shutdown.
void CallbackManager::RunLoop() {
    mMutex.Lock();
    while (mbRunning) {
        uint64_t utime, utick;
        UpdatePass(utime, utick);
        const auto time = static_cast<int64_t>(utime);
        const auto tick = static_cast<int64_t>(utick);

        if (mnEstimateTime == INT64_MIN) {
            // Nothing to measure against yet: keep the initial estimate.
            mnEstimateTime = time;
            mnEstimateTick = tick;
        } else if (time - mnEstimateTime > kEstimateInterval) {
            // Six ticks in 60 ms give 10000000 ns per tick. Every running pass counts a tick, so
            // the divisor is at least 1.
            mfNanosecondsPerTick =
                    static_cast<double>(time - mnEstimateTime) / static_cast<double>(tick - mnEstimateTick);
            mnEstimateTime = time;
            mnEstimateTick = tick;
        }

        int64_t sleepMs = -1;
        if (mCallbacks.size() == 0) {
            sleepMs = kIdleSleepMs;
        } else {
            // A passed marker moves to the next step, but never beyond a listed callback's due
            // value: a callback due sooner than the step would otherwise wait for it.
            if (mnNextTimeMarker < time) {
                mnNextTimeMarker = time + kTimeMarkerStep;
                Lower(mnNextTimeMarker, EarliestDue(Callback::kTypeTime));
            }
            if (mnNextTickMarker < tick) {
                mnNextTickMarker = tick + kTickMarkerStep;
                Lower(mnNextTickMarker, EarliestDue(Callback::kTypeTick));
            }
            double wait = static_cast<double>(mnNextTimeMarker - time);
            // Ticks are turned into time with the estimate: three ticks at 10 ms each make a wait
            // of 30 ms, and the shorter of the two waits wins.
            const double tickWait = static_cast<double>(mnNextTickMarker - tick) * mfNanosecondsPerTick;
            if (tickWait < wait) wait = tickWait;
            // The wait is cut to whole milliseconds, so 7.9 ms sleeps for 7 and the thread comes
            // back early rather than late. Under about 2 ms sleepMs stays -1 and the thread just
            // yields.
            if (wait > static_cast<double>(kShortestSleepNs - 1)) sleepMs = static_cast<int64_t>(wait / 1000000.0);
        }

        mMutex.Unlock();
        if (sleepMs >= 0) SleepMilliseconds(sleepMs);
        else Thread::ThreadSleep(Thread::kTimeoutYield);
        mMutex.Lock();
    }
    mMutex.Unlock();
}

}  // namespace Quarn::StdC
