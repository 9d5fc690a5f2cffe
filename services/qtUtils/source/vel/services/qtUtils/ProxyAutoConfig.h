#pragma once

// The embedded browser's proxy, as a proxy auto-config (PAC) script: whether one is in force, the
// script, and the file it is written to (one per executable, in the developer-settings folder).

#include <string>

namespace vel::config {
class ConfigSystem;
}

namespace vel::services::qtUtils {

// "qa.http.proxy" (configurable builds only) forces a proxy for every request; otherwise
// "app.httpProxy" is honoured outside production. Either must be a URL with a port.
bool isProxyEnabled(const vel::config::ConfigSystem& config);

// With a forced proxy every request goes through it; otherwise only the hosts of
// "app.proxyAllowedHosts" do, compared with the request's host lower-cased, as written. An item
// holding anything but host-name characters is left out (WARN).
std::string generatePacScript(const vel::config::ConfigSystem& config);

// "proxy_<executable name>.pac" in the developer-settings folder; "" when that has no path.
std::string getPacFilePath();

// Writes the script, replacing the file whole; false when the write failed (an older file then
// stays as it was).
bool createPacFile(const vel::config::ConfigSystem& config, const std::string& path);

}  // namespace vel::services::qtUtils
