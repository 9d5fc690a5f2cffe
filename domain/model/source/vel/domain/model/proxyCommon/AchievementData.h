#pragma once

#include <cstdint>
#include <string>

namespace vel::domain::model::proxyCommon {

// One achievement of a store platform, as the integrations report and grant it.
struct AchievementData {
    uint32_t progress = 0;
    std::string achievementId;
    uint32_t totalPointsRequired = 0;
    uint32_t awardCount = 0;

    bool operator==(const AchievementData&) const = default;
};

}  // namespace vel::domain::model::proxyCommon
