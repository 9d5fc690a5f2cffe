/*
 * Decides whether an auth record is a usable session and whether its user is age-gated. The four
 * session functions share one ordered check: the validate pair takes a shared pointer, while the
 * get pair first locks a weak one and hands the locked record back. A flag adds the online
 * conditions, the last of which compares the token's expiry with a replaceable clock. The age
 * tests look at the age group first and consult the configuration just for teens.
 */
#include <vel/config/ConfigSystem.h>
#include <vel/domain/model/auth/UserSession.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>

#include <atomic>
#include <string>
#include <vector>

namespace vel::domain::model::auth {

namespace {

// Null selects the real steady clock. Atomic, because a check may read it on one thread while
// another sets it.
std::atomic<detail::SteadyNow> gSteadyNow{nullptr};

AuthInfo::SteadyTime steadyNow() {
    // Loaded once into a local, so a concurrent reset to null cannot fall between the test and the
    // call. The acquire pairs with the release in the setter.
    if (const auto now = gSteadyNow.load(std::memory_order_acquire)) return now();
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
}

vel::Result<void, UserSessionError> fail(UserSessionError error) { return vel::makeError(error); }

// The checks in their order; the online ones only when asked.
vel::Result<void, UserSessionError> check(const AuthInfo* info, bool online) {
    // The order decides which error is reported: a record lacking both ids gives NoUserId, and a
    // signed-out record with both ids passes the basic check.
    if (info == nullptr) return fail(UserSessionError::NoAuthInfo);
    if (info->userId.empty()) return fail(UserSessionError::NoUserId);
    if (info->sessionId.empty()) return fail(UserSessionError::NoSessionId);
    if (!online) return vel::makeOk();
    if (!info->authenticated) return fail(UserSessionError::NotAuthenticated);
    if (info->accessToken.get().empty()) return fail(UserSessionError::NoAccessToken);
    // Precedes the expiry test, so an offline session is reported as OfflineToken whatever its
    // expiry time.
    if (info->accessToken.get() == kOfflineAccessToken) return fail(UserSessionError::OfflineToken);
    // The comparison is strict: a token whose expiry equals the current reading still passes.
    if (info->expiresAt < steadyNow()) return fail(UserSessionError::TokenExpired);
    return vel::makeOk();
}

vel::Result<std::shared_ptr<const AuthInfo>, UserSessionError> lockAndCheck(const std::weak_ptr<const AuthInfo>& weak,
                                                                            bool online) {
    // Held until the result is made, so the record cannot go during the check.
    std::shared_ptr<const AuthInfo> locked = weak.lock();
    // If the record is already gone, the lock yields null and the check answers NoAuthInfo.
    auto checked = check(locked.get(), online);
    if (checked.isError()) return vel::makeError(checked.unwrapErrorUnchecked());
    // The caller receives shared ownership, which keeps the record alive but not the token valid;
    // expiry was tested for this moment alone.
    return vel::makeOk(std::move(locked));
}

}  // namespace

vel::Result<void, UserSessionError> validateUserSession(const std::shared_ptr<const AuthInfo>& info) {
    return check(info.get(), false);
}

vel::Result<void, UserSessionError> validateOnlineUserSession(const std::shared_ptr<const AuthInfo>& info) {
    return check(info.get(), true);
}

vel::Result<std::shared_ptr<const AuthInfo>, UserSessionError> getUserSession(
        const std::weak_ptr<const AuthInfo>& info) {
    return lockAndCheck(info, false);
}

vel::Result<std::shared_ptr<const AuthInfo>, UserSessionError> getOnlineUserSession(
        const std::weak_ptr<const AuthInfo>& info) {
    return lockAndCheck(info, true);
}

bool isAgeGated(const AuthInfo& info) {
    if (info.ageGroup == AgeGroup::Adult) return false;
    // None and Child are gated here, before the configuration is needed.
    if (info.ageGroup != AgeGroup::Teen) return true;
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    // Without a configuration system a teen is not gated, the same answer an empty country list
    // gives.
    if (config == nullptr) return false;
    const std::vector<std::string> countries = config->get("title.ageGateCountries", std::vector<std::string>{}, ",");
    for (const std::string& country : countries) {
        // With "US" and "de" in the list, a teen whose geo country is "DE" is gated.
        if (foundation::equalsIgnoreCase(country, info.geoCountry)) return true;
    }
    return false;
}

bool isChildOrUnknownAge(const AuthInfo& info) {
    // Written as exclusions, so None and a number outside the enumerators count as unknown age.
    return info.ageGroup != AgeGroup::Teen && info.ageGroup != AgeGroup::Adult;
}

namespace detail {
void setSteadyNowForTesting(SteadyNow now) { gSteadyNow.store(now, std::memory_order_release); }
}  // namespace detail

}  // namespace vel::domain::model::auth
