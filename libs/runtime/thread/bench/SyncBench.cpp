// Uncontended lock and unlock costs (the futex should stay out of the kernel).
#include <quarn/thread/Futex.h>
#include <quarn/thread/Mutex.h>
#include <quarn/thread/Semaphore.h>

#include <benchmark/benchmark.h>
#include <sys/single_threaded.h>

#include <mutex>
#include <thread>

using namespace Quarn::Thread;

static void BM_FutexUncontended(benchmark::State& state) {
    Futex futex;
    for (auto _ : state) {
        futex.Lock();
        futex.Unlock();
    }
}
BENCHMARK(BM_FutexUncontended);

static void BM_MutexUncontended(benchmark::State& state) {
    Mutex mutex;
    for (auto _ : state) {
        mutex.Lock(kTimeoutNone);
        mutex.Unlock();
    }
}
BENCHMARK(BM_MutexUncontended);

// The path our side takes, for scripts/bench: while the process has one thread the lock word
// is taken and given by plain loads and stores, else by atomic operations.
static void LabelPath(benchmark::State& state) {
    state.SetLabel(__libc_single_threaded ? "one thread: plain word" : "atomic word");
}

// The same beside std::mutex, as <row>/ours and <row>/peer for scripts/bench. While the
// process has one thread both skip the bus lock; the rows at the end run after a second
// thread has been started.
static void BM_MutexOurs(benchmark::State& state) {
    LabelPath(state);
    Mutex mutex;
    for (auto _ : state) {
        mutex.Lock(kTimeoutNone);
        mutex.Unlock();
    }
}
BENCHMARK(BM_MutexOurs)->Name("mutex-uncontended/ours");

static void BM_MutexPeer(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(BM_MutexPeer)->Name("mutex-uncontended/peer");

static void BM_FutexOurs(benchmark::State& state) {
    LabelPath(state);
    Futex futex;
    for (auto _ : state) {
        futex.Lock();
        futex.Unlock();
    }
}
BENCHMARK(BM_FutexOurs)->Name("futex-uncontended/ours");
BENCHMARK(BM_MutexPeer)->Name("futex-uncontended/peer");

static void BM_SemaphorePostWait(benchmark::State& state) {
    Semaphore semaphore(0);
    for (auto _ : state) {
        semaphore.Post(1);
        semaphore.Wait(kTimeoutImmediate);
    }
}
BENCHMARK(BM_SemaphorePostWait);

// Registered last: these start threads, after which neither side may skip the bus lock for
// the rest of the process.
static void StartAThread() {
    std::thread([] {}).join();
}

static void BM_MutexOursThreaded(benchmark::State& state) {
    StartAThread();
    BM_MutexOurs(state);
}
BENCHMARK(BM_MutexOursThreaded)->Name("mutex-uncontended-threaded/ours");

static void BM_MutexPeerThreaded(benchmark::State& state) {
    StartAThread();
    BM_MutexPeer(state);
}
BENCHMARK(BM_MutexPeerThreaded)->Name("mutex-uncontended-threaded/peer");

static void BM_FutexOursThreaded(benchmark::State& state) {
    StartAThread();
    BM_FutexOurs(state);
}
BENCHMARK(BM_FutexOursThreaded)->Name("futex-uncontended-threaded/ours");
BENCHMARK(BM_MutexPeerThreaded)->Name("futex-uncontended-threaded/peer");

// Four threads on one lock, each pair around a shared increment. Lock and counter each on a
// cache line of their own, for both sides alike.
template <typename Lock>
struct alignas(64) Contention {
    Lock lock;
    alignas(64) long counter = 0;
};

static Contention<Mutex> sOurs;
static Contention<std::mutex> sPeer;

static void BM_MutexContendedOurs(benchmark::State& state) {
    LabelPath(state);
    for (auto _ : state) {
        sOurs.lock.Lock(kTimeoutNone);
        benchmark::DoNotOptimize(++sOurs.counter);
        sOurs.lock.Unlock();
    }
}
BENCHMARK(BM_MutexContendedOurs)->Name("mutex-contended-4/ours")->Threads(4)->UseRealTime();

static void BM_MutexContendedPeer(benchmark::State& state) {
    for (auto _ : state) {
        sPeer.lock.lock();
        benchmark::DoNotOptimize(++sPeer.counter);
        sPeer.lock.unlock();
    }
}
BENCHMARK(BM_MutexContendedPeer)->Name("mutex-contended-4/peer")->Threads(4)->UseRealTime();

// The futex with 2, 4 and 8 threads on one lock, beside std::mutex, as above.
static Contention<Futex> sFutex;
static Contention<std::mutex> sFutexPeer;

static void BM_FutexContendedOurs(benchmark::State& state) {
    LabelPath(state);
    for (auto _ : state) {
        sFutex.lock.Lock();
        benchmark::DoNotOptimize(++sFutex.counter);
        sFutex.lock.Unlock();
    }
}

static void BM_FutexContendedPeer(benchmark::State& state) {
    for (auto _ : state) {
        sFutexPeer.lock.lock();
        benchmark::DoNotOptimize(++sFutexPeer.counter);
        sFutexPeer.lock.unlock();
    }
}

BENCHMARK(BM_FutexContendedOurs)->Name("futex-contended-2/ours")->Threads(2)->UseRealTime();
BENCHMARK(BM_FutexContendedPeer)->Name("futex-contended-2/peer")->Threads(2)->UseRealTime();
BENCHMARK(BM_FutexContendedOurs)->Name("futex-contended-4/ours")->Threads(4)->UseRealTime();
BENCHMARK(BM_FutexContendedPeer)->Name("futex-contended-4/peer")->Threads(4)->UseRealTime();
BENCHMARK(BM_FutexContendedOurs)->Name("futex-contended-8/ours")->Threads(8)->UseRealTime();
BENCHMARK(BM_FutexContendedPeer)->Name("futex-contended-8/peer")->Threads(8)->UseRealTime();
