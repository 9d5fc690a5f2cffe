/*
 * Turns error codes and error records into single-line text. The enum overloads go from value to
 * name through a switch and differ in how they treat a number that has no name: one logs a
 * warning, the other raises a fatal assertion. The record overloads format labelled fields in
 * square brackets, and the one for the whole error record visits its variant, hands the held
 * alternative to the matching overload and appends that text to the access flags. Nothing is kept
 * between calls.
 */
#include <vel/domain/messages/content/ContentMessageTexts.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <variant>

namespace vel::domain::messages::content {

namespace {

// Gives an empty view for a number without an enumerator, which getString takes as the sign that
// no name exists; no case may therefore return an empty name. The views point at string literals,
// so they stay valid after the return.
std::string_view preLaunchErrorName(GamePreLaunchError value) {
    using E = GamePreLaunchError;
    // Without a default label, a compiler that checks enum switches can report an enumerator added
    // to the header but not here.
    switch (value) {
    case E::None: return "None";
    case E::NoLoggedInUser: return "NoLoggedInUser";
    case E::GameUpdateRequired: return "GameUpdateRequired";
    case E::HealthyPlayLimitation: return "HealthyPlayLimitation";
    case E::PlayableDateNotReached: return "PlayableDateNotReached";
    case E::PlayableDateEnded: return "PlayableDateEnded";
    case E::InvalidLaunchInput: return "InvalidLaunchInput";
    case E::PendingEulas: return "PendingEulas";
    case E::ExternalLaunch: return "ExternalLaunch";
    case E::CorruptionDetected: return "CorruptionDetected";
    case E::GameUnderRepair: return "GameUnderRepair";
    case E::FailedRedirect: return "FailedRedirect";
    case E::EmptyExecutable: return "EmptyExecutable";
    case E::ExecutableDoesNotExist: return "ExecutableDoesNotExist";
    case E::NoPlayableEntitlement: return "NoPlayableEntitlement";
    case E::NoValidOfferKey: return "NoValidOfferKey";
    case E::ContentNotLaunchable: return "ContentNotLaunchable";
    case E::GameUpdating: return "GameUpdating";
    case E::GameInstalling: return "GameInstalling";
    case E::ModFlowCanceling: return "ModFlowCanceling";
    case E::GameNotInstalled: return "GameNotInstalled";
    case E::SubscriptionExpired: return "SubscriptionExpired";
    case E::UserGameBan: return "UserGameBan";
    case E::ExternalSubExpired: return "ExternalSubExpired";
    case E::FraudDetected: return "FraudDetected";
    case E::FraudReview: return "FraudReview";
    case E::UserDeleted: return "UserDeleted";
    case E::AccountUnlinked: return "AccountUnlinked";
    case E::PaymentPending: return "PaymentPending";
    case E::BillingFailed: return "BillingFailed";
    case E::NoActiveEntitlement: return "NoActiveEntitlement";
    case E::CachesNotLoaded: return "CachesNotLoaded";
    case E::ConcurrencyGuardError: return "ConcurrencyGuardError";
    case E::MismatchEntitlement: return "MismatchEntitlement";
    case E::DualEntitlementInstalling: return "DualEntitlementInstalling";
    case E::AgeGateRestricted: return "AgeGateRestricted";
    case E::EntitlementNotFound: return "EntitlementNotFound";
    case E::EmptyInstallInfo: return "EmptyInstallInfo";
    case E::LocaleMismatch: return "LocaleMismatch";
    case E::InvalidEntitlementData: return "InvalidEntitlementData";
    case E::BackgroundServiceHasNoConnection: return "BackgroundServiceHasNoConnection";
    case E::CorruptionDetectedRedirected: return "CorruptionDetectedRedirected";
    case E::MinimumClientUpdatePending: return "MinimumClientUpdatePending";
    }
    // Reached by numbers in the enum's gaps or beyond its end: 2 lies between NoLoggedInUser (1)
    // and GameUpdateRequired (3), matches no case and ends here.
    return {};
}

}  // namespace

std::string getString(GamePreLaunchError value) {
    const std::string_view name = preLaunchErrorName(value);
    if (name.empty()) {
        // The cast prints the raw number, the one clue to which value arrived: 2 is logged as [2],
        // while the caller gets just "NULL".
        VEL_LOG(WARN, "Missing string for gamePreLaunchError enum value [{}]", static_cast<int32_t>(value));
        return "NULL";
    }
    return std::string(name);
}

// Unlike the overload above, this treats an unnamed value as a programming error. The text
// "Unknown" alone doesn't tell the two cases apart, since the enumerator Unknown gives it too,
// without the assertion.
std::string getString(LoadEntitlementsFailed::ErrorType value) {
    using E = LoadEntitlementsFailed::ErrorType;
    switch (value) {
    case E::Unknown: return "Unknown";
    case E::ExternalRefreshFailed: return "ExternalRefreshFailed";
    case E::CatalogNotLoaded: return "CatalogNotLoaded";
    case E::OstrelStoreNotFound: return "OstrelStoreNotFound";
    case E::OstrelStoreRefreshFailed: return "OstrelStoreRefreshFailed";
    case E::CatalogStoreRefreshFailed: return "CatalogStoreRefreshFailed";
    case E::InvalidUserSession: return "InvalidUserSession";
    case E::Offline: return "Offline";
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Unhandled LoadEntitlementsFailed::ErrorType");
    // Gives the function a value on this path as well, should the assertion hand back control.
    return "Unknown";
}

std::string toString(const ModifyContentErrorData::DiskFull& diskFull) {
    return fmt::format("diskSpaceRequired=[{}], diskSpaceAvailable=[{}], diskSpaceAllocated=[{}], isInPlaceUpdate=[{}]",
                       diskFull.diskSpaceRequired, diskFull.diskSpaceAvailable, diskFull.diskSpaceAllocated,
                       diskFull.isInPlaceUpdate);
}

std::string toString(const ModifyContentErrorData::SharingViolation& sharing) {
    return fmt::format("lockingProcess=[{}]", sharing.lockingProcess);
}

std::string toString(const ModifyContentErrorData::WrongDiskInserted& wrongDisk) {
    return fmt::format("expectingDiskNo=[{}]", wrongDisk.expectingDiskNo);
}

// Puts the access flags first and the held alternative's text last, so the flags appear whichever
// alternative is held.
std::string toString(const ModifyContentErrorData& data) {
    std::string part;
    // Must come before the visit: std::visit throws std::bad_variant_access on a variant left
    // without a value by an exception. On this path part stays empty, and the flags are still
    // formatted if the assertion returns.
    if (data.value.valueless_by_exception()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Missed ModifyContentErrorData toString implementation");
    } else {
        // The lambda is instantiated once for each alternative, and overload resolution picks the
        // toString for that type. A new alternative needs its own overload, or a branch like the
        // one for Invalid.
        part = std::visit(
                [](const auto& alternative) -> std::string {
                    // Invalid has no toString overload of its own. With if constexpr the other
                    // branch is discarded for that type, so the call there is not instantiated; a
                    // plain if would still have to compile it.
                    if constexpr (std::is_same_v<std::decay_t<decltype(alternative)>,
                                                 ModifyContentErrorData::Invalid>) {
                        return {};
                    } else {
                        return toString(alternative);
                    }
                },
                data.value);
    }
    return fmt::format("readAccess=[{}] writeAccess=[{}] executeAccess=[{}] {}", data.readAccess, data.writeAccess,
                       data.executeAccess, part);
}

// Prints the offer id inside the key and the separate offer id side by side without comparing
// them, so a mismatch shows in the text. Ids are joined as they are, without escaping; an empty
// list gives contentIds=[].
std::string offerIdsToString(const model::content::OfferKey& offerKey, const model::OfferId& offerId,
                             const std::vector<model::ContentId>& contentIds, const model::Slug& slug) {
    std::string joined;
    for (size_t i = 0; i < contentIds.size(); ++i) {
        // The comma goes before each id except the first, so a and b give "a,b" and a single id
        // gets no comma.
        if (i > 0) joined += ',';
        joined += contentIds[i].get();
    }
    return fmt::format("offerKey.offerId=[{}], offerId=[{}], contentIds=[{}], slug=[{}]", offerKey.offerId.get(),
                       offerId.get(), joined, slug.get());
}

}  // namespace vel::domain::messages::content
