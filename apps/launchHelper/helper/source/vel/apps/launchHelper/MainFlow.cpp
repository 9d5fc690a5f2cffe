#include <vel/apps/launchHelper/MainFlow.h>

#include <vel/apps/launchHelper/GameLaunchTelemetry.h>
#include <vel/apps/launchHelper/LauncherUtils.h>
#include <vel/apps/launchHelper/MainFlowImpl.h>
#include <vel/apps/launchHelper/ModalViewDelegate.h>
#include <vel/apps/launchHelper/SplashArtworkCache.h>
#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/appCore/ProcessControl.h>
#include <vel/apps/serviceControllers/OsServiceController.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/ui/StartupMessages.h>
#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/localization/StringTranslator.h>
#include <vel/foundation/crypto/Aes.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/platform/Folders.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/config/QaSettings.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/DetachedProcess.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/services/telemetry/ITelemetry.h>
#include <vel/services/ui/ErrorModalStringIds.h>
#include <vel/services/ui/StartupViewDelegate.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QIODevice>
#include <QMetaObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>
#include <vel/services/settings/Mode.h>

// Outside any namespace, as Q_INIT_RESOURCE needs: the splash's built-in key art lives in this
// static library's resources (registering them again is harmless).
static void initLaunchHelperResources() { Q_INIT_RESOURCE(launchhelper); }

namespace vel {

namespace {

bool readFlag(const char* key, bool defaultValue) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<bool>(key, defaultValue, false) : defaultValue;
}

constexpr const char* kDesktopExecutable = "QuarnDesktop";

std::string readString(const char* key) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<std::string>(key, std::string(), false) : std::string();
}

bool readQa(const char* key) { return vel::services::config::readQaSetting<bool>(key, false); }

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

void MainFlow::Impl::onSplashVisibility(const ui::ChangeSplashVisibility& message) {
    VEL_LOG(DEBUG, "LaunchHelper flow: ChangeSplashVisibility");
    using Type = ui::ChangeSplashVisibility::Type;
    if (!readFlag("flags.enableRTPGameLaunchUI", true) || !isStateMachineRunning()) return;
    const auto reason = static_cast<uint32_t>(message.reason);
    if (mRtpRecoveryShown && reason != 2) return;
    auto* translator =
            vel::foundation::utils::Singleton<vel::foundation::localization::StringTranslator>::getMutableUnchecked();
    const auto launching = [this, translator](float progress) {
        const char* id = "STEAM-LAUNCHER_SPLASH_STATUS_LAUNCHING-GAME";
        mRtpSplash->setStatusText(translator != nullptr ? translator->translate(id) : std::string(id));
        mRtpSplash->setProgress(progress);
    };
    if (mRtpSplash && reason == 3 && message.type == Type::Show) {
        const bool wasHidden = mRtpSplashHiddenForUpdate;
        mRtpSplashHiddenForUpdate = false;
        mRtpUpdateReshowPending = false;
        if (mRtpClientUpdateActive) {
            if (wasHidden) {
                showRtpClientUpdateStep();
            } else {
                mRtpSplash->setShown(true);
                mRtpSplash->setKeepOnTop(true);
            }
            return;
        }
    } else if (mRtpSplash && reason == 3 && message.type == Type::Hide) {
        mRtpUpdateReshowPending = false;
        hideRtpClientUpdateSplash();
        return;
    }
    switch (message.type) {
    case Type::Show:
        mDeferredHide.reset();
        if (!mRtpSplash) {
            postEvent<ShowRtpGameLaunchModal>();
            return;
        }
        if (reason == 6 && !mRtpClientUpdateActive) launching(0.85f);
        mRtpSplash->setShown(true);
        return;
    case Type::Hide:
        if (!mRtpSplash) {
            postEvent<HideRtpGameLaunchModal>();
        } else if (mErrorDialogShowing) {
            mDeferredHide = message;
            VEL_LOG(INFO, "RTP splash deferred hide for error dialog [{}]", mErrorDialogId);
        } else {
            mRtpSplash->setShown(false);
        }
        return;
    case Type::Close: break;
    default: return;
    }
    const bool endsAtOnce = reason == 2;
    if (!endsAtOnce) {
        if (mWaitingForRtpLaunch && reason == 10 &&
            !(mRtpClientUpdateActive && mRtpClientUpdateStep == update::Step::Destage)) {
            recoverRtpLaunch("Desktop connection lost");
            return;
        }
        if (mSuppressGameLaunch && reason == 4) return;
        if (!mRtpRecoveryReason.empty()) return;
        if (mRtpSplash && mErrorDialogShowing) {
            mDeferredClose = message;
            VEL_LOG(INFO, "RTP splash deferred close for error dialog [{}]", mErrorDialogId);
            return;
        }
        if (mRtpSplash && reason == 6) launching(1.0f);
    }
    destroyRtpSplash();
    postEvent<RtpLaunchHandled>();
}

void MainFlow::Impl::onSplashArtworkUpdated(const ui::SplashArtworkUpdated& message) {
    VEL_LOG(DEBUG, "LaunchHelper flow: SplashArtworkUpdated");
    if (mRtpLaunchPending && mWindow && mRtpSplash)
        mRtpSplash->setArtwork(std::filesystem::path(message.keyArtPath), std::filesystem::path(message.logoPath));
}

void MainFlow::Impl::onSplashErrorDialogButtonPressed(const ui::SplashErrorDialogButtonPressed& message) {
    VEL_LOG(DEBUG, "LaunchHelper flow: SplashErrorDialogButtonPressed");
    if (!mErrorDialogShowing || message.dialogId != mErrorDialogId) return;
    mErrorDialogShowing = false;
    auto close = std::exchange(mDeferredClose, std::nullopt);
    auto hide = std::exchange(mDeferredHide, std::nullopt);
    if (close) {
        onSplashVisibility(*close);
    } else if (hide) {
        onSplashVisibility(*hide);
    }
}

void MainFlow::Impl::onClientRunningStatus(const application::ClientRunningStatus& message) {
    VEL_LOG(DEBUG, "LaunchHelper flow: ClientRunningStatus");
    if (!mWaitingForRtpLaunch) {
        processClientCheck(message.running);
        return;
    }
    mStatusCheckDeadline = std::chrono::steady_clock::time_point::max();
    if (mRtpClientUpdateActive && mRtpClientUpdateStep == update::Step::Destage) return;
    if (message.running) {
        mDesktopSeenRunning = true;
        VEL_LOG(DEBUG, "RTP launch watchdog: Desktop is running");
    } else if (mDesktopSeenRunning || std::chrono::steady_clock::now() >= mDesktopStartDeadline) {
        recoverRtpLaunch("Desktop is no longer running");
    } else {
        VEL_LOG(DEBUG, "RTP launch watchdog: waiting for Desktop startup");
    }
}

bool MainFlow::Impl::updateAccepted(const update::UpdateInfo& info) const {
    const auto state = static_cast<int32_t>(info.state);
    if (state > 3) return true;
    return (state == 2 || state == 3) && mCommandLine.isCommandOptionSet("userAccepted");
}

