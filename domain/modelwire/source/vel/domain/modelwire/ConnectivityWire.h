#pragma once

// Wire form of the connectivity record: the system side, then the user side, each a 32-bit
// integer; neither is range-checked.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Connectivity.h>

#include <type_traits>

namespace vel::domain::model {

constexpr auto wireFields(std::type_identity<Connectivity>) {
    namespace wire = vel::serialization;
    return wire::fieldList(wire::field("system", &Connectivity::system), wire::field("user", &Connectivity::user));
}

}  // namespace vel::domain::model
