#pragma once

// The loopback TCP port of an IPC endpoint, and the resolver of a port known
// in advance.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

namespace vel::services::ipc {

template <class Number>
constexpr bool isPortInRange(Number portNumber) {
    if constexpr (std::is_signed_v<Number>) {
        if (portNumber < 0) return false;
    }
    return static_cast<unsigned long long>(portNumber) <= 65535;
}

class IpcPort {
public:
    constexpr IpcPort() = default;
    constexpr IpcPort(uint16_t port) : mValue(port) {}  // NOLINT: ports are written as plain numbers
    // A number outside 0..65535 is reported (Fatal) and keeps its low 16 bits.
    IpcPort(int port);            // NOLINT
    IpcPort(unsigned int port);   // NOLINT
    IpcPort(long port);           // NOLINT
    IpcPort(unsigned long port);  // NOLINT

    // The port held by the setting key; a missing key is reported (Fatal) and gives 0.
    static IpcPort fromConfig(const std::string& configFlag);

    constexpr uint16_t value() const { return mValue; }
    constexpr bool isNone() const { return mValue == 0; }

    constexpr bool operator==(const IpcPort&) const = default;

private:
    uint16_t mValue = 0;
};

std::string toString(IpcPort port);

// A resolver that always yields port.
std::function<IpcPort()> fixedIpcPort(IpcPort port);

}  // namespace vel::services::ipc

template <>
struct fmt::formatter<vel::services::ipc::IpcPort> : fmt::formatter<unsigned> {
    template <class Context>
    auto format(const vel::services::ipc::IpcPort& port, Context& context) const {
        return fmt::formatter<unsigned>::format(port.value(), context);
    }
};
