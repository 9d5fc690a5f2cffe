#pragma once

// The service's main component: a shell that forwards the kernel's hooks to its implementation.

#include <vel/apps/backgroundService/BackgroundServiceComponentParams.h>
#include <vel/foundation/component/AppComponentBase.h>

#include <memory>

namespace vel::apps {

class IpcServerBackgroundService;

class BackgroundServiceComponent : public vel::foundation::core::AppComponentBase {
public:
    BackgroundServiceComponent(vel::foundation::WorkQueueHandle queue, const BackgroundServiceComponentParams& params);
    ~BackgroundServiceComponent() override;

    void onPreInit() override;
    void onUpdate() override;
    void onSuspend() override;
    void onResume() override;
    void onPreTerm() override;
    void onTerm() override;
    void onPostTerm() override;

    // The IPC front, empty before onPreInit.
    std::shared_ptr<IpcServerBackgroundService> ipcServer() const;

    class Impl;
    Impl& impl();

private:
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vel::apps
