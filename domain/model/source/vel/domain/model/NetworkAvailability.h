#pragma once

#include <vel/domain/model/Connectivity.h>
#include <vel/domain/model/FeatureArea.h>

namespace vel::domain::model {

// The one rule: the machine must be connected (an unstable link counts), and for the
// user-sensitive areas the user must not have gone offline.
constexpr bool isNetworkAvailable(const Connectivity& state, FeatureArea area) {
    const bool reachable =
            state.system == Connectivity::System::Connected || state.system == Connectivity::System::Unstable;
    return reachable && (!isUserSensitive(area) || state.user == Connectivity::User::Default);
}

}  // namespace vel::domain::model
