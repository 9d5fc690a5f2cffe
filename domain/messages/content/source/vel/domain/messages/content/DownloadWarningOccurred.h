#pragma once

// A warning the install flow recorded, one message per warning. Packs in both forms; no registry
// unpacks it.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <string>
#include <type_traits>

namespace vel::domain::messages::content {

struct DownloadWarningOccurred {
    std::string details;     // the warning's text
    model::OfferId offerId;  // the current job's offer

    bool operator==(const DownloadWarningOccurred&) const = default;
    friend constexpr auto wireFields(std::type_identity<DownloadWarningOccurred>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("details", &DownloadWarningOccurred::details),
                               wire::field("offerId", &DownloadWarningOccurred::offerId));
    }
};

}  // namespace vel::domain::messages::content
