/*
 * Hands the kernel's calls to an Impl that it owns, which keeps the implementation's many
 * dependencies out of the header.
 */
#include <vel/apps/backgroundService/BackgroundServiceComponent.h>

#include <vel/apps/backgroundService/BackgroundServiceComponentImpl.h>

namespace vel::apps {

// The base is built before Impl, whose constructor already subscribes to the component's mailbox.
BackgroundServiceComponent::BackgroundServiceComponent(vel::foundation::WorkQueueHandle queue,
                                                       const BackgroundServiceComponentParams& params)
    : AppComponentBase("BackgroundServiceComponent", queue), mImpl(std::make_unique<Impl>(*this, queue, params)) {}

// Defaulted here, where Impl is a complete type, as unique_ptr needs to delete it. Impl goes
// before the base and its mailbox.
BackgroundServiceComponent::~BackgroundServiceComponent() = default;

std::shared_ptr<IpcServerBackgroundService> BackgroundServiceComponent::ipcServer() const { return mImpl->mIpcServer; }
BackgroundServiceComponent::Impl& BackgroundServiceComponent::impl() { return *mImpl; }

void BackgroundServiceComponent::onPreInit() { mImpl->onPreInit(); }
void BackgroundServiceComponent::onUpdate() { mImpl->onUpdate(); }
void BackgroundServiceComponent::onSuspend() { mImpl->onSuspend(); }
void BackgroundServiceComponent::onResume() { mImpl->onResume(); }
void BackgroundServiceComponent::onPreTerm() { mImpl->onPreTerm(); }
void BackgroundServiceComponent::onTerm() { mImpl->onTerm(); }
void BackgroundServiceComponent::onPostTerm() { mImpl->onPostTerm(); }

}  // namespace vel::apps
