#pragma once

// The loopback TCP port of an IPC endpoint, and the resolver of a port known
// in advance.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vel::services::ipc {

class IpcPort {
public:
    constexpr IpcPort() = default;
    // Above 65535 is reported and gives no port (0), never a truncated one.
    IpcPort(int64_t port);  // NOLINT: ports are written as plain numbers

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
