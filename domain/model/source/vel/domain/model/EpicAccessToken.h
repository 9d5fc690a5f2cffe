#pragma once

#include <vel/foundation/utilities/Clock.h>

#include <chrono>
#include <string>

namespace vel::domain::model {

// An access token of the Epic store and the steady-clock moment at which it stops being valid.
// A new token expires now: it reads the clock when made.
struct EpicAccessToken {
    std::string value;
    SteadyTimePoint expiresAt = std::chrono::steady_clock::now();

    bool operator==(const EpicAccessToken&) const = default;
};

}  // namespace vel::domain::model
