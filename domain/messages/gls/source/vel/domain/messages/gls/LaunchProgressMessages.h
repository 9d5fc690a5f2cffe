#pragma once

// A game launch under way: progress for the splash, a pending launch, a launch being prepared.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/gls/LaunchGameInfo.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/domain/modelwire/GlsWire.h>
#include <vel/domain/modelwire/OwnershipWire.h>

#include <string>
#include <type_traits>

namespace vel::domain::messages::gls {

struct GameLaunchProgressUpdate {
    std::string statusText;  // empty: the line shown stays
    float progress = 0.0f;   // 0 to 1; negative: the progress shown stays

    bool operator==(const GameLaunchProgressUpdate&) const = default;

    friend constexpr auto wireFields(std::type_identity<GameLaunchProgressUpdate>) {
        namespace wire = vel::serialization;
        using P = GameLaunchProgressUpdate;
        return wire::fieldList(wire::field("statusText", &P::statusText), wire::field("progress", &P::progress));
    }
};

struct GameLaunchPending {
    std::string launchHelperArgument;
    model::ownership::RequestData requestData;

    bool operator==(const GameLaunchPending&) const = default;

    friend constexpr auto wireFields(std::type_identity<GameLaunchPending>) {
        namespace wire = vel::serialization;
        using P = GameLaunchPending;
        return wire::fieldList(wire::field("launchHelperArgument", &P::launchHelperArgument),
                               wire::field("requestData", &P::requestData));
    }
};

// Registered only in the extended JSON registry: no process decodes it from IPC.
struct GameLaunchPreparing {
    model::gls::LaunchGameInfo info;

    bool operator==(const GameLaunchPreparing&) const = default;

    friend constexpr auto wireFields(std::type_identity<GameLaunchPreparing>) {
        return vel::serialization::fieldList(vel::serialization::field("info", &GameLaunchPreparing::info));
    }
};

}  // namespace vel::domain::messages::gls
