/*
 * Answers a migration request with a flag and a log line, and both installer entry points with one
 * shared text saying that the flow is not supported.
 */
#include <vel/apps/serviceControllers/TamberMigrator.h>

#include <vel/services/logging/Log.h>
#include <vel/services/settings/Mode.h>

namespace vel::apps {

void TamberMigrator::requestMigration() {
    if (!vel::services::settings::isTamberMode()) {
        VEL_LOG(INFO, "Tamber migration already happened");
        return;
    }
    VEL_LOG(INFO, "Tamber migration requested");
    // Nothing in the class clears the flag, so a repeated request changes nothing and
    // migrationRequested() stays true.
    mMigrationRequested.exchange(true);
}

namespace {
constexpr const char* kInstallerFlowNotSupported = "Non-Steam platform installer flow not supported on this platform";
}  // namespace

void TamberMigrator::startInstallerProcess() { VEL_LOG(INFO, "{}", kInstallerFlowNotSupported); }

vel::Result<void, std::string> TamberMigrator::requestInstallerFlow() {
    return vel::makeError(std::string(kInstallerFlowNotSupported));
}

}  // namespace vel::apps
