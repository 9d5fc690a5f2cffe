#include <vel/services/featureFlags/FeatureFlags.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vel::services::featureFlags {

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::LockedValue;
using vel::foundation::TelemetryEvent;
using vel::foundation::utils::Singleton;

constexpr const char kPersistenceFlag[] = "connectivity_experience_persistence";
constexpr const char kPipeIpcFlag[] = "pipe_ipc_backend";
constexpr const char kUserManualOffline[] = "user.manualOffline";
constexpr const char kAppManualOffline[] = "app.manualOffline";
constexpr const char kLoaded[] = "loaded";

ConfigSystem* store() { return Singleton<ConfigSystem>::getMutableUnchecked(); }

const char* text(bool value) { return value ? "true" : "false"; }

// Names already reported as read before loading; only grows.
LockedValue<std::unordered_set<std::string>>& earlyReads() {
    static LockedValue<std::unordered_set<std::string>> names;
    return names;
}

// Exposure key ("{userId}-{gate}") to the value last reported for it; only grows.
LockedValue<std::unordered_map<std::string, bool>>& exposures() {
    static LockedValue<std::unordered_map<std::string, bool>> reported;
    return reported;
}

void send(const TelemetryEvent& event) {
    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked())
        telemetry->logTelemetryEvent(event);
}

// Whole seconds of the process clock, as milliseconds.
int64_t exposureTimeMs() {
    if (const auto* clock = Singleton<vel::IClock>::getMutableUnchecked()) return clock->nowSeconds() * 1000;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(now).count() * 1000;
}

// Clears inProgressKey when enabledKey is on and it is set; reports the reason.
void clearInProgress(const char* enabledKey, const char* inProgressKey, const char* what, const std::string& reason) {
    ConfigSystem* config = store();
    if (config == nullptr) return;
    if (!config->get<bool>(enabledKey, true) || !config->get<bool>(inProgressKey, false)) return;
    config->set<bool>(inProgressKey, false, ConfigScope::App);
    if (reason.empty()) {
        VEL_LOG(INFO, "{}: cleared {} due to explicit foreground intent", what, inProgressKey);
    } else {
        VEL_LOG(INFO, "{}: cleared {} due to explicit foreground intent [{}]", what, inProgressKey, reason);
    }
}

}  // namespace

FeatureValue getFeatureValue(std::string_view name, bool defaultValue) {
    const ConfigSystem* config = store();
    if (config == nullptr) return FeatureValue{defaultValue, false, {}};
    FeatureValue result;
    result.value = config->get<bool>("features." + std::string(name), defaultValue);
    result.experimentsStatus = config->get<std::string>("experimentSystemStatus", "");
    result.isLoaded = result.experimentsStatus == kLoaded;
    if (result.isLoaded) return result;

    bool first = false;
    {
        auto names = earlyReads().lock();
        first = names->insert(std::string(name)).second;
    }
    // Sent with the set unlocked: a sender that reads a flag comes back here.
    if (first) {
        TelemetryEvent event("expr.flag.erro");
        event.setParam("flag", std::string(name));
        event.setParam("emsg", fmt::format("Flag not loaded, default [{}]", text(defaultValue)));
        send(event);
    }
    VEL_LOG(WARN, "Experiment [{}] with value [{}] is being read before being fully loaded (ExperimentsStatus=[{}])",
            name, text(result.value), result.experimentsStatus);
    return result;
}

bool isFeatureEnabled(std::string_view name, bool defaultValue) {
    const FeatureValue fv = getFeatureValue(name, defaultValue);
    const ConfigSystem* config = store();
    if (config == nullptr) return fv.value;
    const std::string gate = vel::foundation::toLower(name);
    const std::string key = fmt::format("{}-{}", config->get<std::string>("user.userId", ""), gate);
    bool report = false;
    {
        auto reported = exposures().lock();
        auto [at, inserted] = reported->try_emplace(key, fv.value);
        if (inserted || at->second != fv.value) {
            at->second = fv.value;
            report = true;
        }
    }
    if (report) {
        TelemetryEvent event("statsig::gate_exposure");
        event.setParam("gate", gate);
        event.setParam("gateValue", std::string(text(fv.value)));
        event.setParam("time", std::to_string(exposureTimeMs()));
        send(event);
    }
    return fv.value;
}

bool isManualOffline() {
    const ConfigSystem* config = store();
    if (config == nullptr) return false;
    const char* key = isFeatureEnabled(kPersistenceFlag, false) ? kUserManualOffline : kAppManualOffline;
    return config->get<bool>(key, false);
}

void setManualOffline(bool manualOffline) {
    ConfigSystem* config = store();
    if (config == nullptr) return;
    if (isFeatureEnabled(kPersistenceFlag, false)) {
        config->set<bool>(kUserManualOffline, manualOffline, ConfigScope::User);
    } else {
        config->set<bool>(kAppManualOffline, manualOffline, ConfigScope::App, true);
    }
    VEL_LOG(INFO, "Setting manual offline flag [{}]", text(manualOffline));
}

bool usePipeIpcBackend() {
    static const bool answer = [] {
        const bool developer = vel::gDeveloperMode.load();
        if (const ConfigSystem* config = store(); vel::isConfigurableBuild && config != nullptr) {
            const std::string own = fmt::format("qa.{}.usePipeIpcBackend", vel::foundation::getExecutableName());
            if (config->hasKey(own)) return config->get<bool>(own, developer);
            if (config->hasKey("qa.usePipeIpcBackend")) return config->get<bool>("qa.usePipeIpcBackend", developer);
        }
        return isFeatureEnabled(kPipeIpcFlag, developer);
    }();
    return answer;
}

void clearSilentStartOsInProgess(const std::string& reason) {
    clearInProgress("flags.enableStartOnBoot", "app.silentStartOs.inProgress", "Silent start OS", reason);
}

void clearSilentStartInProgress(const std::string& reason) {
    clearSilentStartOsInProgess(reason);
    clearInProgress("app.silentStart.enabled", "app.silentStart.inProgress", "Silent start", reason);
}

}  // namespace vel::services::featureFlags
