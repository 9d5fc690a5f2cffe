/*
 * Prepares the updater's configuration and carries a staged update over to the destager.
 * setupUpdaterConfig gathers culture and install folder and queues the install repair; init gives
 * the state machine its callbacks and starts it. When the machine asks for the destager, the
 * callback announces the restart and the shutdown, then queues launchDestager; a false result goes
 * to onDestagerNotStarted, which reports the error and pauses. Configuration, localization and
 * telemetry are looked up at each use and may be absent.
 */
#include <vel/apps/serviceControllers/UpdateController.h>

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/serviceControllers/StartActionHandler.h>
#include <vel/apps/suite/SuiteProcesses.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/ShutdownMessages.h>
#include <vel/domain/messages/application/VersionMessages.h>
#include <vel/domain/messages/update/UpdateRunMessages.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/services/localization/LocalizationSystem.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/AppRunDetector.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vel::apps {

namespace {

namespace update = vel::domain::messages::update;
namespace application = vel::domain::messages::application;
namespace bgs = vel::services::updater::bgs;
using vel::foundation::utils::Singleton;

constexpr std::chrono::milliseconds kSuiteStopWait{5000};

// Without a config system the fallback is the answer, so callers need no null check. T is named at
// the call where a literal would deduce another type, as in setting<std::string>(key, "").
template <class T>
T setting(const char* key, T fallback) {
    const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<T>(key, fallback) : fallback;
}

template <class M>
void broadcast(M message) {
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<M>>(std::move(message)));
}

void sendTelemetry(const vel::foundation::TelemetryEvent& event) {
    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

void sendRepairKeysError(const char* message) {
    vel::foundation::TelemetryEvent event("erro.repr.keys");
    event.setParam("emsg", message);
    event.setParam("src", "updt");
    sendTelemetry(event);
}

// On "global-io": the client as the handler of its URL schemes, the other stores' keys on.
void repairInstallState() {
    // The two repairs are independent: when the first fails the second still runs, so one run can
    // send two events.
    if (!suite::registerUrlSchemeHandlers()) sendRepairKeysError("Failed to repair protocol keys");
    if (!suite::setThirdPartyAvailability(true)) sendRepairKeysError("Failed to enable 3rd party availability keys");
}

// Flattens a failed stop into one event. The process names are joined with commas: a and b give
// "a,b", an empty list gives an empty string.
void sendRepairModeError(const suite::RepairStateStatus& status) {
    std::string exes;
    for (const std::string& name : status.exes) {
        if (!exes.empty()) exes += ',';
        exes += name;
    }
    vel::foundation::TelemetryEvent event("erro.repr.mode");
    event.setParam("src", "updt");
    event.setParam("err.thirdParty", int32_t{status.thirdParty});
    event.setParam("err.fullStop", int32_t{status.fullStop});
    event.setParam("err.knownStop", int32_t{status.knownStop});
    event.setParam("err.bgsStopFailed", int32_t{status.bgsStopFailed});
    event.setParam("err.exes", exes);
    sendTelemetry(event);
}

}  // namespace

bgs::Config setupUpdaterConfig() {
    const auto language = setting<std::string>("location.language", "");
    const auto* localization = Singleton<vel::services::localization::LocalizationSystem>::getMutableUnchecked();
    std::string culture = localization != nullptr ? localization->getCultureFromISO639(language) : std::string();

    const std::string installFolder = vel::platform::installFolder();
    if (installFolder.empty()) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Error, "result.isOk()", "", __LINE__,
                                              "setupUpdaterConfig", 0,
                                              "Failed to get install location, no install folder");
    }
    bgs::Config config(std::move(culture), vel::fs::normalizePath(installFolder, true));

    if (setting<int32_t>("machine.bgsStartAction", 0) == static_cast<int32_t>(StartAction::ClearAppCache)) {
        VEL_LOG(INFO, "Skipping repairInstallState for clear cache operation.");
    } else {
        // Queued, not called: the configuration is returned without waiting for the repair, whose
        // failures go to telemetry and not to the caller.
        vel::foundation::getGlobalIoQueue().push(
                vel::foundation::WrappedTask<void()>(repairInstallState, {"", "setupUpdaterConfig", __LINE__}));
    }
    return config;
}

