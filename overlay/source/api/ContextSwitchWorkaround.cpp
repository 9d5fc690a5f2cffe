/*
 * Two flags remember which side has reset since the last contextValid, which compares and clears
 * them; while the API is enabled and in use, a reset on one side alone is a mismatch.
 */
#include <api/ContextSwitchWorkaround.h>
#include <api/ZelAPI.h>

#include <atomic>

namespace ContextSwitchWorkaround {

namespace {

std::atomic<bool> sInitialCall{false};
std::atomic<bool> gAppResetCalled{false};
std::atomic<bool> gApiResetCalled{false};

}  // namespace

void callAppReset() {
    // exchange returns the previous value, so the first call sets the flag and leaves here.
    if (!sInitialCall.exchange(true)) return;
    gAppResetCalled.store(true);
}

void callApiReset() { gApiResetCalled.store(true); }

bool contextValid() {
    const bool valid = !gIsZelAPIInUse || !gIsZelEnabled || gAppResetCalled.load() == gApiResetCalled.load();
    gAppResetCalled.store(false);
    gApiResetCalled.store(false);
    return valid;
}

void resetForTests() {
    sInitialCall.store(false);
    gAppResetCalled.store(false);
    gApiResetCalled.store(false);
}

}  // namespace ContextSwitchWorkaround
