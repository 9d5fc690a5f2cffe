/*
 * Turns update records into JSON text for the config store, and reads the discovery record back
 * from it. updateVersionDiscoveryTimeStats ties the parts together: it loads the stored record,
 * keeps it if it already fits the targeted version, and otherwise writes a new one stamped with
 * the current time.
 */
#include <vel/services/updater/UpdateState.h>

#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utilities/KVPs.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/updater/UpdaterUtils.h>

#include <fmt/format.h>

#include <chrono>

namespace vel::services::updater {

namespace {

using vel::foundation::file::VersionInfo;

// The registered clock comes first; without one the system clock is used, cast to the precision of
// SystemTimePoint.
vel::SystemTimePoint processNow() {
    if (const auto* clock = vel::foundation::utils::Singleton<vel::IClock>::getMutableUnchecked()) return clock->now();
    return std::chrono::time_point_cast<vel::SystemTimePoint::duration>(std::chrono::system_clock::now());
}

}  // namespace

std::string updateInfoStoredForm(const NewUpdateInfo& info) { return toKVPs(info).toJsonString(); }

std::string updateStatsStoredForm(const UpdateStats& stats) {
    vel::KVPs pairs;
    const auto& v = stats.version;
    // A default version is left out of the text, and so is a zero time below; loadUpdateStats
    // reads a missing time back as 0.
    if (!(v == VersionInfo())) pairs.set("version", fmt::format("{}.{}.{}.{}", v.major, v.minor, v.build, v.rev));
    const int64_t seconds =
            std::chrono::duration_cast<std::chrono::seconds>(stats.versionDiscoveryTime.time_since_epoch()).count();
    if (seconds != 0) pairs.set("versionDiscoveryTime", std::to_string(seconds));
    return pairs.toJsonString();
}

vel::Result<UpdateStats, std::string> loadUpdateStats(vel::config::ConfigSystem& config) {
    const std::string text = config.get<std::string>(kUpdateStatsKey, "");
    if (text.empty()) return vel::makeError(std::string("Empty or no update-stats in config"));
    auto object = vel::foundation::json::parseObject(text);
    if (object.isError()) return vel::makeError(object.unwrapErrorUnchecked());
    vel::KVPs pairs;
    pairs.addFromJson(object.peekUnchecked());
    if (pairs.pairs.empty()) return vel::makeError(std::string("Empty KVP"));
    auto version = VersionInfo::parse(pairs.get("version", ""));
    if (version.isError()) return vel::makeError(version.unwrapErrorUnchecked());
    UpdateStats stats;
    stats.version = version.unwrapUnchecked();
    stats.versionDiscoveryTime =
            vel::SystemTimePoint(std::chrono::seconds(getKvpInteger(pairs, "versionDiscoveryTime", 0)));
    return vel::makeOk(std::move(stats));
}

void updateVersionDiscoveryTimeStats(vel::config::ConfigSystem& config, const NewUpdateInfo& info) {
    UpdateStats stats;
    // A record that cannot be loaded is no failure here: the default stats go on and are replaced
    // below.
    if (auto loaded = loadUpdateStats(config); loaded.isError()) {
        VEL_LOG(DEBUG, "Failed to load update-stats, error:[{}]", loaded.peekErrorUnchecked());
    } else {
        stats = loaded.unwrapUnchecked();
    }
    if (stats.version == info.version && stats.versionDiscoveryTime != vel::SystemTimePoint()) return;
    stats.version = info.version;
    // Cut to whole seconds, since the stored form holds no finer part.
    stats.versionDiscoveryTime = std::chrono::time_point_cast<std::chrono::seconds>(processNow());
    config.set(kUpdateStatsKey, updateStatsStoredForm(stats), vel::config::ConfigScope::Machine);
}

}  // namespace vel::services::updater
