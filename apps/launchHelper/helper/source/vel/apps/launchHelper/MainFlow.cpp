#include <vel/apps/launchHelper/MainFlow.h>

#include <vel/apps/launchHelper/GameLaunchTelemetry.h>
#include <vel/apps/launchHelper/LauncherUtils.h>
#include <vel/apps/launchHelper/MainFlowImpl.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/ui/StartupMessages.h>
#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/localization/StringTranslator.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/settings/Mode.h>

namespace vel {

namespace {

bool readFlag(const char* key, bool defaultValue) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<bool>(key, defaultValue, false) : defaultValue;
}

int readInt(const char* key, int defaultValue) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<int>(key, defaultValue, false) : defaultValue;
}

template <class M>
constexpr vel::foundation::messaging::MessageId messageIdOf() {
    return vel::foundation::messaging::detail::ConcreteMessage<M>::kPayloadTypeHash;
}

namespace ui = vel::domain::messages::ui;
namespace application = vel::domain::messages::application;
namespace update = vel::domain::messages::update;
namespace gls = vel::domain::messages::gls;

// What the launcher asks the service for; anything else from there is not broadcast again, so
// nothing the service sends comes back to it through the forwarded types.
bool isOfPlan(vel::foundation::messaging::MessageId id) {
    static constexpr vel::foundation::messaging::MessageId kPlan[] = {
            messageIdOf<ui::ChangeSplashVisibility>(),
            messageIdOf<ui::SplashArtworkUpdated>(),
            messageIdOf<ui::ShowSplashErrorDialog>(),
            messageIdOf<gls::GameLaunchProgressUpdate>(),
            messageIdOf<application::ClientRunningStatus>(),
            messageIdOf<application::ExternalActionHeldForUpdate>(),
            messageIdOf<update::UpdateInfo>(),
            messageIdOf<update::UpdateStepCompleted>(),
            messageIdOf<update::UpdateDownloadProgress>(),
            messageIdOf<update::UpdateStagingProgress>(),
            messageIdOf<application::ShutdownAppSuite>(),
    };
    for (const auto planned : kPlan)
        if (planned == id) return true;
    return false;
}

std::string typeNameOf(const vel::foundation::messaging::Message& message) {
    auto packed = message.serialize(0);
    return packed.isOk() ? packed.peekUnchecked().typeName : std::string(message.getTypeNameView());
}

}  // namespace

MainFlow::Impl::Impl(const vel::foundation::CommandLineParser& parser, vel::foundation::WorkQueueHandle queue,
                     vel::foundation::Event<Result>& resultEvent, vel::foundation::Event<>& viewSwitchEvent,
                     vel::foundation::messaging::Mailbox& mailbox)
    : mCommandLine(parser),
      mResultEvent(resultEvent),
      mViewSwitchEvent(viewSwitchEvent),
      mComponentWorkQueueHandle(queue),
      mMailbox(mailbox),
      mLifetime() {
    subscribeTo(&Impl::onSplashVisibility);
    subscribeTo(&Impl::onSplashArtworkUpdated);
    subscribeTo(&Impl::onShowSplashErrorDialog);
    subscribeTo(&Impl::onSplashErrorDialogButtonPressed);
    subscribeTo(&Impl::onGameLaunchProgress);
    subscribeTo(&Impl::onClientRunningStatus);
    subscribeTo(&Impl::onExternalActionHeldForUpdate);
    subscribeTo(&Impl::onUpdateInfo);
    subscribeTo(&Impl::onUpdateStepCompleted);
    subscribeTo(&Impl::onUpdateDownloadProgress);
    subscribeTo(&Impl::onUpdateStagingProgress);
    subscribeTo(&Impl::onShutdownAppSuite);
    forwardToService<application::ExternalAction>();
    forwardToService<ui::CheckAuthViewVisibility>();
    forwardToService<ui::SplashErrorDialogShowing>();
    forwardToService<ui::SplashErrorDialogButtonPressed>();
    forwardToService<application::CheckClientRunning>();
    forwardToService<update::CheckUpdateInformation>();
    forwardToService<update::AcceptUpdate>();
    mIpcClientLauncher = std::make_unique<vel::apps::IpcClientLauncher>(mComponentWorkQueueHandle);
    connectIpcClientHandlers();
    mRestartBgsRequested = mCommandLine.isCommandOptionSet("restartBgs");
}

