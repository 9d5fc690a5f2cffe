#pragma once

// A download state of one offer as the content-install component reports it inside the service.

#include <vel/domain/model/Identifiers.h>
#include <vel/foundation/utilities/Clock.h>

#include <cstdint>

namespace vel::domain::model::download {

struct DownloadStateUpdate {
    OfferId offerId;
    Slug slug;
    int32_t state = 0;            // 3 paused, 4 cancelled
    SystemTimePoint startTime{};  // the component always sends 0

    bool operator==(const DownloadStateUpdate&) const = default;
};

}  // namespace vel::domain::model::download
