#pragma once

// The main flow's private object: host of the main-flow state machine.

#include <vel/apps/launchHelper/CommandProtocolController.h>
#include <vel/apps/launchHelper/IpcClientLauncher.h>
#include <vel/apps/launchHelper/MainFlow.h>
#include <vel/apps/launchHelper/MainFlowStateMachine.h>
#include <vel/domain/messages/application/ClientPresence.h>
#include <vel/domain/messages/application/ExternalActionQueue.h>
#include <vel/domain/messages/application/ShutdownMessages.h>
#include <vel/domain/messages/gls/LaunchProgressMessages.h>
#include <vel/domain/messages/ui/SplashMessages.h>
#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/domain/messages/update/UpdateEnums.h>
#include <vel/domain/messages/update/UpdateRunMessages.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/statemachine/StateMachineBase.h>
#include <vel/foundation/utilities/AccumulatingTimer.h>
#include <vel/foundation/utilities/PolledTimer.h>
#include <vel/services/launcherSupport/QuarnDesktopMessageProxy.h>
#include <vel/services/launcherSupport/SplashWindow.h>
#include <vel/services/ui/StartupViewInterface.h>
#include <vel/services/windowing/WindowService.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel {

class MainFlow::Impl {
public:
    // What the flow reaches outside itself; tests put their own in place before start.
    struct Seams {
        // Qt main thread.
        std::function<vel::services::windowing::WindowRef(std::unique_ptr<vel::services::windowing::IWindowDelegate>,
                                                          std::string_view)>
                createWindow;
        // Component queue, each blocking its caller.
        std::function<LauncherErrorCode(vel::apps::IpcClientLauncher&)> startService;
        std::function<bool(std::chrono::milliseconds)> stopService;
        std::function<bool(vel::apps::IpcClientLauncher&, std::chrono::milliseconds)> connect;
        std::function<bool(const vel::apps::IpcClientLauncher&)> isConnected;
        std::function<bool()> isDesktopAppRunning;
        // Qt main thread.
        std::function<void()> showAppFilesCorruptedAlert;
        // Component queue: starts the desktop client with the arguments, true when it runs.
        std::function<bool(const std::vector<std::string>&)> startDesktopApp;
        // Component queue: a splash visibility change for the service.
        std::function<void(vel::apps::IpcClientLauncher&, const vel::domain::messages::ui::ChangeSplashVisibility&)>
                sendSplashVisibility;
        // Any thread: runs the call on the Qt main thread.
        std::function<void(std::function<void()>)> postToMainThread;
    };
    static Seams defaultSeams();

    static constexpr std::chrono::milliseconds kConnectCheckLimit{250};
    static constexpr std::chrono::milliseconds kServiceStopLimit{15000};
    static constexpr uint32_t kMaxConnectAttempts = 3;
    static constexpr std::chrono::milliseconds kMinimumWindowTime{1000};

    Impl(const vel::foundation::CommandLineParser& parser, vel::foundation::WorkQueueHandle queue,
         vel::foundation::Event<Result>& resultEvent, vel::foundation::Event<>& viewSwitchEvent,
         vel::foundation::messaging::Mailbox& mailbox);

    // Builds the machine, connects its actions, takes the command-protocol request and shows
    // "Connecting".
    void initMainFlow();
    // The start-up view as "LaunchHelperInspect"; its inspect requests reach onReqSplashScreen on
    // the component queue.
    void initInspectFlow();
    // The named screen; an unknown name is reported and nothing is shown.
    void onReqSplashScreen(const std::string& name);
    // Qt main thread: the window, the new start-up flow, showing, then the machine's start.
    void start();
    // Qt main thread: a fresh start-up view in the window.
    void switchToFlowView();
    // The tick, on the component queue: the splash's end, the queued events, the timers and the
    // game-launch recovery error.
    void update();
    LauncherErrorCode startBackgroundService();
    // Stops the service (15 s), then starts it and connects a new launcher.
    LauncherErrorCode restartBackgroundService();
    // One start-and-connect attempt; the fourth call gives up.
    void connectToBackgroundService(bool reconnecting);
    // Hands the pending request to the service; true when it did.
    bool tryKickoffTamberMigration();
    // Makes the command protocol controller and decides whether its request goes straight to the
    // service (a launch, library or store request of another store than Steam in Tamber mode).
    void processCommandProtocol();

