#pragma once

#include <string_view>

namespace vel::PlatformUtils {

// Names the calling thread for the system. The first 63 bytes of the name
// count; Linux shows the first 15 of them.
void setCurrentThreadName(std::string_view name);

}  // namespace vel::PlatformUtils
