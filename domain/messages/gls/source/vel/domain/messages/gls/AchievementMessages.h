#pragma once

// Achievement and access-token requests, the achievement grants of each store and their answers.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/EpicAccessToken.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/proxyCommon/AchievementData.h>
#include <vel/domain/modelwire/ContentWire.h>
#include <vel/domain/modelwire/PlatformWire.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::gls {

namespace wire = vel::serialization;

struct GetUserAchievementsRequest {
    model::OfferId offerId;

    bool operator==(const GetUserAchievementsRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<GetUserAchievementsRequest>) {
        return wire::fieldList(wire::field("offerId", &GetUserAchievementsRequest::offerId));
    }
};

struct GetEgsAchievementsRequest {
    model::OfferId offerId;

    bool operator==(const GetEgsAchievementsRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<GetEgsAchievementsRequest>) {
        return wire::fieldList(wire::field("offerId", &GetEgsAchievementsRequest::offerId));
    }
};

struct GetXboxAchievementsRequest {
    model::OfferId offerId;

    bool operator==(const GetXboxAchievementsRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<GetXboxAchievementsRequest>) {
        return wire::fieldList(wire::field("offerId", &GetXboxAchievementsRequest::offerId));
    }
};

// A request by its type alone: "{}" and an empty payload.
struct GetEpicAccessTokenRequest {
    bool operator==(const GetEpicAccessTokenRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<GetEpicAccessTokenRequest>) {
        return wire::fieldList<GetEpicAccessTokenRequest>();
    }
};

struct GrantSteamAchievement {
    std::string achievementId;
    uint32_t progress = 0;

    bool operator==(const GrantSteamAchievement&) const = default;
    friend constexpr auto wireFields(std::type_identity<GrantSteamAchievement>) {
        using G = GrantSteamAchievement;
        return wire::fieldList(wire::field("achievementId", &G::achievementId), wire::field("progress", &G::progress));
    }
};

struct GrantEgsAchievement {
    std::string achievementId;
    uint32_t progress = 0;

    bool operator==(const GrantEgsAchievement&) const = default;
    friend constexpr auto wireFields(std::type_identity<GrantEgsAchievement>) {
        using G = GrantEgsAchievement;
        return wire::fieldList(wire::field("achievementId", &G::achievementId), wire::field("progress", &G::progress));
    }
};

struct GrantXboxAchievement {
    model::OfferId offerId;
    model::proxyCommon::AchievementData achievement;

    bool operator==(const GrantXboxAchievement&) const = default;
    friend constexpr auto wireFields(std::type_identity<GrantXboxAchievement>) {
        using G = GrantXboxAchievement;
        return wire::fieldList(wire::field("offerId", &G::offerId), wire::field("achievement", &G::achievement));
    }
};

struct GetUserAchievementsResponse {
    std::vector<model::proxyCommon::AchievementData> achievements;

    bool operator==(const GetUserAchievementsResponse&) const = default;
    friend constexpr auto wireFields(std::type_identity<GetUserAchievementsResponse>) {
        return wire::fieldList(wire::field("achievements", &GetUserAchievementsResponse::achievements));
    }
};

struct GetEgsAchievementsResponse {
    std::vector<model::proxyCommon::AchievementData> achievements;

    bool operator==(const GetEgsAchievementsResponse&) const = default;
    friend constexpr auto wireFields(std::type_identity<GetEgsAchievementsResponse>) {
        return wire::fieldList(wire::field("achievements", &GetEgsAchievementsResponse::achievements));
    }
};

struct GetXboxAchievementsResponse {
    model::OfferId offerId;
    std::vector<model::proxyCommon::AchievementData> achievements;

    bool operator==(const GetXboxAchievementsResponse&) const = default;
    friend constexpr auto wireFields(std::type_identity<GetXboxAchievementsResponse>) {
        using R = GetXboxAchievementsResponse;
        return wire::fieldList(wire::field("offerId", &R::offerId), wire::field("achievements", &R::achievements));
    }
};

struct GetEpicAccessTokenResponse {
    model::EpicAccessToken accessToken;

    bool operator==(const GetEpicAccessTokenResponse&) const = default;
    friend constexpr auto wireFields(std::type_identity<GetEpicAccessTokenResponse>) {
        return wire::fieldList(wire::field("accessToken", &GetEpicAccessTokenResponse::accessToken));
    }
};

}  // namespace vel::domain::messages::gls
