#pragma once

// The Steam launch that the content install component reconciles first, before the full pass
// over every entitlement. Used on the component's work queue only.

namespace vel::components::contentInstall {

class SteamLaunchInstallPriority {
public:
    // Forgets the recorded request, the prioritized offer, the completion and the match.
    void reset() {}
};

}  // namespace vel::components::contentInstall