bool launchDestager(const vel::fs::Path& destagerPath, const bool launchClient, const bool pendingExternalAction) {
    suite::RepairStateStatus status;
    // A failed stop is reported, but the launch goes on all the same; it does not make the result
    // false.
    if (!suite::stopSuiteProcesses(suite::RepairStateApp::BackgroundService, kSuiteStopWait, status)) {
        sendRepairModeError(status);
    }
    // Checked after the stop, so the processes are stopped even when the launch is skipped. True
    // keeps the caller from taking the skip for a failed start, which would pause the update and
    // start the suite again.
    if (vel::isConfigurableBuild && setting<bool>("qa.disableDestager", false)) {
        VEL_LOG(INFO, "Skipping destager launch due to config");
        return true;
    }
    // With launchClient false and an action pending this holds two elements, -noclient and the
    // helper argument; with launchClient true and nothing pending it stays empty.
    std::vector<std::string> arguments;
    if (!launchClient) arguments.push_back(vel::expandFormatToStr("-{}", "noclient"));
    // One element with its leading blank, as the standalone updater builds it: the destager
    // hands it on to the launch helper as it stands.
    if (pendingExternalAction) arguments.push_back(vel::expandFormatToStr(" --{}=\"true\"", "launchHelperArgument"));
    VEL_LOG(DEBUG, "Starting destager");
    return startExecutable(destagerPath.string(), "QuarnDestager", arguments, PrivilegeLevel::Same);
}

void UpdateController::init(vel::foundation::WorkQueueHandle queue, std::function<bool()> hasPendingExternalAction,
                            std::function<void(bool)> updateCheckComplete) {
    // Tested before the move below, which leaves the parameter unspecified.
    VEL_ASSERT(Fatal, hasPendingExternalAction, "");
    auto& callbacks = mStateMachine.mCallbacks;
    callbacks.hasPendingExternalActionCB = std::move(hasPendingExternalAction);
    callbacks.updateCheckCompleteCB = std::move(updateCheckComplete);
    // The folder is captured by value because the task outlives the reference passed in. The
    // launch is a task of its own because stopping the processes can block for seconds. Both
    // broadcasts come before the push, so the restart and the shutdown are announced before that
    // stop begins.
    callbacks.launchDestagerCB = [this, queue](const vel::fs::Path& folder, bool launchClient, bool pending) {
        broadcast(update::UpdateStepCompleted{update::Step::Destage, update::Status::UpdateRestarting});
        broadcast(application::ShutdownAppSuite{application::ShutdownAppSuite::RequestSource::ClientUpdateDestaging});
        queue.push(vel::foundation::WrappedTask<void()>(
                [this, folder, launchClient, pending] {
                    if (!launchDestager(folder, launchClient, pending)) onDestagerNotStarted();
                },
                {"", "operator()", __LINE__}));
    };
    // A detector for each probe, released at once: the service never keeps the helper's lock.
    callbacks.isLaunchHelperRunningCB = [] {
        return vel::services::platform::AppRunDetector("QuarnLaunchHelper").isAnotherInstanceRunningGlobal();
    };
    // Comes last, so the machine has these callbacks when it starts.
    mStateMachine.onInit(queue);
}

// Runs within the launch task, after launchDestager returned false. UpdateRestarting was broadcast
// by then, so UpdateError for the same step corrects what listeners were told.
void UpdateController::onDestagerNotStarted() {
    VEL_LOG(ERROR, "The destager did not start: the update is paused and the suite started again");
    broadcast(update::UpdateStepCompleted{update::Step::Destage, update::Status::UpdateError});
    broadcast(application::LaunchAppInfo{application::AppId::LaunchHelper, {}});
    pause();
}

}  // namespace vel::apps