void MainFlow::Impl::onUpdateInfo(const update::UpdateInfo& info) {
    using update::Status;
    const auto state = static_cast<int32_t>(info.state);
    if (info.status == Status::UpdateComplete) {
        finishRtpClientUpdate();
    } else if (state >= 1 && state <= 3 && info.status != Status::UpdateChecking) {
        finishRtpClientUpdate();
    } else if (state == 4 || state == 5) {
        switch (info.status) {
        case Status::UpdateError:
        case Status::UpdatePaused:
        case Status::UpdateInsufficientDiskSpace:
            if (!mRtpClientUpdateActive) setRtpClientUpdateStep(update::Step::UpdateCheck);
            if (mRtpClientUpdateActive) {
                mRtpUpdateReshowPending = true;
                hideRtpClientUpdateSplash();
            }
            break;
        case Status::UpdateDownloading: setRtpClientUpdateStep(update::Step::Download); break;
        case Status::UpdateDownloaded:
        case Status::UpdateStaging: setRtpClientUpdateStep(update::Step::Stage); break;
        case Status::UpdateStaged:
        case Status::UpdateDestaging:
        case Status::UpdateRestarting: setRtpClientUpdateStep(update::Step::Destage); break;
        default:
            if (!mRtpClientUpdateActive) setRtpClientUpdateStep(update::Step::UpdateCheck);
            break;
        }
    }
    processUpdateInfo(info);
}

void MainFlow::Impl::processUpdateInfo(const update::UpdateInfo& info) {
    if (!mUpdateCheckInProgress) {
        VEL_LOG(DEBUG, "LaunchHelper: ignore update-info (not requested)");
        return;
    }
    const bool accepted = updateAccepted(info);
    const auto status = static_cast<int32_t>(info.status);
    if (accepted && status >= 5 && status <= 10 && readFlag("flags.enableRTPGameLaunchUI", true) && mRtpLaunchPending) {
        if (!mRtpClientUpdateActive) mViewSwitchEvent.notify();
        mRtpLaunchPending = false;
        mRtpLaunchTimer.stop();
    }
    const auto post = [this](auto event, int line) {
        postToMachineAt([this, event] { postEvent<decltype(event)>(event); }, "processUpdateInfo", line);
    };
    switch (status) {
    case 0:
        VEL_LOG(ERROR, "LaunchHelper: updater returned an error");
        post(UpdateErrorResult{8}, 1385);
        break;
    case 1:
    case 2:
        VEL_LOG(ERROR, "LaunchHelper: updater has been canceled");
        post(UpdateCheckNotAvailable{}, 1393);
        break;
    case 3:
        VEL_LOG(DEBUG, "LaunchHelper: update is not required");
        post(UpdateCheckNotAvailable{}, 1400);
        break;
    case 4: VEL_LOG(DEBUG, "LaunchHelper: update check is in progress"); break;
    case 5:
    case 7:
    case 9:
        VEL_LOG(DEBUG, "LaunchHelper: update found");
        if (accepted) {
            post(UpdateCheckAvailable{}, 1411);
        } else {
            post(UpdateCheckNotReady{}, 1418);
        }
        break;
    case 6:
        VEL_LOG(DEBUG, "LaunchHelper: update downloaded");
        if (accepted) {
            post(UpdateCheckDownloaded{}, 1428);
        } else {
            post(UpdateCheckNotReady{}, 1435);
        }
        break;
    case 8:
    case 10:
        VEL_LOG(DEBUG, "LaunchHelper: update staged");
        post(UpdateCheckStaged{}, 1444);
        break;
    case 11:
        VEL_LOG(DEBUG, "LaunchHelper: update has completed");
        post(UpdateCheckNotAvailable{}, 1451);
        break;
    case 12:
        VEL_LOG(DEBUG, "LaunchHelper: update has insufficient disk space");
        if (accepted) {
            post(UpdateErrorResult{11}, 1460);
        } else {
            post(UpdateCheckNotReady{}, 1467);
        }
        break;
    default:
        // Negative values are not in the table either.
        VEL_LOG(ERROR, "LaunchHelper: updater returned an unexpected result");
        post(UpdateErrorResult{9}, 1479);
        break;
    }
}

void MainFlow::Impl::onUpdateStepCompleted(const update::UpdateStepCompleted& message) {
    using update::Status;
    using update::Step;
    const Status status = message.status;
    if (mRtpClientUpdateActive) {
        if (mWaitingForRtpLaunch && (status == Status::UpdateError || status == Status::UpdatePaused ||
                                     status == Status::UpdateInsufficientDiskSpace)) {
            mRtpUpdateReshowPending = true;
            hideRtpClientUpdateSplash();
        }
        if (message.step == Step::Download && status == Status::UpdateDownloaded) {
            setRtpClientUpdateStep(Step::Stage);
        } else if ((message.step == Step::Stage && status == Status::UpdateStaged) ||
                   (message.step == Step::Destage && status == Status::UpdateRestarting)) {
            setRtpClientUpdateStep(Step::Destage);
        } else if (status == Status::UpdateComplete) {
            finishRtpClientUpdate();
        }
    }
    if (mWaitingForRtpLaunch) return;
    if (message.step == Step::Destage && status == Status::UpdateRestarting && mRtpClientUpdateActive) return;
    postToMachineAt([this, step = message.step, status] { handleUpdaterStepComplete(step, status); }, "handleMessage",
                    2507);
}

void MainFlow::Impl::handleUpdaterStepComplete(update::Step step, update::Status status) {
    switch (step) {
    case update::Step::UpdateCheck: break;
    case update::Step::Download: handleDownloadIpcMessage(status); break;
    case update::Step::Stage: handleStageIpcMessage(status); break;
    case update::Step::Destage: handleDestageIpcMessage(status); break;
    default:
        VEL_LOG(ERROR, "{}",
                vel::expandFormatToStr("Unknown step {}; status {}", static_cast<int32_t>(step),
                                       static_cast<int32_t>(status)));
        break;
    }
}

void MainFlow::Impl::handleDownloadIpcMessage(update::Status status) {
    const bool ok = status == update::Status::UpdateDownloaded;
    VEL_LOG(DEBUG, "Download {}", ok ? "succeeded" : "failed");
    if (!isStateMachineRunning()) return;
    const char* function = "handleDownloadIpcMessage";
    if (ok) {
        postToMachineAt([this] { postEvent<UpdateDownloadedResult>(); }, function, 2616);
    } else if (status == update::Status::UpdateInsufficientDiskSpace) {
        postToMachineAt([this] { postEvent<UpdateErrorResult>(UpdateErrorResult{11}); }, function, 2623);
    } else {
        postToMachineAt([this] { postEvent<UpdateErrorResult>(UpdateErrorResult{5}); }, function, 2640);
    }
}

void MainFlow::Impl::handleStageIpcMessage(update::Status status) {
    const bool ok = status == update::Status::UpdateStaged;
    VEL_LOG(DEBUG, "Staging {}", ok ? "succeeded" : "failed");
    if (ok) mFlowInterface.setProgressNumerator(50);
    if (!isStateMachineRunning()) return;
    const char* function = "handleStageIpcMessage";
    if (ok) {
        postToMachineAt([this] { postEvent<UpdateStagedResult>(); }, function, 2659);
    } else if (status == update::Status::UpdateInsufficientDiskSpace) {
        postToMachineAt([this] { postEvent<UpdateErrorResult>(UpdateErrorResult{11}); }, function, 2671);
    } else {
        postToMachineAt([this] { postEvent<UpdateErrorResult>(UpdateErrorResult{6}); }, function, 2678);
    }
}

