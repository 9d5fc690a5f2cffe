#include <vel/components/contentInstall/ContentComponents.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>

namespace vel::components::contentInstall {

void createContentComponents(const std::shared_ptr<vel::foundation::core::Kernel>& kernel) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    const bool split = config != nullptr && config->get<bool>("indev.install_component_split", false);
    if (split) {
        kernel->createComponent<ModifyContentComponent>();
        kernel->createComponent<InstallManagerComponent>();
    } else {
        kernel->createComponent<ContentInstallComponent>();
    }
}

}  // namespace vel::components::contentInstall
