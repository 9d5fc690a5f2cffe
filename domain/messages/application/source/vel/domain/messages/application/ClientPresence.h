#pragma once

// Whether the desktop client runs, is connected, where it serves games and whether it is seen;
// and the comings and goings of the service's IPC clients.

#include <vel/domain/messagecore/WireForm.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace vel::domain::messages::application {

struct CheckClientRunning {
    bool rtpLaunchPending = false;  // an RTP game launch waits for the desktop client

    bool operator==(const CheckClientRunning&) const = default;
    friend constexpr auto wireFields(std::type_identity<CheckClientRunning>) {
        return vel::serialization::fieldList(
                vel::serialization::field("rtpLaunchPending", &CheckClientRunning::rtpLaunchPending));
    }
};

struct ClientRunningStatus {
    bool running = false;

    bool operator==(const ClientRunningStatus&) const = default;
    friend constexpr auto wireFields(std::type_identity<ClientRunningStatus>) {
        return vel::serialization::fieldList(vel::serialization::field("running", &ClientRunningStatus::running));
    }
};

// The desktop client's first connection opened; stays inside the service.
struct ClientConnected {
    bool operator==(const ClientConnected&) const = default;
    friend constexpr auto wireFields(std::type_identity<ClientConnected>) {
        return vel::serialization::fieldList<ClientConnected>();
    }
};

// The desktop client's last connection closed.
struct ClientDisconnected {
    bool operator==(const ClientDisconnected&) const = default;
    friend constexpr auto wireFields(std::type_identity<ClientDisconnected>) {
        return vel::serialization::fieldList<ClientDisconnected>();
    }
};

// Any IPC client connected or disconnected, by the name it gave.
struct IpcClientConnectionChanged {
    std::string clientName;
    bool isConnected = false;

    bool operator==(const IpcClientConnectionChanged&) const = default;
    friend constexpr auto wireFields(std::type_identity<IpcClientConnectionChanged>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("clientName", &IpcClientConnectionChanged::clientName),
                               wire::field("isConnected", &IpcClientConnectionChanged::isConnected));
    }
};

struct ClientProcessId {
    uint32_t processId = 0;

    bool operator==(const ClientProcessId&) const = default;
    friend constexpr auto wireFields(std::type_identity<ClientProcessId>) {
        return vel::serialization::fieldList(vel::serialization::field("processId", &ClientProcessId::processId));
    }
};

struct ClientPemxPort {
    uint32_t pemxPort = 0;

    bool operator==(const ClientPemxPort&) const = default;
    friend constexpr auto wireFields(std::type_identity<ClientPemxPort>) {
        return vel::serialization::fieldList(vel::serialization::field("pemxPort", &ClientPemxPort::pemxPort));
    }
};

struct ClientVisibilityChanged {
    bool isVisible = false;

    bool operator==(const ClientVisibilityChanged&) const = default;
    friend constexpr auto wireFields(std::type_identity<ClientVisibilityChanged>) {
        return vel::serialization::fieldList(
                vel::serialization::field("isVisible", &ClientVisibilityChanged::isVisible));
    }
};

}  // namespace vel::domain::messages::application