void MainFlow::Impl::handleDestageIpcMessage(update::Status status) {
    const bool ok = status == update::Status::UpdateComplete;
    VEL_LOG(DEBUG, "Destaging {}", ok ? "succeeded" : "failed");
    if (ok) mFlowInterface.setProgressNumerator(100);
    if (!isStateMachineRunning()) return;
    const char* function = "handleDestageIpcMessage";
    if (ok) {
        postToMachineAt([this] { postEvent<UpdateInstalledResult>(); }, function, 2696);
    } else {
        postToMachineAt([this] { postEvent<UpdateErrorResult>(UpdateErrorResult{7}); }, function, 2706);
    }
}

void MainFlow::Impl::onUpdateDownloadProgress(const update::UpdateDownloadProgress& message) {
    VEL_LOG(DEBUG, "Download progress: {}/{}", message.bytesReceived, message.bytesTotal);
    if (mRtpClientUpdateActive && (!mRtpSplashHiddenForUpdate || mRtpUpdateReshowPending)) {
        setRtpClientUpdateStep(update::Step::Download);
        if (mDesktopMessageProxy) mDesktopMessageProxy->handleMessage(message);
    }
    if (mWaitingForRtpLaunch || message.bytesReceived >= message.bytesTotal || !isStateMachineRunning()) return;
    const UpdateDownloadingResult result{0, message.bytesReceived, message.bytesTotal};
    postToMachineAt([this, result] { postEvent<UpdateDownloadingResult>(result); }, "handleMessage", 2528);
}

void MainFlow::Impl::hideRtpClientUpdateSplash() {
    mRtpSplashHiddenForUpdate = true;
    if (!mRtpSplash) return;
    VEL_LOG(INFO, "Hiding RTP splash for client update dialog");
    mRtpSplash->setKeepOnTop(false);
    mRtpSplash->setShown(false);
}

void MainFlow::Impl::showRtpClientUpdateStep() {
    if (!mDesktopMessageProxy || !mRtpClientUpdateActive) return;
    mRtpSplashHiddenForUpdate = false;
    if (mRtpSplash) mRtpSplash->setShown(true);
    switch (mRtpClientUpdateStep) {
    case update::Step::UpdateCheck: mDesktopMessageProxy->showUpdatingStatus(); break;
    case update::Step::Download:
        mDesktopMessageProxy->handleMessage(
                update::UpdateStepCompleted{update::Step::UpdateCheck, update::Status::UpdateChecking});
        break;
    case update::Step::Stage:
        mDesktopMessageProxy->handleMessage(
                update::UpdateStepCompleted{update::Step::Download, update::Status::UpdateDownloaded});
        break;
    case update::Step::Destage:
        mDesktopMessageProxy->handleMessage(
                update::UpdateStepCompleted{update::Step::Destage, update::Status::UpdateRestarting});
        break;
    default: break;
    }
}

void MainFlow::Impl::finishRtpClientUpdate() {
    if (!mRtpClientUpdateActive) return;
    VEL_LOG(INFO, "RTP splash client update no longer blocks launch");
    mRtpClientUpdateActive = false;
    mRtpSplashHiddenForUpdate = false;
    mRtpUpdateReshowPending = false;
    if (!mWaitingForRtpLaunch) return;
    mRtpClientProgressReported = false;
    if (mRtpSplash) mRtpSplash->setShown(true);
    onEnterWaitingForRtpLaunch();
}

void MainFlow::Impl::onRtpLaunchConnected() {
    if (!mRtpRecoveryReason.empty()) return;
    if (mNewStartupFlow && mCommandProtocolController && mCommandProtocolController->hasPendingAction()) {
        VEL_LOG(INFO, "LaunchHelper: forwarding RTP launch after connecting to background service");
        mCommandProtocolController->handleStartupFlowCompleted();
    }
    checkRtpLaunchWatchdog();
}

void MainFlow::Impl::checkRtpLaunchWatchdog() {
    if (!mWaitingForRtpLaunch || mRtpClientUpdateActive || !mRtpRecoveryReason.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!mIpcClientLauncher || !mSeams.isConnected(*mIpcClientLauncher)) {
        if (now >= mDesktopStartDeadline) recoverRtpLaunch("background service connection was not established");
        return;
    }
    if (mStatusCheckDeadline == std::chrono::steady_clock::time_point::max()) {
        mStatusCheckDeadline = now + mStatusCheckInterval;
        mRtpWatchdogTimer.restart();
        vel::foundation::messaging::Mailbox::broadcast(
                std::make_shared<
                        const vel::foundation::messaging::detail::ConcreteMessage<application::CheckClientRunning>>(
                        application::CheckClientRunning{true}));
    } else if (now >= mStatusCheckDeadline) {
        recoverRtpLaunch("Desktop status check did not respond");
    }
}

void MainFlow::Impl::recoverRtpLaunch(const std::string& reason) {
    if (!mRtpRecoveryReason.empty()) return;
    mRtpRecoveryReason = reason;
    mRtpWatchdogTimer.stop();
    VEL_LOG(WARN, "RTP launch requires recovery: {}", reason);
}

void MainFlow::Impl::startRtpLaunchTimer(int seconds) {
    VEL_LOG(DEBUG, "LaunchHelper flow: startRtpLaunchTimer");
    mRtpLaunchTimer.start(static_cast<int64_t>(seconds) * 1000, [this] {
        postToMachine(
                [this] {
                    if (isStateMachineRunning()) postEvent<RtpLaunchHandled>();
                },
                "startRtpLaunchTimer");
    });
}

void MainFlow::Impl::setRtpClientUpdateStep(update::Step step) {
    if (!mRtpSplash || !mRtpRecoveryReason.empty() || (!mRtpClientUpdateActive && !mRtpLaunchPending)) return;
    const bool reshow = mRtpUpdateReshowPending;
    mRtpUpdateReshowPending = false;
    if (mRtpClientUpdateActive && mRtpClientUpdateStep == step && !reshow) return;
    static constexpr const char* kNames[] = {"UpdateCheck", "Download", "Stage", "Destage"};
    const auto index = static_cast<uint32_t>(step);
    VEL_LOG(INFO, "RTP splash client update phase=[{}]", index < 4 ? kNames[index] : "Unknown");
    mRtpClientUpdateStep = step;
    mRtpClientUpdateActive = true;
    mRtpSplash->stopTimers();
    mRtpWatchdogTimer.stop();
    mStatusCheckDeadline = std::chrono::steady_clock::time_point::max();
    if (reshow) {
        mRtpSplashHiddenForUpdate = false;
        showRtpClientUpdateStep();
    } else if (!mRtpSplashHiddenForUpdate) {
        showRtpClientUpdateStep();
    }
}

void MainFlow::Impl::createStateMachine() {
    mFsm.reset();
    mFsm = buildMainFlowStateMachine(*this, readFlag("app.launchHelper.fsmtrace", false));
}

