#pragma once

// The user interface's enumerations as QML sees them: registered as uncreatable types whose
// keys the screens use, and held in QVariants whose toString gives the key.

#include <QObject>

namespace vel::services::qml {

namespace bridgedEnums {
Q_NAMESPACE

enum class WindowState {
    WindowNoState = 0,
    WindowMinimized = 1,
    WindowMaximized = 2,
    WindowFullScreen = 3,
    WindowActive = 4,
};
Q_ENUM_NS(WindowState)

enum class ViewType {
    SpaWebView = 0,
    AuthWebView = 1,
    ExternalWebView = 2,
    ZelWebView = 3,
    SpaWebViewWithoutMenu = 4,
    RedirectWebView = 5,
    SpaTamberView = 6,
};
Q_ENUM_NS(ViewType)

enum class DialogType { Generic = 0, Error = 1 };
Q_ENUM_NS(DialogType)

enum class TitleTextIconType { None = 0, Warning = 1 };
Q_ENUM_NS(TitleTextIconType)

enum class TitleTextIconColor { ColorNeutral = 0, ColorSystemWarning = 1, ColorSystemError = 2 };
Q_ENUM_NS(TitleTextIconColor)

enum class SysTrayMinimizedReason { ClosePressed = 0, GameStarted = 1, SysTrayIconCreate = 2 };
Q_ENUM_NS(SysTrayMinimizedReason)

enum class ShutdownOption {
    Shutdown = 0,
    RestartClient = 1,
    RestartClientAndBgs = 2,
    RestartAndApplyUpdate = 3,
    GoOffline = 4,
};
Q_ENUM_NS(ShutdownOption)

enum class UserStatus { Online = 0, Away = 1, Invisible = 2 };
Q_ENUM_NS(UserStatus)

}  // namespace bridgedEnums

namespace coreBridgedEnums {
Q_NAMESPACE

enum class PageLoadingStatus { Started = 0, Stopped = 1, Succeeded = 2, Failed = 3, Unknown = 4 };
Q_ENUM_NS(PageLoadingStatus)

enum class WebAction { Copy = 0, Cut = 1, Paste = 2, SelectAll = 3, Undo = 4, Redo = 5 };
Q_ENUM_NS(WebAction)

}  // namespace coreBridgedEnums

}  // namespace vel::services::qml
