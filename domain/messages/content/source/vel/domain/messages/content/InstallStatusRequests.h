#pragma once

// Requests to the service: a snapshot of every install state (answered by InstallStatus), and a
// reload of the user's entitlements, optionally after the entitlements held through other stores.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/ContentEnums.h>

#include <type_traits>

namespace vel::domain::messages::content {

// Carries nothing: "{}" in JSON, no bytes in binary. Any JSON object (or an array root) and any
// binary payload load.
struct GetInstallStatus {
    bool operator==(const GetInstallStatus&) const = default;
    friend constexpr auto wireFields(std::type_identity<GetInstallStatus>) {
        return vel::serialization::fieldList<GetInstallStatus>();
    }
};

struct ReloadEntitlements {
    model::content::EntitlementLoadTrigger trigger = model::content::EntitlementLoadTrigger::Unknown;
    // True: refresh the entitlements held through other stores first; false: a content refresh only.
    bool forceRefreshExternalEntitlements = true;
    model::ContentId contentId;  // empty when the request concerns no content

    bool operator==(const ReloadEntitlements&) const = default;
    friend constexpr auto wireFields(std::type_identity<ReloadEntitlements>) {
        namespace wire = vel::serialization;
        using R = ReloadEntitlements;
        return wire::fieldList(wire::field("trigger", &R::trigger),
                               wire::field("forceRefreshExternalEntitlements", &R::forceRefreshExternalEntitlements),
                               wire::field("contentId", &R::contentId));
    }
};

}  // namespace vel::domain::messages::content
