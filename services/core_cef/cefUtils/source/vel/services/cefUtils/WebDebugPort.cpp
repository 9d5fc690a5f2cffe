#include <vel/services/cefUtils/WebDebugPort.h>

#include <vel/apps/InternalUser.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <string>

namespace vel::services::cefUtils {

int getWebDebugPort() {
    if (!vel::apps::isInternalUser()) return 0;
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    if (config == nullptr) return 0;
    const bool qtEnabled = config->get<bool>("qt.webDebugEnabled", false);
    if (!config->get<bool>("cef.webDebugEnabled", qtEnabled)) return 0;
    const std::string key = "app." + vel::foundation::getExecutableName() + ".webDebugPort";
    const int port = config->get<int>(key, -1);
    if (port <= 0) return 0;
    if (!vel::gDeveloperMode.load(std::memory_order_acquire)) return 0;
    VEL_LOG(WARN, "Web debug port [{}] is open: local processes can drive the embedded browser", port);
    return port;
}

}  // namespace vel::services::cefUtils
