#pragma once

// The main flow's private object: host of the main-flow state machine.

#include <vel/apps/launchHelper/IpcClientLauncher.h>
#include <vel/apps/launchHelper/MainFlow.h>
#include <vel/apps/launchHelper/MainFlowStateMachine.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/statemachine/StateMachineBase.h>
#include <vel/foundation/utilities/PolledTimer.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace vel {

class MainFlow::Impl {
public:
    Impl(const vel::foundation::CommandLineParser& parser, vel::foundation::WorkQueueHandle queue,
         vel::foundation::messaging::Mailbox& mailbox);

    // Builds a new stopped machine, replacing (and so stopping) the one held before.
    void createStateMachine();
    // Adds the update-error handler.
    void connectActions();
    bool isStateMachineRunning() const;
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
    // Guards that read the flow.
    bool updateDownloadAllowed() const;
    bool rtpLaunchPending() const;

    vel::foundation::Event<const UpdateErrorResult&> mUpdateErrorEvent;
    const vel::foundation::CommandLineParser& mCommandLine;
    vel::foundation::WorkQueueHandle mComponentWorkQueueHandle;
    vel::foundation::messaging::Mailbox& mMailbox;
    std::unique_ptr<vel::apps::IpcClientLauncher> mIpcClientLauncher;
    std::unique_ptr<vel::foundation::StateMachineBase> mFsm;
    bool mClientLaunchEnabled = true;
    bool mRtpLaunchPending = false;
    bool mUpdateCheckInProgress = false;
    vel::foundation::PolledTimer mRtpLaunchTimer;
    vel::foundation::PolledTimer mRtpWatchdogTimer;
    vel::foundation::Lifetime mLifetime;
};

}  // namespace vel
