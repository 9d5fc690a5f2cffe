#pragma once

// The texts of the user's game-service subscription (level, status, how it was acquired), the
// persona lookup by type and the hand-over of the signed-in identity to the logger. Every
// function may be called from any thread.

#include <vel/domain/model/personae/Personae.h>

#include <cstdint>
#include <string>

namespace vel::domain::model {

enum class SubscriptionLevel : int32_t { UNKNOWN = 0, NONE = 1, STANDARD = 2, PREMIUM = 3 };

enum class SubscriptionStatus : int32_t {
    UNKNOWN = 0,
    INACTIVE = 1,
    ACTIVE = 2,
    ACTIVE_PENDING_EXPIRED = 3,
    PENDING = 4
};

// The store through which the subscription was acquired; numbered like PlatformType.
enum class AcquisitionMethod : int32_t { Null = 0, STEAM = 2, EPIC = 3, XGP_LINKING = 4, LUNA = 5 };

// A miss raises a fatal assertion and answers "UNKNOWN" or 0. Texts match exactly.
const std::string& convertLevel(SubscriptionLevel level);
SubscriptionLevel convertLevel(const std::string& text);
const std::string& convertStatus(SubscriptionStatus status);
SubscriptionStatus convertStatus(const std::string& text);
AcquisitionMethod convertAcquisitionMethod(const std::string& text);

bool isActive(SubscriptionStatus status);

// The persona of that type; a fatal assertion and the one shared "DO NOT USE" persona when the
// record has none.
const personae::Persona& getOstrelPersona(const personae::Personae& personae, personae::PersonaType type);

// Both texts are masked in every later log line; nothing happens without a process logger.
void setLogUserIdentity(const std::string& userId, const std::string& personaId);

}  // namespace vel::domain::model
