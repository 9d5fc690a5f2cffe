#pragma once

// How a content install or update goes: the running flow's progress, new download states of
// offers (as the content-install component reports them and as the desktop client is told), and a
// disc install waiting for its next disc.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/download/ClientDownloadState.h>
#include <vel/domain/model/download/DownloadEnums.h>
#include <vel/domain/model/download/DownloadStateUpdate.h>
#include <vel/domain/modelwire/ContentWire.h>
#include <vel/domain/modelwire/DownloadWire.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::download {

struct ModifyContentProgress {
    model::OfferId offerId;
    model::Slug slug;
    model::download::ModifyContentFlowStep step = model::download::ModifyContentFlowStep::Invalid;
    uint64_t numerator = 0;    // the step's work done (bytes while downloading)
    uint64_t denominator = 0;  // the step's whole work; the wire spells it "denomintator"
    float bandwidthBps = 0;    // bytes per second while downloading, else 0

    bool operator==(const ModifyContentProgress&) const = default;
    friend constexpr auto wireFields(std::type_identity<ModifyContentProgress>) {
        namespace wire = vel::serialization;
        using P = ModifyContentProgress;
        return wire::fieldList(wire::field("offerId", &P::offerId), wire::field("slug", &P::slug),
                               wire::field("step", &P::step), wire::field("numerator", &P::numerator),
                               wire::field("denomintator", &P::denominator),
                               wire::field("bandwidthBps", &P::bandwidthBps));
    }
};

// Sent inside the service when a flow pauses, fails or is cancelled; the service component turns it
// into ClientDownloadStateUpdate. Packs in both forms; no registry unpacks it.
struct DownloadStateUpdate {
    // The key differs from ClientDownloadStateUpdate's in the case of one letter.
    std::vector<model::download::DownloadStateUpdate> downloadStateupdates;

    bool operator==(const DownloadStateUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<DownloadStateUpdate>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("downloadStateupdates", &DownloadStateUpdate::downloadStateupdates));
    }
};

struct ClientDownloadStateUpdate {
    // One entry per offer, in the order of the component's report.
    std::vector<model::download::ClientDownloadState> downloadStateUpdates;

    bool operator==(const ClientDownloadStateUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<ClientDownloadStateUpdate>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("downloadStateUpdates", &ClientDownloadStateUpdate::downloadStateUpdates));
    }
};

// Packs in both forms; no registry unpacks it.
struct InsertDisk {
    model::OfferId offerId;
    std::string slug;
    uint32_t diskNo = 0;  // the disc the install now expects

    bool operator==(const InsertDisk&) const = default;
    friend constexpr auto wireFields(std::type_identity<InsertDisk>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("offerId", &InsertDisk::offerId), wire::field("slug", &InsertDisk::slug),
                               wire::field("diskNo", &InsertDisk::diskNo));
    }
};

}  // namespace vel::domain::messages::download
