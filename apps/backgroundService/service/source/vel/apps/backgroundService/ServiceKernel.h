#pragma once

// The service's kernel "kernel0" and its components, held by one process-wide controller.

#include <vel/apps/backgroundService/BackgroundServiceComponentParams.h>
#include <vel/foundation/component/Kernel.h>
#include <vel/foundation/component/KernelController.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vel::apps {

class BackgroundServiceComponent;

// A new controller (the one held before destroyed), "kernel0" at 30 ms with the service's
// components in order, then the controller's pre-initialisation.
void createServiceKernel(const BackgroundServiceComponentParams& params);
// The held controller, or null.
vel::foundation::core::KernelController* getServiceKernelController();
// Terminates and destroys the held controller, then empties the holder.
void destroyKernelController();

// The names of the held kernel's components, in creation order; empty without one.
std::vector<std::string> getServiceKernelComponentNames();
// The held kernel's service component, or null.
std::shared_ptr<BackgroundServiceComponent> getServiceComponent();
// Tests add components of their own after the service's.
using ServiceKernelExtension = std::function<void(const std::shared_ptr<vel::foundation::core::Kernel>&)>;
void setServiceKernelExtension(ServiceKernelExtension extension);

}  // namespace vel::apps
