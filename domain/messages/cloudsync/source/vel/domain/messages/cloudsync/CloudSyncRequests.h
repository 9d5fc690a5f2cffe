#pragma once

// The desktop client's requests to the service's cloud-save synchronisation: start a sync of one
// offer, settle the conflict of a running sync, restore one entitlement's backup. Enumerations
// travel unchecked; the receivers refuse what they do not know.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/cloudsync/CloudSyncEnums.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/domain/modelwire/CloudSyncWire.h>
#include <vel/domain/modelwire/ContentWire.h>
#include <vel/domain/modelwire/OwnershipWire.h>

#include <string>
#include <type_traits>

namespace vel::domain::messages::cloudsync {

// "requestOwner" and "syncType" are unsigned 32-bit on the wire.
struct StartCloudSyncRequest {
    model::content::OfferKey offerKey;
    model::ownership::PlatformType requestOwner = model::ownership::PlatformType::Null;
    model::cloudsync::CloudSyncType syncType = model::cloudsync::CloudSyncType::PreGameLaunch;

    bool operator==(const StartCloudSyncRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<StartCloudSyncRequest>) {
        namespace wire = vel::serialization;
        using S = StartCloudSyncRequest;
        return wire::fieldList(wire::field("offerKey", &S::offerKey), wire::field("requestOwner", &S::requestOwner),
                               wire::field("syncType", &S::syncType));
    }
};

// A record only: it travels inside ResolvePrivilegedCloudSyncConflict.
struct ResolveCloudSyncConflict {
    model::cloudsync::CloudId cloudId;
    model::cloudsync::CloudSyncConflictResolution resolution = model::cloudsync::CloudSyncConflictResolution::Cancel;

    bool operator==(const ResolveCloudSyncConflict&) const = default;
    friend constexpr auto wireFields(std::type_identity<ResolveCloudSyncConflict>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("cloudId", &ResolveCloudSyncConflict::cloudId),
                               wire::field("resolution", &ResolveCloudSyncConflict::resolution));
    }
};

// In binary exactly the inner record's bytes; in JSON its object under "resolve".
struct ResolvePrivilegedCloudSyncConflict {
    ResolveCloudSyncConflict resolve;

    bool operator==(const ResolvePrivilegedCloudSyncConflict&) const = default;
    friend constexpr auto wireFields(std::type_identity<ResolvePrivilegedCloudSyncConflict>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("resolve", &ResolvePrivilegedCloudSyncConflict::resolve));
    }
};

struct RestorePrivilegedBackupRequest {
    model::OfferId offerId;
    std::string userId;
    model::EntitlementId entitlementId;

    bool operator==(const RestorePrivilegedBackupRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<RestorePrivilegedBackupRequest>) {
        namespace wire = vel::serialization;
        using R = RestorePrivilegedBackupRequest;
        return wire::fieldList(wire::field("offerId", &R::offerId), wire::field("userId", &R::userId),
                               wire::field("entitlementId", &R::entitlementId));
    }
};

}  // namespace vel::domain::messages::cloudsync
