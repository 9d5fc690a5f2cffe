#include <vel/apps/backgroundService/BackgroundServiceComponent.h>

#include <vel/apps/backgroundService/BootSessionTelemetry.h>
#include <vel/apps/backgroundService/IpcPortFile.h>
#include <vel/apps/backgroundService/IpcServerBackgroundService.h>
#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/apps/startup/ConnectivityMessageAdapter.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/platform/Connectivity.h>

namespace vel::apps {

class BackgroundServiceComponent::Impl {
public:
    Impl(BackgroundServiceComponent& component, vel::foundation::WorkQueueHandle queue,
         const BackgroundServiceComponentParams& params)
        : mComponent(component), mQueue(queue), mParams(params) {}
    ~Impl() {
        untrackNetworkState(mConnectivityListenerHandle);
        if (mNetworkStateCallbackId != 0) {
            vel::services::platform::removeAppNetworkStateChangedCb(static_cast<uint32_t>(mNetworkStateCallbackId));
        }
    }

    void onPreInit() {
        auto configured = getConfiguredBgsIpcTarget();
        if (configured.isError()) {
            VEL_ASSERT_UNCONDITIONAL(Error, "Failed to determine configured BGS IPC target, error: [{}]",
                                     configured.peekErrorUnchecked());
        }
        const FixedIpcTarget target = configured.isOk() ? configured.peekUnchecked()
                                                        : FixedIpcTarget::fromPort(vel::services::ipc::IpcPort());
        if (target.isPipe()) {
            mIpcServer = std::make_shared<IpcServerBackgroundService>(mQueue);
            passIpcPortInfo(target);
        } else {
            mIpcServer = std::make_shared<IpcServerBackgroundService>(target.port().value(), mQueue);
            passIpcPortInfo(FixedIpcTarget::fromPort(mIpcServer->mPort));
        }
        setupIpc();
        if (vel::services::featureFlags::isFeatureEnabled("connectivity_experience_ux", false)) {
            trackNetworkState(mConnectivityListenerHandle);
        } else {
            mNetworkStateCallbackId = static_cast<int>(startAppConnectivityReports(
                    platformAppConnectivity(), mQueue,
                    mLifetime.guardedCall([this](bool online) { onAppConnectivityChanged(online, mOfflineCount); })));
        }
        sendBootSessionStart();
        mTelemetryRelayId = addTelemetryRelay();
    }
    void onUpdate() {}
    void onSuspend() {}
    void onResume() {}
    void onPreTerm() {}
    void onTerm() {}
    void onPostTerm() { mPortFile.remove(); }

    void setupIpc() {
        mIpcServer->handleMessage = [](const vel::foundation::messaging::MessagePtr& message) {
            vel::foundation::messaging::Mailbox::broadcast(message);
        };
    }

    void passIpcPortInfo(const FixedIpcTarget& target) const { mPortFile.publish(target); }

    std::shared_ptr<IpcServerBackgroundService> mIpcServer;

private:
    [[maybe_unused]] BackgroundServiceComponent& mComponent;
    vel::foundation::WorkQueueHandle mQueue;
    [[maybe_unused]] BackgroundServiceComponentParams mParams;
    IpcPortFile mPortFile;
    uint32_t mTelemetryRelayId = 0;  // 0: no relay
    uint64_t mOfflineCount = 0;      // component queue only
    int mNetworkStateCallbackId = 0;
    int mConnectivityListenerHandle = 0;
    // Last: connectivity tasks still queued do nothing once the Impl goes.
    vel::foundation::Lifetime mLifetime;
};

BackgroundServiceComponent::BackgroundServiceComponent(vel::foundation::WorkQueueHandle queue,
                                                       const BackgroundServiceComponentParams& params)
    : AppComponentBase("BackgroundServiceComponent", queue), mImpl(std::make_unique<Impl>(*this, queue, params)) {}

BackgroundServiceComponent::~BackgroundServiceComponent() = default;

std::shared_ptr<IpcServerBackgroundService> BackgroundServiceComponent::ipcServer() const { return mImpl->mIpcServer; }

void BackgroundServiceComponent::onPreInit() { mImpl->onPreInit(); }
void BackgroundServiceComponent::onUpdate() { mImpl->onUpdate(); }
void BackgroundServiceComponent::onSuspend() { mImpl->onSuspend(); }
void BackgroundServiceComponent::onResume() { mImpl->onResume(); }
void BackgroundServiceComponent::onPreTerm() { mImpl->onPreTerm(); }
void BackgroundServiceComponent::onTerm() { mImpl->onTerm(); }
void BackgroundServiceComponent::onPostTerm() { mImpl->onPostTerm(); }

}  // namespace vel::apps
