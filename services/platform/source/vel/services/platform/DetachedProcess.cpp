#include <vel/services/platform/AppRunDetector.h>
#include <vel/services/platform/DetachedProcess.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>

namespace vel::services::platform {

void runDetachedProcess(std::unique_ptr<process::Process>& process, const std::string& folder, const std::string& name,
                        const std::string& arguments, bool startSuspended) {
    const std::string exe = fs::joinPaths({folder.c_str(), name.c_str()});
    process::LaunchProcessInfo info;
    info.exe = exe;
    info.args = arguments;
    info.dir = folder;
    info.breakaway = true;
    info.inheritEnv = false;
    if (!process) process = std::make_unique<process::Process>();
    if (process->createProcess(info) != process::Process::Error::None) {
        VEL_LOG(ERROR, "Failed to create process [{}].", exe);
        return;
    }
    if (!startSuspended) (void)process->run();
}

void runDetachedProcess(const std::string& folder, const std::string& name, const std::string& arguments) {
    auto process = std::make_unique<process::Process>();
    runDetachedProcess(process, folder, name, arguments, false);
}

bool isDesktopAppRunning() {
    const std::string name = foundation::utils::Singleton<config::ConfigSystem>::getMutable().get(
            "app.DesktopAppExecutableName", std::string());
    AppRunDetector detector(name);
    return detector.isAnotherInstanceRunningGlobal();
}

}  // namespace vel::services::platform
