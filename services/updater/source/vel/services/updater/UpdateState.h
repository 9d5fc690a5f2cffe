#pragma once

// What the updater keeps in the machine scope across restarts besides the update-info cache:
// the version whose discovery was recorded, and when.

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/services/updater/discovery/NewUpdateInfo.h>

#include <cstdint>
#include <string>

namespace vel::services::updater {

inline constexpr const char* kUpdateInfoCacheKey = "machine.updateInfo";
inline constexpr const char* kUpdateStatsKey = "machine.telemetry.updateStats";

struct UpdateStats {
    vel::foundation::file::VersionInfo version;
    vel::SystemTimePoint versionDiscoveryTime{};  // whole seconds; 0: none
};

struct UpdateInfoCacheError {
    std::string message;
    int32_t code = 0;
};

// Compact JSON of strings, members sorted.
std::string updateInfoStoredForm(const NewUpdateInfo& info);
std::string updateStatsStoredForm(const UpdateStats& stats);
vel::Result<UpdateStats, std::string> loadUpdateStats(vel::config::ConfigSystem& config);
// Keeps the first discovery time of the targeted version.
void updateVersionDiscoveryTimeStats(vel::config::ConfigSystem& config, const NewUpdateInfo& info);

}  // namespace vel::services::updater
