#pragma once

// The built-in Ethernet interfaces, as the I/O registry's "IOBuiltin" Ethernet matches: below the
// kernel's net class folder, each interface with a "device" link that does not lead through a USB
// bus, "type" 1 (ARPHRD_ETHER) and "addr_assign_type" 0 (a permanent address).

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vel::platform {

inline constexpr const char kNetClassFolder[] = "/sys/class/net";

using HardwareAddress = std::array<uint8_t, 6>;

// The hardware addresses in folder order; nothing when the folder cannot be listed. An interface
// whose files cannot be read is left out.
std::optional<std::vector<HardwareAddress>> builtinEthernetAddresses(const char* netClassFolder = kNetClassFolder);

}  // namespace vel::platform
