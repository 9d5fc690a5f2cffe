#pragma once

// What client update is on offer, and the user's consent and setting going back to the service.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/messages/update/UpdateEnums.h>
#include <vel/foundation/utilities/Clock.h>

#include <type_traits>

namespace vel::domain::messages::update {

// 24 bytes in binary. The activation time counts microseconds on the wire, and SystemTimePoint
// holds exactly that; it only matters for a Minimum update.
struct UpdateInfo {
    UpdateType type = UpdateType::Unknown;
    vel::SystemTimePoint activationTime{};
    Status status = Status::UpdateError;
    State state = State::Unknown;
    UpdateInfoSource source = UpdateInfoSource::Unknown;

    // A minimum update, before or after its activation time.
    bool isUpdateRequired() const { return state == State::Required || state == State::Blocking; }
    bool operator==(const UpdateInfo&) const = default;
    friend constexpr auto wireFields(std::type_identity<UpdateInfo>) {
        namespace wire = vel::serialization;
        using U = UpdateInfo;
        return wire::fieldList(wire::field("type", &U::type), wire::field("activationTime", &U::activationTime),
                               wire::field("status", &U::status), wire::field("state", &U::state),
                               wire::field("source", &U::source));
    }
};

// The answer to CheckUpdateInformation: in JSON the information under "updateInfo", in binary
// exactly its 24 bytes.
struct InitialUpdateInfo {
    UpdateInfo updateInfo;

    bool operator==(const InitialUpdateInfo&) const = default;
    friend constexpr auto wireFields(std::type_identity<InitialUpdateInfo>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("updateInfo", &InitialUpdateInfo::updateInfo));
    }
};

// Asks for the current information; with wakeFromIdle the updater also checks now.
struct CheckUpdateInformation {
    bool wakeFromIdle = false;

    bool operator==(const CheckUpdateInformation&) const = default;
    friend constexpr auto wireFields(std::type_identity<CheckUpdateInformation>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("wakeFromIdle", &CheckUpdateInformation::wakeFromIdle));
    }
};

// The user's setting for automatic client updates ("machine.autoUpdate").
struct ClientAutoUpdateValuesUpdated {
    bool automaticClientUpdatesEnabled = false;

    bool operator==(const ClientAutoUpdateValuesUpdated&) const = default;
    friend constexpr auto wireFields(std::type_identity<ClientAutoUpdateValuesUpdated>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("automaticClientUpdatesEnabled",
                                           &ClientAutoUpdateValuesUpdated::automaticClientUpdatesEnabled));
    }
};

// The user accepts the offered update, and the service's answer once it is recorded. Neither
// carries anything: "{}" in JSON, no bytes in binary; any JSON object (or an array root) and
// any binary payload load.
struct AcceptUpdate {
    bool operator==(const AcceptUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<AcceptUpdate>) {
        return vel::serialization::fieldList<AcceptUpdate>();
    }
};

struct AcceptUpdateCompleted {
    bool operator==(const AcceptUpdateCompleted&) const = default;
    friend constexpr auto wireFields(std::type_identity<AcceptUpdateCompleted>) {
        return vel::serialization::fieldList<AcceptUpdateCompleted>();
    }
};

}  // namespace vel::domain::messages::update
