#include <vel/apps/launchHelper/MainFlow.h>

#include <vel/apps/launchHelper/LauncherUtils.h>
#include <vel/apps/launchHelper/MainFlowImpl.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

namespace vel {

namespace {

bool readFlag(const char* key, bool defaultValue) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<bool>(key, defaultValue, false) : defaultValue;
}

}  // namespace

MainFlow::Impl::Impl(const vel::foundation::CommandLineParser& parser, vel::foundation::WorkQueueHandle queue,
                     vel::foundation::messaging::Mailbox& mailbox)
    : mCommandLine(parser),
      mComponentWorkQueueHandle(queue),
      mMailbox(mailbox),
      mIpcClientLauncher(std::make_unique<vel::apps::IpcClientLauncher>(queue)) {}

void MainFlow::Impl::createStateMachine() {
    mFsm.reset();
    mFsm = buildMainFlowStateMachine(*this, readFlag("app.launchHelper.fsmtrace", false));
}

void MainFlow::Impl::connectActions() {
    mUpdateErrorEvent.addListener({[](const UpdateErrorResult& result) {
                                       VEL_LOG(DEBUG, "LaunchHelper flow: update error {}", result.errorCode);
                                   },
                                   vel::foundation::Event<const UpdateErrorResult&>::nextId(),
                                   vel::foundation::SourceLocation{"", "connectActions", 808}});
}

bool MainFlow::Impl::isStateMachineRunning() const { return mFsm && mFsm->isRunning(); }

void MainFlow::Impl::postStartTask() {
    // The machine is used from the component queue only.
    mComponentWorkQueueHandle.push(vel::foundation::WrappedTask<void()>(
            [this] {
                if (mFsm) mFsm->start();
            },
            vel::foundation::SourceLocation{"", "start", 572}));
}

#define VEL_MAINFLOW_LOG_ONLY(name) \
    void MainFlow::Impl::name() { VEL_LOG(DEBUG, "LaunchHelper flow: " #name); }

VEL_MAINFLOW_LOG_ONLY(onStart)
VEL_MAINFLOW_LOG_ONLY(startClientCheck)
VEL_MAINFLOW_LOG_ONLY(onEnterRestartBgs)
VEL_MAINFLOW_LOG_ONLY(onEnterReqDownloadConsent)
VEL_MAINFLOW_LOG_ONLY(onEnterWaitingForDownload)
VEL_MAINFLOW_LOG_ONLY(signalDownloadConsent)
VEL_MAINFLOW_LOG_ONLY(startInstallingUpdate)
VEL_MAINFLOW_LOG_ONLY(startClient)
VEL_MAINFLOW_LOG_ONLY(disablePersistentUpdateErrorDlg)
VEL_MAINFLOW_LOG_ONLY(connectBackgroundServiceOnStart)
VEL_MAINFLOW_LOG_ONLY(onEnterReconnectingToBgService)
VEL_MAINFLOW_LOG_ONLY(checkAuthViewVisibility)
VEL_MAINFLOW_LOG_ONLY(showRtpGameLaunchModal)
VEL_MAINFLOW_LOG_ONLY(hideRtpGameLaunchModal)
VEL_MAINFLOW_LOG_ONLY(onEnterWaitingForRtpLaunch)
#undef VEL_MAINFLOW_LOG_ONLY

void MainFlow::Impl::startUpdateCheck() {
    VEL_LOG(DEBUG, "LaunchHelper flow: startUpdateCheck");
    mUpdateCheckInProgress = true;
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<
                    vel::domain::messages::update::CheckUpdateInformation>>(
                    vel::domain::messages::update::CheckUpdateInformation{true}));
}

void MainFlow::Impl::onExitWaitingForUpdateCheckToFinish() {
    VEL_LOG(DEBUG, "LaunchHelper flow: update-check finished");
    mUpdateCheckInProgress = false;
}

void MainFlow::Impl::updateDownloadingState(const UpdateDownloadingResult&) {
    VEL_LOG(DEBUG, "LaunchHelper flow: updateDownloadingState");
}

void MainFlow::Impl::exitToDestage() {
    VEL_LOG(DEBUG, "LaunchHelper flow: exiting so the destager can take over");
    mClientLaunchEnabled = false;
}

void MainFlow::Impl::notifyUser(const UpdateErrorResult&) { VEL_LOG(DEBUG, "LaunchHelper flow: notifyUser"); }

void MainFlow::Impl::disableClientLaunch() { mClientLaunchEnabled = false; }

void MainFlow::Impl::onEndNormal() { VEL_LOG(DEBUG, "LaunchHelper flow: end normal"); }

void MainFlow::Impl::onEndExit() { VEL_LOG(DEBUG, "LaunchHelper flow: end exit"); }

void MainFlow::Impl::onTerm() { VEL_LOG(DEBUG, "LaunchHelper flow: terminating"); }

void MainFlow::Impl::enableClientUpdateAfterExit() {
    VEL_LOG(DEBUG, "LaunchHelper flow: enableClientUpdateAfterExit");
    mClientLaunchEnabled = false;
}

void MainFlow::Impl::onEnterWaitingForUserUpdateOrCancel() {
    VEL_LOG(DEBUG, "LaunchHelper flow: onEnterWaitingForUserUpdateOrCancel");
    mClientLaunchEnabled = false;
}

bool MainFlow::Impl::updateDownloadAllowed() const { return false; }

bool MainFlow::Impl::rtpLaunchPending() const { return mRtpLaunchPending; }

MainFlow::MainFlow(const vel::foundation::CommandLineParser& parser, vel::foundation::WorkQueueHandle queue,
                   vel::foundation::messaging::Mailbox& mailbox)
    : mImpl(std::make_unique<Impl>(parser, queue, mailbox)) {}

MainFlow::~MainFlow() = default;

void MainFlow::start() { mResultEvent.notify(0); }

void MainFlow::update() {
    {
        namespace foundation = vel::foundation;
        const auto& mComponentWorkQueueHandle = mImpl->mComponentWorkQueueHandle;
        VEL_ASSERT(Fatal, foundation::isCurrentThreadQueue(mComponentWorkQueueHandle),
                   "Update called from wrong thread");
    }
    if (!mImpl->isStateMachineRunning()) return;
    mImpl->mFsm->update();
    mImpl->mFsm->dispatchQueued(mImpl->mFsm->getQueueSize());
    mImpl->mRtpLaunchTimer.poll();
    mImpl->mRtpWatchdogTimer.poll();
}

void MainFlow::initMainFlow() {
    mImpl->createStateMachine();
    mImpl->connectActions();
}

void MainFlow::switchToFlowView() {}

LauncherErrorCode MainFlow::startBackgroundService() {
    if (!mImpl->mIpcClientLauncher) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "mIpcClientLauncher");
        return LauncherErrorCode::UnknownStartupFailure;
    }
    return vel::utils::startBackgroundService(*mImpl->mIpcClientLauncher);
}

LauncherErrorCode MainFlow::restartBackgroundService() { return LauncherErrorCode::Success; }

}  // namespace vel
