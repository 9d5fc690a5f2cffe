#pragma once

// One content item the user owns: the offer's identifiers and catalog data, the account
// backend's record of the grant, and the offer ids of the related entitlements.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/RegistryFilePath.h>
#include <vel/domain/model/content/CatalogDefinition.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vel::domain::model::content {

// The account backend's record of one grant. Dates are seconds since 1970-01-01 00:00 UTC, 0
// for none.
struct OstrelEntitlement {
    static constexpr int32_t kStatusActive = 1;  // 2 DELETED, 3 DISABLED, 4 BANNED, 5 PENDING, 0 other

    int32_t subscriptionStatusReason = 0;  // 1: the subscription behind the grant expired
    int32_t permission = 0;
    uint64_t entId = 0;
    std::string entTag;
    uint64_t terminationDate = 0;
    uint64_t grantDate = 0;
    uint64_t lastModifiedDate = 0;
    std::string serialKey;
    int64_t trialTimeRemainingSeconds = -1;  // -1 until known
    bool isPreOrder = false;
    bool isEntitledFromSubscription = false;
    int32_t externalType = 0;  // an ExternalType, stored as it arrives
    std::string entitlementType;
    std::string groupName;
    int32_t useCount = 0;
    int32_t version = 0;
    OfferId offerId;
    int32_t status = 0;
    std::string statusReasonCode;

    bool operator==(const OstrelEntitlement&) const = default;
};

// The key of an offer: its id and the external type of its entitlement.
struct OfferKey {
    OfferId offerId;
    int32_t externalType = 0;

    bool operator==(const OfferKey&) const = default;
};

struct Entitlement {
    // The decimal text of the backend's id.
    EntitlementId getEntitlementId() const;
    bool isActive() const { return ostrelEntitlement.status == OstrelEntitlement::kStatusActive; }
    // Another store (Steam) manages it.
    bool isExternallyManaged() const;
    // (force or active) with a software id, and then a base game.
    bool isPlayableBaseGame(bool force) const;
    OfferKey getOfferKey() const { return {catalogIds.offerId, ostrelEntitlement.externalType}; }

    CatalogIds catalogIds;
    CatalogDefinition catalogDef;
    OstrelEntitlement ostrelEntitlement;
    std::vector<OfferId> parentEntitlements;  // offer ids, not entitlements
    std::vector<OfferId> childEntitlements;

    bool operator==(const Entitlement&) const = default;
};

using EntitlementRef = std::shared_ptr<Entitlement>;
using EntitlementConstRef = std::shared_ptr<const Entitlement>;
using EntitlementRefList = std::vector<EntitlementRef>;

// An application bundle found on disk for a software id.
struct DetectedBundle {
    SoftwareId softwareId;
    std::string bundlePath;

    bool operator==(const DetectedBundle&) const = default;
};

// A piece of software whose application bundle is to be found, or registered when its path is
// known: the install-check location's key resolves to the folder to look in.
struct BGSBundleInfo {
    SoftwareId softwareId;
    RegistryFilePath installCheck;
    std::string bundlePath;  // empty when the sender does not know it

    bool operator==(const BGSBundleInfo&) const = default;
};

}  // namespace vel::domain::model::content

template <>
struct std::hash<vel::domain::model::content::OfferKey> {
    std::size_t operator()(const vel::domain::model::content::OfferKey& key) const noexcept {
        const std::size_t h = std::hash<vel::domain::model::OfferId>{}(key.offerId);
        return h ^ (std::hash<int32_t>{}(key.externalType) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
    }
};
