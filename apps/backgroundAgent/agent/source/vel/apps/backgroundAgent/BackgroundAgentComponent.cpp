#include <vel/apps/backgroundAgent/BackgroundAgentComponent.h>

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/backgroundAgent/BackgroundAgentIpcServer.h>
#include <vel/apps/backgroundAgent/BundleDetection.h>
#include <vel/apps/backgroundAgent/ZelProxyConfig.h>
#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/config/ConfiguredValue.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/VersionMessages.h>
#include <vel/domain/messages/content/DetectBundles.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vel::apps {

namespace {

namespace application = vel::domain::messages::application;
namespace content = vel::domain::messages::content;
namespace messaging = vel::foundation::messaging;
template <class M>
using ConcreteMessage = messaging::detail::ConcreteMessage<M>;

constexpr int64_t kDefaultWaitForConnectionSeconds = 120;

// What each application kind starts; "cmdArgs" reach only the first three.
struct LaunchTarget {
    const char* folder;
    const char* executable;
    bool passArguments;
    PrivilegeLevel level;
};

constexpr LaunchTarget kLaunchTargets[] = {
        {"launchHelper", "QuarnLaunchHelper", true, PrivilegeLevel::Lower},
        {"launcher", "QuarnLauncher", true, PrivilegeLevel::Lower},
        {"desktop", "QuarnDesktop", true, PrivilegeLevel::Lower},
        {"updater", "QuarnUpdater", false, PrivilegeLevel::Same},
        {"link2Quarn", "Link2Quarn", false, PrivilegeLevel::Lower},
        {"steamLauncher", "QuarnSteamLauncher", false, PrivilegeLevel::Lower},
        {"egsLauncher", "QuarnEgsLauncher", false, PrivilegeLevel::Lower},
};

// Ends the Qt event loop after the events already queued.
void postQuit() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
}

}  // namespace

class BackgroundAgentComponent::Impl {
public:
    Impl(BackgroundAgentComponent& owner, std::unique_ptr<vel::foundation::SimpleTimer> timer)
        : mOwner(owner), mConnectionTimer(std::move(timer)), mProxy(makeZelProxyConfig()) {
        subscribe<application::LaunchAppInfo>([this](const application::LaunchAppInfo& info) { handleMessage(info); },
                                              __LINE__);
        subscribe<content::DetectBundles>([this](const content::DetectBundles& request) { handleMessage(request); },
                                          __LINE__);
        subscribe<content::VerifyDetectedBundles>(
                [this](const content::VerifyDetectedBundles& answer) {
                    if (!mIpcServer) {
                        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Error, "mIpcServer", "",
                                                              __LINE__, "VerifyDetectedBundles", 0, {});
                        return;
                    }
                    mIpcServer->broadcast(
                            std::make_shared<const ConcreteMessage<content::VerifyDetectedBundles>>(answer));
                },
                __LINE__);
    }

    // The proxy first (which stops it), then the server.
    ~Impl() {
        mProxy.stop();
        mIpcServer.reset();
    }

    void onPreInit() {
        auto target = getConfiguredAgentIpcTarget();
        if (target.isError()) {
            vel::foundation::detail::assertFailed(
                    vel::foundation::AssertLevel::Error, "", "", __LINE__, "onPreInit", 0,
                    fmt::format("Failed to determine configured agent IPC target, error: [{}]",
                                target.peekErrorUnchecked()));
            target = vel::makeOk(FixedIpcTarget::fromPort(vel::services::ipc::IpcPort()));
        }
        const FixedIpcTarget endpoint = target.peekUnchecked();
        mIpcServer = endpoint.isPipe()
                             ? std::make_unique<BackgroundAgentIpcServer>(mOwner.mWorkQueue)
                             : std::make_unique<BackgroundAgentIpcServer>(endpoint.port().value(), mOwner.mWorkQueue);
        mIpcServer->mConnectivityChanged.add(
                mOwner.mWorkQueue, mLifetime,
                [this](const std::string& name, bool connected) { onClientConnectivityChanged(name, connected); },
                {"", "onPreInit", __LINE__});
        mWaitLimitSeconds = vel::config::configuredValue<int64_t>("app.waitForConnectionSeconds", mWaitLimitSeconds);
        mConnectionTimer->start();

        if (!vel::services::featureFlags::isFeatureEnabled("zel_on_mac", false)) {
            VEL_LOG(DEBUG, "Zel IPC proxy is disabled");
        } else if (mProxy.start()) {
            VEL_LOG(INFO, "Zel IPC proxy started on service '{}'", kZelServiceName);
        } else {
            VEL_LOG(ERROR, "Zel IPC proxy failed to start");
        }
    }

    void onInit() {
        mIpcServer->handleMessage = [](const messaging::MessagePtr& message) {
            messaging::Mailbox::broadcast(message, __FILE__, __LINE__);
        };
    }

    void onUpdate() {
        if (!mConnectionTimer->isRunning()) return;
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(mConnectionTimer->elapsed()).count();
        if (waited <= mWaitLimitSeconds) return;
        mConnectionTimer->stop();
        VEL_LOG(INFO, "waiting for connection time exceeded, shutting down");
        postQuit();
    }

    void onClientConnectivityChanged(const std::string& clientName, bool connected) {
        VEL_LOG(INFO, "{} connection changed: {}", clientName, connected);
        if (connected) {
            mConnectionTimer->stop();
            return;
        }
        VEL_LOG(INFO, "disconnected, shutting down");
        postQuit();
    }

    void handleMessage(const application::LaunchAppInfo& info) {
        const auto kind = static_cast<int32_t>(info.appId);
        if (kind < 0 || kind >= static_cast<int32_t>(std::size(kLaunchTargets))) {
            VEL_LOG(ERROR, "Invalid app requested to be launched, shutting down");
            postQuit();
            return;
        }
        const LaunchTarget& launch = kLaunchTargets[kind];
        std::vector<std::string> arguments;
        if (launch.passArguments) arguments = info.cmdArgs;
        if (info.appId == application::AppId::LaunchHelper) appendMultipleInstanceArgs(arguments);
        // The outcome is logged by the start and not reported back.
        (void)startExecutable(getAppDirectoryFor(launch.folder, launch.executable), launch.executable, arguments,
                              launch.level);
    }

    // One answer for every request, an empty one too.
    void handleMessage(const content::DetectBundles& request) {
        messaging::Mailbox::broadcast(
                std::make_shared<const ConcreteMessage<content::VerifyDetectedBundles>>(detectBundles(request)),
                __FILE__, __LINE__);
    }

