#pragma once

// The service's announcement of a change of the signed-in user's session, with the object-cache
// id under which the session's AuthInfo is found. Receivers report any other event type as
// unexpected.

#include <vel/domain/messagecore/WireForm.h>

#include <cstdint>
#include <type_traits>

namespace vel::domain::messages::application {

struct UserSessionChanged {
    static constexpr int32_t kStarted = 1;
    static constexpr int32_t kEnded = 2;
    static constexpr int32_t kModified = 3;
    static constexpr int32_t kExpired = 4;

    int32_t eventType = 0;
    uint64_t userSessionCacheId = 0;  // 0 in the ended event

    bool operator==(const UserSessionChanged&) const = default;
    friend constexpr auto wireFields(std::type_identity<UserSessionChanged>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("eventType", &UserSessionChanged::eventType),
                               wire::field("userSessionCacheId", &UserSessionChanged::userSessionCacheId));
    }
};

}  // namespace vel::domain::messages::application
