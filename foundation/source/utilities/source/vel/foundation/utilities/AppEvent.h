#pragma once

#include <cstdint>

namespace vel::foundation {

// Application events recorded by the telemetry sender.
enum class AppEvent : int32_t {
    FatalAssert = 0,
    ErrorAssert = 1,
    HasSlept = 2,
    HasBeenOffline = 3,
    Count = 4,
};

// "FatalAssert" ... "Count"; any other value reports an Error assertion and gives "Invalid".
const char* toString(AppEvent event);

}  // namespace vel::foundation
