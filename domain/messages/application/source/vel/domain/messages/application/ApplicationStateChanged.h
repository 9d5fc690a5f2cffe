#pragma once

// The service's application went online or offline; for the service's own components.

#include <vel/domain/messagecore/WireForm.h>

#include <cstdint>
#include <type_traits>

namespace vel::domain::messages::application {

struct ApplicationStateChanged {
    enum : int32_t { kOnline = 1, kOffline = 2 };

    int32_t state = 0;

    bool operator==(const ApplicationStateChanged&) const = default;
    friend constexpr auto wireFields(std::type_identity<ApplicationStateChanged>) {
        return vel::serialization::fieldList(vel::serialization::field("state", &ApplicationStateChanged::state));
    }
};

}  // namespace vel::domain::messages::application
