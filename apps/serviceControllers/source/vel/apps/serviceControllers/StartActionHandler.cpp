#include <vel/apps/serviceControllers/StartActionHandler.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>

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

}  // namespace vel::apps
