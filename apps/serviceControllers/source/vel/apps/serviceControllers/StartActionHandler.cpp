#include <vel/apps/serviceControllers/StartActionHandler.h>

#include <vel/foundation/assert/Assert.h>

namespace vel::apps {

StartActionHandler::StartActionHandler(SuiteUtils* suiteUtils) : mSuiteUtils(suiteUtils) {
    if (mSuiteUtils == nullptr) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "mSuiteUtils", "", __LINE__,
                                              "StartActionHandler", 0, {});
    }
}

}  // namespace vel::apps
