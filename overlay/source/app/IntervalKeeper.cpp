/*
 * Reads the up time through an atomically held function pointer, so the clock can be swapped while
 * other threads read it.
 */
#include <app/IntervalKeeper.h>

#include <atomic>
#include <ctime>

namespace AmbrelZel {

namespace {

uint64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds are widened before multiplying: 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

std::atomic<UptimeSource> sSource{&monotonicNanoseconds};

}  // namespace

uint64_t UptimeNanoseconds() { return sSource.load()(); }

void SetUptimeSource(UptimeSource source) { sSource.store(source != nullptr ? source : &monotonicNanoseconds); }

}  // namespace AmbrelZel
