#pragma once

// The browser profile's cache folder, recorded by the shared request context once the browser
// reports it and read by the GPU crash-loop recovery on a browser thread. Any thread.

#include <string>

namespace vel::services::cefUtils {

// Empty until set, and again after an empty set.
std::string getProfileCachePath();
void setProfileCachePath(std::string path);

}  // namespace vel::services::cefUtils
