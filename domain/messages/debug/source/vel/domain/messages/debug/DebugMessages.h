#pragma once

// Diagnostic requests from an IPC client. TriggerAssert is registered in the extended JSON
// registry alone, so the IPC layer refuses it as an unknown type.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <string>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::debug {

// Re-read the override configuration; the service reloads all of it whatever offerIds holds.
struct ReloadOverridesCfg {
    std::vector<model::OfferId> offerIds;

    bool operator==(const ReloadOverridesCfg&) const = default;
    friend constexpr auto wireFields(std::type_identity<ReloadOverridesCfg>) {
        return vel::serialization::fieldList(vel::serialization::field("offerIds", &ReloadOverridesCfg::offerIds));
    }
};

// Switch the profiler on or off; there is no profiler here, so receivers drop it.
struct ProfilerControlRequest {
    bool setActive = false;

    bool operator==(const ProfilerControlRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<ProfilerControlRequest>) {
        return vel::serialization::fieldList(
                vel::serialization::field("setActive", &ProfilerControlRequest::setActive));
    }
};

struct TriggerAssert {
    std::string message;

    bool operator==(const TriggerAssert&) const = default;
    friend constexpr auto wireFields(std::type_identity<TriggerAssert>) {
        return vel::serialization::fieldList(vel::serialization::field("message", &TriggerAssert::message));
    }
};

}  // namespace vel::domain::messages::debug
