#pragma once

#include <cstdint>

namespace vel::domain::model {

// The process's view of connectivity: can the machine reach the network, and has the user or
// the service put the application offline. Fits one 64-bit word, so it can be swapped atomically.
struct Connectivity {
    enum class System : int32_t { Connected = 0, Unstable = 1, Disconnected = 2 };
    enum class User : int32_t { Default = 0, ManualOffline = 1, ForcedOffline = 2 };

    System system = System::Connected;
    User user = User::Default;

    friend bool operator==(const Connectivity&, const Connectivity&) = default;
};

}  // namespace vel::domain::model
