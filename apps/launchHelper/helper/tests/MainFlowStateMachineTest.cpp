#include <vel/apps/launchHelper/MainFlowImpl.h>
#include <vel/apps/launchHelper/MainFlowStateMachine.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using vel::foundation::StateMachineBase;
using Status = vel::services::ui::StartupViewInterface::UserAcknowledgementStatus;

// Records every action by name; the two host guards are set by the test.
struct TestHost {
    std::vector<std::string> calls;
    bool allowed = false;
    bool rtpPending = false;

#define ACTION(name) \
    void name() { calls.push_back(#name); }
    ACTION(onStart)
    ACTION(startClientCheck)
    ACTION(startUpdateCheck)
    ACTION(onEnterRestartBgs)
    ACTION(onExitWaitingForUpdateCheckToFinish)
    ACTION(onEnterReqDownloadConsent)
    ACTION(onEnterWaitingForDownload)
    ACTION(signalDownloadConsent)
    ACTION(startInstallingUpdate)
    ACTION(exitToDestage)
    ACTION(startClient)
    ACTION(disablePersistentUpdateErrorDlg)
    ACTION(disableClientLaunch)
    ACTION(onEndNormal)
    ACTION(onEndExit)
    ACTION(onTerm)
    ACTION(connectBackgroundServiceOnStart)
    ACTION(onEnterReconnectingToBgService)
    ACTION(enableClientUpdateAfterExit)
    ACTION(onEnterWaitingForUserUpdateOrCancel)
    ACTION(checkAuthViewVisibility)
    ACTION(showRtpGameLaunchModal)
    ACTION(hideRtpGameLaunchModal)
    ACTION(onEnterWaitingForRtpLaunch)
#undef ACTION
    void updateDownloadingState(const vel::UpdateDownloadingResult& r) {
        calls.push_back("updateDownloadingState" + std::to_string(r.progressNumerator));
    }
    void notifyUser(const vel::UpdateErrorResult& r) { calls.push_back("notifyUser" + std::to_string(r.errorCode)); }
    bool updateDownloadAllowed() const { return allowed; }
    bool rtpLaunchPending() const { return rtpPending; }
};

// The machine's transitions as the flow's design gives them, in registration order.
struct Row {
    std::string state, event, guard;  // guard "" = unguarded, "!x" = negated
    std::vector<std::string> actions;
    std::string target;
};

std::vector<Row> expectedRows() {
    std::vector<Row> own = {
            {"start", "BackgroundServiceLost", "", {"connectBackgroundServiceOnStart"}, "start"},
            {"start", "RestartBackgroundService", "", {}, "restartBgs"},
            {"start", "StartClient", "", {"startClient"}, "endNormal"},
            {"start", "StartClientCheck", "", {"startClientCheck"}, "waitingForClientCheckToFinish"},
            {"restartBgs", "RestartBackgroundServiceComplete", "", {}, "start"},
            {"waitingForClientCheckToFinish",
             "ClientCheckResult",
             "clientRunning",
             {"checkAuthViewVisibility"},
             "endNormal"},
            {"waitingForClientCheckToFinish",
             "ClientCheckResult",
             "!clientRunning",
             {"startUpdateCheck"},
             "waitingForUpdateCheckToFinish"},
            {"waitingForClientCheckToFinish", "BackgroundServiceLost", "", {}, "reconnectingToBackgroundService"},
            {"waitingForUpdateCheckToFinish",
             "UpdateCheckAvailable",
             "updateDownloadAllowed",
             {},
             "waitingForDownloadToFinish"},
            {"waitingForUpdateCheckToFinish",
             "UpdateCheckAvailable",
             "!updateDownloadAllowed",
             {},
             "requestingDownloadConsent"},
            {"waitingForUpdateCheckToFinish", "BackgroundServiceLost", "", {}, "reconnectingToBackgroundService"},
            {"requestingDownloadConsent",
             "UserAcknowledgementResult",
             "userPressedLeft",
             {"signalDownloadConsent"},
             "waitingForDownloadToFinish"},
            {"requestingDownloadConsent",
             "UserAcknowledgementResult",
             "userPressedRight",
             {"disableClientLaunch"},
             "endExit"},
            {"requestingDownloadConsent", "BackgroundServiceLost", "", {}, "reconnectingToBackgroundService"},
            {"waitingForDownloadToFinish", "BackgroundServiceLost", "", {}, "reconnectingToBackgroundService"},
            {"waitingForInstallToFinish", "BackgroundServiceLost", "", {}, "reconnectingToBackgroundService"},
            {"waitingForUserAcknowledgement",
             "UserAcknowledgementResult",
             "userPressedLeft",
             {"startClientCheck"},
             "waitingForClientCheckToFinish"},
            {"waitingForUserAcknowledgement",
             "UserAcknowledgementResult",
             "userPressedRight",
             {"disableClientLaunch"},
             "endExit"},
            {"waitingForUserAcknowledgement", "UserAcknowledgementResult", "", {}, "endExit"},
            {"waitingForUserAcknowledgement", "BackgroundServiceLost", "", {}, "reconnectingToBackgroundService"},
            {"waitingForUserUpdateOrProceed",
             "UserAcknowledgementResult",
             "userPressedLeft",
             {"disableClientLaunch", "enableClientUpdateAfterExit"},
             "endExit"},
            {"waitingForUserUpdateOrProceed",
             "UserAcknowledgementResult",
             "userPressedRight",
             {},
             "reconnectingToBackgroundService"},
            {"waitingForUserUpdateOrProceed", "UserAcknowledgementResult", "", {}, "endExit"},
            {"waitingForUserUpdateOrCancel",
             "UserAcknowledgementResult",
             "userPressedLeft",
             {"enableClientUpdateAfterExit"},
             "endExit"},
            {"waitingForUserUpdateOrCancel", "UserAcknowledgementResult", "userPressedRight", {}, "endExit"},
            {"waitingForUserUpdateOrCancel", "UserAcknowledgementResult", "", {}, "endExit"},
            {"reconnectingToBackgroundService",
             "BgServiceReconnectSuccessful",
             "",
             {"startUpdateCheck"},
             "waitingForUpdateCheckToFinish"},
            {"reconnectingToBackgroundService",
             "UpdateErrorResult",
             "!requireUpdateToFixBgs",
             {"notifyUser"},
             "waitingForUserAcknowledgement"},
            {"reconnectingToBackgroundService",
             "UpdateErrorResult",
             "requireUpdateToFixBgs",
             {"notifyUser"},
             "waitingForUserUpdateOrCancel"},
            {"endNormal", "EndingActionProcessed", "!rtpLaunchPending", {}, "terminating"},
            {"endNormal", "EndingActionProcessed", "rtpLaunchPending", {}, "waitingForRtpLaunch"},
            {"endExit", "EndingActionProcessed", "!rtpLaunchPending", {}, "terminating"},
            {"endExit", "EndingActionProcessed", "rtpLaunchPending", {}, "waitingForRtpLaunch"},
            {"waitingForRtpLaunch", "HideRtpGameLaunchModal", "", {"hideRtpGameLaunchModal"}, "waitingForRtpLaunch"},
            {"waitingForRtpLaunch", "ShowRtpGameLaunchModal", "", {"showRtpGameLaunchModal"}, "waitingForRtpLaunch"},
            {"waitingForRtpLaunch", "RtpLaunchHandled", "", {}, "terminating"},
            {"waitingForRtpLaunch", "BackgroundServiceLost", "", {}, "terminating"},
    };
    const std::vector<Row> common = {
            {"", "NonTamberActionInTamberMode", "", {}, "endNormal"},
            {"",
             "UpdateErrorResult",
             "shouldPromptUserToRunUpdater",
             {"notifyUser", "disablePersistentUpdateErrorDlg"},
             "waitingForUserUpdateOrProceed"},
            {"", "UpdateErrorResult", "requireUpdateToFixBgs", {"notifyUser"}, "waitingForUserUpdateOrCancel"},
            {"", "UpdateErrorResult", "", {"notifyUser"}, "waitingForUserAcknowledgement"},
            {"", "UpdateCheckNotAvailable", "", {}, "endNormal"},
            {"", "UpdateCheckNotReady", "", {}, "endNormal"},
            {"", "UpdateCheckDownloaded", "", {"startInstallingUpdate"}, "waitingForInstallToFinish"},
            {"", "UpdateCheckStaged", "", {"exitToDestage"}, "endNormal"},
            {"", "UpdateDownloadingResult", "", {"updateDownloadingState"}, "waitingForDownloadToFinish"},
            {"", "UpdateDownloadedResult", "", {"startInstallingUpdate"}, "waitingForInstallToFinish"},
            {"", "UpdateStagedResult", "", {"exitToDestage"}, "endNormal"},
            {"", "UpdateInstalledResult", "", {"startClient"}, "endNormal"},
    };
    std::vector<Row> rows;
    const std::vector<std::string> states = {"start",
                                             "restartBgs",
                                             "waitingForClientCheckToFinish",
                                             "waitingForUpdateCheckToFinish",
                                             "requestingDownloadConsent",
                                             "waitingForDownloadToFinish",
                                             "waitingForInstallToFinish",
                                             "waitingForUserAcknowledgement",
                                             "waitingForUserUpdateOrProceed",
                                             "waitingForUserUpdateOrCancel",
                                             "reconnectingToBackgroundService",
                                             "endNormal",
                                             "endExit",
                                             "waitingForRtpLaunch"};
    const std::set<std::string> withCommon = {"start",
                                              "waitingForClientCheckToFinish",
                                              "waitingForUpdateCheckToFinish",
                                              "requestingDownloadConsent",
                                              "waitingForDownloadToFinish",
                                              "waitingForInstallToFinish",
                                              "waitingForUserAcknowledgement"};
    for (const auto& state : states) {
        for (const auto& row : own)
            if (row.state == state) rows.push_back(row);
        if (!withCommon.count(state)) continue;
        for (auto row : common) {
            row.state = state;
            rows.push_back(row);
        }
    }
    return rows;
}

const std::map<std::string, std::string> kEnter = {
        {"start", "onStart"},
        {"restartBgs", "onEnterRestartBgs"},
        {"requestingDownloadConsent", "onEnterReqDownloadConsent"},
        {"waitingForDownloadToFinish", "onEnterWaitingForDownload"},
        {"waitingForUserUpdateOrCancel", "onEnterWaitingForUserUpdateOrCancel"},
        {"reconnectingToBackgroundService", "onEnterReconnectingToBgService"},
        {"waitingForRtpLaunch", "onEnterWaitingForRtpLaunch"},
        {"endNormal", "onEndNormal"},
        {"endExit", "onEndExit"},
        {"terminating", "onTerm"}};
const std::map<std::string, std::string> kExit = {
        {"waitingForUpdateCheckToFinish", "onExitWaitingForUpdateCheckToFinish"}};

const std::vector<std::string> kEvents = {"StartClient",
                                          "StartClientCheck",
                                          "ClientCheckResult",
                                          "UpdateCheckNotAvailable",
                                          "UpdateCheckNotReady",
                                          "UpdateCheckAvailable",
                                          "UpdateCheckDownloaded",
                                          "UpdateCheckStaged",
                                          "UpdateDownloadingResult",
                                          "UpdateDownloadedResult",
                                          "UpdateStagedResult",
                                          "UpdateInstalledResult",
                                          "UpdateErrorResult",
                                          "UserAcknowledgementResult",
                                          "BackgroundServiceLost",
                                          "BgServiceReconnectSuccessful",
                                          "RestartBackgroundService",
                                          "RestartBackgroundServiceComplete",
                                          "EndingActionProcessed",
                                          "HideRtpGameLaunchModal",
                                          "ShowRtpGameLaunchModal",
                                          "NonTamberActionInTamberMode",
                                          "RtpLaunchHandled"};

// What a guard sees: the record's value (status, error code, clientRunning) and the host flags.
struct World {
    int value = 0;
    bool allowed = false;
    bool rtpPending = false;
};

bool guardHolds(const std::string& guard, const World& w) {
    if (guard.empty()) return true;
    if (guard[0] == '!') return !guardHolds(guard.substr(1), w);
    if (guard == "clientRunning") return w.value != 0;
    if (guard == "userPressedLeft") return w.value == 2;
    if (guard == "userPressedRight") return w.value == 3;
    if (guard == "shouldPromptUserToRunUpdater") return w.value == 4;
    if (guard == "requireUpdateToFixBgs") return w.value == 13;
    if (guard == "updateDownloadAllowed") return w.allowed;
    if (guard == "rtpLaunchPending") return w.rtpPending;
    ADD_FAILURE() << "unknown guard " << guard;
    return false;
}

class MainFlowMachine : public ::testing::Test {
protected:
    void SetUp() override {
        machine = vel::buildMainFlowStateMachine(host, false);
        machine->start();
    }

    int32_t post(const std::string& event, int value = 0) {
#define SIMPLE(E) \
    if (event == #E) return machine->queueEvent<vel::E>();
        SIMPLE(StartClient)
        SIMPLE(StartClientCheck)
        SIMPLE(UpdateCheckNotAvailable)
        SIMPLE(UpdateCheckNotReady)
        SIMPLE(UpdateCheckAvailable)
        SIMPLE(UpdateCheckDownloaded)
        SIMPLE(UpdateCheckStaged)
        SIMPLE(UpdateDownloadedResult)
        SIMPLE(UpdateStagedResult)
        SIMPLE(UpdateInstalledResult)
        SIMPLE(BackgroundServiceLost)
        SIMPLE(BgServiceReconnectSuccessful)
        SIMPLE(RestartBackgroundService)
        SIMPLE(RestartBackgroundServiceComplete)
        SIMPLE(EndingActionProcessed)
        SIMPLE(HideRtpGameLaunchModal)
        SIMPLE(ShowRtpGameLaunchModal)
        SIMPLE(NonTamberActionInTamberMode)
        SIMPLE(RtpLaunchHandled)
#undef SIMPLE
        if (event == "ClientCheckResult") return machine->queueEvent<vel::ClientCheckResult>(value != 0);
        if (event == "UpdateDownloadingResult")
            return machine->queueEvent<vel::UpdateDownloadingResult>(0, int64_t{value}, int64_t{100});
        if (event == "UpdateErrorResult") return machine->queueEvent<vel::UpdateErrorResult>(value);
        if (event == "UserAcknowledgementResult")
            return machine->queueEvent<vel::UserAcknowledgementResult>(static_cast<Status>(value));
        ADD_FAILURE() << "unknown event " << event;
        return 0;
    }

    void step(const std::string& event, int value = 0) {
        post(event, value);
        machine->dispatchQueued(machine->getQueueSize());
    }

    std::string current() const {
        return machine->isStarted() ? machine->getStateData(machine->getCurrentStateId()).name : "";
    }

    // From a fresh start, the events that lead to state.
    void reach(const std::string& state) {
        static const std::map<std::string, std::vector<std::pair<std::string, int>>> paths = {
                {"start", {}},
                {"restartBgs", {{"RestartBackgroundService", 0}}},
                {"waitingForClientCheckToFinish", {{"StartClientCheck", 0}}},
                {"waitingForUpdateCheckToFinish", {{"StartClientCheck", 0}, {"ClientCheckResult", 0}}},
                {"requestingDownloadConsent",
                 {{"StartClientCheck", 0}, {"ClientCheckResult", 0}, {"UpdateCheckAvailable", 0}}},
                {"waitingForDownloadToFinish", {{"UpdateDownloadingResult", 0}}},
                {"waitingForInstallToFinish", {{"UpdateDownloadedResult", 0}}},
                {"waitingForUserAcknowledgement", {{"UpdateErrorResult", 1}}},
                {"waitingForUserUpdateOrProceed", {{"UpdateErrorResult", 4}}},
                {"waitingForUserUpdateOrCancel", {{"UpdateErrorResult", 13}}},
                {"reconnectingToBackgroundService", {{"StartClientCheck", 0}, {"BackgroundServiceLost", 0}}},
                {"endNormal", {{"StartClient", 0}}},
                {"endExit", {{"UpdateErrorResult", 1}, {"UserAcknowledgementResult", 0}}},
                {"waitingForRtpLaunch", {{"StartClient", 0}, {"EndingActionProcessed", 0}}},
        };
        host = TestHost{};
        machine = vel::buildMainFlowStateMachine(host, false);
        machine->start();
        host.rtpPending = state == "waitingForRtpLaunch";
        for (const auto& [event, value] : paths.at(state)) step(event, value);
        ASSERT_EQ(current(), state);
        host.calls.clear();
    }

    TestHost host;
    std::unique_ptr<StateMachineBase> machine;
};

std::string describe(const StateMachineBase& m, const StateMachineBase::Transition& t) {
    std::string text;
    if (t.conditionId != 0) {
        if (t.conditionId < 0) text += "!";
        text += m.getConditionData(t.conditionId < 0 ? -t.conditionId : t.conditionId).name;
    }
    text += " |";
    for (auto id : t.actions) text += " " + m.getActionData(id).name;
    text += " | ";
    if (t.targetId != 0) text += m.getStateData(t.targetId).name;
    return text;
}

TEST_F(MainFlowMachine, RegistersEveryTransitionInItsOrder) {
    const auto rows = expectedRows();
    ASSERT_EQ(rows.size(), 121u);
    EXPECT_EQ(machine->getName(), "LaunchHelperFlowStateMachine");
    EXPECT_EQ(machine->getEventBufferSize(), 24u);
    EXPECT_EQ(machine->getEventBufferAlign(), 8u);
    EXPECT_EQ(machine->getQueueLimit(), 32u);

    size_t registered = 0;
    for (vel::foundation::StateId id = 1; id <= 15; ++id) {
        const auto& data = machine->getStateData(id);
        for (const auto& event : kEvents) {
            std::vector<std::string> want;
            for (const auto& row : rows) {
                if (row.state != data.name || row.event != event) continue;
                std::string text = row.guard + " |";
                for (const auto& a : row.actions) text += " " + a;
                // The engine keeps a transition to its own state as an internal one.
                want.push_back(text + " | " + (row.target == row.state ? "" : row.target));
            }
            std::vector<std::string> got;
            for (const auto& [eventId, list] : data.transitions) {
                (void)eventId;
                if (list.empty() || list.front().eventId != vel::foundation::makeEventId("vel::" + event)) continue;
                for (const auto& t : list) got.push_back(describe(*machine, t));
            }
            EXPECT_EQ(got, want) << data.name << " on " << event;
            registered += got.size();
        }
    }
    EXPECT_EQ(registered, rows.size());
    EXPECT_TRUE(machine->isTerminal(machine->getState("terminating").id()));
    EXPECT_EQ(machine->getStateData(15).name, "terminating");
    EXPECT_TRUE(machine->getStateData(15).transitions.empty());
}

TEST_F(MainFlowMachine, StartEntersStartAndRunsOnStart) {
    EXPECT_EQ(current(), "start");
    EXPECT_EQ(host.calls, std::vector<std::string>{"onStart"});
}

// Every row, driven with a record and host flags that make it the first candidate taken.
TEST_F(MainFlowMachine, EveryRowReachesItsTargetWithItsActions) {
    const auto rows = expectedRows();
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        std::optional<World> world;
        for (int value : {0, 1, 2, 3, 4, 13}) {
            for (bool allowed : {false, true}) {
                for (bool rtp : {false, true}) {
                    const World w{value, allowed, rtp};
                    const Row* first = nullptr;
                    for (const auto& r : rows) {
                        if (r.state == row.state && r.event == row.event && guardHolds(r.guard, w)) {
                            first = &r;
                            break;
                        }
                    }
                    if (first == &row && !world) world = w;
                }
            }
        }
        ASSERT_TRUE(world) << "row " << i << " can never be taken";
        reach(row.state);
        host.allowed = world->allowed;
        host.rtpPending = world->rtpPending;
        step(row.event, world->value);

        std::vector<std::string> want;
        for (const auto& a : row.actions) {
            want.push_back(a == "notifyUser"               ? a + std::to_string(world->value)
                           : a == "updateDownloadingState" ? a + std::to_string(world->value)
                                                           : a);
        }
        if (row.target != row.state) {
            if (kExit.count(row.state)) want.push_back(kExit.at(row.state));
            if (kEnter.count(row.target)) want.push_back(kEnter.at(row.target));
        }
        EXPECT_EQ(host.calls, want) << "row " << i << ": " << row.state << " on " << row.event;
        if (row.target == "terminating") {
            EXPECT_FALSE(machine->isRunning()) << "row " << i;
        } else {
            EXPECT_EQ(current(), row.target) << "row " << i;
        }
    }
}

TEST_F(MainFlowMachine, EventsAStateDoesNotTakeAreConsumed) {
    const auto rows = expectedRows();
    for (vel::foundation::StateId id = 1; id <= 14; ++id) {
        const std::string state = machine->getStateData(id).name;
        for (const auto& event : kEvents) {
            bool taken = false;
            for (const auto& r : rows) taken = taken || (r.state == state && r.event == event);
            if (taken) continue;
            reach(state);
            step(event, 2);
            EXPECT_TRUE(host.calls.empty()) << state << " on " << event;
            EXPECT_EQ(current(), state) << event;
            EXPECT_EQ(machine->getQueueSize(), 0) << "not kept for a later state";
        }
    }
    // Guarded rows without a fallback: status 0 leaves the consent prompt waiting.
    reach("requestingDownloadConsent");
    step("UserAcknowledgementResult", 0);
    EXPECT_EQ(current(), "requestingDownloadConsent");
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(MainFlowMachine, QueuedEventsWaitForTheDispatchAndStopAtTheTerminalState) {
    // Nothing dispatches on posting: no executor.
    EXPECT_EQ(post("StartClient"), 1);
    EXPECT_EQ(post("EndingActionProcessed"), 2);
    EXPECT_EQ(post("StartClient"), 3);
    EXPECT_EQ(current(), "start");
    EXPECT_EQ(machine->dispatchQueued(machine->getQueueSize()), 2);
    EXPECT_FALSE(machine->isRunning());
    EXPECT_EQ(host.calls, (std::vector<std::string>{"onStart", "startClient", "onEndNormal", "onTerm"}));
    // The event behind the terminal one stays undispatched, and every later post is dropped.
    EXPECT_EQ(machine->getQueueSize(), 1);
    EXPECT_EQ(post("StartClient"), 1);
    EXPECT_EQ(host.calls.size(), 4u);
}

TEST(MainFlowMachineEngine, PostsBeforeTheStartAreDropped) {
    TestHost host;
    auto machine = vel::buildMainFlowStateMachine(host, false);
    EXPECT_EQ(machine->queueEvent<vel::StartClient>(), 0);
    EXPECT_EQ(machine->getQueueSize(), 0);
    machine->start();
    EXPECT_EQ(machine->getQueueSize(), 0);
}

TEST(MainFlowMachineEngine, TheThirtyThirdPendingEventIsDiscardedWithTheReport) {
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    TestHost host;
    auto machine = vel::buildMainFlowStateMachine(host, false);
    machine->start();
    for (int i = 0; i < 32; ++i) EXPECT_EQ(machine->queueEvent<vel::UpdateErrorResult>(i), i + 1);
    EXPECT_EQ(machine->queueEvent<vel::UpdateDownloadingResult>(), 32);
    EXPECT_EQ(asserts.count("state machine (LaunchHelperFlowStateMachine) event queue limit exceeded.  Event "
                            "(UpdateDownloadingResult) discarded."),
              1u);
    machine->dispatchQueued(machine->getQueueSize());
    for (const auto& call : host.calls) EXPECT_NE(call.rfind("updateDownloadingState", 0), 0u);
}

TEST(MainFlowMachineEngine, EventIdMatchesTheHashComputedByPython) {
    FILE* pipe =
            ::popen("python3 -c \"\n"
                    "h = 0xcbf29ce484222325\n"
                    "for b in b'vel::StartClient':\n"
                    "    h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff\n"
                    "print((h >> 32) ^ (h & 0xffffffff))\n\"",
                    "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[64] = {};
    const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
    ASSERT_EQ(::pclose(pipe), 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::to_string(vel::foundation::eventIdOf<vel::StartClient>()) + "\n", buffer);
}

// The flow object: a rebuilt machine is stopped and never dispatches the old queue.
TEST(MainFlowImpl, RebuildingTheMachineDropsItsQueuedEvents) {
    vel::foundation::testing::RecordingServices services;
    char arg0[] = "QuarnLaunchHelper";
    char* argv[] = {arg0, nullptr};
    vel::foundation::CommandLineParser parser(1, argv);
    vel::foundation::messaging::Mailbox mailbox("MainFlowImplTest");
    vel::foundation::Event<vel::MainFlow::Result> result;
    vel::foundation::Event<> viewSwitch;
    vel::MainFlow::Impl impl(parser, vel::foundation::WorkQueueHandle("MainFlowImplTest"), result, viewSwitch, mailbox);
    EXPECT_FALSE(impl.isStateMachineRunning());
    impl.createStateMachine();
    EXPECT_FALSE(impl.isStateMachineRunning());
    impl.mFsm->start();
    EXPECT_TRUE(impl.isStateMachineRunning());
    EXPECT_EQ(impl.postEvent<vel::StartClient>(), 1);
    impl.createStateMachine();
    EXPECT_FALSE(impl.isStateMachineRunning());
    EXPECT_EQ(impl.mFsm->getQueueSize(), 0);
    impl.mFsm->start();
    impl.mFsm->dispatchQueued(32);
    EXPECT_EQ(impl.mFsm->getStateData(impl.mFsm->getCurrentStateId()).name, "start");
    for (const auto& line : services.logger.lines()) EXPECT_NE(line.message, "LaunchHelper flow: startClient");
    // The exit action clears the update-check flag that startUpdateCheck sets.
    impl.mUpdateCheckInProgress = true;
    impl.onExitWaitingForUpdateCheckToFinish();
    EXPECT_FALSE(impl.mUpdateCheckInProgress);
}

}  // namespace

namespace {

// The tick off its queue reports the misuse and still dispatches.
TEST(MainFlowTick, UpdateFromAnotherThreadAssertsAndStillTicks) {
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    char arg0[] = "QuarnLaunchHelper";
    char* argv[] = {arg0, nullptr};
    vel::foundation::CommandLineParser parser(1, argv);
    vel::foundation::messaging::Mailbox mailbox("MainFlowTickTest");
    vel::MainFlow flow(parser, vel::foundation::WorkQueueHandle("MainFlowTickTest"), mailbox);
    flow.initMainFlow();
    flow.update();  // not started: returns before the machine
    EXPECT_EQ(asserts.count("Update called from wrong thread"), 1u);
    auto& impl = flow.impl();
    impl.mFsm->start();
    impl.postEvent<vel::StartClient>();
    flow.update();
    EXPECT_EQ(asserts.count("Update called from wrong thread"), 2u);
    ASSERT_EQ(asserts.reports().back().condition, "foundation::isCurrentThreadQueue(mComponentWorkQueueHandle)");
    EXPECT_EQ(impl.mFsm->getStateData(impl.mFsm->getCurrentStateId()).name, "endNormal");
}

}  // namespace

namespace {

// The flow's IPC wiring without a service: the connection handler's branches and the
// game-launch timer step of the binding.
class MainFlowWiring : public ::testing::Test {
protected:
    MainFlowWiring() { vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create(); }
    ~MainFlowWiring() override { vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy(); }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : services.logger.lines())
            if (line.message.rfind("LaunchHelper flow: ", 0) == 0 || line.message.find("RTP") != std::string::npos ||
                line.message.find("IPC connection") != std::string::npos)
                out.push_back(line.message);
        return out;
    }

    vel::foundation::testing::RecordingServices services;
    char arg0[18] = "QuarnLaunchHelper";
    char* argv[2] = {arg0, nullptr};
    vel::foundation::CommandLineParser parser{1, argv};
    vel::foundation::messaging::Mailbox mailbox{"MainFlowWiring"};
    vel::foundation::Event<vel::MainFlow::Result> result;
    vel::foundation::Event<> viewSwitch;
    vel::MainFlow::Impl impl{parser, vel::foundation::WorkQueueHandle("MainFlowWiring"), result, viewSwitch, mailbox};
};

TEST_F(MainFlowWiring, TheConnectionHandlerTakesTheGameLaunchBranchFirst) {
    using Step = vel::domain::messages::update::Step;
    struct Case {
        bool connected;
        bool updateActive;
        Step step;
        std::string line;
    };
    const Case cases[] = {
            // The launcher itself is not connected: the watchdog finds the start-up time over.
            {true, false, Step::UpdateCheck,
             "RTP launch requires recovery: background service connection was not established"},
            {false, true, Step::Destage, "RTP client update is restarting; closing launch helper"},
            {false, true, Step::Stage, "RTP launch requires recovery: background service connection lost"},
            {false, false, Step::Destage, "RTP launch requires recovery: background service connection lost"},
    };
    impl.createStateMachine();
    impl.mFsm->start();
    impl.mMinimumWindowTime = std::chrono::milliseconds(0);
    for (const Case& c : cases) {
        services.logger.clear();
        impl.mWaitingForRtpLaunch = true;
        impl.mRtpClientUpdateActive = c.updateActive;
        impl.mRtpClientUpdateStep = c.step;
        impl.mRtpRecoveryReason.clear();
        impl.mDesktopStartDeadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        impl.mIpcClientLauncher->connectionChanged.notify(c.connected);
        const auto seen = messages();
        ASSERT_FALSE(seen.empty()) << c.line;
        EXPECT_EQ(seen.front(), c.line);
        if (c.line.rfind("RTP client update", 0) == 0) {
            // The flow stopped: the wait is over.
            EXPECT_EQ(seen, std::vector<std::string>{c.line});
            EXPECT_FALSE(impl.mWaitingForRtpLaunch);
        }
        EXPECT_EQ(impl.mFsm->getQueueSize(), 0);
    }
}

TEST_F(MainFlowWiring, ALossOutsideAGameLaunchCountsOnlyWhileTheMachineRuns) {
    // Not built, then built but not started: ignored, as is a connection coming back.
    impl.mIpcClientLauncher->connectionChanged.notify(false);
    impl.createStateMachine();
    impl.mIpcClientLauncher->connectionChanged.notify(false);
    EXPECT_TRUE(messages().empty());
    impl.mFsm->start();
    services.logger.clear();
    impl.mIpcClientLauncher->connectionChanged.notify(true);
    EXPECT_TRUE(messages().empty());
    impl.mIpcClientLauncher->connectionChanged.notify(false);
    EXPECT_EQ(messages(), std::vector<std::string>{"IPC connection to background service was lost"});
    const auto& lines = services.logger.lines();
    for (const auto& line : lines)
        if (line.message == "IPC connection to background service was lost") {
            EXPECT_EQ(line.severity, vel::LogSeverity::WARN);
        }
}

TEST_F(MainFlowWiring, LaunchProgressCountsOnlyWithASplashAndNoUpdateOrRecovery) {
    struct Case {
        std::string text;
        float progress;
        bool updateActive;
        std::string recovery;
        bool reported;
    };
    const Case cases[] = {
            {"", 0.0f, false, "", true},            // progress 0 counts
            {"Launching", -1.0f, false, "", true},  // the text alone
            {"", -1.0f, false, "", false},          // neither
            {"Launching", 0.5f, true, "", false},   // a client update is on the splash
            {"Launching", 0.5f, false, "lost", false},
    };
    // No splash: nothing.
    impl.onGameLaunchProgress({"Launching", 0.5f});
    EXPECT_FALSE(impl.mRtpClientProgressReported);
    impl.mRtpSplash = std::make_unique<vel::services::launcherSupport::SplashWindow>();
    for (const Case& c : cases) {
        impl.mRtpClientProgressReported = false;
        impl.mRtpClientUpdateActive = c.updateActive;
        impl.mRtpRecoveryReason = c.recovery;
        impl.onGameLaunchProgress({c.text, c.progress});
        EXPECT_EQ(impl.mRtpClientProgressReported, c.reported) << c.text << " " << c.progress;
    }
}

// The client-update steps the service's messages set on the splash: the held action only
// before an update shows, staging only while one shows and the splash is up or to come back.
TEST_F(MainFlowWiring, UpdateMessagesSetTheClientUpdateStepOnlyInTheirState) {
    struct Case {
        bool updateActive;
        bool hiddenForUpdate;
        bool reshowPending;
        bool held;     // ExternalActionHeldForUpdate sets the step UpdateCheck
        bool staging;  // UpdateStagingProgress sets the step Stage
    };
    const Case cases[] = {
            {false, false, false, true, false}, {true, false, false, false, true}, {true, true, false, false, false},
            {true, true, true, false, true},    {false, true, true, true, false},
    };
    impl.mRtpSplash = std::make_unique<vel::services::launcherSupport::SplashWindow>();
    impl.mDesktopMessageProxy =
            std::make_unique<vel::services::launcherSupport::QuarnDesktopMessageProxy>(impl.mRtpSplash.get(), nullptr);
    // A pending launch lets the step be taken; a step other than the one asked for makes it show.
    impl.mRtpLaunchPending = true;
    const auto prepare = [&](const Case& c) {
        impl.mRtpClientUpdateActive = c.updateActive;
        impl.mRtpSplashHiddenForUpdate = c.hiddenForUpdate;
        impl.mRtpUpdateReshowPending = c.reshowPending;
        impl.mRtpClientUpdateStep = vel::domain::messages::update::Step::Destage;
        services.logger.clear();
    };
    for (const Case& c : cases) {
        prepare(c);
        impl.onExternalActionHeldForUpdate({});
        EXPECT_EQ(messages(), c.held ? std::vector<std::string>{"RTP splash client update phase=[UpdateCheck]"}
                                     : std::vector<std::string>{})
                << c.updateActive << c.hiddenForUpdate << c.reshowPending;
        prepare(c);
        impl.onUpdateStagingProgress({});
        EXPECT_EQ(messages(), c.staging ? std::vector<std::string>{"RTP splash client update phase=[Stage]"}
                                        : std::vector<std::string>{})
                << c.updateActive << c.hiddenForUpdate << c.reshowPending;
    }
}

TEST_F(MainFlowWiring, TheGameLaunchTimerStartsOnlyForAPendingLaunchWithoutSplash) {
    auto& config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutable();
    struct Case {
        bool flag;
        bool pending;
        bool suppressed;
        int timeout;           // 0: absent
        std::string expected;  // empty: not started
    };
    const Case cases[] = {
            {true, true, false, 0, "LaunchHelper flow: startRtpLaunchTimer"},
            {true, true, false, 7, "LaunchHelper flow: startRtpLaunchTimer"},
            {false, true, false, 7, ""},
            {true, false, false, 7, ""},
            {true, true, true, 7, ""},
    };
    // Nothing is pending at construction.
    EXPECT_TRUE(messages().empty());
    for (const Case& c : cases) {
        services.logger.clear();
        config.set("flags.enableRTPGameLaunchUI", c.flag, vel::config::ConfigScope::App);
        if (c.timeout != 0) config.set("app.rtpLaunchTimeOutSeconds", c.timeout, vel::config::ConfigScope::App);
        impl.mRtpLaunchPending = c.pending;
        impl.mSuppressGameLaunch = c.suppressed;
        impl.mIpcClientLauncher = std::make_unique<vel::apps::IpcClientLauncher>(impl.mComponentWorkQueueHandle);
        impl.connectIpcClientHandlers();
        EXPECT_EQ(messages(), c.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expected})
                << c.expected;
        EXPECT_EQ(impl.mRtpLaunchTimer.isArmed(), !c.expected.empty());
        impl.mRtpLaunchTimer.stop();
    }
}

}  // namespace

