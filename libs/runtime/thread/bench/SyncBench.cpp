// Uncontended lock and unlock costs (the futex should stay out of the kernel).
#include <quarn/thread/Futex.h>
#include <quarn/thread/Mutex.h>
#include <quarn/thread/Semaphore.h>

#include <benchmark/benchmark.h>

#include <mutex>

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

// The same beside std::mutex, as <row>/ours and <row>/peer for scripts/bench.
static void BM_MutexOurs(benchmark::State& state) {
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

static void BM_SemaphorePostWait(benchmark::State& state) {
    Semaphore semaphore(0);
    for (auto _ : state) {
        semaphore.Post(1);
        semaphore.Wait(kTimeoutImmediate);
    }
}
BENCHMARK(BM_SemaphorePostWait);
