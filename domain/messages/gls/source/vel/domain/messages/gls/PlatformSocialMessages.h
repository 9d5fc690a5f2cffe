#pragma once

// Friends lists, block lists and user personas of the other stores' platforms, and the requests
// to update them. Platform numbers, states and presence statuses pass through unread.

#include <vel/domain/messagecore/WireForm.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::gls {

namespace wire = vel::serialization;

struct PlatformFriend {
    std::string titleId;
    uint64_t userId = 0;
    uint32_t state = 0;
    std::string name;
    std::string displayName;
    uint32_t presenceStatus = 0;
    std::string presence;
    std::string avatar;
    bool playingSameTitleFlag = false;

    bool operator==(const PlatformFriend&) const = default;
    friend constexpr auto wireFields(std::type_identity<PlatformFriend>) {
        using F = PlatformFriend;
        return wire::fieldList(
                wire::field("titleId", &F::titleId), wire::field("userId", &F::userId), wire::field("state", &F::state),
                wire::field("name", &F::name), wire::field("displayName", &F::displayName),
                wire::field("presenceStatus", &F::presenceStatus), wire::field("presence", &F::presence),
                wire::field("avatar", &F::avatar), wire::field("playingSameTitleFlag", &F::playingSameTitleFlag));
    }
};

struct PlatformFriendsListUpdate {
    uint32_t platformType = 0;
    std::vector<PlatformFriend> friends;
    bool isEvent = false;

    bool operator==(const PlatformFriendsListUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<PlatformFriendsListUpdate>) {
        using P = PlatformFriendsListUpdate;
        return wire::fieldList(wire::field("platformType", &P::platformType), wire::field("friends", &P::friends),
                               wire::field("isEvent", &P::isEvent));
    }
};

struct PlatformBlockedUser {
    uint64_t userId = 0;
    std::string name;
    std::string displayName;

    bool operator==(const PlatformBlockedUser&) const = default;
    friend constexpr auto wireFields(std::type_identity<PlatformBlockedUser>) {
        using B = PlatformBlockedUser;
        return wire::fieldList(wire::field("userId", &B::userId), wire::field("name", &B::name),
                               wire::field("displayName", &B::displayName));
    }
};

struct PlatformBlockListUpdate {
    uint32_t platformType = 0;
    std::vector<PlatformBlockedUser> blockedUsers;
    bool isEvent = false;

    bool operator==(const PlatformBlockListUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<PlatformBlockListUpdate>) {
        using P = PlatformBlockListUpdate;
        return wire::fieldList(wire::field("platformType", &P::platformType),
                               wire::field("blockedUsers", &P::blockedUsers), wire::field("isEvent", &P::isEvent));
    }
};

struct PlatformUserPersonaUpdate {
    uint32_t platformType = 0;
    uint64_t userId = 0;
    std::string displayName;

    bool operator==(const PlatformUserPersonaUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<PlatformUserPersonaUpdate>) {
        using P = PlatformUserPersonaUpdate;
        return wire::fieldList(wire::field("platformType", &P::platformType), wire::field("userId", &P::userId),
                               wire::field("displayName", &P::displayName));
    }
};

struct DoPlatformFriendsListUpdate {
    uint32_t platformType = 0;
    bool isEvent = false;

    bool operator==(const DoPlatformFriendsListUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<DoPlatformFriendsListUpdate>) {
        using D = DoPlatformFriendsListUpdate;
        return wire::fieldList(wire::field("platformType", &D::platformType), wire::field("isEvent", &D::isEvent));
    }
};

struct DoPlatformBlockListUpdate {
    uint32_t platformType = 0;

    bool operator==(const DoPlatformBlockListUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<DoPlatformBlockListUpdate>) {
        return wire::fieldList(wire::field("platformType", &DoPlatformBlockListUpdate::platformType));
    }
};

struct DoPlatformUserPersonaUpdate {
    uint32_t platformType = 0;

    bool operator==(const DoPlatformUserPersonaUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<DoPlatformUserPersonaUpdate>) {
        return wire::fieldList(wire::field("platformType", &DoPlatformUserPersonaUpdate::platformType));
    }
};

}  // namespace vel::domain::messages::gls