void MainFlow::Impl::connectActions() {
    mUpdateErrorEvent.addListener({[this](const UpdateErrorResult& result) { showErrorPrompt(result); },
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

VEL_MAINFLOW_LOG_ONLY(startClient)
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

void MainFlow::Impl::updateDownloadingState(const UpdateDownloadingResult& result) {
    VEL_LOG(DEBUG, "{}",
            vel::expandFormatToStr("LaunchHelper flow: updateDownloadingState ({}, {})", result.progressNumerator,
                                   result.progressDenominator));
    mFlowInterface.setStage(QStringLiteral("Downloading"));
    mFlowInterface.setProgressDenominator(static_cast<int>(result.progressDenominator));
    mFlowInterface.setProgressNumerator(static_cast<int>(result.progressNumerator));
}

void MainFlow::Impl::onEnterReqDownloadConsent() {
    VEL_LOG(DEBUG, "LaunchHelper flow: onEnterReqDownloadConsent - requesting user consent to download update");
    if (mRtpClientUpdateActive) {
        hideRtpClientUpdateSplash();
    } else {
        destroyRtpSplash();
    }
    if (mIpcClientLauncher)
        mSeams.sendSplashVisibility(*mIpcClientLauncher,
                                    ui::ChangeSplashVisibility{ui::ChangeSplashVisibility::Reason{3},
                                                               ui::ChangeSplashVisibility::Type::Hide, 0});
    showWindowOnMainThread();
    mFlowInterface.setStage(QStringLiteral("Confirmation"));
    mFlowInterface.setNotification(QStringLiteral("dialog_update-flow_confirm-download_title"),
                                   QStringLiteral("dialog_update-flow_confirm-download_body"));
    mFlowInterface.setLeftButtonText(QStringLiteral("button_download-and-install"));
    mFlowInterface.setRightButtonText(QStringLiteral("button_quit"));
}

void MainFlow::Impl::signalDownloadConsent() {
    VEL_LOG(DEBUG, "LaunchHelper flow: signalDownloadConsent - user consented to update download");
    if (mRtpClientUpdateActive) {
        mSeams.postToMainThread(mLifetime.guardedCall([this] {
            if (mWindow) mWindow->hide();
        }));
        showRtpClientUpdateStep();
    }
    if (mIpcClientLauncher)
        mSeams.sendSplashVisibility(*mIpcClientLauncher,
                                    ui::ChangeSplashVisibility{ui::ChangeSplashVisibility::Reason{3},
                                                               ui::ChangeSplashVisibility::Type::Show, 0});
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<update::AcceptUpdate>>(
                    update::AcceptUpdate{}));
}

void MainFlow::Impl::onEnterWaitingForDownload() {
    VEL_LOG(DEBUG, "LaunchHelper flow: onEnterWaitingForDownload");
    mFlowInterface.setStage(QStringLiteral("Downloading"));
}

void MainFlow::Impl::startInstallingUpdate() {
    VEL_LOG(DEBUG, "LaunchHelper flow: startInstallingUpdate");
    mFlowInterface.setStage(QStringLiteral("Applying"));
    mFlowInterface.setProgressNumerator(0);
    mFlowInterface.setProgressDenominator(100);
}

void MainFlow::Impl::showWindowOnMainThread() {
    mSeams.postToMainThread(mLifetime.guardedCall([this] {
        if (mWindow) mWindow->show();
    }));
}

bool MainFlow::Impl::shouldPromptUserToRunUpdater(const UpdateErrorResult& result) const {
    VEL_LOG(DEBUG, "LaunchHelper flow: shouldPromptUserToRunUpdater");
    return result.errorCode == 4;
}

bool MainFlow::Impl::requireUpdateToFixBgs(const UpdateErrorResult& result) const {
    VEL_LOG(DEBUG, "LaunchHelper flow: requireUpdateToFixBgs");
    return result.errorCode == 13;
}

void MainFlow::Impl::showErrorPrompt(const UpdateErrorResult& result) {
    if (mRtpClientUpdateActive) {
        mRtpLaunchPending = false;
        hideRtpClientUpdateSplash();
    } else {
        destroyRtpSplash();
    }
    showWindowOnMainThread();
    const auto ids = vel::services::ui::getErrorModalStringIds(result.errorCode);
    if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        vel::foundation::TelemetryEvent event("lnch.dlg.erro");
        event.setParam("estr", ids.titleStringId);
        event.setParam("msg", ids.bodyStringId);
        telemetry->logTelemetryEvent(event);
    }
    if (result.errorCode == 11) {
        mFlowInterface.setStage(QStringLiteral("Querying"));
        mFlowInterface.setLeftButtonText(QStringLiteral("BUTTON_RETRY"));
        mFlowInterface.setRightButtonText(QStringLiteral("Close"));
    } else if (shouldPromptUserToRunUpdater(result) || requireUpdateToFixBgs(result)) {
        mFlowInterface.setStage(QStringLiteral("Querying"));
        mFlowInterface.setLeftButtonText(QStringLiteral("ERROR_MODAL_FAILED-UPDATE_BUTTON"));
        mFlowInterface.setRightButtonText(QStringLiteral("CANCEL_BUTTON"));
    } else {
        mFlowInterface.setStage(QStringLiteral("Notifying"));
    }
    mFlowInterface.setNotification(QString::fromStdString(ids.titleStringId), QString::fromStdString(ids.bodyStringId));
}

void MainFlow::Impl::disablePersistentUpdateErrorDlg() {
    VEL_LOG(DEBUG, "LaunchHelper flow: disablePersistentUpdateErrorDlg");
    if (auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked())
        config->set("runtime.persistentUpdateErrorDialogDisplayed", true, vel::config::ConfigScope::App);
}

void MainFlow::Impl::exitToDestage() {
    VEL_LOG(DEBUG, "LaunchHelper flow: exiting so the destager can take over");
    mClientLaunchEnabled = false;
}

void MainFlow::Impl::notifyUser(const UpdateErrorResult& result) {
    const auto ids = vel::services::ui::getErrorModalStringIds(result.errorCode);
    VEL_LOG(DEBUG, "LaunchHelper flow: notifyUser, errorCode[{}], titleStringId[{}]", result.errorCode,
            ids.titleStringId);
    mUpdateErrorEvent.notify(result);
}

void MainFlow::Impl::disableClientLaunch() { mClientLaunchEnabled = false; }

void MainFlow::Impl::onEndNormal() {
    VEL_LOG(DEBUG, "LaunchHelper flow: end normal");
    processEndingActions();
}

void MainFlow::Impl::onEndExit() {
    VEL_LOG(DEBUG, "LaunchHelper flow: end exit");
    processEndingActions();
}

void MainFlow::Impl::onTerm() {
    VEL_LOG(DEBUG, "LaunchHelper flow: terminating");
    stop();
}

void MainFlow::Impl::enableClientUpdateAfterExit() {
    VEL_LOG(DEBUG, "LaunchHelper flow: enableClientUpdateAfterExit");
    mClientLaunchEnabled = false;
}

void MainFlow::Impl::onEnterWaitingForUserUpdateOrCancel() {
    VEL_LOG(DEBUG, "LaunchHelper flow: onEnterWaitingForUserUpdateOrCancel");
    mClientLaunchEnabled = false;
}

bool MainFlow::Impl::updateDownloadAllowed() const {
    const bool allowed = readFlag("machine.autoUpdate", true) ? true : mCommandLine.isCommandOptionSet("userAccepted");
    VEL_LOG(DEBUG, "LaunchHelper flow: autoUpdatesEnabled check = {}", allowed ? "true" : "false");
    return allowed;
}

bool MainFlow::Impl::rtpLaunchPending() const {
    if (!readFlag("flags.enableRTPGameLaunchUI", true)) return false;
    VEL_LOG(DEBUG, "LaunchHelper flow: rtpLaunchPending = {}", mRtpLaunchPending);
    return mRtpLaunchPending;
}

void MainFlow::Impl::checkAuthViewVisibility() {
    VEL_LOG(DEBUG, "LaunchHelper flow: checkAuthViewVisibility");
    if (!readFlag("flags.enableRTPGameLaunchUI", true) || !mRtpLaunchPending) return;
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<ui::CheckAuthViewVisibility>>(
                    ui::CheckAuthViewVisibility{}));
}

