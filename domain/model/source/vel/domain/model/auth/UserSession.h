#pragma once

// Whether an AuthInfo makes a usable session, and one that can go online; the age gate of a
// title and the child-or-unknown test. The checks read the given record and the steady clock
// (through one seam tests set) and keep no state; any thread may call them.

#include <vel/domain/model/auth/AuthInfo.h>
#include <vel/foundation/result/Result.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace vel::domain::model::auth {

// Logged and compared as numbers.
enum class UserSessionError : int32_t {
    NoAuthInfo = 0,
    NotAuthenticated = 1,
    NoSessionId = 2,
    NoUserId = 3,
    NoAccessToken = 4,
    OfflineToken = 5,
    TokenExpired = 6,
};

inline constexpr const char* kOfflineAccessToken = "offline";

// A user id and a session id.
vel::Result<void, UserSessionError> validateUserSession(const std::shared_ptr<const AuthInfo>& info);
// Also signed in with a token that is neither "offline" nor expired.
vel::Result<void, UserSessionError> validateOnlineUserSession(const std::shared_ptr<const AuthInfo>& info);
// The locked record, held through the check.
vel::Result<std::shared_ptr<const AuthInfo>, UserSessionError> getUserSession(
        const std::weak_ptr<const AuthInfo>& info);
vel::Result<std::shared_ptr<const AuthInfo>, UserSessionError> getOnlineUserSession(
        const std::weak_ptr<const AuthInfo>& info);

// ADULT never, TEEN when "title.ageGateCountries" names the user's geo country (ASCII case
// ignored), anyone else always.
bool isAgeGated(const AuthInfo& info);
// True unless TEEN or ADULT.
bool isChildOrUnknownAge(const AuthInfo& info);

namespace detail {
using SteadyNow = AuthInfo::SteadyTime (*)();
// The clock the expiry check reads; null restores the steady clock.
void setSteadyNowForTesting(SteadyNow now);
}  // namespace detail

}  // namespace vel::domain::model::auth
