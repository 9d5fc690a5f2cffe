#pragma once

// The main flow's state machine: its event records and the machine's definition, built for a host
// that provides the actions and the two host guards by name (MainFlow::Impl, or a test host).

#include <vel/foundation/statemachine/StateMachineBase.h>
#include <vel/services/logging/Log.h>
#include <vel/services/ui/StartupViewInterface.h>

#include <cstdint>
#include <memory>

namespace vel {

#define VEL_MAINFLOW_EVENT(Name)                         \
    struct Name {                                        \
        static constexpr const char* kNameShort = #Name; \
    }

VEL_MAINFLOW_EVENT(StartClient);
VEL_MAINFLOW_EVENT(StartClientCheck);
struct ClientCheckResult {
    static constexpr const char* kNameShort = "ClientCheckResult";
    bool clientRunning = false;
};
VEL_MAINFLOW_EVENT(UpdateCheckNotAvailable);
VEL_MAINFLOW_EVENT(UpdateCheckNotReady);
VEL_MAINFLOW_EVENT(UpdateCheckAvailable);
VEL_MAINFLOW_EVENT(UpdateCheckDownloaded);
VEL_MAINFLOW_EVENT(UpdateCheckStaged);
struct UpdateDownloadingResult {
    static constexpr const char* kNameShort = "UpdateDownloadingResult";
    int32_t status = 0;
    int64_t progressNumerator = 0;
    int64_t progressDenominator = 0;
};
VEL_MAINFLOW_EVENT(UpdateDownloadedResult);
VEL_MAINFLOW_EVENT(UpdateStagedResult);
VEL_MAINFLOW_EVENT(UpdateInstalledResult);
struct UpdateErrorResult {
    static constexpr const char* kNameShort = "UpdateErrorResult";
    int32_t errorCode = 0;
};
struct UserAcknowledgementResult {
    static constexpr const char* kNameShort = "UserAcknowledgementResult";
    vel::services::ui::StartupViewInterface::UserAcknowledgementStatus status =
            vel::services::ui::StartupViewInterface::UserAcknowledgementStatus::UserHasNotAcknowledged;
};
VEL_MAINFLOW_EVENT(BackgroundServiceLost);
VEL_MAINFLOW_EVENT(BgServiceReconnectSuccessful);
VEL_MAINFLOW_EVENT(RestartBackgroundService);
VEL_MAINFLOW_EVENT(RestartBackgroundServiceComplete);
VEL_MAINFLOW_EVENT(EndingActionProcessed);
VEL_MAINFLOW_EVENT(HideRtpGameLaunchModal);
VEL_MAINFLOW_EVENT(ShowRtpGameLaunchModal);
VEL_MAINFLOW_EVENT(NonTamberActionInTamberMode);
VEL_MAINFLOW_EVENT(RtpLaunchHandled);

#undef VEL_MAINFLOW_EVENT

inline constexpr const char* kMainFlowStateMachineName = "LaunchHelperFlowStateMachine";

namespace mainflow_detail {

using foundation::EventId;
using foundation::eventIdOf;

// One transition by names: a guard starting with '!' is negated; an empty target stays.
struct Row {
    const char* state;
    EventId event;
    const char* guard;
    const char* actions[2];
    const char* target;
};

inline constexpr Row kOwnRows[] = {
        {"start", eventIdOf<BackgroundServiceLost>(), nullptr, {"connectBackgroundServiceOnStart"}, "start"},
        {"start", eventIdOf<RestartBackgroundService>(), nullptr, {}, "restartBgs"},
        {"start", eventIdOf<StartClient>(), nullptr, {"startClient"}, "endNormal"},
        {"start", eventIdOf<StartClientCheck>(), nullptr, {"startClientCheck"}, "waitingForClientCheckToFinish"},
        {"restartBgs", eventIdOf<RestartBackgroundServiceComplete>(), nullptr, {}, "start"},
        {"waitingForClientCheckToFinish",
         eventIdOf<ClientCheckResult>(),
         "clientRunning",
         {"checkAuthViewVisibility"},
         "endNormal"},
        {"waitingForClientCheckToFinish",
         eventIdOf<ClientCheckResult>(),
         "!clientRunning",
         {"startUpdateCheck"},
         "waitingForUpdateCheckToFinish"},
        {"waitingForClientCheckToFinish",
         eventIdOf<BackgroundServiceLost>(),
         nullptr,
         {},
         "reconnectingToBackgroundService"},
        {"waitingForUpdateCheckToFinish",
         eventIdOf<UpdateCheckAvailable>(),
         "updateDownloadAllowed",
         {},
         "waitingForDownloadToFinish"},
        {"waitingForUpdateCheckToFinish",
         eventIdOf<UpdateCheckAvailable>(),
         "!updateDownloadAllowed",
         {},
         "requestingDownloadConsent"},
        {"waitingForUpdateCheckToFinish",
         eventIdOf<BackgroundServiceLost>(),
         nullptr,
         {},
         "reconnectingToBackgroundService"},
        {"requestingDownloadConsent",
         eventIdOf<UserAcknowledgementResult>(),
         "userPressedLeft",
         {"signalDownloadConsent"},
         "waitingForDownloadToFinish"},
        {"requestingDownloadConsent",
         eventIdOf<UserAcknowledgementResult>(),
         "userPressedRight",
         {"disableClientLaunch"},
         "endExit"},
        {"requestingDownloadConsent",
         eventIdOf<BackgroundServiceLost>(),
         nullptr,
         {},
         "reconnectingToBackgroundService"},
        {"waitingForDownloadToFinish",
         eventIdOf<BackgroundServiceLost>(),
         nullptr,
         {},
         "reconnectingToBackgroundService"},
        {"waitingForInstallToFinish",
         eventIdOf<BackgroundServiceLost>(),
         nullptr,
         {},
         "reconnectingToBackgroundService"},
        {"waitingForUserAcknowledgement",
         eventIdOf<UserAcknowledgementResult>(),
         "userPressedLeft",
         {"startClientCheck"},
         "waitingForClientCheckToFinish"},
        {"waitingForUserAcknowledgement",
         eventIdOf<UserAcknowledgementResult>(),
         "userPressedRight",
         {"disableClientLaunch"},
         "endExit"},
        {"waitingForUserAcknowledgement", eventIdOf<UserAcknowledgementResult>(), nullptr, {}, "endExit"},
        {"waitingForUserAcknowledgement",
         eventIdOf<BackgroundServiceLost>(),
         nullptr,
         {},
         "reconnectingToBackgroundService"},
        {"waitingForUserUpdateOrProceed",
         eventIdOf<UserAcknowledgementResult>(),
         "userPressedLeft",
         {"disableClientLaunch", "enableClientUpdateAfterExit"},
         "endExit"},
        {"waitingForUserUpdateOrProceed",
         eventIdOf<UserAcknowledgementResult>(),
         "userPressedRight",
         {},
         "reconnectingToBackgroundService"},
        {"waitingForUserUpdateOrProceed", eventIdOf<UserAcknowledgementResult>(), nullptr, {}, "endExit"},
        {"waitingForUserUpdateOrCancel",
         eventIdOf<UserAcknowledgementResult>(),
         "userPressedLeft",
         {"enableClientUpdateAfterExit"},
         "endExit"},
        {"waitingForUserUpdateOrCancel", eventIdOf<UserAcknowledgementResult>(), "userPressedRight", {}, "endExit"},
        {"waitingForUserUpdateOrCancel", eventIdOf<UserAcknowledgementResult>(), nullptr, {}, "endExit"},
        {"reconnectingToBackgroundService",
         eventIdOf<BgServiceReconnectSuccessful>(),
         nullptr,
         {"startUpdateCheck"},
         "waitingForUpdateCheckToFinish"},
        {"reconnectingToBackgroundService",
         eventIdOf<UpdateErrorResult>(),
         "!requireUpdateToFixBgs",
         {"notifyUser"},
         "waitingForUserAcknowledgement"},
        {"reconnectingToBackgroundService",
         eventIdOf<UpdateErrorResult>(),
         "requireUpdateToFixBgs",
         {"notifyUser"},
         "waitingForUserUpdateOrCancel"},
        {"endNormal", eventIdOf<EndingActionProcessed>(), "!rtpLaunchPending", {}, "terminating"},
        {"endNormal", eventIdOf<EndingActionProcessed>(), "rtpLaunchPending", {}, "waitingForRtpLaunch"},
        {"endExit", eventIdOf<EndingActionProcessed>(), "!rtpLaunchPending", {}, "terminating"},
        {"endExit", eventIdOf<EndingActionProcessed>(), "rtpLaunchPending", {}, "waitingForRtpLaunch"},
        {"waitingForRtpLaunch",
         eventIdOf<HideRtpGameLaunchModal>(),
         nullptr,
         {"hideRtpGameLaunchModal"},
         "waitingForRtpLaunch"},
        {"waitingForRtpLaunch",
         eventIdOf<ShowRtpGameLaunchModal>(),
         nullptr,
         {"showRtpGameLaunchModal"},
         "waitingForRtpLaunch"},
        {"waitingForRtpLaunch", eventIdOf<RtpLaunchHandled>(), nullptr, {}, "terminating"},
        {"waitingForRtpLaunch", eventIdOf<BackgroundServiceLost>(), nullptr, {}, "terminating"},
};

// Appended to each of kCommonStates, right after its own rows; the state field is unused.
inline constexpr Row kCommonRows[] = {
        {nullptr, eventIdOf<NonTamberActionInTamberMode>(), nullptr, {}, "endNormal"},
        {nullptr,
         eventIdOf<UpdateErrorResult>(),
         "shouldPromptUserToRunUpdater",
         {"notifyUser", "disablePersistentUpdateErrorDlg"},
         "waitingForUserUpdateOrProceed"},
        {nullptr,
         eventIdOf<UpdateErrorResult>(),
         "requireUpdateToFixBgs",
         {"notifyUser"},
         "waitingForUserUpdateOrCancel"},
        {nullptr, eventIdOf<UpdateErrorResult>(), nullptr, {"notifyUser"}, "waitingForUserAcknowledgement"},
        {nullptr, eventIdOf<UpdateCheckNotAvailable>(), nullptr, {}, "endNormal"},
        {nullptr, eventIdOf<UpdateCheckNotReady>(), nullptr, {}, "endNormal"},
        {nullptr, eventIdOf<UpdateCheckDownloaded>(), nullptr, {"startInstallingUpdate"}, "waitingForInstallToFinish"},
        {nullptr, eventIdOf<UpdateCheckStaged>(), nullptr, {"exitToDestage"}, "endNormal"},
        {nullptr,
         eventIdOf<UpdateDownloadingResult>(),
         nullptr,
         {"updateDownloadingState"},
         "waitingForDownloadToFinish"},
        {nullptr, eventIdOf<UpdateDownloadedResult>(), nullptr, {"startInstallingUpdate"}, "waitingForInstallToFinish"},
        {nullptr, eventIdOf<UpdateStagedResult>(), nullptr, {"exitToDestage"}, "endNormal"},
        {nullptr, eventIdOf<UpdateInstalledResult>(), nullptr, {"startClient"}, "endNormal"},
};

inline constexpr const char* kCommonStates[] = {"start",
                                                "waitingForClientCheckToFinish",
                                                "waitingForUpdateCheckToFinish",
                                                "requestingDownloadConsent",
                                                "waitingForDownloadToFinish",
                                                "waitingForInstallToFinish",
                                                "waitingForUserAcknowledgement"};

struct StateRow {
    const char* name;
    const char* onEnter;
    const char* onExit;
};

inline constexpr StateRow kStates[] = {
        {"start", "onStart", nullptr},
        {"restartBgs", "onEnterRestartBgs", nullptr},
        {"waitingForClientCheckToFinish", nullptr, nullptr},
        {"waitingForUpdateCheckToFinish", nullptr, "onExitWaitingForUpdateCheckToFinish"},
        {"requestingDownloadConsent", "onEnterReqDownloadConsent", nullptr},
        {"waitingForDownloadToFinish", "onEnterWaitingForDownload", nullptr},
        {"waitingForInstallToFinish", nullptr, nullptr},
        {"waitingForUserAcknowledgement", nullptr, nullptr},
        {"waitingForUserUpdateOrProceed", nullptr, nullptr},
        {"waitingForUserUpdateOrCancel", "onEnterWaitingForUserUpdateOrCancel", nullptr},
        {"reconnectingToBackgroundService", "onEnterReconnectingToBgService", nullptr},
        {"waitingForRtpLaunch", "onEnterWaitingForRtpLaunch", nullptr},
        {"endNormal", "onEndNormal", nullptr},
        {"endExit", "onEndExit", nullptr},
        {"terminating", "onTerm", nullptr},
};

// Adds the states and their transitions to a machine whose events, actions and guards are
// registered.
void addStatesAndTransitions(foundation::StateMachineBase& machine);

using Status = vel::services::ui::StartupViewInterface::UserAcknowledgementStatus;

template <class Host>
Host& host(void* h) {
    return *static_cast<Host*>(h);
}

}  // namespace mainflow_detail

// Builds the stopped main-flow machine for host: the 23 events, 26 actions, 7 guards, 15 states
// and 121 transitions, no dispatch function (events wait for dispatchQueued), trace as given.
template <class Host>
std::unique_ptr<foundation::StateMachineBase> buildMainFlowStateMachine(Host& flowHost, bool trace) {
    using namespace mainflow_detail;
    using foundation::INVALID_EVENT;
    auto machine = std::make_unique<foundation::StateMachineBase>();
    machine->setHost(&flowHost);
    machine->setExecutor({});
    machine->setName(kMainFlowStateMachineName);
    machine->setTrace(trace);

    machine->registerEvent<StartClient>();
    machine->registerEvent<StartClientCheck>();
    machine->registerEvent<ClientCheckResult>();
    machine->registerEvent<UpdateCheckNotAvailable>();
    machine->registerEvent<UpdateCheckNotReady>();
    machine->registerEvent<UpdateCheckAvailable>();
    machine->registerEvent<UpdateCheckDownloaded>();
    machine->registerEvent<UpdateCheckStaged>();
    machine->registerEvent<UpdateDownloadingResult>();
    machine->registerEvent<UpdateDownloadedResult>();
    machine->registerEvent<UpdateStagedResult>();
    machine->registerEvent<UpdateInstalledResult>();
    machine->registerEvent<UpdateErrorResult>();
    machine->registerEvent<UserAcknowledgementResult>();
    machine->registerEvent<BackgroundServiceLost>();
    machine->registerEvent<BgServiceReconnectSuccessful>();
    machine->registerEvent<RestartBackgroundService>();
    machine->registerEvent<RestartBackgroundServiceComplete>();
    machine->registerEvent<EndingActionProcessed>();
    machine->registerEvent<HideRtpGameLaunchModal>();
    machine->registerEvent<ShowRtpGameLaunchModal>();
    machine->registerEvent<NonTamberActionInTamberMode>();
    machine->registerEvent<RtpLaunchHandled>();

#define VEL_MAINFLOW_ACTION(name) \
    machine->registerAction(#name, INVALID_EVENT, [](void* h, const void*) { host<Host>(h).name(); })
    VEL_MAINFLOW_ACTION(onStart);
    VEL_MAINFLOW_ACTION(startClientCheck);
    VEL_MAINFLOW_ACTION(startUpdateCheck);
    VEL_MAINFLOW_ACTION(onEnterRestartBgs);
    VEL_MAINFLOW_ACTION(onExitWaitingForUpdateCheckToFinish);
    VEL_MAINFLOW_ACTION(onEnterReqDownloadConsent);
    VEL_MAINFLOW_ACTION(onEnterWaitingForDownload);
    machine->registerAction("updateDownloadingState", eventIdOf<UpdateDownloadingResult>(), [](void* h, const void* e) {
        host<Host>(h).updateDownloadingState(*static_cast<const UpdateDownloadingResult*>(e));
    });
    VEL_MAINFLOW_ACTION(signalDownloadConsent);
    VEL_MAINFLOW_ACTION(startInstallingUpdate);
    VEL_MAINFLOW_ACTION(exitToDestage);
    VEL_MAINFLOW_ACTION(startClient);
    machine->registerAction("notifyUser", eventIdOf<UpdateErrorResult>(), [](void* h, const void* e) {
        host<Host>(h).notifyUser(*static_cast<const UpdateErrorResult*>(e));
    });
    VEL_MAINFLOW_ACTION(disablePersistentUpdateErrorDlg);
    VEL_MAINFLOW_ACTION(disableClientLaunch);
    VEL_MAINFLOW_ACTION(onEndNormal);
    VEL_MAINFLOW_ACTION(onEndExit);
    VEL_MAINFLOW_ACTION(onTerm);
    VEL_MAINFLOW_ACTION(connectBackgroundServiceOnStart);
    VEL_MAINFLOW_ACTION(onEnterReconnectingToBgService);
    VEL_MAINFLOW_ACTION(enableClientUpdateAfterExit);
    VEL_MAINFLOW_ACTION(onEnterWaitingForUserUpdateOrCancel);
    VEL_MAINFLOW_ACTION(checkAuthViewVisibility);
    VEL_MAINFLOW_ACTION(showRtpGameLaunchModal);
    VEL_MAINFLOW_ACTION(hideRtpGameLaunchModal);
    VEL_MAINFLOW_ACTION(onEnterWaitingForRtpLaunch);
#undef VEL_MAINFLOW_ACTION

    machine->registerCondition("clientRunning", eventIdOf<ClientCheckResult>(), [](void*, const void* e) {
        return static_cast<const ClientCheckResult*>(e)->clientRunning;
    });
    machine->registerCondition("userPressedLeft", eventIdOf<UserAcknowledgementResult>(), [](void*, const void* e) {
        VEL_LOG(DEBUG, "LaunchHelper flow: userPressedLeft");
        return static_cast<const UserAcknowledgementResult*>(e)->status == Status::UserPressedLeft;
    });
    machine->registerCondition("userPressedRight", eventIdOf<UserAcknowledgementResult>(), [](void*, const void* e) {
        VEL_LOG(DEBUG, "LaunchHelper flow: userPressedRight");
        return static_cast<const UserAcknowledgementResult*>(e)->status == Status::UserPressedRight;
    });
    machine->registerCondition("shouldPromptUserToRunUpdater", eventIdOf<UpdateErrorResult>(),
                               [](void*, const void* e) {
                                   VEL_LOG(DEBUG, "LaunchHelper flow: shouldPromptUserToRunUpdater");
                                   return static_cast<const UpdateErrorResult*>(e)->errorCode == 4;
                               });
    machine->registerCondition("requireUpdateToFixBgs", eventIdOf<UpdateErrorResult>(), [](void*, const void* e) {
        VEL_LOG(DEBUG, "LaunchHelper flow: requireUpdateToFixBgs");
        return static_cast<const UpdateErrorResult*>(e)->errorCode == 13;
    });
    machine->registerCondition("updateDownloadAllowed", eventIdOf<UpdateCheckAvailable>(),
                               [](void* h, const void*) { return host<Host>(h).updateDownloadAllowed(); });
    machine->registerCondition("rtpLaunchPending", eventIdOf<EndingActionProcessed>(),
                               [](void* h, const void*) { return host<Host>(h).rtpLaunchPending(); });

    addStatesAndTransitions(*machine);
    return machine;
}

}  // namespace vel
