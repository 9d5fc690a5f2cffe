#pragma once

// Requests on content the service already knows: update, repair or re-localise a game, refresh
// the install locale of installed software, and check whether a game is installed. Each request
// record travels alone under "data", without the install queue's alternative name.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/installJobs/InstallQueueRequest.h>
#include <vel/domain/modelwire/ContentWire.h>
#include <vel/domain/modelwire/InstallJobsWire.h>

#include <type_traits>
#include <vector>

namespace vel::domain::messages::content {

struct UpdateContentRequestMsg {
    model::UpdateContentRequest data;

    bool operator==(const UpdateContentRequestMsg&) const = default;
    friend constexpr auto wireFields(std::type_identity<UpdateContentRequestMsg>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("data", &UpdateContentRequestMsg::data));
    }
};

struct RepairContentRequestMsg {
    model::RepairContentRequest data;

    bool operator==(const RepairContentRequestMsg&) const = default;
    friend constexpr auto wireFields(std::type_identity<RepairContentRequestMsg>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("data", &RepairContentRequestMsg::data));
    }
};

struct LanguageChangeRequestMsg {
    model::ChangeLanguageContentRequest data;  // names no locale

    bool operator==(const LanguageChangeRequestMsg&) const = default;
    friend constexpr auto wireFields(std::type_identity<LanguageChangeRequestMsg>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("data", &LanguageChangeRequestMsg::data));
    }
};

struct RefreshInstallLocaleRequest {
    std::vector<model::SoftwareId> softwareIds;  // in the sender's order

    bool operator==(const RefreshInstallLocaleRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<RefreshInstallLocaleRequest>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("softwareIds", &RefreshInstallLocaleRequest::softwareIds));
    }
};

struct CheckGameInstalledRequest {
    model::OfferId offerId;

    bool operator==(const CheckGameInstalledRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<CheckGameInstalledRequest>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("offerId", &CheckGameInstalledRequest::offerId));
    }
};

}  // namespace vel::domain::messages::content
