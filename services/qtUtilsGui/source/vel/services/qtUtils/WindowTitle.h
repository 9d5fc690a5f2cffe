#pragma once

// The texts every window of the user interface shows of the application: its version, its
// title (which tells the user when the application is offline) and the title-bar colour.
// Configuration is read on every call. Qt main thread.

#include <QString>

namespace vel::services::qtUtils {

// major.minor.patch.build of the build's version.
QString getVersionString();
// The translated title; outside "production" followed by the version, the environment and the
// language.
QString getWindowTitle();
// "app.ui.titlebar.bgcolor", "#000000" when unset.
QString getTitleBarColor();

}  // namespace vel::services::qtUtils
