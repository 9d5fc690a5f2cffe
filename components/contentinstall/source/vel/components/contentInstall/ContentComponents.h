#pragma once

// The content components of the service's kernel and the factory that places them on it.

#include <vel/foundation/component/AppComponentBase.h>
#include <vel/foundation/component/Kernel.h>

#include <memory>

namespace vel::components::contentInstall {

class ContentInstallComponent : public vel::foundation::core::AppComponentBase {
public:
    explicit ContentInstallComponent(vel::foundation::WorkQueueHandle queue)
        : AppComponentBase("ContentComponent", queue) {}
};

class ModifyContentComponent : public vel::foundation::core::AppComponentBase {
public:
    explicit ModifyContentComponent(vel::foundation::WorkQueueHandle queue)
        : AppComponentBase("ModifyContentComponent", queue) {}
};

class InstallManagerComponent : public vel::foundation::core::AppComponentBase {
public:
    explicit InstallManagerComponent(vel::foundation::WorkQueueHandle queue)
        : AppComponentBase("InstallManagerComponent", queue) {}
};

// "indev.install_component_split" false: ContentInstallComponent; true: ModifyContentComponent,
// then InstallManagerComponent.
void createContentComponents(const std::shared_ptr<vel::foundation::core::Kernel>& kernel);

}  // namespace vel::components::contentInstall
