/*
 * Turns update, visibility and error dialog messages into calls on one splash window, and sends
 * the user's button presses back as broadcast messages. Each message handler first checks that the
 * window is running and otherwise does nothing, while showUpdateError leaves that check to its
 * caller. Update failures are reduced to a page number, the page number to a pair of translation
 * keys, and the keys to translated text just before the panel is shown. Button actions capture the
 * proxy's pointer, so the proxy must stay alive for as long as the window can run them.
 */
#include <vel/services/launcherSupport/QuarnDesktopMessageProxy.h>
#include <vel/services/launcherSupport/SplashWindow.h>
#include <vel/services/launcherSupport/Translate.h>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/ui/StartupMessages.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/services/logging/Log.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vel::services::launcherSupport {

namespace {

namespace ui = domain::messages::ui;
namespace update = domain::messages::update;

// Moves the message into a shared const wrapper, so whatever receives it shares one object that
// cannot be changed. M has to be the concrete message type, since the wrapper is built from it.
template <class M>
void broadcast(M message) {
    foundation::messaging::Mailbox::broadcast(
            std::make_shared<const foundation::messaging::detail::ConcreteMessage<M>>(std::move(message)));
}

struct UpdateErrorTexts {
    const char* title;
    const char* body;
};

// Maps a page number to translation keys, not to readable text: showUpdateError passes both
// through translate. Page 8 is the one case with its own headline. A number outside 4 to 11 gets
// the general body, so a new page still shows something until a case is added.
UpdateErrorTexts updateErrorTexts(ui::StartupUiPage page) {
    constexpr const char* kHeadline = "ERROR_MODAL_UPDATE-FAILED_HEADLINE";
    switch (static_cast<int32_t>(page)) {
    case 4: return {kHeadline, "ERROR_UPDATE-FLOW_STANDALONE-UPDATER_BODY"};
    case 5: return {kHeadline, "ERROR_MODAL_BACKGROUND-SERVICES_MANUALLY-DISABLED_BODY"};
    case 6: return {kHeadline, "update_flow_insufficient_disk_space"};
    case 7: return {kHeadline, "ERROR_MODAL_BACKGROUND-SERVICES_CRASH_BODY"};
    case 8: return {"ERROR_MODAL_FAILED-UPDATE_TITLE", "ERROR_MODAL_FAILED-UPDATE_BODY"};
    case 9: return {kHeadline, "update_flow_destaging_failed"};
    case 10: return {kHeadline, "update_flow_download_failed"};
    case 11: return {kHeadline, "update_flow_staging_failed"};
    default: return {kHeadline, "SOMETHING_WENT_WRONG"};
    }
}

// These four numbers have to match the cases in updateErrorTexts. For example, page 6 selects the
// disk space body there; changing one side alone would show the wrong text.
constexpr ui::StartupUiPage kInsufficientDiskSpacePage{6};
constexpr ui::StartupUiPage kDestagingFailedPage{9};
constexpr ui::StartupUiPage kDownloadFailedPage{10};
constexpr ui::StartupUiPage kStagingFailedPage{11};

}  // namespace

QuarnDesktopMessageProxy::QuarnDesktopMessageProxy(SplashWindow* splash, std::function<void()> onButtonPressed)
    : mSplashWindow(splash), mOnButtonPressed(std::move(onButtonPressed)) {}

bool QuarnDesktopMessageProxy::showErrorDialog(const ui::ShowSplashErrorDialog& dialog) {
    VEL_LOG(INFO, "Showing Quarn Desktop splash error dialog: dialogId=[{}], errorCode=[{}], title=[{}], buttons=[{}]",
            dialog.dialogId, dialog.errorCode, dialog.title, dialog.buttons.size());
    if (!mSplashWindow->isRunning()) {
        VEL_LOG(INFO, "Splash window is not running; skipping dialog to let Quarn Desktop fall back to QML dialogs");
        return false;
    }
    std::vector<SplashButton> buttons;
    buttons.reserve(dialog.buttons.size());
    for (size_t i = 0; i < dialog.buttons.size(); ++i) {
        // The id and index are copied into the action because it runs long after the dialog
        // reference has gone. The index follows the order of dialog.buttons, so 0 is the first
        // button.
        const uint64_t dialogId = dialog.dialogId;
        const int index = static_cast<int>(i);
        buttons.push_back({dialog.buttons[i], [this, dialogId, index] {
                               notifyButtonPressed(dialogId, index);
                               mSplashWindow->clearError();
                           }});
    }
    // A stop or hide timer still pending from earlier would otherwise take the splash away while
    // the user is reading the dialog.
    mSplashWindow->stopTimers();
    mSplashWindow->setKeepOnTop(true);
    mSplashWindow->showError(dialog.title, dialog.body, std::move(buttons));
    // Sent on this path alone, after the window has been given the dialog; a caller that got false
    // sees no such message.
    broadcast(ui::SplashErrorDialogShowing{dialog.dialogId});
    return true;
}

// Builds a panel with Retry and Quit. Both answers go out as StartupUiUserAcknowledged and do not
// pass through notifyButtonPressed, so the owner's callback is not run for them. Retry removes the
// panel and leaves the splash up for the next attempt, while Quit stops the window.
void QuarnDesktopMessageProxy::showUpdateError(ui::StartupUiPage page) {
    VEL_LOG(INFO, "Showing update error on splash: page=[{}]", static_cast<int32_t>(page));
    const UpdateErrorTexts texts = updateErrorTexts(page);
    std::vector<SplashButton> buttons;
    buttons.push_back({translate("button_retry"), [this] {
                           broadcast(ui::StartupUiUserAcknowledged{ui::StartupUiUserAcknowledged::kRetry});
                           mSplashWindow->clearError();
                       }});
    buttons.push_back({translate("button_quit"), [this] {
                           broadcast(ui::StartupUiUserAcknowledged{ui::StartupUiUserAcknowledged::kQuit});
                           mSplashWindow->stop();
                       }});
    mSplashWindow->showError(translate(texts.title), translate(texts.body), std::move(buttons));
}