template <class M>
void MainFlow::Impl::subscribeTo(void (Impl::*body)(const M&)) {
    mMailbox.subscribe(
            messageIdOf<M>(),
            vel::foundation::messaging::MessageHandler(
                    mLifetime.guardedCall([this, body](const vel::foundation::messaging::MessagePtr& message) {
                        if (const M* payload = message->get<M>()) (this->*body)(*payload);
                    }),
                    vel::foundation::SourceLocation{"", "MainFlow::Impl", __LINE__}),
            vel::foundation::messaging::SubscriptionType::Shared);
}

template <class M>
void MainFlow::Impl::forwardToService() {
    mMailbox.subscribe(messageIdOf<M>(),
                       vel::foundation::messaging::MessageHandler(
                               mLifetime.guardedCall([this](const vel::foundation::messaging::MessagePtr& message) {
                                   if (mIpcClientLauncher) mIpcClientLauncher->forwardAsAnyMessage(message);
                               }),
                               vel::foundation::SourceLocation{"", "MainFlow::Impl", __LINE__}),
                       vel::foundation::messaging::SubscriptionType::Shared);
}

void MainFlow::Impl::connectIpcClientHandlers() {
    if (!mIpcClientLauncher) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "mIpcClientLauncher");
        return;
    }
    mIpcClientLauncher->connectionChanged.addListener(
            {mLifetime.guardedCall([this](bool connected) { onIpcConnectionChanged(connected); }),
             vel::foundation::Event<bool>::nextId(),
             vel::foundation::SourceLocation{"", "connectIpcClientHandlers", __LINE__}});
    mIpcClientLauncher->messageReceived.addListener(
            {mLifetime.guardedCall(
                     [this](const vel::foundation::messaging::MessagePtr& message) { onIpcMessage(message); }),
             vel::foundation::Event<const vel::foundation::messaging::MessagePtr&>::nextId(),
             vel::foundation::SourceLocation{"", "connectIpcClientHandlers", __LINE__}});
    if (readFlag("flags.enableRTPGameLaunchUI", true) && mRtpLaunchPending && !mRtpSplash && !mSuppressGameLaunch)
        startRtpLaunchTimer(readInt("app.rtpLaunchTimeOutSeconds", 60));
}

void MainFlow::Impl::onIpcConnectionChanged(bool connected) {
    if (mWaitingForRtpLaunch) {
        if (connected) {
            onRtpLaunchConnected();
        } else if (mRtpClientUpdateActive && mRtpClientUpdateStep == update::Step::Destage) {
            VEL_LOG(INFO, "RTP client update is restarting; closing launch helper");
            stop();
        } else {
            recoverRtpLaunch("background service connection lost");
        }
        return;
    }
    if (!connected && isStateMachineRunning()) {
        VEL_LOG(WARN, "IPC connection to background service was lost");
        mComponentWorkQueueHandle.push(vel::foundation::WrappedTask<void()>(
                [this] {
                    if (mFsm) mFsm->queueEvent<BackgroundServiceLost>();
                },
                vel::foundation::SourceLocation{"", "onIpcConnectionChanged", __LINE__}));
    }
}

void MainFlow::Impl::onIpcMessage(const vel::foundation::messaging::MessagePtr& message) {
    if (!message) return;
    if (!isOfPlan(message->getMessageId())) {
        VEL_LOG(DEBUG, "Ignoring unexpected message [{}] from BGS", typeNameOf(*message));
        return;
    }
    vel::foundation::messaging::Mailbox::broadcast(message, "", 0);
}