namespace {

size_t linesWith(const vel::foundation::testing::RecordingServices& services, vel::LogSeverity severity,
                 const std::string& text) {
    size_t n = 0;
    for (const auto& line : services.logger.lines())
        n += line.severity == severity && line.message.find(text) != std::string::npos;
    return n;
}

// The tick's game-launch steps: a closed splash ends the wait, the recovery error shows once,
// and neither while the service's error dialog is on the splash.
TEST(MainFlowTick, AClosedSplashEndsTheWaitAndTheRecoveryErrorShowsOnce) {
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    auto& config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
    config.set("app.launchHelper.fsmtrace", true, vel::config::ConfigScope::App);
    {
        char arg0[] = "QuarnLaunchHelper";
        char* argv[] = {arg0, nullptr};
        vel::foundation::CommandLineParser parser(1, argv);
        vel::foundation::messaging::Mailbox mailbox("MainFlowGameLaunchTick");
        vel::MainFlow flow(parser, vel::foundation::WorkQueueHandle("MainFlowGameLaunchTick"), mailbox);
        flow.initMainFlow();
        auto& impl = flow.impl();
        impl.mFsm->start();
        // Never started: not running, as once it has been closed.
        impl.mRtpSplash = std::make_unique<vel::services::launcherSupport::SplashWindow>();
        impl.mWaitingForRtpLaunch = true;
        impl.mErrorDialogShowing = true;
        impl.mRtpRecoveryReason = "background service connection lost";
        const std::string handled = "dispatch event 'RtpLaunchHandled'";
        const std::string shown = "RTP launch recovery error displayed: background service connection lost";
        flow.update();
        EXPECT_EQ(linesWith(services, vel::LogSeverity::INFO, handled), 0u);
        EXPECT_EQ(linesWith(services, vel::LogSeverity::WARN, shown), 0u);
        EXPECT_FALSE(impl.mRtpRecoveryShown);

        impl.mErrorDialogShowing = false;
        flow.update();
        flow.update();
        // Posted and dispatched by each tick while the wait lasts; the error only once.
        EXPECT_EQ(linesWith(services, vel::LogSeverity::INFO, handled), 2u);
        EXPECT_EQ(linesWith(services, vel::LogSeverity::WARN, shown), 1u);
        EXPECT_TRUE(impl.mRtpRecoveryShown);
    }
    vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
}

}  // namespace
