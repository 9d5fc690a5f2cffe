#pragma once

// The hand-over of queued external actions: the service announces them or holds them for a client
// update, the desktop client asks for them, and the service answers with the whole queue.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/messages/application/ExternalAction.h>

#include <type_traits>
#include <vector>

namespace vel::domain::messages::application {

struct ExternalActionQueued {
    bool operator==(const ExternalActionQueued&) const = default;
    friend constexpr auto wireFields(std::type_identity<ExternalActionQueued>) {
        return vel::serialization::fieldList<ExternalActionQueued>();
    }
};

struct ExternalActionHeldForUpdate {
    bool operator==(const ExternalActionHeldForUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<ExternalActionHeldForUpdate>) {
        return vel::serialization::fieldList<ExternalActionHeldForUpdate>();
    }
};

struct PopExternalActions {
    bool operator==(const PopExternalActions&) const = default;
    friend constexpr auto wireFields(std::type_identity<PopExternalActions>) {
        return vel::serialization::fieldList<PopExternalActions>();
    }
};

// Every action that was pending, oldest first.
struct PoppedExternalActions {
    std::vector<ExternalAction> actions;

    bool operator==(const PoppedExternalActions&) const = default;
    friend constexpr auto wireFields(std::type_identity<PoppedExternalActions>) {
        return vel::serialization::fieldList(vel::serialization::field("actions", &PoppedExternalActions::actions));
    }
};

}  // namespace vel::domain::messages::application