    // Builds a new stopped machine, replacing (and so stopping) the one held before.
    void createStateMachine();
    // Adds the update-error handler.
    void connectActions();
    bool isStateMachineRunning() const;
    // Binds the flow to the launcher now held; may start the game-launch timer.
    void connectIpcClientHandlers();
    void onIpcConnectionChanged(bool connected);
    // A message from the service, broadcast again in the process when it is of the plan.
    void onIpcMessage(const vel::foundation::messaging::MessagePtr& message);
    // Pushes the task that starts the machine onto the component queue.
    void postStartTask();

    // Dropped unless the machine runs; returns the number of queued events.
    template <class E, class... Args>
    int32_t postEvent(Args&&... args) {
        if (!mFsm) return 0;
        return mFsm->queueEvent<E>(std::forward<Args>(args)...);
    }

    // Actions of the machine.
    void onStart();
    void startClientCheck();
    void startUpdateCheck();
    void onEnterRestartBgs();
    void onExitWaitingForUpdateCheckToFinish();
    void onEnterReqDownloadConsent();
    void onEnterWaitingForDownload();
    void updateDownloadingState(const UpdateDownloadingResult& result);
    void signalDownloadConsent();
    void startInstallingUpdate();
    void exitToDestage();
    void startClient();
    void notifyUser(const UpdateErrorResult& result);
    void disablePersistentUpdateErrorDlg();
    void disableClientLaunch();
    void onEndNormal();
    void onEndExit();
    void onTerm();
    void connectBackgroundServiceOnStart();
    void onEnterReconnectingToBgService();
    void enableClientUpdateAfterExit();
    void onEnterWaitingForUserUpdateOrCancel();
    void checkAuthViewVisibility();
    void showRtpGameLaunchModal();
    void hideRtpGameLaunchModal();
    void onEnterWaitingForRtpLaunch();
    // Qt main thread: the shared game-launch splash with the request's artwork, else the built-in
    // key art; no splash when it does not start.
    void startSharedRtpSplash(const std::string& keyArtPath, const std::string& logoPath);
    // Stops the game-launch splash and lets it go.
    void destroyRtpSplash();
    // The service's answer to the client check.
    void processClientCheck(bool running);
    // The automatic login, the held request or the installer's start, then the client.
    void processEndingActions();
    void startDesktopApp(const std::vector<std::string>& extra);
    // The plain text of "cookieIniValues" in developer mode; empty otherwise or on any error.
    std::string tryCommandCookieIniValues();
    void handleITDFlow();
    // The flow's end: keeps the window up for a second in all, then fires the result on the Qt
    // main thread.
    void stop();
    // The game launch, filled in by its own change.
    void onRtpLaunchConnected();
    void recoverRtpLaunch(const std::string& reason);
    // The watchdog's tick: the service connection, then the desktop client's running status.
    void checkRtpLaunchWatchdog();
    void startRtpLaunchTimer(int seconds);
    void setRtpClientUpdateStep(vel::domain::messages::update::Step step);
    // The tick's last step: the game-launch recovery error, once, on the splash.
    void showRtpRecoveryErrorOnce();
    // Message bodies.
    void onSplashVisibility(const vel::domain::messages::ui::ChangeSplashVisibility& message);
    void onSplashArtworkUpdated(const vel::domain::messages::ui::SplashArtworkUpdated& message);
    void onShowSplashErrorDialog(const vel::domain::messages::ui::ShowSplashErrorDialog& message);
    void onSplashErrorDialogButtonPressed(const vel::domain::messages::ui::SplashErrorDialogButtonPressed& message);
    void onGameLaunchProgress(const vel::domain::messages::gls::GameLaunchProgressUpdate& message);
    void onClientRunningStatus(const vel::domain::messages::application::ClientRunningStatus& message);
    void onExternalActionHeldForUpdate(const vel::domain::messages::application::ExternalActionHeldForUpdate& message);
    void onUpdateInfo(const vel::domain::messages::update::UpdateInfo& message);
    void onUpdateStepCompleted(const vel::domain::messages::update::UpdateStepCompleted& message);
    void onUpdateDownloadProgress(const vel::domain::messages::update::UpdateDownloadProgress& message);
    void onUpdateStagingProgress(const vel::domain::messages::update::UpdateStagingProgress& message);
    void onShutdownAppSuite(const vel::domain::messages::application::ShutdownAppSuite& message);
    // The update messages' steps, the splash's client-update phase and the prompts.
    bool updateAccepted(const vel::domain::messages::update::UpdateInfo& info) const;
    void processUpdateInfo(const vel::domain::messages::update::UpdateInfo& info);
    void handleUpdaterStepComplete(vel::domain::messages::update::Step step,
                                   vel::domain::messages::update::Status status);
    void handleDownloadIpcMessage(vel::domain::messages::update::Status status);
    void handleStageIpcMessage(vel::domain::messages::update::Status status);
    void handleDestageIpcMessage(vel::domain::messages::update::Status status);
    void showErrorPrompt(const UpdateErrorResult& result);
    bool shouldPromptUserToRunUpdater(const UpdateErrorResult& result) const;
    bool requireUpdateToFixBgs(const UpdateErrorResult& result) const;
    void hideRtpClientUpdateSplash();
    void showRtpClientUpdateStep();
    void finishRtpClientUpdate();
    void showWindowOnMainThread();
    // Guards that read the flow.
    bool updateDownloadAllowed() const;
    bool rtpLaunchPending() const;