void MainFlow::Impl::onShowSplashErrorDialog(const ui::ShowSplashErrorDialog& message) {
    if (mRtpRecoveryShown || !mDesktopMessageProxy) return;
    if (mDesktopMessageProxy->showErrorDialog(message)) {
        mErrorDialogId = message.dialogId;
        mErrorDialogShowing = true;
    }
}

void MainFlow::Impl::onGameLaunchProgress(const gls::GameLaunchProgressUpdate& message) {
    if (!mRtpSplash || mRtpClientUpdateActive || !mRtpRecoveryReason.empty()) return;
    if (!message.statusText.empty()) {
        mRtpSplash->setStatusText(message.statusText);
        mRtpClientProgressReported = true;
    }
    if (message.progress >= 0) {
        mRtpSplash->setProgress(message.progress);
        mRtpClientProgressReported = true;
    }
}

void MainFlow::Impl::onExternalActionHeldForUpdate(const application::ExternalActionHeldForUpdate&) {
    if (!mRtpClientUpdateActive) setRtpClientUpdateStep(update::Step::UpdateCheck);
}

void MainFlow::Impl::onUpdateStagingProgress(const update::UpdateStagingProgress& message) {
    if (!mRtpClientUpdateActive || (mRtpSplashHiddenForUpdate && !mRtpUpdateReshowPending)) return;
    setRtpClientUpdateStep(update::Step::Stage);
    if (mDesktopMessageProxy) mDesktopMessageProxy->handleMessage(message);
}

void MainFlow::Impl::onShutdownAppSuite(const application::ShutdownAppSuite&) { stop(); }

void MainFlow::Impl::onSplashVisibility(const ui::ChangeSplashVisibility&) {
    VEL_LOG(DEBUG, "LaunchHelper flow: ChangeSplashVisibility");
}

void MainFlow::Impl::onSplashArtworkUpdated(const ui::SplashArtworkUpdated&) {
    VEL_LOG(DEBUG, "LaunchHelper flow: SplashArtworkUpdated");
}

void MainFlow::Impl::onSplashErrorDialogButtonPressed(const ui::SplashErrorDialogButtonPressed&) {
    VEL_LOG(DEBUG, "LaunchHelper flow: SplashErrorDialogButtonPressed");
}

void MainFlow::Impl::onClientRunningStatus(const application::ClientRunningStatus&) {
    VEL_LOG(DEBUG, "LaunchHelper flow: ClientRunningStatus");
}

void MainFlow::Impl::onUpdateInfo(const update::UpdateInfo&) { VEL_LOG(DEBUG, "LaunchHelper flow: UpdateInfo"); }

void MainFlow::Impl::onUpdateStepCompleted(const update::UpdateStepCompleted&) {
    VEL_LOG(DEBUG, "LaunchHelper flow: UpdateStepCompleted");
}

void MainFlow::Impl::onUpdateDownloadProgress(const update::UpdateDownloadProgress&) {
    VEL_LOG(DEBUG, "LaunchHelper flow: UpdateDownloadProgress");
}

void MainFlow::Impl::stop() { VEL_LOG(DEBUG, "LaunchHelper flow: stop"); }

void MainFlow::Impl::onRtpLaunchConnected() { VEL_LOG(DEBUG, "LaunchHelper flow: onRtpLaunchConnected"); }

void MainFlow::Impl::recoverRtpLaunch(const std::string& reason) {
    VEL_LOG(DEBUG, "LaunchHelper flow: recoverRtpLaunch {}", reason);
}

void MainFlow::Impl::startRtpLaunchTimer(int seconds) {
    VEL_LOG(DEBUG, "LaunchHelper flow: startRtpLaunchTimer {}", seconds);
}

void MainFlow::Impl::setRtpClientUpdateStep(update::Step step) {
    VEL_LOG(DEBUG, "LaunchHelper flow: setRtpClientUpdateStep {}", static_cast<int32_t>(step));
}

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
    : mImpl(std::make_unique<Impl>(parser, queue, mResultEvent, mSwitchToFlowViewEvent, mailbox)), mQueue(queue) {}