void MainFlow::Impl::showRtpGameLaunchModal() {
    VEL_LOG(DEBUG, "LaunchHelper flow: showRtpGameLaunchModal");
    mSeams.postToMainThread(mLifetime.guardedCall([this] {
        if (!mWindow) return;
        mWindow->show();
        mWindow->raise();
    }));
}

void MainFlow::Impl::hideRtpGameLaunchModal() {
    VEL_LOG(DEBUG, "LaunchHelper flow: hideRtpGameLaunchModal");
    mSeams.postToMainThread(mLifetime.guardedCall([this] {
        if (mWindow) mWindow->hide();
    }));
}

void MainFlow::Impl::onEnterWaitingForRtpLaunch() {
    VEL_LOG(DEBUG, "LaunchHelper flow: onEnterWaitingForRtpLaunch");
    if (!mRtpSplash) {
        if (mSuppressGameLaunch || mRtpLaunchTimer.isArmed()) return;
        const int timeout = readInt("app.rtpLaunchTimeOutSeconds", 20);
        VEL_LOG(DEBUG, "RTP launch timer, not active. Starting now.");
        startRtpLaunchTimer(timeout);
        return;
    }
    mWaitingForRtpLaunch = true;
    mDesktopSeenRunning = mClientRunning;
    if (!mRtpClientProgressReported) {
        auto* translator = vel::foundation::utils::Singleton<
                vel::foundation::localization::StringTranslator>::getMutableUnchecked();
        const char* id = "STEAM-LAUNCHER_SPLASH_STATUS_AUTHENTICATING";
        mRtpSplash->setStatusText(translator != nullptr ? translator->translate(id) : std::string(id));
        mRtpSplash->setProgress(0.35f);
    }
    const int configured = readInt("app.rtpLaunchWatchdogSeconds", 60);
    const int seconds = configured == 0 ? 1 : configured;
    mWatchdogInterval = std::chrono::seconds(seconds);
    mStatusCheckInterval = std::chrono::seconds(seconds);
    mDesktopStartDeadline = std::chrono::steady_clock::now() + mWatchdogInterval;
    mStatusCheckDeadline = std::chrono::steady_clock::time_point::max();
    mRtpWatchdogTimer.start(static_cast<int64_t>(seconds) * 1000, [this] { checkRtpLaunchWatchdog(); });
    if (mNewStartupFlow && mIpcClientLauncher) {
        VEL_LOG(INFO, "LaunchHelper: connecting shared RTP splash to background service");
        mIpcClientLauncher->connectInBackground();
    }
    if (mIpcClientLauncher && mSeams.isConnected(*mIpcClientLauncher)) onRtpLaunchConnected();
    VEL_LOG(INFO, "Shared RTP splash is waiting for launch lifecycle events; watchdog interval [{}] seconds",
            configured);
}

MainFlow::MainFlow(const vel::foundation::CommandLineParser& parser, vel::foundation::WorkQueueHandle queue,
                   vel::foundation::messaging::Mailbox& mailbox)
    : mImpl(std::make_unique<Impl>(parser, queue, mResultEvent, mSwitchToFlowViewEvent, mailbox)), mQueue(queue) {}

MainFlow::~MainFlow() { mImpl.reset(); }

void MainFlow::start() {
    mImpl->start();
    VEL_LOG(DEBUG, "LaunchHelper: main flow start completed");
}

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

void MainFlow::switchToFlowView() { mImpl->switchToFlowView(); }

LauncherErrorCode MainFlow::startBackgroundService() { return mImpl->startBackgroundService(); }

LauncherErrorCode MainFlow::Impl::startBackgroundService() {
    if (!mIpcClientLauncher) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "mIpcClientLauncher");
        return LauncherErrorCode::UnknownStartupFailure;
    }
    return vel::utils::startBackgroundService(*mIpcClientLauncher);
}

LauncherErrorCode MainFlow::restartBackgroundService() { return mImpl->restartBackgroundService(); }

}  // namespace vel

namespace vel {

namespace windowing = vel::services::windowing;
using Status = vel::services::ui::StartupViewInterface::UserAcknowledgementStatus;

MainFlow::Impl::Seams MainFlow::Impl::defaultSeams() {
    Seams seams;
    seams.createWindow = [](std::unique_ptr<windowing::IWindowDelegate> delegate, std::string_view name) {
        return windowing::WindowService::createQmlWindow(std::move(delegate), name);
    };
    seams.startService = [](vel::apps::IpcClientLauncher& launcher) {
        return vel::utils::startBackgroundService(launcher);
    };
    seams.stopService = [](std::chrono::milliseconds limit) { return vel::apps::stopBgService(limit); };
    seams.connect = [](vel::apps::IpcClientLauncher& launcher, std::chrono::milliseconds limit) {
        return launcher.connect(limit).isOk();
    };
    seams.isConnected = [](const vel::apps::IpcClientLauncher& launcher) { return launcher.isConnected(); };
    seams.isDesktopAppRunning = [] { return vel::services::platform::isDesktopAppRunning(); };
    seams.showAppFilesCorruptedAlert = [] { vel::PlatformUtils::showAppFilesCorruptedAlert(); };
    seams.startDesktopApp = [](const std::vector<std::string>& arguments) {
        return vel::apps::startExecutable(vel::platform::installFolder(), kDesktopExecutable, arguments,
                                          vel::apps::PrivilegeLevel::Lower);
    };
    seams.sendSplashVisibility = [](vel::apps::IpcClientLauncher& launcher,
                                    const vel::domain::messages::ui::ChangeSplashVisibility& visibility) {
        launcher.sendSplashVisibility(visibility);
    };
    seams.postToMainThread = [](std::function<void()> call) {
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr) {
            call();
            return;
        }
        QMetaObject::invokeMethod(application, std::move(call), Qt::QueuedConnection);
    };
    return seams;
}

void MainFlow::Impl::postToMachine(std::function<void()> post, const char* function) {
    postToMachineAt(std::move(post), function, __LINE__);
}

void MainFlow::Impl::postToMachineAt(std::function<void()> post, const char* function, int line) {
    mComponentWorkQueueHandle.push(vel::foundation::WrappedTask<void()>(
            mLifetime.guardedCall(std::move(post)), vel::foundation::SourceLocation{"", function, line}));
}

