#pragma once

#include <cstdint>

namespace vel::domain::model {

// The product feature areas that ask whether they may use the network; only their numbers are
// fixed (2 client self-update, 8 server-time synchronisation, 12 external requests, 25 telemetry).
enum class FeatureArea : int32_t {};

// Areas for which the user's offline choice counts, not only the machine's connectivity.
constexpr bool isUserSensitive(FeatureArea area) {
    switch (static_cast<int32_t>(area)) {
    case 15:
    case 16:
    case 18:
    case 20:
    case 22:
    case 23:
    case 24: return true;
    default: return false;
    }
}

}  // namespace vel::domain::model
