#pragma once

// Wire form of the download records: the download state of one offer.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/download/ClientDownloadState.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <type_traits>

namespace vel::domain::model::download {

constexpr auto wireFields(std::type_identity<ClientDownloadState>) {
    namespace wire = vel::serialization;
    return wire::fieldList(wire::field("offerId", &ClientDownloadState::offerId),
                           wire::field("state", &ClientDownloadState::state));
}

}  // namespace vel::domain::model::download
