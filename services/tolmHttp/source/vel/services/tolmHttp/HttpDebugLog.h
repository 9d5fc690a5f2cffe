#pragma once

// The three debug switches of the HTTP layer ("qa.http.logRequestHeaders",
// "qa.http.logResponseHeaders", "qa.http.logRequestBody") and the masking of what they log.
// The switches are read only in a configurable build, once per process at first use; a release
// build never logs headers or bodies.

#include <string>
#include <string_view>

namespace vel::config {
class ConfigSystem;
}

namespace vel::services::tolmHttp {

struct HttpDebugSwitches {
    bool logRequestHeaders = false;
    bool logResponseHeaders = false;
    bool logRequestBody = false;
};

// All false unless configurable and a configuration is given.
HttpDebugSwitches readHttpDebugSwitches(const vel::config::ConfigSystem* config, bool configurable);
// The process's switches, read from the process configuration on first use. Any thread.
HttpDebugSwitches httpDebugSwitches();

// The header block with the values of Authorization, Cookie, Set-Cookie and
// STATSIG-API-KEY replaced by the redaction mask.
std::string maskHeaderSecrets(std::string_view headerText);
// Every byte that is not printable ASCII as '.', then the token masks.
std::string printableMasked(std::string_view bytes);
// Every byte that is not printable ASCII as '.'.
std::string toPrintable(std::string_view bytes);

namespace detail {
// The next httpDebugSwitches call reads the configuration again.
void resetHttpDebugSwitchesForTesting();
}  // namespace detail

}  // namespace vel::services::tolmHttp
