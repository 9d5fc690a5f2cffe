/*
 * Counts repeated updater failures by kind in the config store, so that the count outlives the
 * process. reportEvent raises the count and compares it with the configured threshold, and
 * resetEvent sets it back to 0 after a success.
 */
#include <vel/services/updater/UpdaterErrorAccumulator.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>
#include <vel/services/updater/UpdaterUtils.h>

#include <fmt/format.h>

#include <string>

namespace vel::services::updater {

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::utils::Singleton;

// reportEvent and resetEvent both build the key here, so they work on the same counter.
std::string countKey(std::string_view name) { return fmt::format("machine.updaterErrorCount.{}", name); }

}  // namespace

void UpdaterErrorAccumulator::reportEvent(vel::domain::messages::update::PersistentUpdaterError kind) {
    const std::string name(vel::domain::messages::update::toString(kind));
    ConfigSystem& config = Singleton<ConfigSystem>::getMutable();
    const std::string key = countKey(name);
    const int32_t count = config.get<int32_t>(key, 0) + 1;
    const int32_t threshold = config.get<int32_t>(fmt::format("updater.errorCountThreshold.{}", name), 0);
    // A threshold of 0, the default, turns the notification off. With a threshold of 3 and a
    // stored count of 2, this report makes 3, is sent as "fatal" and notifies.
    const bool reached = threshold > 0 && count >= threshold;

    vel::foundation::TelemetryEvent event("updt.thrs.erro");
    event.setParam("estr", name);
    event.setParam("esev", std::string(reached ? "fatal" : "warning"));
    event.setParam("emsg", std::to_string(count));
    event.setParam("update_bucket", retrieveUpdateBucket());
    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }

    if (reached) {
        VEL_LOG(WARN, "{} error threshold[{}] reached[{}]", name, threshold, count);
        mCallback(vel::foundation::SourceLocation{"", "reportEvent", 38});
    }
    // Reaching the threshold does not clear the count, so later reports notify again until
    // resetEvent runs.
    config.set(key, count, ConfigScope::Machine);
}

void UpdaterErrorAccumulator::resetEvent(vel::domain::messages::update::PersistentUpdaterError kind) {
    Singleton<ConfigSystem>::getMutable().set(countKey(vel::domain::messages::update::toString(kind)), int32_t{0},
                                              ConfigScope::Machine);
}

}  // namespace vel::services::updater
