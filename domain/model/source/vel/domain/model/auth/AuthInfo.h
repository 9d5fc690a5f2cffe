#pragma once

// The signed-in user's authentication state: signed in or not, the access token with its
// lifetime and the clock readings it is counted from, the user and session ids, the age group and
// the countries. The token formats as a mask wherever the record is logged.

#include <vel/domain/model/auth/AccessToken.h>
#include <vel/domain/model/auth/AuthEnums.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace vel::domain::model::auth {

struct AuthInfo {
    using SteadyTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
    using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

    bool authenticated = false;
    bool isInvisible = false;
    AccessToken accessToken;  // "offline" for an offline session
    SteadyTime expiresAt{};   // on the holder's monotonic clock
    std::chrono::milliseconds expiresIn{0};
    SystemTime systemClock{};   // the system clock when the lifetime started
    SystemTime trustedClock{};  // the trusted clock at the same moment; the epoch when none
    uint64_t tokenDataHash = 0;
    std::string userId;
    std::string sessionId;
    AgeGroup ageGroup = AgeGroup::None;
    bool ageVerified = false;
    std::string geoCountry;
    std::string accountCountry;
    uint32_t loginSource = 0;
    bool networkOnline = false;
    ReMeState reMe = ReMeState::NotApplicable;
    bool needsTosAcceptance = false;

    bool operator==(const AuthInfo&) const = default;
};

}  // namespace vel::domain::model::auth

// One log line of the record; the token shows as its mask.
template <>
struct fmt::formatter<vel::domain::model::auth::AuthInfo> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const vel::domain::model::auth::AuthInfo& info, FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::format_to(ctx.out(),
                              "authenticated=[{}] userId=[{}] sessionId=[{}] accessToken=[{}] expiresIn=[{}ms] "
                              "ageGroup=[{}] geoCountry=[{}] accountCountry=[{}] networkOnline=[{}] reMe=[{}]",
                              info.authenticated, info.userId, info.sessionId, info.accessToken, info.expiresIn.count(),
                              static_cast<int32_t>(info.ageGroup), info.geoCountry, info.accountCountry,
                              info.networkOnline, static_cast<int32_t>(info.reMe));
    }
};
