#pragma once

// The download state of one offer as the desktop client is told it.

#include <vel/domain/model/Identifiers.h>

#include <cstdint>

namespace vel::domain::model::download {

struct ClientDownloadState {
    OfferId offerId;
    int32_t state = 0;  // the service sends 3 for a paused download, 4 for a cancelled one

    bool operator==(const ClientDownloadState&) const = default;
};

}  // namespace vel::domain::model::download
