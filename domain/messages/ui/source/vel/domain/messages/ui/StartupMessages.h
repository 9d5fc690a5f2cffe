#pragma once

// Start-up and main-window events for the desktop client, and the local-host application's
// navigation request and response, which the system only carries and decodes.

#include <vel/domain/messagecore/WireForm.h>

#include <cstdint>
#include <type_traits>

namespace vel::domain::messages::ui {

struct CheckAuthViewVisibility {
    bool operator==(const CheckAuthViewVisibility&) const = default;
    friend constexpr auto wireFields(std::type_identity<CheckAuthViewVisibility>) {
        return vel::serialization::fieldList<CheckAuthViewVisibility>();
    }
};

struct FocusMainWindowRequest {
    bool operator==(const FocusMainWindowRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<FocusMainWindowRequest>) {
        return vel::serialization::fieldList<FocusMainWindowRequest>();
    }
};

// The button pressed on the launch helper's update-error page.
struct StartupUiUserAcknowledged {
    static constexpr int32_t kNotSet = -1;
    static constexpr int32_t kQuit = 0;   // "button_quit"
    static constexpr int32_t kRetry = 3;  // "button_retry"

    int32_t action = kNotSet;

    bool operator==(const StartupUiUserAcknowledged&) const = default;
    friend constexpr auto wireFields(std::type_identity<StartupUiUserAcknowledged>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("action", &StartupUiUserAcknowledged::action));
    }
};

struct LocalHostSpaNavigationRequest {
    uint64_t requestId = 0;
    int32_t destination = 0;  // a code the two outside parties agree on

    bool operator==(const LocalHostSpaNavigationRequest&) const = default;
    friend constexpr auto wireFields(std::type_identity<LocalHostSpaNavigationRequest>) {
        namespace wire = vel::serialization;
        using L = LocalHostSpaNavigationRequest;
        return wire::fieldList(wire::field("requestId", &L::requestId), wire::field("destination", &L::destination));
    }
};

struct LocalHostSpaNavigationResponse {
    uint64_t requestId = 0;

    bool operator==(const LocalHostSpaNavigationResponse&) const = default;
    friend constexpr auto wireFields(std::type_identity<LocalHostSpaNavigationResponse>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("requestId", &LocalHostSpaNavigationResponse::requestId));
    }
};

}  // namespace vel::domain::messages::ui