    vel::foundation::Event<const UpdateErrorResult&> mUpdateErrorEvent;
    const vel::foundation::CommandLineParser& mCommandLine;
    vel::foundation::Event<Result>& mResultEvent;
    vel::foundation::Event<>& mViewSwitchEvent;
    vel::foundation::WorkQueueHandle mComponentWorkQueueHandle;
    vel::foundation::messaging::Mailbox& mMailbox;
    std::string mAuthCode;
    std::unique_ptr<vel::apps::CommandProtocolController> mCommandProtocolController;
    std::unique_ptr<vel::apps::IpcClientLauncher> mIpcClientLauncher;
    std::unique_ptr<vel::foundation::StateMachineBase> mFsm;
    LauncherErrorCode mLauncherError = LauncherErrorCode::UnknownStartupFailure;
    bool mClientRunning = false;
    bool mClientLaunchEnabled = true;
    bool mRestartBgsRequested = false;
    uint32_t mBgsConnectAttempts = 0;
    bool mRtpLaunchPending = false;
    bool mNewStartupFlow = false;
    bool mUpdateCheckInProgress = false;
    vel::services::ui::StartupViewInterface mFlowInterface;
    vel::services::windowing::WindowRef mWindow;
    vel::foundation::AccumulatingTimer mSplashStopwatch;
    bool mSuppressGameLaunch = false;
    bool mRtpClientProgressReported = false;
    bool mWaitingForRtpLaunch = false;
    bool mDesktopSeenRunning = false;
    bool mRtpRecoveryShown = false;
    std::string mRtpRecoveryReason;
    vel::domain::messages::update::Step mRtpClientUpdateStep = vel::domain::messages::update::Step::UpdateCheck;
    bool mRtpClientUpdateActive = false;
    bool mRtpSplashHiddenForUpdate = false;
    bool mRtpUpdateReshowPending = false;
    uint64_t mErrorDialogId = 0;
    bool mErrorDialogShowing = false;
    std::optional<vel::domain::messages::ui::ChangeSplashVisibility> mDeferredClose;
    std::optional<vel::domain::messages::ui::ChangeSplashVisibility> mDeferredHide;
    std::unique_ptr<vel::services::launcherSupport::SplashWindow> mRtpSplash;
    std::unique_ptr<vel::services::launcherSupport::QuarnDesktopMessageProxy> mDesktopMessageProxy;
    // A deadline of never is the clock's largest time point.
    std::chrono::steady_clock::duration mWatchdogInterval = std::chrono::seconds(60);
    std::chrono::steady_clock::time_point mDesktopStartDeadline = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::duration mStatusCheckInterval = std::chrono::seconds(60);
    std::chrono::steady_clock::time_point mStatusCheckDeadline = std::chrono::steady_clock::time_point::max();
    vel::foundation::PolledTimer mRtpLaunchTimer;
    vel::foundation::PolledTimer mRtpWatchdogTimer;
    bool mNonTamberActionInTamberMode = false;
    // The view's acknowledgements are taken once, however often the start state is entered.
    bool mAcknowledgementHandlerAdded = false;
    Seams mSeams = defaultSeams();
    std::chrono::milliseconds mConnectCheckLimit = kConnectCheckLimit;
    std::chrono::milliseconds mServiceStopLimit = kServiceStopLimit;
    std::chrono::milliseconds mMinimumWindowTime = kMinimumWindowTime;
    vel::foundation::Lifetime mLifetime;

private:
    void setNewLauncher();
    void postToMachine(std::function<void()> post, const char* function);
    void postToMachineAt(std::function<void()> post, const char* function, int line);
    template <class M>
    void subscribeTo(void (Impl::*body)(const M&));
    template <class M>
    void forwardToService();
};

}  // namespace vel
