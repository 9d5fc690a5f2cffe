#pragma once

// The launch helper's splash window steered from outside its process: show, hide or close it, new
// artwork, an error dialog with buttons, and the two reports about that dialog. The service relays
// all five to its IPC clients.

#include <vel/domain/messagecore/WireForm.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::ui {

struct ChangeSplashVisibility {
    // Other values load and travel unchanged; the launch helper ignores them.
    enum class Type : uint32_t { Show = 0, Hide = 1, Close = 2 };
    // Told by value only: 3 client update, 6 game launch, 10 connection lost (after
    // ClientDisconnected); 2 and 4 change when the launch helper applies a close.
    enum class Reason : uint32_t {};

    Reason reason{};
    Type type = Type::Show;
    uint32_t antiCheatProcessId = 0;  // copied from the requester; never read

    bool operator==(const ChangeSplashVisibility&) const = default;
    friend constexpr auto wireFields(std::type_identity<ChangeSplashVisibility>) {
        namespace wire = vel::serialization;
        using C = ChangeSplashVisibility;
        return wire::fieldList(wire::field("reason", &C::reason), wire::field("type", &C::type),
                               wire::field("antiCheatProcessId", &C::antiCheatProcessId));
    }
};

struct SplashArtworkUpdated {
    std::string keyArtPath;
    std::string logoPath;

    bool operator==(const SplashArtworkUpdated&) const = default;
    friend constexpr auto wireFields(std::type_identity<SplashArtworkUpdated>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("keyArtPath", &SplashArtworkUpdated::keyArtPath),
                               wire::field("logoPath", &SplashArtworkUpdated::logoPath));
    }
};

struct ShowSplashErrorDialog {
    uint64_t dialogId = 0;  // the sender's; both reports carry it back
    int32_t errorCode = 0;  // only logged
    std::string title;
    std::string body;
    std::vector<std::string> buttons;  // labels in display order

    bool operator==(const ShowSplashErrorDialog&) const = default;
    friend constexpr auto wireFields(std::type_identity<ShowSplashErrorDialog>) {
        namespace wire = vel::serialization;
        using S = ShowSplashErrorDialog;
        return wire::fieldList(wire::field("dialogId", &S::dialogId), wire::field("errorCode", &S::errorCode),
                               wire::field("title", &S::title), wire::field("body", &S::body),
                               wire::field("buttons", &S::buttons));
    }
};

struct SplashErrorDialogShowing {
    uint64_t dialogId = 0;

    bool operator==(const SplashErrorDialogShowing&) const = default;
    friend constexpr auto wireFields(std::type_identity<SplashErrorDialogShowing>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("dialogId", &SplashErrorDialogShowing::dialogId));
    }
};

struct SplashErrorDialogButtonPressed {
    uint64_t dialogId = 0;
    uint32_t buttonIndex = 0;  // 0-based position in the dialog's buttons

    bool operator==(const SplashErrorDialogButtonPressed&) const = default;
    friend constexpr auto wireFields(std::type_identity<SplashErrorDialogButtonPressed>) {
        namespace wire = vel::serialization;
        using S = SplashErrorDialogButtonPressed;
        return wire::fieldList(wire::field("dialogId", &S::dialogId), wire::field("buttonIndex", &S::buttonIndex));
    }
};

}  // namespace vel::domain::messages::ui
