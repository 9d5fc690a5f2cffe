#pragma once

// Turns the desktop client's dialog requests and the update machinery's messages into calls on a
// splash window, and reports the user's answers as messages. No lock of its own: it runs on its
// owner's work queue (or the GUI thread) and only calls the window's thread-safe operations.

#include <vel/domain/messages/ui/SplashMessages.h>
#include <vel/domain/messages/ui/StartupUiPage.h>
#include <vel/domain/messages/update/UpdateRunMessages.h>

#include <cstdint>
#include <functional>

namespace vel::services::launcherSupport {

class SplashWindow;

class QuarnDesktopMessageProxy {
public:
    // splash is not owned and must outlive the proxy; onButtonPressed may be empty.
    QuarnDesktopMessageProxy(SplashWindow* splash, std::function<void()> onButtonPressed);

    // False when the splash is not running: the desktop client then shows its own dialog.
    bool showErrorDialog(const domain::messages::ui::ShowSplashErrorDialog& dialog);
    void showUpdateError(domain::messages::ui::StartupUiPage page);

    void handleMessage(const domain::messages::update::UpdateStepCompleted& message);
    void handleMessage(const domain::messages::update::UpdateDownloadProgress& message);
    void handleMessage(const domain::messages::update::UpdateStagingProgress& message);
    void handleMessage(const domain::messages::ui::ChangeSplashVisibility& message);

    // The updating status while an update check runs.
    void showUpdatingStatus();

    // Runs the owner's callback and announces the press.
    void notifyButtonPressed(uint64_t dialogId, int buttonIndex);

private:
    SplashWindow* mSplashWindow;
    std::function<void()> mOnButtonPressed;
};

}  // namespace vel::services::launcherSupport
