/*
 * Converts subscription levels, statuses and acquisition methods by lookup in constant hash maps
 * that are filled during static initialisation. Level and status have one map per direction, so a
 * new enumerator needs a row in both; acquisition methods are read from text only. A miss raises
 * an assertion, and the return after it supplies the fallback if execution goes on. The persona
 * lookup follows the same pattern, while the identity hand-over goes to the logger registered at
 * the moment of the call.
 */
#include <vel/domain/model/installJobs/Subscription.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ILogger.h>

#include <unordered_map>
#include <utility>

namespace vel::domain::model {

// The map is filled at run time before main, so the converters must not be called from static
// initialisers of other source files, which may run earlier. The UNKNOWN row has to stay: the
// fallback in convertLevel reads it with at(), which throws when the key is absent.
const std::unordered_map<SubscriptionLevel, std::string> kSubscriptionLevelToStringMap = {
        {SubscriptionLevel::UNKNOWN, "UNKNOWN"},
        {SubscriptionLevel::NONE, "NONE"},
        {SubscriptionLevel::STANDARD, "STANDARD"},
        {SubscriptionLevel::PREMIUM, "PREMIUM"}};

const std::unordered_map<std::string, SubscriptionLevel> kStringToSubscriptionLevelMap = {
        {"UNKNOWN", SubscriptionLevel::UNKNOWN},
        {"NONE", SubscriptionLevel::NONE},
        {"STANDARD", SubscriptionLevel::STANDARD},
        {"PREMIUM", SubscriptionLevel::PREMIUM}};

const std::unordered_map<SubscriptionStatus, std::string> kSubscriptionStatusToStringMap = {
        {SubscriptionStatus::UNKNOWN, "UNKNOWN"},
        {SubscriptionStatus::INACTIVE, "INACTIVE"},
        {SubscriptionStatus::ACTIVE, "ACTIVE"},
        {SubscriptionStatus::ACTIVE_PENDING_EXPIRED, "ACTIVE_PENDING_EXPIRED"},
        {SubscriptionStatus::PENDING, "PENDING"}};

const std::unordered_map<std::string, SubscriptionStatus> kStringToSubscriptionStatusMap = {
        {"UNKNOWN", SubscriptionStatus::UNKNOWN},
        {"INACTIVE", SubscriptionStatus::INACTIVE},
        {"ACTIVE", SubscriptionStatus::ACTIVE},
        {"ACTIVE_PENDING_EXPIRED", SubscriptionStatus::ACTIVE_PENDING_EXPIRED},
        {"PENDING", SubscriptionStatus::PENDING}};

// Text to value, despite the name.
const std::unordered_map<std::string, AcquisitionMethod> kAcquisitionMethodToStringMap = {
        {"null", AcquisitionMethod::Null},
        {"STEAM", AcquisitionMethod::STEAM},
        {"EPIC", AcquisitionMethod::EPIC},
        {"XGP_LINKING", AcquisitionMethod::XGP_LINKING},
        {"LUNA", AcquisitionMethod::LUNA}};

// The reference points into the constant map, so it stays valid until static destruction.
const std::string& convertLevel(SubscriptionLevel level) {
    if (auto it = kSubscriptionLevelToStringMap.find(level); it != kSubscriptionLevelToStringMap.end()) {
        return it->second;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Unexpected subscription level [{}]", static_cast<int32_t>(level));
    return kSubscriptionLevelToStringMap.at(SubscriptionLevel::UNKNOWN);
}

// Case counts: "PREMIUM" gives PREMIUM, while "premium" misses, asserts and falls back to UNKNOWN.
// The text "UNKNOWN" has its own row and gives the same value without an assertion.
SubscriptionLevel convertLevel(const std::string& text) {
    if (auto it = kStringToSubscriptionLevelMap.find(text); it != kStringToSubscriptionLevelMap.end()) {
        return it->second;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Unexpected subscription level [{}]", text);
    return SubscriptionLevel::UNKNOWN;
}

const std::string& convertStatus(SubscriptionStatus status) {
    if (auto it = kSubscriptionStatusToStringMap.find(status); it != kSubscriptionStatusToStringMap.end()) {
        return it->second;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Unexpected subscription status [{}]", static_cast<int32_t>(status));
    return kSubscriptionStatusToStringMap.at(SubscriptionStatus::UNKNOWN);
}

SubscriptionStatus convertStatus(const std::string& text) {
    if (auto it = kStringToSubscriptionStatusMap.find(text); it != kStringToSubscriptionStatusMap.end()) {
        return it->second;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Unexpected subscription status [{}]", text);
    return SubscriptionStatus::UNKNOWN;
}

// The lower-case text "null" is a row of its own and gives Null quietly; an empty text or "NULL"
// also ends at Null, but through the assertion.
AcquisitionMethod convertAcquisitionMethod(const std::string& text) {
    if (auto it = kAcquisitionMethodToStringMap.find(text); it != kAcquisitionMethodToStringMap.end()) {
        return it->second;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Unexpected acquisition method [{}]", text);
    return AcquisitionMethod::Null;
}

// A subscription that is about to lapse still counts as active; PENDING does not, nor do INACTIVE
// and UNKNOWN.
bool isActive(SubscriptionStatus status) {
    return status == SubscriptionStatus::ACTIVE || status == SubscriptionStatus::ACTIVE_PENDING_EXPIRED;
}

// On a hit the reference points into the caller's record, so the record must outlive it; a
// temporary passed here would leave it dangling.
const personae::Persona& getOstrelPersona(const personae::Personae& personae, personae::PersonaType type) {
    // Static because the function returns a reference to it on a miss.
    static const personae::Persona kDefaultPersona{"DO NOT USE", {}, {}, {}, {}, 0};
    if (auto it = personae.personas.find(type); it != personae.personas.end()) {
        return it->second;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Could not find Quarn persona for type [{}]", type);
    return kDefaultPersona;
}

void setLogUserIdentity(const std::string& userId, const std::string& personaId) {
    // The logger is looked up on each call and nothing is remembered here, so a logger registered
    // later does not learn the identity from an earlier call.
    if (ILogger* logger = foundation::utils::Singleton<ILogger>::getMutableUnchecked()) {
        logger->setRedactionValues(std::pair<std::string, std::string>(userId, personaId));
    }
}

}  // namespace vel::domain::model
