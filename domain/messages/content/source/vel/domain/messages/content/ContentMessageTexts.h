#pragma once

// Text forms of the content messages' vocabularies, for logs and telemetry. Free of state; any
// thread may call them.

#include <vel/domain/messages/content/ModifyContentErrorData.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/Entitlement.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vel::domain::messages::content {

// Why a game may not be launched; wire numbers, with gaps.
enum class GamePreLaunchError : int32_t {
    None = 0,
    NoLoggedInUser = 1,
    GameUpdateRequired = 3,
    HealthyPlayLimitation = 4,
    PlayableDateNotReached = 8,
    PlayableDateEnded = 9,
    InvalidLaunchInput = 10,
    PendingEulas = 11,
    ExternalLaunch = 12,
    CorruptionDetected = 13,
    GameUnderRepair = 16,
    FailedRedirect = 17,
    EmptyExecutable = 18,
    ExecutableDoesNotExist = 19,
    NoPlayableEntitlement = 20,
    NoValidOfferKey = 21,
    ContentNotLaunchable = 22,
    GameUpdating = 23,
    GameInstalling = 24,
    ModFlowCanceling = 25,
    GameNotInstalled = 26,
    SubscriptionExpired = 27,
    UserGameBan = 28,
    ExternalSubExpired = 29,
    FraudDetected = 30,
    FraudReview = 31,
    UserDeleted = 32,
    AccountUnlinked = 33,
    PaymentPending = 34,
    BillingFailed = 35,
    NoActiveEntitlement = 36,
    CachesNotLoaded = 37,
    ConcurrencyGuardError = 38,
    MismatchEntitlement = 39,
    DualEntitlementInstalling = 40,
    AgeGateRestricted = 41,
    EntitlementNotFound = 42,
    EmptyInstallInfo = 43,
    LocaleMismatch = 44,
    InvalidEntitlementData = 45,
    BackgroundServiceHasNoConnection = 46,
    CorruptionDetectedRedirected = 47,
    MinimumClientUpdatePending = 48,
};

// The value's name; a number without one logs a warning and gives "NULL".
std::string getString(GamePreLaunchError value);

// The value's name; outside 0-7 a fatal report, then "Unknown".
std::string getString(LoadEntitlementsFailed::ErrorType value);

// "readAccess=[..] writeAccess=[..] executeAccess=[..] <the alternative's part>": the blank
// before the part stays when the part is empty.
std::string toString(const ModifyContentErrorData& data);
std::string toString(const ModifyContentErrorData::DiskFull& diskFull);  // without the drive letter
std::string toString(const ModifyContentErrorData::SharingViolation& sharing);
std::string toString(const ModifyContentErrorData::WrongDiskInserted& wrongDisk);

// "offerKey.offerId=[..], offerId=[..], contentIds=[a,b], slug=[..]".
std::string offerIdsToString(const model::content::OfferKey& offerKey, const model::OfferId& offerId,
                             const std::vector<model::ContentId>& contentIds, const model::Slug& slug);

}  // namespace vel::domain::messages::content
