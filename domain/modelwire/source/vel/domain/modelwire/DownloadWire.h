#pragma once

// Wire form of the download records: the download state of one offer, for the desktop client
// and as the content-install component reports it.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/download/ClientDownloadState.h>
#include <vel/domain/model/download/DownloadStateUpdate.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <type_traits>

namespace vel::domain::model::download {

constexpr auto wireFields(std::type_identity<ClientDownloadState>) {
    namespace wire = vel::serialization;
    return wire::fieldList(wire::field("offerId", &ClientDownloadState::offerId),
                           wire::field("state", &ClientDownloadState::state));
}

constexpr auto wireFields(std::type_identity<DownloadStateUpdate>) {
    namespace wire = vel::serialization;
    using D = DownloadStateUpdate;
    return wire::fieldList(wire::field("offerId", &D::offerId), wire::field("slug", &D::slug),
                           wire::field("state", &D::state), wire::field("startTime", &D::startTime));
}

}  // namespace vel::domain::model::download
