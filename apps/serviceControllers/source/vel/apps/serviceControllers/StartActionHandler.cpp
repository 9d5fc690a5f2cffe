#include <vel/apps/serviceControllers/StartActionHandler.h>

#include <vel/apps/serviceControllers/BackgroundAgentController.h>
#include <vel/apps/serviceControllers/SuiteUtils.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/VersionMessages.h>
#include <vel/apps/suite/SuiteProcesses.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>

#include <chrono>
#include <string>
#include <vector>

namespace vel::apps {

StartActionHandler::StartActionHandler(SuiteUtils* suiteUtils) : mSuiteUtils(suiteUtils) {
    if (mSuiteUtils == nullptr) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "mSuiteUtils", "", __LINE__,
                                              "StartActionHandler", 0, {});
    }
}

void StartActionHandler::setStartAction(StartAction action) {
    auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    if (action != StartAction::None) {
        VEL_LOG(INFO, "Queueing action for next startup, value[{}]", static_cast<int32_t>(action));
        const int32_t old = config == nullptr ? 0 : config->get<int32_t>("machine.bgsStartAction", 0, false);
        if (old != 0) {
            VEL_LOG(WARN,
                    "Previous start action wasn't cleared before queueing a new one. oldAction[{}], newAction[{}]", old,
                    static_cast<int32_t>(action));
        }
    }
    if (config != nullptr) {
        config->set<int32_t>("machine.bgsStartAction", static_cast<int32_t>(action), vel::config::ConfigScope::Machine);
    }
}

bool StartActionHandler::canHandleStartAction() const {
    return !mHandled && mSuiteUtils != nullptr && mSuiteUtils->isAgentConnected();
}

StartActionResult StartActionHandler::handleOnStartAction() {
    if (!canHandleStartAction()) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "canHandleStartAction()", "",
                                              __LINE__, "handleOnStartAction", 0, {});
    }
    mHandled = true;
    int32_t stored = 0;
    if (auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked()) {
        stored = config->get<int32_t>("machine.bgsStartAction", 0, false);
        // Consumed before it runs: an action that ends the process is not run again.
        config->set<int32_t>("machine.bgsStartAction", static_cast<int32_t>(StartAction::None),
                             vel::config::ConfigScope::Machine);
    }
    switch (stored) {
    case static_cast<int32_t>(StartAction::None): return StartActionResult::None;
    case static_cast<int32_t>(StartAction::ClearAppCache): return clearAppCache();
    default: VEL_LOG(WARN, "Invalid or unhandled start action value[{}]", stored); return StartActionResult::Invalid;
    }
}

namespace {

using vel::foundation::directory::Entry;

void doAppCacheClear() {
    VEL_LOG(INFO, "Clearing app cache");
    const std::string ambrel = vel::fs::normalizePathNoTrailingSeparator(vel::PlatformUtils::getAmbrelDataPath());
    vel::foundation::directory::emptyFolder(ambrel, {{0, vel::fs::joinPath(ambrel, "Installer Data")}});
    const std::string common = vel::PlatformUtils::getCommonAppPath("", nullptr, false);
    vel::foundation::directory::emptyFolder(common,
                                            {{0, vel::PlatformUtils::getLogsPath("", false)},
                                             {0, vel::PlatformUtils::getCommonAppPath("InstallData", nullptr, false)}});
}

}  // namespace

StartActionResult StartActionHandler::clearAppCache() {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    if (config == nullptr || !config->get<bool>("flags.enableAppCacheClearing", false, false)) {
        VEL_LOG(INFO, "Ignoring request to clear app cache (due to config setting)");
        return StartActionResult::None;
    }
    if (!vel::apps::suite::stopSuiteProcesses(vel::apps::suite::RepairStateApp::BackgroundService,
                                              std::chrono::milliseconds(0))) {
        VEL_LOG(WARN, "Failed to enter repair state, skipping request to clear app cache");
        return StartActionResult::None;
    }
    doAppCacheClear();
    if (mSuiteUtils != nullptr) mSuiteUtils->restartService(BgsRestartOptions{true, true});
    return StartActionResult::RestartPending;
}

void RestartRequestWatch::forward(BackgroundAgentController& controller,
                                  const vel::foundation::messaging::MessagePtr& message) {
    using vel::domain::messages::application::LaunchAppInfo;
    const bool launch =
            message && message->getMessageId() ==
                               vel::foundation::messaging::detail::ConcreteMessage<LaunchAppInfo>::kPayloadTypeHash;
    if (!launch || !SuiteUtils::isRestartRequest(*message->get<LaunchAppInfo>())) {
        controller.forwardAsAnyMessage(message);
        return;
    }
    // Only a restart someone waits for is answered.
    controller.forwardAsAnyMessage(message, [state = mState](bool delivered) {
        auto awaiting = State::Awaiting;
        state->compare_exchange_strong(awaiting, delivered ? State::Sent : State::Dropped);
    });
}

void RestartRequestWatch::await() { mState->store(State::Awaiting); }

bool RestartRequestWatch::stopDue() {
    auto sent = State::Sent;
    if (mState->compare_exchange_strong(sent, State::Stopping)) return true;
    auto dropped = State::Dropped;
    if (mState->compare_exchange_strong(dropped, State::None)) {
        VEL_LOG(ERROR, "Restart request was not delivered to the background agent");
    }
    return false;
}

}  // namespace vel::apps
