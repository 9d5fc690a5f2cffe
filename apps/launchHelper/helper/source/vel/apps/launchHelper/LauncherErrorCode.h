#pragma once

#include <cstdint>

namespace vel {

// The launch helper's error codes; the failures themselves come with the service start.
enum class LauncherErrorCode : int32_t {
    Success = 0,
};

}  // namespace vel
