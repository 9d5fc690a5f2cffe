#pragma once

// The user's subscription as the desktop client reports it: level and status by their numbers
// (texts: convertLevel, convertStatus), its end, and whether it is a trial.

#include <chrono>
#include <cstdint>

namespace vel::domain::model::personae {

struct SubscriptionInfo {
    using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

    int32_t level = 1;   // NONE
    int32_t status = 0;  // UNKNOWN
    SystemTime end{};
    bool isTrial = false;

    bool operator==(const SubscriptionInfo&) const = default;
};

}  // namespace vel::domain::model::personae
