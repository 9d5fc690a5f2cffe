#pragma once

// A game invitation from another platform that the user accepted.

#include <vel/domain/messagecore/WireForm.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace vel::domain::messages::gls {

struct PlatformGameInviteAccepted {
    uint32_t platformType = 0;
    std::string payload;
    uint64_t fromUserId = 0;
    bool initial = false;

    bool operator==(const PlatformGameInviteAccepted&) const = default;

    friend constexpr auto wireFields(std::type_identity<PlatformGameInviteAccepted>) {
        namespace wire = vel::serialization;
        using P = PlatformGameInviteAccepted;
        return wire::fieldList(wire::field("platformType", &P::platformType), wire::field("payload", &P::payload),
                               wire::field("fromUserId", &P::fromUserId), wire::field("initial", &P::initial));
    }
};

}  // namespace vel::domain::messages::gls
