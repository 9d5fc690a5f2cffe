#pragma once

// What the IPC ends share inside the library.

#include <cstdint>

namespace ZelIPCInternal {

// The wake-up: a data message of four zero bytes.
inline constexpr uint8_t kWakeUp[4] = {};

template <typename T>
void destroy(T*& object) {
    delete object;
    object = nullptr;
}

}  // namespace ZelIPCInternal