void MainFlow::Impl::start() {
    std::unique_ptr<windowing::IWindowDelegate> delegate;
    const auto modalCheckingAuthView = [this] {
        return std::make_unique<ModalViewDelegate>(mLifetime.guardedCall([this] { checkAuthViewVisibility(); }),
                                                   std::string(), std::string());
    };
    if (!mNonTamberActionInTamberMode && readFlag("flags.enableRTPGameLaunchUI", true)) {
        if (!mCommandLine.tryGetCommandOptionValue("authCode", mAuthCode)) {
            mAuthCode.clear();
            const auto request = mCommandProtocolController ? mCommandProtocolController->getParsedRequest()
                                                            : std::optional<vel::apps::ParsedRequest>();
            if (request && request->type == vel::apps::ActionType::GameLaunch) {
                if (vel::services::featureFlags::isFeatureEnabled("rtp_shared_splash", false)) {
                    const auto artwork = vel::apps::splashArtwork::resolve(request->anyCatalogIds);
                    startSharedRtpSplash(artwork.keyArtPath, artwork.logoPath);
                } else {
                    delegate = modalCheckingAuthView();
                }
                mRtpLaunchPending = true;
            }
        }
    }
    if (readQa("qa.ui.launchHelper.testLoadingModal")) {
        VEL_LOG(DEBUG, "Showing loading/preparing game modal for test");
        delegate = std::make_unique<ModalViewDelegate>([] {}, std::string(), std::string());
        mRtpLaunchPending = true;
    } else if (!mRtpLaunchPending) {
        delegate = std::make_unique<vel::services::ui::StartupViewDelegate>(&mFlowInterface);
    } else if (!delegate) {
        if (mRtpSplash) {
            delegate = std::make_unique<vel::services::ui::StartupViewDelegate>(&mFlowInterface);
        } else {
            delegate = modalCheckingAuthView();
        }
    }

    mWindow.reset();
    mWindow = mSeams.createWindow(std::move(delegate), "LaunchHelper");
    VEL_ASSERT(Fatal, mWindow);
    if (!mWindow || !mWindow->isInitialized()) {
        VEL_LOG(ERROR, "LaunchHelper main flow: unable to create window");
        vel::utils::sendErrorTelemetry(LauncherErrorCode::WindowCreationFailed);
        mSeams.showAppFilesCorruptedAlert();
        mResultEvent.notify(3);
        return;
    }

    mSuppressGameLaunch = false;
    if (mRtpSplash) {
        if (readQa("qa.showexitdialog")) {
            mRtpSplash->setGenericErrorAndQuit();
            mResultEvent.notify(0);
            return;
        }
        mSuppressGameLaunch = readQa("qa.suppressGameLaunch");
    }

    // The client check goes last: it takes a lock for as long as it looks.
    mNewStartupFlow = !mCommandLine.isCommandOptionSet("ktcuNoSkip") && !mRestartBgsRequested && mAuthCode.empty() &&
                      !mCommandLine.isCommandOptionSet("ITD") && !mSeams.isDesktopAppRunning();

    if (!mNonTamberActionInTamberMode && !mRtpSplash) {
        const bool silent = readFlag("app.silentStart.enabled", true) && readFlag("app.silentStart.inProgress", false);
        const bool silentAtLogin =
                readFlag("flags.enableStartOnBoot", true) && readFlag("app.silentStartOs.inProgress", false);
        if (mRtpLaunchPending || !(mNewStartupFlow || silent || silentAtLogin)) {
            mWindow->show();
            mWindow->raise();
        }
    }

    if (mFsm) {
        mSplashStopwatch.reset();
        mSplashStopwatch.start();
        postStartTask();
    }
}

void MainFlow::Impl::switchToFlowView() {
    if (!mWindow) {
        VEL_LOG(ERROR, "LaunchHelper main flow: mWindow doesn't exist");
        return;
    }
    destroyRtpSplash();
    mWindow->setDelegate(std::make_unique<vel::services::ui::StartupViewDelegate>(&mFlowInterface));
}

void MainFlow::Impl::onStart() {
    VEL_LOG(DEBUG, "LaunchHelper flow: start");
    // Entered again after a restart of the service: a second handler would post each answer twice.
    if (!mAcknowledgementHandlerAdded) {
        mAcknowledgementHandlerAdded = true;
        mFlowInterface.mUserAcknowledgedEvent.add(
                mComponentWorkQueueHandle, mLifetime,
                [this](Status status) {
                    if (isStateMachineRunning())
                        postEvent<UserAcknowledgementResult>(UserAcknowledgementResult{status});
                },
                vel::foundation::SourceLocation{"", "onStart", __LINE__});
    }
    if (readQa("qa.crashLaunchHelper")) vel::doCrash();

    if (mNonTamberActionInTamberMode) {
        if (!mSeams.connect(*mIpcClientLauncher, mConnectCheckLimit)) {
            postToMachine([this] { postEvent<BackgroundServiceLost>(); }, "onStart");
            return;
        }
        mLauncherError = LauncherErrorCode::Success;
        if (tryKickoffTamberMigration()) {
            postToMachine([this] { postEvent<NonTamberActionInTamberMode>(); }, "onStart");
        } else {
            postToMachine([this] { postEvent<BackgroundServiceLost>(); }, "onStart");
        }
        return;
    }
    if (mNewStartupFlow) {
        VEL_LOG(INFO, "New startup flow enabled. Skipping LaunchHelper handling and proceeding to the Desktop app");
        postToMachine([this] { postEvent<StartClient>(); }, "onStart");
        return;
    }
    // No persistent update failure is ever reported on this platform.
    if (mRestartBgsRequested) {
        postToMachine([this] { postEvent<RestartBackgroundService>(); }, "onStart");
        return;
    }
    if (!mSeams.connect(*mIpcClientLauncher, mConnectCheckLimit)) {
        postToMachine([this] { postEvent<BackgroundServiceLost>(); }, "onStart");
        return;
    }
    mLauncherError = LauncherErrorCode::Success;
    postToMachine([this] { postEvent<StartClientCheck>(); }, "onStart");
}

bool MainFlow::Impl::tryKickoffTamberMigration() {
    if (!mNonTamberActionInTamberMode) return false;
    if (!mCommandProtocolController || !mCommandProtocolController->hasPendingAction()) {
        VEL_LOG(ERROR, "Non-Tamber action could not be forwarded directly because the command protocol is not valid");
        return false;
    }
    VEL_LOG(INFO, "Forwarding non-Tamber action directly to BGS");
    mClientLaunchEnabled = false;
    mRtpLaunchPending = false;
    mCommandProtocolController->handleStartupFlowCompleted();
    return true;
}

void MainFlow::Impl::connectBackgroundServiceOnStart() {
    mFlowInterface.setStage(QStringLiteral("Connecting"));
    postToMachine([this] { connectToBackgroundService(false); }, "connectBackgroundServiceOnStart");
}

void MainFlow::Impl::onEnterReconnectingToBgService() {
    mFlowInterface.setStage(QStringLiteral("Connecting"));
    postToMachine([this] { connectToBackgroundService(true); }, "onEnterReconnectingToBgService");
}

void MainFlow::Impl::setNewLauncher() {
    mIpcClientLauncher.reset();
    mIpcClientLauncher = std::make_unique<vel::apps::IpcClientLauncher>(mComponentWorkQueueHandle);
    connectIpcClientHandlers();
}

