/*
 * Translates the auth enums to and from their texts and picks a platform's linking default. The
 * lookups use tables or a switch, and an input without an entry is reported through an assertion
 * before the fallback is returned. The tables are function-local statics that are not modified
 * after initialisation, so concurrent calls share them without a lock. The array tables are
 * positional: their entries must stay in step with the numbers of the values they describe.
 */
#include <vel/domain/model/auth/AuthEnums.h>
#include <vel/foundation/assert/Assert.h>

#include <array>
#include <unordered_map>

namespace vel::domain::model::auth {

std::string getString(AuthFailureType type) {
    // Built on the first call; the language makes that initialisation safe between threads. A new
    // enumerator needs an entry here, or its text becomes the fallback.
    static const std::unordered_map<AuthFailureType, std::string> kAuthFailureMap = {
            {AuthFailureType::None, "None"},
            {AuthFailureType::NetworkError, "NetworkError"},
            {AuthFailureType::BadRequest, "BadRequest"},
            {AuthFailureType::AccountInvalid, "AccountInvalid"},
            {AuthFailureType::AccessTokenExpired, "AccessTokenExpired"},
            {AuthFailureType::Cancelled, "Cancelled"},
            {AuthFailureType::UnexpectedData, "UnexpectedData"},
            {AuthFailureType::OfflineDataUnavailable, "OfflineDataUnavailable"},
            {AuthFailureType::DnsError, "DnsError"},
            {AuthFailureType::CertificateError, "CertificateError"},
            {AuthFailureType::ProxyError, "ProxyError"},
            {AuthFailureType::SessionTimedOut, "SessionTimedOut"},
            {AuthFailureType::AccessDenied, "AccessDenied"},
            {AuthFailureType::OfflineAllowedNetworkError, "OfflineAllowedNetworkError"},
            {AuthFailureType::Unknown, "Unknown"},
    };
    const auto result = kAuthFailureMap.find(type);
    VEL_ASSERT(Fatal, result != kAuthFailureMap.end(), "Missing string for AuthFailureType enum value [{}]",
               static_cast<int32_t>(type));
    // Tested again because execution can continue after the assertion, and reading through end()
    // would be undefined.
    return result != kAuthFailureMap.end() ? result->second : "NotFound";
}

std::string_view toString(ReMeState state) {
    // The position is the enumerator's number, so Valid = 3 gives "valid". The views point at
    // string literals and stay usable after the return.
    static constexpr std::array<std::string_view, 7> kTexts = {"na",       "discarded", "none",   "valid",
                                                               "rejected", "ignored",   "renewed"};
    // The unsigned cast folds both range checks into one: -1 becomes 4294967295 and fails the size
    // test just as 7 does.
    const auto index = static_cast<uint32_t>(state);
    if (index < kTexts.size()) return kTexts[index];
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid or unhandled ReMeState value[{}]", static_cast<int32_t>(state));
    return "unrecognizedReMeState";
}

AgeGroup parseAgeGroup(std::string_view text) {
    // The keys view literals, so a lookup needs no std::string built from the argument. "teen" is
    // not found, because the match is exact.
    static const std::unordered_map<std::string_view, AgeGroup> kAgeGroups = {
            {"", AgeGroup::None}, {"CHILD", AgeGroup::Child}, {"TEEN", AgeGroup::Teen}, {"ADULT", AgeGroup::Adult}};
    const auto found = kAgeGroups.find(text);
    if (found != kAgeGroups.end()) return found->second;
    VEL_ASSERT_UNCONDITIONAL(Error, "Missing AgeGroup map for [{}]", text);
    return AgeGroup::None;
}

std::string toString(AgeGroup group) {
    switch (group) {
    case AgeGroup::None: return "";
    case AgeGroup::Child: return "CHILD";
    case AgeGroup::Teen: return "TEEN";
    case AgeGroup::Adult: return "ADULT";
    }
    // The cases all return, so this is reached just for a number outside the enumerators. Without
    // a default label, compilers can warn when a new enumerator lacks a case.
    VEL_ASSERT_UNCONDITIONAL(Error, "Could not find string for ageGroup=[{}]", static_cast<int32_t>(group));
    return "";
}

LinkingOptimization getDefaultLinkingOptimization(int32_t platform) {
    // NULL, QUARN, STEAM, EPIC, MICROSOFT, LUNA.
    static constexpr std::array<LinkingOptimization, 6> kDefaults = {
            LinkingOptimization::Off, LinkingOptimization::Off, LinkingOptimization::On,
            LinkingOptimization::Off, LinkingOptimization::On,  LinkingOptimization::Off};
    // Indexed by platform number: 2 and 4 give On, the other positions Off. A negative number
    // turns into a large index and takes the reported path below.
    const auto index = static_cast<uint32_t>(platform);
    if (index < kDefaults.size()) return kDefaults[index];
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid or unhandled platform for account linking [{}]", platform);
    return LinkingOptimization::Off;
}

}  // namespace vel::domain::model::auth
