/*
 * Ties the process-wide ExceptionSystem to the core: startCrashHandling creates it and marks it as
 * owned, and stopCrashHandling destroys it only under that mark.
 */
#include <vel/apps/appCore/AppCore.h>

#include <vel/foundation/utils/Singleton.h>
#include <vel/services/exception/ExceptionSystem.h>

namespace vel::apps {

using vel::foundation::utils::Singleton;
using vel::services::exception::ExceptionSystem;

void passLogPathsToCrashHandling(const std::string& log, const std::string& verboseLog) {
    // With crash handling disabled there may be no instance, and the paths are then dropped.
    if (ExceptionSystem* system = Singleton<ExceptionSystem>::getMutableUnchecked()) {
        system->setCrashingAppLogFilePaths(log, verboseLog);
    }
}

void AppCore::startCrashHandling(const std::string& appPath) {
    Singleton<ExceptionSystem>::create(appPath.c_str());
    mOwnsCrashHandling = true;
}

void AppCore::stopCrashHandling() {
    if (mOwnsCrashHandling) {
        Singleton<ExceptionSystem>::destroy();
        mOwnsCrashHandling = false;
    }
}

}  // namespace vel::apps