void MainFlow::Impl::connectToBackgroundService(bool reconnecting) {
    ++mBgsConnectAttempts;
    if (mBgsConnectAttempts > kMaxConnectAttempts) {
        VEL_LOG(ERROR,
                "LaunchHelper flow: background service is failing repeatedly, discontinuing reconnection attempts");
        VEL_LOG(ERROR, "LaunchHelper flow: unable to reconnect to background service");
        mClientLaunchEnabled = false;
        const int32_t code = mLauncherError == LauncherErrorCode::ServiceDisabled ? 1 : 12;
        postToMachine([this, code] { postEvent<UpdateErrorResult>(UpdateErrorResult{code}); },
                      "connectToBackgroundService");
        mLauncherError = LauncherErrorCode::UnknownStartupFailure;
        return;
    }
    if (mBgsConnectAttempts > 1) {
        VEL_LOG(INFO, "Attempting to restart background service");
        if (!mSeams.stopService(mServiceStopLimit)) VEL_LOG(ERROR, "Failed to stop background service");
    }
    VEL_LOG(INFO, "Attempting to reconnect to background service");
    setNewLauncher();
    mLauncherError = mSeams.startService(*mIpcClientLauncher);
    if (mLauncherError != LauncherErrorCode::Success) {
        VEL_LOG(ERROR, "Reconnect to background service attempt, error: [{}]", static_cast<int32_t>(mLauncherError));
        postToMachine([this, reconnecting] { connectToBackgroundService(reconnecting); }, "connectToBackgroundService");
        return;
    }
    if (mNonTamberActionInTamberMode && tryKickoffTamberMigration()) {
        postToMachine([this] { postEvent<NonTamberActionInTamberMode>(); }, "connectToBackgroundService");
        return;
    }
    if (reconnecting) {
        postToMachine([this] { postEvent<BgServiceReconnectSuccessful>(); }, "connectToBackgroundService");
        return;
    }
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    const std::string source =
            config != nullptr ? config->get<std::string>("cmd.launchSource", std::string(), false) : std::string();
    if (readFlag("app.multipleInstances", false) || source == "QuarnLT") {
        postToMachine([this] { postEvent<StartClient>(); }, "connectToBackgroundService");
    } else {
        postToMachine([this] { postEvent<StartClientCheck>(); }, "connectToBackgroundService");
    }
}

void MainFlow::Impl::onEnterRestartBgs() {
    VEL_LOG(DEBUG, "LaunchHelper flow: restarting bgs");
    mFlowInterface.setStage(QStringLiteral("Connecting"));
    if (mRestartBgsRequested) {
        mLauncherError = restartBackgroundService();
        mRestartBgsRequested = false;
    }
    postEvent<RestartBackgroundServiceComplete>();
}

LauncherErrorCode MainFlow::Impl::restartBackgroundService() {
    VEL_LOG(DEBUG, "Restarting background service");
    VEL_ASSERT(Fatal, mIpcClientLauncher);
    if (!mSeams.stopService(mServiceStopLimit)) VEL_ASSERT_UNCONDITIONAL(Fatal, "apps::stopBgService()");
    setNewLauncher();
    return mSeams.startService(*mIpcClientLauncher);
}

void MainFlow::Impl::destroyRtpSplash() {
    mRtpClientUpdateActive = false;
    mRtpSplashHiddenForUpdate = false;
    mRtpUpdateReshowPending = false;
    mErrorDialogShowing = false;
    mDeferredClose.reset();
    mDeferredHide.reset();
    if (!mRtpSplash) return;
    // Shared so that the posted call stays copyable; only the main thread touches them from here.
    std::shared_ptr<vel::services::launcherSupport::SplashWindow> splash(std::move(mRtpSplash));
    std::shared_ptr<vel::services::launcherSupport::QuarnDesktopMessageProxy> proxy(std::move(mDesktopMessageProxy));
    mSeams.postToMainThread([splash = std::move(splash), proxy = std::move(proxy)]() mutable {
        splash->stopTimers();
        splash->clearError();
        splash->stop();
        proxy.reset();
        splash.reset();
    });
}

void MainFlow::Impl::startClientCheck() {
    VEL_LOG(DEBUG, "LaunchHelper flow: startClientCheck");
    if (mRtpClientUpdateActive && mRtpSplashHiddenForUpdate) {
        mSeams.postToMainThread(mLifetime.guardedCall([this] {
            if (mWindow) mWindow->hide();
        }));
        setRtpClientUpdateStep(mRtpClientUpdateStep);
    }
    mFlowInterface.setStage(QStringLiteral("Connecting"));
    if (mRtpSplash && !mRtpClientProgressReported && !mRtpClientUpdateActive) {
        auto* translator = vel::foundation::utils::Singleton<
                vel::foundation::localization::StringTranslator>::getMutableUnchecked();
        const char* id = "STEAM-LAUNCHER_SPLASH_STATUS_INITIALIZING";
        mRtpSplash->setStatusText(translator != nullptr ? translator->translate(id) : std::string(id));
        mRtpSplash->setProgress(0.15f);
    }
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<
                    const vel::foundation::messaging::detail::ConcreteMessage<application::CheckClientRunning>>(
                    application::CheckClientRunning{mRtpLaunchPending}));
}

void MainFlow::Impl::processClientCheck(bool running) {
    if (running) {
        VEL_LOG(DEBUG, "LaunchHelper: client running, will exit.");
        const auto request = mCommandProtocolController ? mCommandProtocolController->getParsedRequest()
                                                        : std::optional<vel::apps::ParsedRequest>();
        using vel::apps::ActionType;
        if (request && (request->type == ActionType::LibraryOpen || request->type == ActionType::StoreOpen ||
                        request->type == ActionType::StoreCheckout))
            (void)vel::foundation::process::activateApplication(std::string());
    } else {
        VEL_LOG(DEBUG, "LaunchHelper: client not running.");
    }
    mClientRunning = running;
    postEvent<ClientCheckResult>(ClientCheckResult{running});
}

void MainFlow::Impl::processEndingActions() {
    VEL_LOG(INFO, "processEndingActions() called");
    if (mClientLaunchEnabled) {
        std::vector<std::string> arguments;
        bool startsClient = true;
        if (!mAuthCode.empty()) {
            application::ExternalAction action;
            action.type = vel::domain::messages::application::ExternalActionType::ClientLaunchMigration;
            action.userInfo.authCode = mAuthCode;
            action.cookieToInject = tryCommandCookieIniValues();
            action.requestData.requestOwner = vel::domain::model::ownership::PlatformType::Quarn;
            vel::foundation::messaging::Mailbox::broadcast(
                    std::make_shared<
                            const vel::foundation::messaging::detail::ConcreteMessage<application::ExternalAction>>(
                            std::move(action)));
        } else if (mCommandProtocolController && mCommandProtocolController->hasPendingAction()) {
            if (mSuppressGameLaunch) {
                VEL_LOG(WARN, "LaunchHelper: qa.suppressGameLaunch is set; skipping RTP external action");
                mCommandProtocolController->clearRequest();
            } else if (mNewStartupFlow && !mClientRunning) {
                if (mRtpLaunchPending) arguments.emplace_back("-silent");
                if (!mRtpSplash) {
                    if (const auto url = mCommandProtocolController->getCommandProtocolUrl())
                        arguments.push_back(vel::expandFormatToStr("-{}={}", "launchHelperArgument", *url));
                    mCommandProtocolController->clearRequest();
                }
            } else {
                startsClient = false;
            }
        } else if (mCommandLine.isCommandOptionSet("ITD")) {
            handleITDFlow();
            startsClient = false;
        }
        if (startsClient && !mClientRunning) {
            if (mNewStartupFlow && mCommandLine.isCommandOptionSet("userAccepted"))
                arguments.emplace_back("-userAccepted");
            startDesktopApp(arguments);
        }
    }
    if (mCommandProtocolController && (!mRtpSplash || !mNewStartupFlow))
        mCommandProtocolController->handleStartupFlowCompleted();
    postEvent<EndingActionProcessed>();
}

