#include <vel/services/featureFlags/FeatureFlags.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <string>

namespace vel::services::featureFlags {

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;

constexpr const char kPersistenceFlag[] = "connectivity_experience_persistence";
constexpr const char kUserManualOffline[] = "user.manualOffline";
constexpr const char kAppManualOffline[] = "app.manualOffline";

ConfigSystem* store() { return vel::foundation::utils::Singleton<ConfigSystem>::getMutableUnchecked(); }

}  // namespace

bool isFeatureEnabled(std::string_view name, bool defaultValue) {
    const ConfigSystem* config = store();
    if (config == nullptr) return defaultValue;
    return config->get<bool>("features." + std::string(name), defaultValue);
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
    VEL_LOG(INFO, "Setting manual offline flag [{}]", manualOffline ? "true" : "false");
}

}  // namespace vel::services::featureFlags
