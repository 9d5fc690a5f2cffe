/*
 * Builds, hands out and tears down the one kernel of the process. The controller in holder() owns
 * it; the kernel and its service component are remembered only as weak pointers, so the getters
 * give null or an empty list once those objects are gone. An extension hook has to be set before
 * createServiceKernel, which calls it once per kernel.
 */
#include <vel/apps/backgroundService/ServiceKernel.h>

#include <vel/apps/backgroundService/BackgroundServiceComponent.h>
#include <vel/components/contentInstall/ContentComponents.h>
#include <vel/components/contentLibrary/ContentLibraryComponent.h>
#include <vel/components/contentUninstall/ContentUninstallComponent.h>

namespace vel::apps {

namespace {

using vel::foundation::core::Kernel;
using vel::foundation::core::KernelController;

constexpr double kKernelUpdateMs = 30.0;

std::unique_ptr<KernelController>& holder() {
    static std::unique_ptr<KernelController> controller;
    return controller;
}

std::weak_ptr<Kernel>& serviceKernel() {
    static std::weak_ptr<Kernel> kernel;
    return kernel;
}

std::weak_ptr<BackgroundServiceComponent>& serviceComponent() {
    static std::weak_ptr<BackgroundServiceComponent> component;
    return component;
}

ServiceKernelExtension& extension() {
    static ServiceKernelExtension hook;
    return hook;
}

}  // namespace

void createServiceKernel(const BackgroundServiceComponentParams& params) {
    // Emptied first so that the old controller is gone before the new one is constructed; a plain
    // assignment would have both alive for a moment.
    holder().reset();
    holder() = std::make_unique<KernelController>();
    serviceKernel() = holder()->createKernel("kernel0", kKernelUpdateMs);
    if (std::shared_ptr<Kernel> kernel = serviceKernel().lock()) {
        serviceComponent() = kernel->createComponent<BackgroundServiceComponent>(params);
        vel::components::contentInstall::createContentComponents(kernel);
        kernel->createComponent<vel::components::contentLibrary::ContentLibraryComponent>(true);
        kernel->createComponent<vel::components::contentUninstall::ContentUninstallComponent>();
        if (extension()) extension()(kernel);
    }
    // Runs after the components and the extension's additions exist, so that they are all in the
    // kernel by then.
    holder()->preInit();
}

KernelController* getServiceKernelController() { return holder().get(); }

void destroyKernelController() {
    if (!holder()) return;
    // The holder still has the controller during term(), so getServiceKernelController keeps
    // answering until the reset.
    holder()->term();
    holder().reset();
}

std::vector<std::string> getServiceKernelComponentNames() {
    const std::shared_ptr<Kernel> kernel = serviceKernel().lock();
    return kernel ? kernel->getComponentNames() : std::vector<std::string>{};
}

std::shared_ptr<BackgroundServiceComponent> getServiceComponent() { return serviceComponent().lock(); }

void setServiceKernelExtension(ServiceKernelExtension hook) { extension() = std::move(hook); }

}  // namespace vel::apps
