#pragma once

// Every platform-integration message by its short name, and a few filled and default rows of each.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/gls/AchievementMessages.h>
#include <vel/domain/messages/gls/GameInviteMessages.h>
#include <vel/domain/messages/gls/PlatformGameInviteAccepted.h>
#include <vel/domain/messages/gls/PlatformSocialMessages.h>
#include <vel/domain/messages/gls/SteamMessages.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vel::domain::messages::gls::test {

namespace messaging = vel::foundation::messaging;

template <class... M>
struct Types {};

using AllMessages =
        Types<GetUserAchievementsRequest, GetEgsAchievementsRequest, GetXboxAchievementsRequest,
              GetEpicAccessTokenRequest, GrantSteamAchievement, GrantEgsAchievement, GrantXboxAchievement,
              GetUserAchievementsResponse, GetEgsAchievementsResponse, GetXboxAchievementsResponse,
              GetEpicAccessTokenResponse, SetSteamLocale, SteamPurchaseConfirmation, SteamOverlayStateChanged,
              SteamOverlayToStore, DoShowSteamProfileOverlay, DoSteamPresenceUpdate, DoSendSteamGameInvite,
              SteamGameInviteResult, PlatformFriendsListUpdate, PlatformBlockListUpdate, PlatformUserPersonaUpdate,
              DoPlatformFriendsListUpdate, DoPlatformBlockListUpdate, DoPlatformUserPersonaUpdate,
              PlatformGameInviteAccepted, PlatformGameInviteResult, DoPlatformActivityUpdate, DoSendPlatformGameInvite,
              DoCancelPlatformGameInvite>;

template <class M>
std::string shortName() {
    const std::string_view full = messaging::detail::ConcreteMessage<M>::kTypeName;
    return std::string(full.substr(full.rfind(':') + 1));
}

using Factory = vel::Result<messaging::MessagePtr, std::string> (*)(const std::string& payload);

// What a test needs of one message type without naming it.
struct Kind {
    std::string qualifiedName;
    Factory binary;
    Factory json;
    // The record both messages hold is the same.
    std::function<bool(const messaging::Message&, const messaging::Message&)> same;
};

template <class... M>
std::map<std::string, Kind> kindsOf(Types<M...>) {
    std::map<std::string, Kind> kinds;
    ((kinds[shortName<M>()] = Kind{std::string(messaging::detail::ConcreteMessage<M>::kTypeName),
                                   &messaging::makeMessageFromBinary<M>, &messaging::makeMessageFromJson<M>,
                                   [](const messaging::Message& a, const messaging::Message& b) {
                                       return *a.get<M>() == *b.get<M>();
                                   }}),
     ...);
    return kinds;
}

inline const std::map<std::string, Kind>& kinds() {
    static const auto all = kindsOf(AllMessages{});
    return all;
}

struct Row {
    std::string name;
    messaging::MessagePtr message;
};

template <class M>
Row row(M value) {
    return {shortName<M>(), std::make_shared<const messaging::detail::ConcreteMessage<M>>(std::move(value))};
}

inline std::vector<Row> fixedRows() {
    using model::OfferId;
    using model::proxyCommon::AchievementData;
    constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
    constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
    const AchievementData full{kMax32, "ach \"one\"\n\\", kMax32, 7};
    const PlatformFriend someFriend{"title-1", kMax64, kMax32, "n\x01", "Disp\xc3\xa9", 3, "in game", "av.png", true};
    const auto at = [](int64_t count) { return SteadyTimePoint(std::chrono::nanoseconds(count)); };
    model::EpicAccessToken token{"tok.\"x\"", at(std::numeric_limits<int64_t>::min())};
    model::EpicAccessToken later{"", at(std::numeric_limits<int64_t>::max())};
    return {
            row(GetUserAchievementsRequest{}),
            row(GetUserAchievementsRequest{OfferId("OFR.1")}),
            row(GetEgsAchievementsRequest{OfferId("OFR.2")}),
            row(GetXboxAchievementsRequest{OfferId(std::string("a\0b", 3))}),
            row(GetEpicAccessTokenRequest{}),
            row(GrantSteamAchievement{"ACH_WIN", kMax32}),
            row(GrantEgsAchievement{}),
            row(GrantXboxAchievement{}),
            row(GrantXboxAchievement{OfferId("OFR.3"), full}),
            row(GetUserAchievementsResponse{}),
            row(GetUserAchievementsResponse{{full, AchievementData{}}}),
            row(GetEgsAchievementsResponse{{AchievementData{1, "e", 2, 3}}}),
            row(GetXboxAchievementsResponse{}),
            row(GetXboxAchievementsResponse{OfferId("OFR.4"), {full, full, AchievementData{}}}),
            row(GetEpicAccessTokenResponse{token}),
            row(GetEpicAccessTokenResponse{later}),
            row(GetEpicAccessTokenResponse{{"t", at(-5)}}),
            row(SetSteamLocale{}),
            row(SetSteamLocale{"pt_BR"}),
            row(SteamPurchaseConfirmation{kMax64, true}),
            row(SteamOverlayStateChanged{true}),
            row(SteamOverlayToStore{}),
            row(SteamOverlayToStore{"1234", OfferId("OFR.5"), true, -1}),
            row(SteamOverlayToStore{"", OfferId(), false, std::numeric_limits<int32_t>::min()}),
            row(DoShowSteamProfileOverlay{kMax64}),
            row(DoSteamPresenceUpdate{}),
            row(DoSteamPresenceUpdate{"In menus", "s-1"}),
            row(DoSendSteamGameInvite{{1, kMax64}, "+connect 1.2.3.4", 9}),
            row(DoSendSteamGameInvite{}),
            row(SteamGameInviteResult{{1, 2}, true, 7}),
            row(PlatformFriendsListUpdate{}),
            row(PlatformFriendsListUpdate{kMax32, {someFriend, PlatformFriend{}, someFriend}, true}),
            row(PlatformBlockListUpdate{}),
            row(PlatformBlockListUpdate{2, {{5, "ab", ""}}, true}),
            row(PlatformBlockListUpdate{3, {{kMax64, "x", "y"}, {0, "", "\t"}}, false}),
            row(PlatformUserPersonaUpdate{}),
            row(PlatformUserPersonaUpdate{kMax32, kMax64, "Persona"}),
            row(DoPlatformFriendsListUpdate{2, true}),
            row(DoPlatformBlockListUpdate{4}),
            row(DoPlatformUserPersonaUpdate{kMax32}),
            row(PlatformGameInviteAccepted{2, "abc", 7, true}),
            row(PlatformGameInviteAccepted{9, "", kMax64, false}),
            row(PlatformGameInviteResult{{1, 2}, true, 7, false}),
            row(PlatformGameInviteResult{}),
            row(DoPlatformActivityUpdate{}),
            row(DoPlatformActivityUpdate{"lobby:7", true}),
            row(DoSendPlatformGameInvite{}),
            row(DoSendPlatformGameInvite{{kMax64, 0, 3}, "conn", true, kMax64, at(-1), true}),
            row(DoSendPlatformGameInvite{{}, "", false, 1, at(std::numeric_limits<int64_t>::max()), false}),
            row(DoCancelPlatformGameInvite{kMax64}),
    };
}

}  // namespace vel::domain::messages::gls::test
