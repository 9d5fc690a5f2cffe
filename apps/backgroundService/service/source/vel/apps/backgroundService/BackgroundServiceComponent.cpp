#include <vel/apps/backgroundService/BackgroundServiceComponent.h>

namespace vel::apps {

class BackgroundServiceComponent::Impl {
public:
    Impl(BackgroundServiceComponent& component, vel::foundation::WorkQueueHandle queue,
         const BackgroundServiceComponentParams& params)
        : mComponent(component), mQueue(queue), mParams(params) {}

    void onPreInit() {}
    void onUpdate() {}
    void onSuspend() {}
    void onResume() {}
    void onPreTerm() {}
    void onTerm() {}
    void onPostTerm() {}

private:
    [[maybe_unused]] BackgroundServiceComponent& mComponent;
    [[maybe_unused]] vel::foundation::WorkQueueHandle mQueue;
    [[maybe_unused]] BackgroundServiceComponentParams mParams;
};

BackgroundServiceComponent::BackgroundServiceComponent(vel::foundation::WorkQueueHandle queue,
                                                       const BackgroundServiceComponentParams& params)
    : AppComponentBase("BackgroundServiceComponent", queue), mImpl(std::make_unique<Impl>(*this, queue, params)) {}

BackgroundServiceComponent::~BackgroundServiceComponent() = default;

void BackgroundServiceComponent::onPreInit() { mImpl->onPreInit(); }
void BackgroundServiceComponent::onUpdate() { mImpl->onUpdate(); }
void BackgroundServiceComponent::onSuspend() { mImpl->onSuspend(); }
void BackgroundServiceComponent::onResume() { mImpl->onResume(); }
void BackgroundServiceComponent::onPreTerm() { mImpl->onPreTerm(); }
void BackgroundServiceComponent::onTerm() { mImpl->onTerm(); }
void BackgroundServiceComponent::onPostTerm() { mImpl->onPostTerm(); }

}  // namespace vel::apps
