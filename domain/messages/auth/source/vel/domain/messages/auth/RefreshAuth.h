#pragma once

// Asks the IPC clients to refresh the user's authentication; the service raises it when a
// backend call is refused for lack of valid authentication.

#include <vel/domain/messagecore/WireForm.h>

#include <type_traits>

namespace vel::domain::messages::auth {

struct RefreshAuth {
    bool force = false;  // every sender here sets false; carried unchanged

    bool operator==(const RefreshAuth&) const = default;
    friend constexpr auto wireFields(std::type_identity<RefreshAuth>) {
        return vel::serialization::fieldList(vel::serialization::field("force", &RefreshAuth::force));
    }
};

}  // namespace vel::domain::messages::auth
