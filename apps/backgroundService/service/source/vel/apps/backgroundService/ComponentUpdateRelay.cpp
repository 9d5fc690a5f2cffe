// The client update requests of the launch helper and the desktop client: each reads or drives
// the update controller and broadcasts its answer, which the relay hands to the IPC clients.

#include <vel/apps/backgroundService/BackgroundServiceComponentImpl.h>
#include <vel/apps/backgroundService/ComponentSupport.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/DetachedProcess.h>

namespace vel::apps {

namespace {

namespace msg = vel::domain::messages;
using vel::foundation::utils::Singleton;

vel::config::ConfigSystem& config() { return Singleton<vel::config::ConfigSystem>::getMutable(); }

}  // namespace

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::CheckClientRunning& message) {
    // With an RTP game launch pending the launch UI keeps the front.
    if (!config().get("flags.enableRTPGameLaunchUI", true) || !message.rtpLaunchPending) {
        componentSupport::broadcast(msg::ui::FocusMainWindowRequest{});
    }
    const msg::update::UpdateInfo info = mUpdateController.getUpdateInfo();
    if (static_cast<int32_t>(info.state) >= static_cast<int32_t>(msg::update::State::Available)) {
        componentSupport::broadcast(info);
    }
    componentSupport::broadcast(msg::application::ClientRunningStatus{vel::services::platform::isDesktopAppRunning()});
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::UserActivity&) {
    mUpdateController.onUserActivity();
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::update::CheckUpdateInformation& message) {
    // The answer describes the state before the check, which runs later on the updater's queue.
    const msg::update::UpdateInfo info = mUpdateController.getUpdateInfo();
    if (message.wakeFromIdle) mUpdateController.beginActiveUpdateCheck();
    componentSupport::broadcast(msg::update::InitialUpdateInfo{info});
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::update::AcceptUpdate&) {
    mUpdateController.wakeFromIdle();
    componentSupport::broadcast(msg::update::AcceptUpdateCompleted{});
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::update::BeginUpdate&) {
    componentSupport::broadcast(msg::update::BeginUpdateCompleted{mUpdateController.beginUpdate()});
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::update::ClientAutoUpdateValuesUpdated& message) {
    VEL_LOG(INFO, "Setting machine.autoUpdate to [{}]", message.automaticClientUpdatesEnabled);
    // Machine scope: the change handler saves it to machine.ini.
    config().set("machine.autoUpdate", message.automaticClientUpdatesEnabled, vel::config::ConfigScope::Machine);
}

}  // namespace vel::apps
