#pragma once

// The user at the desktop client, a game launch's splash progress, and requests for the client's
// own windows. The service takes only UserInteracting from IPC; the others are registered in the
// extended JSON registry alone.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace vel::domain::messages::ui {

struct UserInteracting {
    int32_t engagementLevel = 0;  // the desktop client's scale; the service never reads it

    bool operator==(const UserInteracting&) const = default;
    friend constexpr auto wireFields(std::type_identity<UserInteracting>) {
        return vel::serialization::fieldList(
                vel::serialization::field("engagementLevel", &UserInteracting::engagementLevel));
    }
};

struct GameLaunchSplashProgress {
    model::content::OfferKey offerKey;
    std::string statusText;
    float progress = -1.0f;  // negative until the launch reports some

    bool operator==(const GameLaunchSplashProgress&) const = default;
    friend constexpr auto wireFields(std::type_identity<GameLaunchSplashProgress>) {
        namespace wire = vel::serialization;
        using G = GameLaunchSplashProgress;
        return wire::fieldList(wire::field("offerKey", &G::offerKey), wire::field("statusText", &G::statusText),
                               wire::field("progress", &G::progress));
    }
};

struct HideMainWindow {
    bool hideIfOriginallyMinimized = false;

    bool operator==(const HideMainWindow&) const = default;
    friend constexpr auto wireFields(std::type_identity<HideMainWindow>) {
        return vel::serialization::fieldList(
                vel::serialization::field("hideIfOriginallyMinimized", &HideMainWindow::hideIfOriginallyMinimized));
    }
};

// Not FocusMainWindowRequest: the two are separate messages.
struct FocusMainWindow {
    bool operator==(const FocusMainWindow&) const = default;
    friend constexpr auto wireFields(std::type_identity<FocusMainWindow>) {
        return vel::serialization::fieldList<FocusMainWindow>();
    }
};

struct ShowNativeMessageBox {
    std::string text;
    std::string caption;
    std::string buttonText;

    bool operator==(const ShowNativeMessageBox&) const = default;
    friend constexpr auto wireFields(std::type_identity<ShowNativeMessageBox>) {
        namespace wire = vel::serialization;
        using S = ShowNativeMessageBox;
        return wire::fieldList(wire::field("text", &S::text), wire::field("caption", &S::caption),
                               wire::field("buttonText", &S::buttonText));
    }
};

}  // namespace vel::domain::messages::ui
