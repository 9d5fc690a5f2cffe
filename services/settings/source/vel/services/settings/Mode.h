#pragma once

// The application mode, kept as "app.mode" in the process's configuration store
// (Singleton<vel::config::ConfigSystem>), and the settings of luna mode. Every write goes to the
// store's base layer under the application scope and notifies its change event; an override of
// the same key still wins reads. No state of its own: any thread may call, the store serialises.
// Without a store, writes are dropped and reads answer their defaults.

#include <vel/foundation/result/Result.h>

#include <string>
#include <string_view>

namespace vel::services::settings {

// Exactly one, once, by the application core at start-up. Luna mode also writes its settings
// table and, in a configurable build when "qa.forceLunaLocale" (default "en_US" under
// "qa.forceLunaMode") is set, the luna locale.
void setNormalMode();
void setLunaMode();
void setTamberMode();

// Writes "app.mode" and hands the mode to the telemetry sender, when there is one.
void setMode(std::string_view mode);
// "" and a WARN on every call before a mode was set.
std::string getMode();
// Compared ignoring case.
bool isLunaMode();
bool isTamberMode();
// The Tamber edition is never installed here.
bool isTamberInstalled();

// "lunaLocale" (with '_' for '-'), then "location.language" and "app.user.language" from the
// locale's language ("en" when the table has none).
void setLunaLocale(const std::string& locale);
// "qa.locationOverride" from the token's country, "CA" when it has none.
void setLunaCountryFromToken(const std::string& token);
// The token's "countryCode", two ASCII letters. The signature is not checked: the country is a
// hint from the cloud host, never a verified claim.
vel::Result<std::string, std::string> decodeLunaCountry(const std::string& token);

}  // namespace vel::services::settings
