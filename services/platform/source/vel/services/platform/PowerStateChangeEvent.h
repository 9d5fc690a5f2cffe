#pragma once

#include <cstdint>

namespace vel::services::platform {

// 0 is no event: what a registered power-state callback has seen before its first event.
enum class PowerStateChangeEvent : int32_t {
    Suspend = 1,
    Resume = 2,
    UserSessionLogoff = 3,
    SystemSessionEnd = 4,
};

}  // namespace vel::services::platform
