#pragma once

// The content components of the service's kernel and the factory that places them on it.

#include <vel/components/contentInstall/InstallStoreController.h>
#include <vel/components/contentInstall/flow/ModifyContentFlow.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/foundation/component/AppComponentBase.h>
#include <vel/foundation/component/Kernel.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/utilities/Clock.h>

#include <memory>

namespace vel::components::contentInstall {

// Installs, updates, repairs and changes the language of games. All state is the Impl's, on
// the kernel's work queue; the hooks only forward to it.
class ContentInstallComponent : public vel::foundation::core::AppComponentBase {
public:
    class Impl;

    // An empty pipeline runs the flow's real steps; clock paces the progress messages. Both
    // are for tests: the factory passes neither.
    explicit ContentInstallComponent(vel::foundation::WorkQueueHandle queue, ModifyContentFlow::Pipeline pipeline = {},
                                     const vel::IClockSource& clock = vel::IClockSource::platform());
    ~ContentInstallComponent() override;

    void onPreInit() override;
    void onUpdate() override;
    void onPreTerm() override;
    void onPostTerm() override;

    Impl& getImpl() { return *mImpl; }

private:
    std::unique_ptr<Impl> mImpl;
};

// The split layout's half that runs flows; it has no behaviour.
class ModifyContentComponent : public vel::foundation::core::AppComponentBase {
public:
    explicit ModifyContentComponent(vel::foundation::WorkQueueHandle queue)
        : AppComponentBase("ModifyContentComponent", queue) {}
};

// The split layout's half that hosts the install store controller and holds its latest store.
class InstallManagerComponent : public vel::foundation::core::AppComponentBase {
public:
    explicit InstallManagerComponent(vel::foundation::WorkQueueHandle queue);
    ~InstallManagerComponent() override;

    // On the component's queue: null until the controller's first report.
    const vel::domain::model::content::InstallStoreRef& getInstallStore() const { return mInstallStore; }
    const InstallStoreController& getInstallStoreController() const { return mInstallStoreController; }

private:
    // Guards the change task, which may reach the queue after the component is gone. Before the
    // controller, whose callback takes a weak copy while it is constructed.
    vel::foundation::Lifetime mLifetime;
    InstallStoreController mInstallStoreController;
    vel::domain::model::content::InstallStoreRef mInstallStore;  // written by the change task only
};

// "indev.install_component_split" false: ContentInstallComponent; true: ModifyContentComponent,
// then InstallManagerComponent.
void createContentComponents(const std::shared_ptr<vel::foundation::core::Kernel>& kernel);

}  // namespace vel::components::contentInstall
