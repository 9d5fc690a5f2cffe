#pragma once

// Broadcast in the background service whenever the process's connectivity changes.

#include <vel/domain/model/Connectivity.h>
#include <vel/domain/modelwire/ConnectivityWire.h>

#include <type_traits>

namespace vel::domain::messages::application {

struct NetworkStateChanged {
    vel::domain::model::Connectivity mUnderlyingState;

    bool operator==(const NetworkStateChanged&) const = default;

    friend constexpr auto wireFields(std::type_identity<NetworkStateChanged>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("mUnderlyingState", &NetworkStateChanged::mUnderlyingState));
    }
};

}  // namespace vel::domain::messages::application
