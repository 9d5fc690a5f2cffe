#pragma once

// Queries of the catalog store and the install queue, a refresh of install states, a switch of
// an installed game's language, and whether the service can read a file, with its answer.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <string>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::content {

// Answered by CatalogUpdated. Carries nothing: any JSON object or array and any binary payload load.
struct GetCatalogStoreReq {
    bool operator==(const GetCatalogStoreReq&) const = default;
    friend constexpr auto wireFields(std::type_identity<GetCatalogStoreReq>) {
        return vel::serialization::fieldList<GetCatalogStoreReq>();
    }
};

// Answered by InstallQueueUpdated. Carries nothing.
struct GetInstallQueue {
    bool operator==(const GetInstallQueue&) const = default;
    friend constexpr auto wireFields(std::type_identity<GetInstallQueue>) {
        return vel::serialization::fieldList<GetInstallQueue>();
    }
};

// Answered by RefreshInstallStateCompleted for the same ids.
struct RefreshInstallStateRequest {
    std::vector<model::SoftwareId> softwareIds;  // in the sender's order

    bool operator==(const RefreshInstallStateRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<RefreshInstallStateRequest>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("softwareIds", &RefreshInstallStateRequest::softwareIds));
    }
};

// Plain strings, not the model's identifiers.
struct ChangeInstalledLocale {
    std::string locale;
    std::string offerId;    // the first key of the catalog look-up
    std::string contentId;  // the look-up's second key; empty when the sender has none

    bool operator==(const ChangeInstalledLocale&) const = default;
    friend constexpr auto wireFields(std::type_identity<ChangeInstalledLocale>) {
        namespace wire = vel::serialization;
        using C = ChangeInstalledLocale;
        return wire::fieldList(wire::field("locale", &C::locale), wire::field("offerId", &C::offerId),
                               wire::field("contentId", &C::contentId));
    }
};

struct CheckBgsFileAccess {
    std::string fileName;  // as the service's file system takes it

    bool operator==(const CheckBgsFileAccess&) const = default;
    friend constexpr auto wireFields(std::type_identity<CheckBgsFileAccess>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("fileName", &CheckBgsFileAccess::fileName));
    }
};

struct CheckBgsFileAccessCompleted {
    bool hasAccess = false;  // the service could open the file for reading

    bool operator==(const CheckBgsFileAccessCompleted&) const = default;
    friend constexpr auto wireFields(std::type_identity<CheckBgsFileAccessCompleted>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("hasAccess", &CheckBgsFileAccessCompleted::hasAccess));
    }
};

}  // namespace vel::domain::messages::content
