#include <vel/apps/serviceControllers/SuiteUtils.h>

#include <vel/foundation/assert/Assert.h>

namespace vel::apps {

void SuiteUtils::setAgent(BackgroundAgentController* backgroundAgentController) {
    if (backgroundAgentController == nullptr) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "backgroundAgentController", "",
                                              __LINE__, "setAgent", 0, {});
    }
    mAgent = backgroundAgentController;
}

}  // namespace vel::apps
