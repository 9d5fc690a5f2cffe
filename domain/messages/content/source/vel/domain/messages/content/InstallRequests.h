#pragma once

// The desktop client's install requests and install settings: the install and download settings,
// a request to install offers, a pause, resume or cancel of an offer's job, a request to uninstall
// a game, and the emptying of the finished-installs list.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/ContentEnums.h>
#include <vel/domain/model/installJobs/InstallQueueRequest.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/domain/modelwire/ContentWire.h>
#include <vel/domain/modelwire/InstallJobsWire.h>
#include <vel/domain/modelwire/OwnershipWire.h>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::content {

struct InstallConfigUpdated {
    bool automaticContentUpdates = false;
    bool continuedContentInstalls = false;  // installs go on while no desktop client is connected
    int64_t throttleBandwidthKbps = 0;      // the download limit in kilobits per second
    bool pauseDownloadsWhenInGame = true;

    bool operator==(const InstallConfigUpdated&) const = default;
    friend constexpr auto wireFields(std::type_identity<InstallConfigUpdated>) {
        namespace wire = vel::serialization;
        using C = InstallConfigUpdated;
        return wire::fieldList(wire::field("automaticContentUpdates", &C::automaticContentUpdates),
                               wire::field("continuedContentInstalls", &C::continuedContentInstalls),
                               wire::field("throttleBandwidthKbps", &C::throttleBandwidthKbps),
                               wire::field("pauseDownloadsWhenInGame", &C::pauseDownloadsWhenInGame));
    }
};

// JSON nests the request under "data"; the binary form is the request's own bytes.
struct InstallContentRequestMsg {
    model::InstallContentRequest data;

    bool operator==(const InstallContentRequestMsg&) const = default;
    friend constexpr auto wireFields(std::type_identity<InstallContentRequestMsg>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("data", &InstallContentRequestMsg::data));
    }
};

struct ContentControlRequest {
    model::content::InstallControlReqType controlType = model::content::InstallControlReqType::Invalid;
    std::vector<model::OfferId> offerIds;  // the handler takes the first
    model::Slug slug;                      // used when no offer id is given

    bool operator==(const ContentControlRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<ContentControlRequest>) {
        namespace wire = vel::serialization;
        using R = ContentControlRequest;
        return wire::fieldList(wire::field("controlType", &R::controlType), wire::field("offerIds", &R::offerIds),
                               wire::field("slug", &R::slug));
    }
};

struct ContentUninstallRequest {
    model::Slug slug;
    model::OfferId offerId;
    bool silent = false;                  // the game's uninstaller runs with its quiet option
    bool skipGameIsRunningCheck = false;  // the uninstaller skips its check that the game runs
    model::ownership::RequestData requestData;

    bool operator==(const ContentUninstallRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<ContentUninstallRequest>) {
        namespace wire = vel::serialization;
        using R = ContentUninstallRequest;
        return wire::fieldList(wire::field("slug", &R::slug), wire::field("offerId", &R::offerId),
                               wire::field("silent", &R::silent),
                               wire::field("skipgameisrunningcheck", &R::skipGameIsRunningCheck),
                               wire::field("requestData", &R::requestData));
    }
};

// Carries nothing: "{}" in JSON, no bytes in binary.
struct ClearInstallFinishList {
    bool operator==(const ClearInstallFinishList&) const = default;
    friend constexpr auto wireFields(std::type_identity<ClearInstallFinishList>) {
        return vel::serialization::fieldList<ClearInstallFinishList>();
    }
};

}  // namespace vel::domain::messages::content
