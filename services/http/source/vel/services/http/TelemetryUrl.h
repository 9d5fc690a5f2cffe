#pragma once

#include <string>

namespace vel::services {

// The URL without its user information, query and fragment: what telemetry may carry of it.
// Credentials and signed-URL signatures live in exactly those parts.
std::string telemetryLink(const std::string& url);

}  // namespace vel::services
