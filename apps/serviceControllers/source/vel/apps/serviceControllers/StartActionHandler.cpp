#include <vel/apps/serviceControllers/StartActionHandler.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/apps/serviceControllers/SuiteUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

namespace vel::apps {

StartActionHandler::StartActionHandler(SuiteUtils* suiteUtils) : mSuiteUtils(suiteUtils) {
    if (mSuiteUtils == nullptr) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "mSuiteUtils", "", __LINE__,
                                              "StartActionHandler", 0, {});
    }
}

void StartActionHandler::setStartAction(StartAction action) {
    if (auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked()) {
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

// Clearing the folders is not done on this platform yet: the request is consumed and the service
// carries on.
StartActionResult StartActionHandler::clearAppCache() {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    if (config == nullptr || !config->get<bool>("flags.enableAppCacheClearing", false, false)) {
        VEL_LOG(INFO, "Ignoring request to clear app cache (due to config setting)");
        return StartActionResult::None;
    }
    VEL_LOG(WARN, "Clearing the app cache is not supported here, skipping request to clear app cache");
    return StartActionResult::None;
}

}  // namespace vel::apps
