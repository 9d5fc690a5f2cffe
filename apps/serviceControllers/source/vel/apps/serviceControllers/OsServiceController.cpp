#include <vel/apps/serviceControllers/OsServiceController.h>

#include <vel/services/config/QaSettings.h>
#include <vel/services/logging/Log.h>

#include <cstdio>

namespace vel {

namespace {

// Written by run before any caller of quit exists; released at static destruction only.
std::shared_ptr<IOsService>& serviceHolder() {
    static std::shared_ptr<IOsService> service;
    return service;
}

}  // namespace

int OsServiceController::run(const std::string& name, std::shared_ptr<IOsService> service) {
    serviceHolder() = service;
    if (name.empty() || !service) {
        VEL_LOG(ERROR, "Invalid parameters to start os service");
        return -1;
    }
    if (vel::services::config::readQaSetting<bool>("qa.crashOnStartBGS", false)) doCrash();
    return service->run();
}

void OsServiceController::quit() {
    if (const auto& service = serviceHolder()) service->quit();
}

void doCrash() {
    auto* logger = vel::foundation::utils::Singleton<vel::ILogger>::getMutableUnchecked();
    if (logger != nullptr && logger->isEnabled()) {
        VEL_LOG(WARN, "Do Test CRASH now.");
        logger->flush();
    } else {
        // Before the log files open.
        std::fputs("Do Test CRASH now.\n", stderr);
        std::fflush(stderr);
    }
    __builtin_trap();
}

}  // namespace vel
