#pragma once

// The outcome of the service's work, for its IPC clients: an external-entitlement refresh, a
// failed entitlement load, a refresh of install states, an uninstall's state, the content store
// as its JSON document, and a finished install job.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/ContentEnums.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::content {

struct RefreshExternalEntitlementsStatus {
    std::string responseBody;     // the answer's first 200 bytes
    uint32_t responseStatus = 0;  // the HTTP status as reported
    model::content::EntitlementLoadTrigger entitlementTrigger = model::content::EntitlementLoadTrigger::Unknown;

    bool operator==(const RefreshExternalEntitlementsStatus&) const = default;
    friend constexpr auto wireFields(std::type_identity<RefreshExternalEntitlementsStatus>) {
        namespace wire = vel::serialization;
        using R = RefreshExternalEntitlementsStatus;
        return wire::fieldList(wire::field("responseBody", &R::responseBody),
                               wire::field("responseStatus", &R::responseStatus),
                               wire::field("entitlementTrigger", &R::entitlementTrigger));
    }
};

struct LoadEntitlementsFailed {
    enum class ErrorType : int32_t {
        Unknown = 0,
        ExternalRefreshFailed = 1,
        CatalogNotLoaded = 2,
        OstrelStoreNotFound = 3,
        OstrelStoreRefreshFailed = 4,
        CatalogStoreRefreshFailed = 5,
        InvalidUserSession = 6,
        Offline = 7,
    };

    ErrorType error = ErrorType::Unknown;
    model::content::EntitlementLoadTrigger entitlementTrigger = model::content::EntitlementLoadTrigger::Unknown;

    bool operator==(const LoadEntitlementsFailed&) const = default;
    friend constexpr auto wireFields(std::type_identity<LoadEntitlementsFailed>) {
        namespace wire = vel::serialization;
        using L = LoadEntitlementsFailed;
        return wire::fieldList(wire::field("error", &L::error),
                               wire::field("entitlementTrigger", &L::entitlementTrigger));
    }
};

struct RefreshInstallStateCompleted {
    std::vector<model::SoftwareId> softwareIds;  // the request's, in its order
    bool installStateChanged = false;            // changed install records wait to be saved

    bool operator==(const RefreshInstallStateCompleted&) const = default;
    friend constexpr auto wireFields(std::type_identity<RefreshInstallStateCompleted>) {
        namespace wire = vel::serialization;
        using R = RefreshInstallStateCompleted;
        return wire::fieldList(wire::field("softwareIds", &R::softwareIds),
                               wire::field("installStateChanged", &R::installStateChanged));
    }
};

// 3, 4 and 5 are never sent; they load as their numbers.
enum class UninstallState : int32_t { Started = 0, Failed = 1, Completed = 2, FileAccessDenied = 6 };

struct ContentUninstallStatus {
    model::OfferId offerId;
    UninstallState uninstallState = UninstallState::Failed;

    bool operator==(const ContentUninstallStatus&) const = default;
    friend constexpr auto wireFields(std::type_identity<ContentUninstallStatus>) {
        namespace wire = vel::serialization;
        using C = ContentUninstallStatus;
        return wire::fieldList(wire::field("offerId", &C::offerId), wire::field("uninstallState", &C::uninstallState));
    }
};

struct ContentUpdated {
    std::vector<model::content::OfferKey> offerKeys;  // the offers the update concerns
    // The whole content store's compact JSON document, carried as text: the load never parses it.
    std::string serializedContent;

    bool operator==(const ContentUpdated&) const = default;
    friend constexpr auto wireFields(std::type_identity<ContentUpdated>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("offerKeys", &ContentUpdated::offerKeys),
                               wire::field("serializedContent", &ContentUpdated::serializedContent));
    }
};

struct InstallCompleted {
    model::OfferId offerId;
    bool groupFinished = false;
    bool groupHasBaseGame = false;  // the job's request covers the base game
    bool shouldLaunchGame = false;  // only a repair asks for a launch
    model::content::ModifyType modifyType = model::content::ModifyType::Install;

    bool operator==(const InstallCompleted&) const = default;
    friend constexpr auto wireFields(std::type_identity<InstallCompleted>) {
        namespace wire = vel::serialization;
        using I = InstallCompleted;
        return wire::fieldList(wire::field("offerId", &I::offerId), wire::field("groupFinished", &I::groupFinished),
                               wire::field("groupHasBaseGame", &I::groupHasBaseGame),
                               wire::field("shouldLaunchGame", &I::shouldLaunchGame),
                               wire::field("modifyType", &I::modifyType));
    }
};

}  // namespace vel::domain::messages::content