MainFlow::~MainFlow() { mImpl.reset(); }

void MainFlow::start() {
    mImpl->start();
    VEL_LOG(DEBUG, "LaunchHelper: main flow start completed");
}

void MainFlow::Impl::start() { mResultEvent.notify(0); }

void MainFlow::update() { mImpl->update(); }

void MainFlow::Impl::update() {
    {
        namespace foundation = vel::foundation;
        VEL_ASSERT(Fatal, foundation::isCurrentThreadQueue(mComponentWorkQueueHandle),
                   "Update called from wrong thread");
    }
    if (!isStateMachineRunning()) return;
    // The game-launch splash was closed while the flow waited for the launch.
    if (mWaitingForRtpLaunch && !mErrorDialogShowing && mRtpSplash && !mRtpSplash->isRunning())
        postEvent<RtpLaunchHandled>();
    mFsm->update();
    mFsm->dispatchQueued(mFsm->getQueueSize());
    mRtpLaunchTimer.poll();
    mRtpWatchdogTimer.poll();
    showRtpRecoveryErrorOnce();
}

void MainFlow::Impl::showRtpRecoveryErrorOnce() {
    if (!mRtpSplash || mRtpRecoveryReason.empty() || mRtpRecoveryShown || mErrorDialogShowing) return;
    mRtpRecoveryShown = true;
    mRtpSplash->stopTimers();
    mRtpSplash->setKeepOnTop(true);
    auto* translator =
            vel::foundation::utils::Singleton<vel::foundation::localization::StringTranslator>::getMutableUnchecked();
    const auto text = [translator](const char* id) {
        return translator != nullptr ? translator->translate(id) : std::string(id);
    };
    auto* splash = mRtpSplash.get();
    mRtpSplash->showError(text("Generic_Error_Title"), text("GENERIC_ERROR_BODY"),
                          {{text("CONFIRM_DIALOG_OK"), [splash] { splash->stop(); }}});
    VEL_LOG(WARN, "RTP launch recovery error displayed: {}", mRtpRecoveryReason);
}

void MainFlow::initMainFlow() { mImpl->initMainFlow(); }

void MainFlow::Impl::initMainFlow() {
    createStateMachine();
    connectActions();
    processCommandProtocol();
    mFlowInterface.setStage(QStringLiteral("Connecting"));
}

void MainFlow::Impl::processCommandProtocol() {
    mCommandProtocolController = std::make_unique<vel::apps::CommandProtocolController>(mCommandLine);
    mCommandProtocolController->notificationCallback = [](const application::ExternalAction& action) {
        vel::apps::sendGameLaunchStartTelemetry(action.anyCatalogIds, action.requestData);
    };
    const auto request = mCommandProtocolController->getParsedRequest();
    mNonTamberActionInTamberMode = false;
    if (!request || !vel::services::settings::isTamberMode()) return;
    using vel::apps::ActionType;
    const bool handedOver = request->type == ActionType::GameLaunch || request->type == ActionType::LibraryOpen ||
                            request->type == ActionType::StoreOpen || request->type == ActionType::StoreCheckout;
    if (!handedOver || vel::foundation::equalsIgnoreCase(request->platform, "steam")) return;
    mNonTamberActionInTamberMode = true;
    VEL_LOG(INFO,
            "Detected non-Tamber action while in Tamber mode. Action will be forwarded directly to BGS to facilitate "
            "migration");
}

void MainFlow::switchToFlowView() {}

LauncherErrorCode MainFlow::startBackgroundService() { return mImpl->startBackgroundService(); }

LauncherErrorCode MainFlow::Impl::startBackgroundService() {
    if (!mIpcClientLauncher) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "mIpcClientLauncher");
        return LauncherErrorCode::UnknownStartupFailure;
    }
    return vel::utils::startBackgroundService(*mIpcClientLauncher);
}

LauncherErrorCode MainFlow::restartBackgroundService() { return LauncherErrorCode::Success; }

}  // namespace vel
