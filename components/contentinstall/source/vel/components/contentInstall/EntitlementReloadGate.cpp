/*
 * Returning the gate to idle also drops the timer, which cancels a refresh that is still pending.
 */
#include <vel/components/contentInstall/EntitlementReloadGate.h>

#include <vel/services/logging/Log.h>

namespace vel::components::contentInstall {

void EntitlementReloadGate::reset() {
    VEL_LOG(DEBUG, "Entitlement Reload gate reset");
    running = false;
    reloadCounter = 0;
    timer.reset();
}

}  // namespace vel::components::contentInstall
