#pragma once

#include <string_view>

namespace vel::PlatformUtils {

// Names the calling thread for the system, which keeps the first 15 bytes of the name; the
// rest is dropped.
void setCurrentThreadName(std::string_view name);

}  // namespace vel::PlatformUtils
