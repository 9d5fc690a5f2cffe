#pragma once

// The service asks the content library to fetch again the catalog entries of one Steam App ID,
// as a launch from the Steam launcher named it. It stays inside the service: no registry
// unpacks it and it is not relayed to IPC clients.

#include <vel/domain/messagecore/WireForm.h>

#include <string>
#include <type_traits>

namespace vel::domain::messages::content {

struct CatalogRequestRefreshBySteamAppId {
    std::string steamAppId;  // as the launch URL had it: not trimmed, not read as a number

    bool operator==(const CatalogRequestRefreshBySteamAppId&) const = default;
    friend constexpr auto wireFields(std::type_identity<CatalogRequestRefreshBySteamAppId>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("steamAppId", &CatalogRequestRefreshBySteamAppId::steamAppId));
    }
};

}  // namespace vel::domain::messages::content
