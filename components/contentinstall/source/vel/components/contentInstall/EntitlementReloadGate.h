#pragma once

// Entitlement reloads asked for on behalf of a job whose entitlement is missing. Used on the
// content install component's work queue only.

#include <vel/foundation/concurrency/WorkQueueTimer.h>

#include <cstdint>
#include <memory>

namespace vel::components::contentInstall {

struct EntitlementReloadGate {
    // A refresh was asked for and not answered yet.
    bool running = false;
    // Refreshes asked for since the last reset.
    int32_t reloadCounter = 0;
    // The pending refresh; the only strong reference, so dropping it cancels the refresh.
    std::shared_ptr<vel::foundation::WorkQueueTimer> timer;

    void reset();
};

}  // namespace vel::components::contentInstall