void MainFlow::Impl::startDesktopApp(const std::vector<std::string>& extra) {
    VEL_LOG(DEBUG, "LaunchHelper flow: preparing a client start");
    std::vector<std::string> arguments{"-updater_call"};
    arguments.push_back(vel::expandFormatToStr(
            "-{}={}", "ls", readString("cmd.launchSource") == "QuarnLT" ? "QuarnLT_LH" : "LaunchHelper"));
    if (readFlag("app.silentStartOs.inProgress", false)) {
        arguments.emplace_back("-silentOs");
    } else if (readFlag("app.silentStart.inProgress", false)) {
        arguments.emplace_back("-silent");
    }
    if (vel::services::settings::isTamberMode())
        arguments.push_back(vel::expandFormatToStr("-{}={}", "mode", "tamber"));
    vel::apps::appendMultipleInstanceArgs(arguments);
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    const uint32_t port = config != nullptr ? config->get<uint32_t>("app.gameSdkPort", 0u, false) : 0u;
    if (port != 0) arguments.push_back(vel::expandFormatToStr("-{}={}", "gameSdkPort", port));
    if (readFlag("runtime.persistentUpdateErrorDialogDisplayed", false))
        arguments.emplace_back("-disablePersistentUpdateErrorDialog");
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    if (mSeams.startDesktopApp(arguments)) return;
    // A client that is not there is reported as missing, not as a version the helper cannot read.
    const std::string client = vel::platform::installFolder() + "/" + kDesktopExecutable;
    std::error_code error;
    const bool missing = !std::filesystem::exists(client, error);
    vel::utils::sendErrorTelemetry(LauncherErrorCode::FailedToStartClient,
                                   missing ? vel::expandFormatToStr("Desktop client missing: [{}]", client) : "");
}

namespace {

// The 32-byte key of "cookieIniValues": 64 hexadecimal digits in the file the setting names, read
// only from a regular file of this user or root that nobody else may read or write. Empty, with
// the reason, otherwise.
std::vector<uint8_t> readCookieKey(std::string& reason) {
    const std::string path = readString("app.cookieIniValuesKeyFile");
    if (path.empty()) {
        reason = "no key file is configured";
        return {};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        reason = "the key file cannot be opened";
        return {};
    }
    struct stat info {};
    std::string text;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_uid != ::geteuid() && info.st_uid != 0) ||
        (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        reason = "the key file is not a private regular file of this user";
    } else {
        char buffer[80];
        ssize_t got = 0;
        while (text.size() < sizeof buffer && (got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
        std::fill(std::begin(buffer), std::end(buffer), '\0');
    }
    ::close(fd);
    if (!reason.empty()) return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const bool hex = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     });
    std::vector<uint8_t> key;
    if (hex) {
        key = vel::foundation::hexStringToBytes(text);
    } else {
        reason = "the key file does not hold 64 hexadecimal digits";
    }
    std::fill(text.begin(), text.end(), '\0');
    return key;
}

}  // namespace

std::string MainFlow::Impl::tryCommandCookieIniValues() {
    std::string value;
    if (!vel::gDeveloperMode.load() || !mCommandLine.tryGetCommandOptionValue("cookieIniValues", value) ||
        value.empty())
        return {};
    std::vector<std::string> parts;
    std::istringstream stream(value);
    for (std::string part; std::getline(stream, part, ';');) parts.push_back(part);
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < vel::foundation::kAesBlockSize) {
        VEL_LOG(ERROR, "Invalid input format for cookieIniValues command line");
        return {};
    }
    std::string reason;
    std::vector<uint8_t> key = readCookieKey(reason);
    if (key.size() != 32) {
        VEL_LOG(ERROR, "Failed to decrypt data, errorMsg [{}]", reason);
        return {};
    }
    const std::vector<uint8_t> cipher = vel::foundation::hexStringToBytes(parts[0]);
    const std::vector<uint8_t> iv(parts[1].begin(), parts[1].begin() + vel::foundation::kAesBlockSize);
    auto plain = vel::foundation::aesCbcDecrypt(std::span<const uint8_t>(cipher), key, iv,
                                                vel::foundation::AesPadding::Pkcs7);
    std::fill(key.begin(), key.end(), 0);
    if (plain.isError()) {
        VEL_LOG(ERROR, "Failed to decrypt data, errorMsg [{}]", plain.peekErrorUnchecked());
        return {};
    }
    const auto& bytes = plain.peekUnchecked();
    return std::string(bytes.begin(), bytes.end());
}

void MainFlow::Impl::handleITDFlow() {
    std::string setupConfig;
    std::string contentIds;
    std::string contentLocation;
    if (!mCommandLine.tryGetCommandOptionValue("SetupConfig", setupConfig)) {
        setupConfig.clear();
        if (!mCommandLine.tryGetCommandOptionValue("contentIds", contentIds)) contentIds.clear();
        if (!mCommandLine.tryGetCommandOptionValue("contentLocation", contentLocation)) contentLocation.clear();
    }
    VEL_LOG(INFO,
            "LaunchHelper: ITD command-line parameter found, push corresponding external action. SetupConfig=[{}] "
            "contentIds=[{}] contentLocation=[{}]",
            setupConfig, contentIds, contentLocation);
    application::ExternalAction action;
    action.type = vel::domain::messages::application::ExternalActionType::InstallThroughDisk;
    action.slug = vel::domain::model::Slug("ITD->unknown_slug");
    action.requestData.requestSource = vel::domain::model::ownership::RequestSource::Itd;
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<application::ExternalAction>>(
                    std::move(action)));
}

void MainFlow::Impl::stop() {
    mWaitingForRtpLaunch = false;
    mRtpWatchdogTimer.stop();
    mRtpLaunchTimer.stop();
    mDesktopStartDeadline = std::chrono::steady_clock::time_point::max();
    mStatusCheckDeadline = std::chrono::steady_clock::time_point::max();
    mSplashStopwatch.stop();
    destroyRtpSplash();
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(mMinimumWindowTime) - mSplashStopwatch.elapsed());
    if (rest.count() > 0) std::this_thread::sleep_for(rest);
    VEL_LOG(DEBUG, "LaunchHelper: state machine processing completed");
    mSeams.postToMainThread(mResultEvent.getLifetime().guardedCall([event = &mResultEvent] { event->notify(0); }));
}

void MainFlow::Impl::startSharedRtpSplash(const std::string& keyArtPath, const std::string& logoPath) {
    mRtpClientProgressReported = false;
    // The proxy points at the splash it was made on: it goes first.
    mDesktopMessageProxy.reset();
    mRtpSplash = std::make_unique<vel::services::launcherSupport::SplashWindow>();
    if (keyArtPath.empty()) {
        initLaunchHelperResources();
        QFile fallback(QStringLiteral(":/background/fallback.jpg"));
        if (fallback.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = fallback.readAll();
            mRtpSplash->setArtworkData(std::vector<uint8_t>(bytes.begin(), bytes.end()), {});
        } else {
            VEL_LOG(WARN, "Unable to load RTP splash fallback artwork");
        }
    }
    if (!mRtpSplash->start(keyArtPath, false, false, logoPath)) {
        mRtpSplash.reset();
        return;
    }
    mDesktopMessageProxy =
            std::make_unique<vel::services::launcherSupport::QuarnDesktopMessageProxy>(mRtpSplash.get(), nullptr);
    auto* translator =
            vel::foundation::utils::Singleton<vel::foundation::localization::StringTranslator>::getMutableUnchecked();
    const char* id = "STEAM-LAUNCHER_SPLASH_STATUS_INITIALIZING";
    mRtpSplash->setStatusText(translator != nullptr ? translator->translate(id) : std::string(id));
    mRtpSplash->setProgress(0.05f);
}

}  // namespace vel