// Checks run from the most final to the least: a paused update changes nothing, failures end in an
// error panel, and what remains can only move the status line and bar.
void QuarnDesktopMessageProxy::handleMessage(const update::UpdateStepCompleted& message) {
    if (!mSplashWindow->isRunning()) return;
    if (message.status == update::Status::UpdatePaused) {
        VEL_LOG(INFO, "Ignoring paused update during Tamber game launch");
        return;
    }
    mSplashWindow->setKeepOnTop(true);
    if (message.status == update::Status::UpdateInsufficientDiskSpace) {
        showUpdateError(kInsufficientDiskSpacePage);
        return;
    }
    if (message.status == update::Status::UpdateError) {
        // The failing step picks the page: Stage gives 11, Destage gives 9, and an error in
        // another step, the update check included, gives the download page 10.
        if (message.step == update::Step::Stage) {
            showUpdateError(kStagingFailedPage);
        } else if (message.step == update::Step::Destage) {
            showUpdateError(kDestagingFailedPage);
        } else {
            showUpdateError(kDownloadFailedPage);
        }
        return;
    }
    // Step and status must both match, so other combinations leave text and bar as they were. The
    // bar goes back to 0 at the start of a phase because each phase reports its own progress.
    if (message.step == update::Step::UpdateCheck && message.status == update::Status::UpdateChecking) {
        mSplashWindow->setStatusText(translate("STEAM-LAUNCHER_SPLASH_STATUS_DOWNLOADING-UPDATE"));
        mSplashWindow->setProgress(0);
    } else if (message.step == update::Step::Download && message.status == update::Status::UpdateDownloaded) {
        mSplashWindow->setStatusText(translate("STEAM-LAUNCHER_SPLASH_STATUS_APPLYING-UPDATE"));
        mSplashWindow->setProgress(0);
    } else if (message.step == update::Step::Destage && message.status == update::Status::UpdateRestarting) {
        mSplashWindow->setStatusText(translate("STEAM-LAUNCHER_SPLASH_STATUS_RESTARTING"));
        mSplashWindow->setProgress(1.0f);
    }
}

void QuarnDesktopMessageProxy::handleMessage(const update::UpdateDownloadProgress& message) {
    if (!mSplashWindow->isRunning()) return;
    // Brings back a splash that was hidden before the download began.
    mSplashWindow->setShown(true);
    mSplashWindow->setKeepOnTop(true);
    mSplashWindow->setStatusText(translate("STEAM-LAUNCHER_SPLASH_STATUS_DOWNLOADING-UPDATE"));
    // With a total of zero there is nothing to divide by, so the bar keeps its last value.
    // Otherwise 50 of 200 bytes gives 0.25.
    if (message.bytesTotal > 0) {
        mSplashWindow->setProgress(static_cast<float>(message.bytesReceived) / static_cast<float>(message.bytesTotal));
    }
}

void QuarnDesktopMessageProxy::handleMessage(const update::UpdateStagingProgress& message) {
    if (!mSplashWindow->isRunning()) return;
    mSplashWindow->setKeepOnTop(true);
    mSplashWindow->setStatusText(translate("STEAM-LAUNCHER_SPLASH_STATUS_APPLYING-UPDATE"));
    mSplashWindow->setProgress(message.percentage / 100);
}

void QuarnDesktopMessageProxy::showUpdatingStatus() {
    if (!mSplashWindow->isRunning()) return;
    mSplashWindow->setKeepOnTop(true);
    mSplashWindow->setStatusText(translate("GAMEHUB_OWNED_ACTION-PANEL_STATUS_UPDATING"));
    mSplashWindow->setProgress(0);
}

void QuarnDesktopMessageProxy::handleMessage(const ui::ChangeSplashVisibility& message) {
    if (!mSplashWindow->isRunning()) return;
    const auto reason = static_cast<uint32_t>(message.reason);
    // Requests with another reason are dropped, whatever their type.
    if (reason != 1 && reason != 3) return;
    switch (message.type) {
    case ui::ChangeSplashVisibility::Type::Show:
        mSplashWindow->setShown(true);
        mSplashWindow->setKeepOnTop(true);
        break;
    case ui::ChangeSplashVisibility::Type::Hide:
        // Keep-on-top is released before hiding, the reverse of the order used for Show.
        mSplashWindow->setKeepOnTop(false);
        mSplashWindow->setShown(false);
        break;
    case ui::ChangeSplashVisibility::Type::Close: mSplashWindow->stop(); break;
    default: break;
    }
}

void QuarnDesktopMessageProxy::notifyButtonPressed(uint64_t dialogId, int buttonIndex) {
    // The owner's callback runs before the broadcast, so its effects are in place when the message
    // goes out. An empty callback is skipped.
    if (mOnButtonPressed) mOnButtonPressed();
    broadcast(ui::SplashErrorDialogButtonPressed{dialogId, static_cast<uint32_t>(buttonIndex)});
}

}  // namespace vel::services::launcherSupport
