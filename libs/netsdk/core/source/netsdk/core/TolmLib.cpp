/*
 * Sets up and tears down the library's global state and runs a fixed-capacity list of idle
 * callbacks. TolmLibCreate has to come first, because the list calls lock a section that it
 * initialises. Adds append, deletes only blank a slot, and TolmLibIdleUpdate calls the live
 * entries, closes the gaps and may then sleep on the event that TolmLibIdleWake signals.
 */
#include <netsdk/core/Tolm.h>

#include <netsdk/core/TolmCritGuard.h>
#include <netsdk/core/TolmInternal.h>

#include <atomic>

namespace {

using tolm::detail::CritGuard;
using tolm::detail::CritMode;

struct IdleEntry {
    TolmIdleFuncT function;
    void* userData;
};

std::atomic<bool> gSingleThreaded{false};

// The idle list is guarded by "lib-idle".
IdleEntry gIdle[kTolmIdleCapacity];
// Slots below this count are in use, though a deleted one stays as a null hole until an update
// pass fills it.
std::int32_t gIdleCount = 0;
TolmCritT gIdleCrit = nullptr;
TolmEventT* gIdleEvent = nullptr;

}  // namespace

namespace tolm::detail {

bool singleThreaded() { return gSingleThreaded.load(std::memory_order_relaxed); }
void setSingleThreaded(bool value) { gSingleThreaded.store(value, std::memory_order_relaxed); }

}  // namespace tolm::detail

void TolmLibCreate() {
    for (IdleEntry& entry : gIdle) entry = {nullptr, nullptr};
    gIdleCount = 0;
    TolmCritInit(nullptr, "lib-global");
    TolmCritInitEx(&gIdleCrit, "lib-idle", 0);
    gIdleEvent = TolmEventCreate("lib-idle");
}

void TolmLibResetIdle() {
    const CritGuard hold(&gIdleCrit);
    gIdleCount = 0;
}

void TolmLibDestroy() {
    TolmEventDestroy(gIdleEvent);
    gIdleEvent = nullptr;
    TolmCritKill(&gIdleCrit);
    TolmCritKill(nullptr);
}

std::int32_t TolmLibControl(std::int32_t selector, std::int32_t value) {
    if (selector == kTolmLibSingleThreaded) {
        tolm::detail::setSingleThreaded(value != 0);
        return 0;
    }
    return -1;
}

std::int32_t TolmLibStatus(std::int32_t selector, void*, std::int32_t) {
    if (selector == kTolmLibSingleThreaded) return tolm::detail::singleThreaded() ? 1 : 0;
    return -1;
}

// Taken under "lib-idle" so that an add never races with a pass on the
// idle thread; the section is recursive, so idle functions may add too.
std::int32_t TolmLibIdleAdd(TolmIdleFuncT function, void* userData) {
    if (function == nullptr) return 0;
    const CritGuard hold(&gIdleCrit);
    if (gIdleCount >= kTolmIdleCapacity) return -1;
    gIdle[gIdleCount++] = {function, userData};
    return 0;
}

void TolmLibIdleDel(TolmIdleFuncT function, void* userData) {
    if (function == nullptr) return;
    const CritGuard hold(&gIdleCrit);
    for (std::int32_t i = 0; i < gIdleCount; ++i) {
        if (gIdle[i].function == function && gIdle[i].userData == userData) {
            // Blanked, not closed up, so a callback can delete entries mid-pass without shifting
            // those still to be visited. Of duplicates only the first goes.
            gIdle[i] = {nullptr, nullptr};
            break;
        }
    }
}

// Waits for a pass of the idle list to end.
void TolmLibIdleSync() { const CritGuard pass(&gIdleCrit); }

void TolmLibIdleUpdate(std::int32_t wait) {
    CritGuard hold(&gIdleCrit, CritMode::kTry);
    if (!hold.held()) return;
    std::int32_t hint = kTolmIdleWaitMs;
    for (std::int32_t i = 0; i < gIdleCount;) {
        if (gIdle[i].function != nullptr) {
            const std::int32_t r = gIdle[i].function(gIdle[i].userData);
            // The shortest positive answer sets the wait; zero and negative answers leave it
            // alone.
            if (r > 0 && r < hint) hint = r;
            ++i;
        } else {
            const std::int32_t last = gIdleCount - 1;
            // The last entry fills the hole and i stays put, so the moved entry is still handled
            // in this pass: with three entries and a hole at 0, entry 2 moves to 0 and the count
            // becomes 2.
            gIdle[i] = gIdle[last];
            gIdle[last] = {nullptr, nullptr};
            --gIdleCount;
        }
    }
    // Released before sleeping, so other threads can change the list during the wait.
    hold.leave();
    if (wait) TolmEventWaitMs(gIdleEvent, 0, hint);
}

void TolmLibIdleWake() { TolmEventSignal(gIdleEvent); }
