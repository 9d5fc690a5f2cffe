/*
 * Hands each thread its own random engine, so callers need no lock.
 */
#include <vel/foundation/memory/ThreadRandomEngine.h>

#include <chrono>
#include <cstdint>

namespace vel::foundation {

namespace {
thread_local std::mt19937_64 tEngine;
thread_local bool tSeeded = false;
}  // namespace

std::mt19937_64& getThreadRandomEngine() {
    if (!tSeeded) {
        const auto system = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        const auto steady = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        // The shift moves the steady clock's fast-changing low bits into the upper half, where the
        // system clock's count changes slowly.
        tEngine.seed(system ^ (steady << 32));
        tSeeded = true;
    }
    return tEngine;
}

}  // namespace vel::foundation