private:
    template <class M, class Handler>
    void subscribe(Handler handler, int line) {
        mOwner.mMailbox.subscribe(ConcreteMessage<M>::kPayloadTypeHash,
                                  messaging::MessageHandler(
                                          [handler = std::move(handler)](const messaging::MessagePtr& message) {
                                              if (const M* payload = message->get<M>()) handler(*payload);
                                          },
                                          {"", "BackgroundAgentComponent", line}),
                                  messaging::SubscriptionType::Shared);
    }

    BackgroundAgentComponent& mOwner;
    std::unique_ptr<vel::foundation::SimpleTimer> mConnectionTimer;  // component queue only, after onPreInit
    int64_t mWaitLimitSeconds = kDefaultWaitForConnectionSeconds;
    std::unique_ptr<BackgroundAgentIpcServer> mIpcServer;
    ZelIPCProxy mProxy;
    // Guards the connectivity listener; released before the server goes.
    vel::foundation::Lifetime mLifetime;
};

BackgroundAgentComponent::BackgroundAgentComponent(vel::foundation::WorkQueueHandle queue)
    : BackgroundAgentComponent(std::move(queue), std::make_unique<vel::foundation::SimpleTimer>()) {}

BackgroundAgentComponent::BackgroundAgentComponent(vel::foundation::WorkQueueHandle queue,
                                                   std::unique_ptr<vel::foundation::SimpleTimer> connectionTimer)
    : AppComponentBase("BackgroundAgentComponent", std::move(queue)),
      mImpl(std::make_unique<Impl>(*this, std::move(connectionTimer))) {}

BackgroundAgentComponent::~BackgroundAgentComponent() = default;

void BackgroundAgentComponent::onPreInit() { mImpl->onPreInit(); }
void BackgroundAgentComponent::onInit() { mImpl->onInit(); }
void BackgroundAgentComponent::onUpdate() { mImpl->onUpdate(); }
void BackgroundAgentComponent::onPostTerm() { (void)removeAgentPortFile(); }

std::function<int()> BackgroundAgentComponent::getMainLoop() {
    return [] { return QCoreApplication::exec(); };
}

}  // namespace vel::apps
