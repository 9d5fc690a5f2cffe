#pragma once

// How installs stand, for the service's IPC clients: the install records of base games whose
// state changed, a snapshot of every install record with the catalog definitions by software id,
// and the failure of one install job.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/messages/content/ModifyContentErrorData.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/CatalogDefinition.h>
#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace vel::domain::messages::content {

struct BaseGameInstallUpdated {
    std::vector<model::content::ContentInstallInfo> contentInfo;  // in the triggering change's order

    bool operator==(const BaseGameInstallUpdated&) const = default;
    friend constexpr auto wireFields(std::type_identity<BaseGameInstallUpdated>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("contentInfo", &BaseGameInstallUpdated::contentInfo));
    }
};

struct InstallStatus {
    std::vector<model::content::ContentInstallInfo> contentInfo;  // the install store's order
    // Catalog entries with a software id; of two with one id the first met wins.
    std::unordered_map<model::SoftwareId, model::content::CatalogDefinition> catalogInfo;

    bool operator==(const InstallStatus&) const = default;
    friend constexpr auto wireFields(std::type_identity<InstallStatus>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("contentInfo", &InstallStatus::contentInfo),
                               wire::field("catalogInfo", &InstallStatus::catalogInfo));
    }
};

struct InstallErrorOccurred {
    std::string offerId;
    std::string slug;
    // The install flow's error category: -1 unknown, 0 prepare, 1 download, 2 finalize, 3 control.
    int32_t errorCategory = -1;
    // The code within its category; JSON reads it as 32 bits and keeps the low byte.
    uint8_t errorCode = 0;
    std::string extraContext;
    std::string errorDetail;  // the error's full text
    ModifyContentErrorData errorData;

    bool operator==(const InstallErrorOccurred&) const = default;
    friend constexpr auto wireFields(std::type_identity<InstallErrorOccurred>) {
        namespace wire = vel::serialization;
        using E = InstallErrorOccurred;
        return wire::fieldList(wire::field("offerId", &E::offerId), wire::field("slug", &E::slug),
                               wire::field("errorCategory", &E::errorCategory), wire::field("errorCode", &E::errorCode),
                               wire::field("extraContext", &E::extraContext),
                               wire::field("errorDetail", &E::errorDetail), wire::field("errorData", &E::errorData));
    }
};

}  // namespace vel::domain::messages::content
