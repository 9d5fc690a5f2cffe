#pragma once

#include <vel/foundation/component/AppComponentBase.h>

namespace vel::components::contentUninstall {

class ContentUninstallComponent : public vel::foundation::core::AppComponentBase {
public:
    explicit ContentUninstallComponent(vel::foundation::WorkQueueHandle queue)
        : AppComponentBase("ContentUninstallComponent", queue) {}
};

}  // namespace vel::components::contentUninstall
