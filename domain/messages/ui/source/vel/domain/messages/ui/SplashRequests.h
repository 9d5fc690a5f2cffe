#pragma once

// Requests of an IPC client for the launch helper's splash window: the service turns each into
// the splash message it nests and broadcasts that, without looking at the values.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/messages/ui/SplashMessages.h>

#include <type_traits>

namespace vel::domain::messages::ui {

// In binary exactly the nested record's 12 bytes; in JSON its object under "change".
struct RequestChangeSplashVisibility {
    ChangeSplashVisibility change;

    bool operator==(const RequestChangeSplashVisibility&) const = default;
    friend constexpr auto wireFields(std::type_identity<RequestChangeSplashVisibility>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("change", &RequestChangeSplashVisibility::change));
    }
};

struct RequestSplashArtworkUpdate {
    SplashArtworkUpdated artwork;

    bool operator==(const RequestSplashArtworkUpdate&) const = default;
    friend constexpr auto wireFields(std::type_identity<RequestSplashArtworkUpdate>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("artwork", &RequestSplashArtworkUpdate::artwork));
    }
};

}  // namespace vel::domain::messages::ui
