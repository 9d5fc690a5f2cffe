#pragma once

// Feature flags and the manual-offline switch. Every call reads the process's configuration
// store (Singleton<vel::config::ConfigSystem>) afresh; before the store exists the flags answer
// their defaults and the switch reads false and cannot be set. Any thread may call.

#include <string_view>

namespace vel::services::featureFlags {

// "features.<name>" as a boolean, else defaultValue.
bool isFeatureEnabled(std::string_view name, bool defaultValue);

// "user.manualOffline" when the flag "connectivity_experience_persistence" is on, else
// "app.manualOffline"; false when absent.
bool isManualOffline();
// Writes the key isManualOffline reads (the user key in the base layer, the application key in
// the override layer) and logs "Setting manual offline flag [{}]".
void setManualOffline(bool manualOffline);

}  // namespace vel::services::featureFlags
