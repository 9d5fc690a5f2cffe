#pragma once

// The service component's implementation: it owns the IPC front, the connectivity tracker and the
// service's controllers, keeps the stores other components announce, and wires at construction
// every message the component handles, relays to its IPC clients or forwards to the agent.
// Every handler runs on the component's work queue ("kernel0"), one message at a time.

#include <vel/apps/backgroundService/BackgroundServiceComponent.h>
#include <vel/apps/backgroundService/BackgroundServiceComponentParams.h>
#include <vel/apps/backgroundService/ComponentExternalActions.h>
#include <vel/apps/backgroundService/ComponentMessages.h>
#include <vel/apps/backgroundService/IpcConnectivityTracker.h>
#include <vel/apps/backgroundService/IpcPortFile.h>
#include <vel/apps/serviceControllers/BackgroundAgentController.h>
#include <vel/apps/serviceControllers/StartActionHandler.h>
#include <vel/apps/serviceControllers/CloudSyncController.h>
#include <vel/apps/serviceControllers/ExternalRequestHandler.h>
#include <vel/apps/serviceControllers/GameElevationProxyCoordinator.h>
#include <vel/apps/serviceControllers/TamberMigrator.h>
#include <vel/apps/serviceControllers/UpdateController.h>
#include <vel/apps/serviceControllers/UserSessionController.h>
#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/apps/suite/SuiteProcesses.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/ipc/IpcSender.h>
#include <vel/services/platform/Connectivity.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>

namespace vel::apps {

class IpcServerBackgroundService;
class StartActionHandler;
class SuiteUtils;

// The current records of the named software ids, in their order; resolves the install store each
// time and touches no component state.
vel::domain::messages::content::BaseGameInstallUpdated makeBaseGameInstallUpdated(
        const vel::domain::messages::content::BaseGameInstallStateChanged& message);

class BackgroundServiceComponent::Impl {
public:
    using RequestSource = vel::domain::messages::application::ShutdownAppSuite::RequestSource;

    Impl(BackgroundServiceComponent& component, vel::foundation::WorkQueueHandle queue,
         const BackgroundServiceComponentParams& params);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void onPreInit();
    void onUpdate();
    void onSuspend();
    void onResume();
    void onPreTerm();
    void onTerm();
    void onPostTerm();

    // Presence by the number of desktop clients; on the component's queue.
    void onDesktopClientConnectivityChanged(bool connected);

    // Stops the suite into the repair state and restarts the service through the launch helper.
    void restart(RequestSource source) const;

    void handleMessage(const vel::domain::messages::content::EntitlementDataLoaded& message);
    void handleMessage(const vel::domain::messages::content::ContentInstallStateChanged& message);
    void handleMessage(const vel::domain::messages::content::CatalogStoreAdded& message);
    void handleMessage(const vel::domain::messages::content::InstallStoreAdded& message);
    void handleMessage(const vel::domain::messages::application::ClearAppCache& message);

    // Application and debug requests.
    void handleMessage(const vel::domain::messages::application::CrashBgs& message);
    void handleMessage(const vel::domain::messages::application::ClientPemxPort& message);
    void handleMessage(const vel::domain::messages::application::SimulateNoNetwork& message);
    void handleMessage(const vel::domain::messages::application::ManualOfflineStatusChanged& message);
    void handleMessage(const vel::domain::messages::application::ChangeComServerStatusRequest& message);
    void handleMessage(const vel::domain::messages::application::MachineSettingUpdated& message);
    void handleMessage(const vel::domain::messages::application::RefreshSystemConfig& message);
    void handleMessage(const vel::domain::messages::auth::AccountAuthUpdate& message);
    void handleMessage(const vel::domain::messages::auth::AccountAuthUpdateReplay& message);
    void handleMessage(const vel::domain::messages::personae::PersonaeInfo& message);
    void handleMessage(const vel::domain::messages::debug::ReloadOverridesCfg& message);
    // The cloud-gaming launch URL of "machine.lunaProtocol"; it carries an access token.
    void handleLunaProtocol(const std::string& url);
    // Where those requests reach outside the component; tests replace them.
    std::function<void(bool)> mSetForcedOffline = vel::services::platform::connectivity::setForcedOffline;
    std::function<void(bool)> mSetManualOffline = vel::services::featureFlags::setManualOffline;
    std::function<void(vel::foundation::WorkQueueHandle, vel::foundation::WrappedTask<void()>&&)> mPostTask =
            [](vel::foundation::WorkQueueHandle queue, vel::foundation::WrappedTask<void()>&& task) {
                queue.push(std::move(task));
            };
    std::function<void()> mStartUpdateCheckTimer = [this] { mUpdateController.startUpdateCheckTimer(); };

    // Client status and elevated launch handlers.
    void handleMessage(const vel::domain::messages::content::CheckBgsFileAccess& message);
    void handleMessage(const vel::domain::messages::application::ShutdownBgs& message);
    void handleMessage(const vel::domain::messages::ui::RequestSplashArtworkUpdate& message);
    void handleMessage(const vel::domain::messages::download::DownloadStateUpdate& message);
    void handleMessage(const vel::domain::messages::gls::GameLaunchPending& message);
    void handleMessage(const vel::domain::messages::gls::RequestExternalLauncherElevatedRelaunch& message);

    // External actions and launch requests. What a client sends is queued for its user; a pop is
    // answered to the asking connection alone, with that user's actions and the service's own.
    void handleMessage(const vel::domain::messages::application::ExternalAction& message,
                       const std::optional<vel::services::ipc::IpcSender>& sender);
    void handleMessage(const vel::domain::messages::application::ExternalGameLaunchRequest& message,
                       const std::optional<vel::services::ipc::IpcSender>& sender);
    void handleMessage(const vel::domain::messages::application::PopExternalActions& message,
                       const std::optional<vel::services::ipc::IpcSender>& sender);
    void handleMessage(const vel::domain::messages::application::ClearLink2QuarnPendingRequest& message);
    void handleMessage(const vel::domain::messages::application::CheckVersion& message);
    void handleMessage(const vel::domain::messages::debug::ProfilerControlRequest& message);
    const std::string mServiceLocation = serviceExecutableFolder();  // resolved once, at construction

    // Desktop client start, install status snapshots and the client update relay.
    // The request handler's listeners and update providers; once, before the handler's init.
    void wireExternalRequests();
    void onExternalActionRequestAvailable(bool startClient);
    void onExternalActionHeldForUpdate();
    void startClientApplication();
    void startClientWithLaunchHelper();
    void handleMessage(const vel::domain::messages::content::BaseGameInstallStateChanged& message);
    void handleMessage(const vel::domain::messages::content::GetInstallStatus& message);
    void broadcastInstallStatusSnapshot();
    void handleMessage(const vel::domain::messages::application::CheckClientRunning& message);
    void handleMessage(const vel::domain::messages::application::UserActivity& message);
    void handleMessage(const vel::domain::messages::update::CheckUpdateInformation& message);
    void handleMessage(const vel::domain::messages::update::AcceptUpdate& message);
    void handleMessage(const vel::domain::messages::update::BeginUpdate& message);
    void handleMessage(const vel::domain::messages::update::ClientAutoUpdateValuesUpdated& message);

    BackgroundServiceComponent& mComponent;
    int mNetworkStateCallbackId = 0;
    int mConnectivityListenerHandle = 0;
    uint64_t mOfflineCount = 0;
    std::shared_ptr<IpcServerBackgroundService> mIpcServer;
    IpcConnectivityTracker mIpcConnectivityTracker;
    int mIpcServerListenerId = 0;
    GameElevationProxyCoordinator mGameElevationProxyCoordinator;
    UserSessionController mUserSessionController;
    std::optional<CloudSyncController> mCloudSyncController;  // made by onPreInit
    UpdateController mUpdateController;
    std::atomic<int32_t> mClientAlive{0};
    std::atomic<bool> mClientStartAttempted{false};
    std::shared_ptr<vel::foundation::WorkQueueTimer> mMemoryUsageTimer;
    StartActionHandler* mStartActionHandler = nullptr;
    SuiteUtils* mSuiteUtils = nullptr;
    ExternalRequestHandler mExternalRequestHandler;
    vel::domain::model::content::InstallStoreConstRef mInstallStore;
    std::shared_ptr<vel::domain::model::content::EntitlementStore> mEntitlementStore;
    vel::domain::model::catalog::CatalogStoreConstRef mCatalogStore;
    bool mInstallStatusSnapshotPending = false;
    TamberMigrator mTamberMigrator;
    RestartRequestWatch mRestartRequestWatch;
    BackgroundAgentController mBackgroundAgentController;

    // How restart enters the repair state; replaced by tests.
    std::function<bool(suite::RepairStateApp, std::chrono::milliseconds)> mStopSuiteProcesses =
            [](suite::RepairStateApp app, std::chrono::milliseconds wait) {
                return suite::stopSuiteProcesses(app, wait);
            };

private:
    void subscribeHandlers();
    void subscribeRelays();
    // To the sender's user's subscribed connections; nowhere when the system did not name it.
    void relayToUser(const vel::services::ipc::IpcSender& sender, const vel::foundation::messaging::MessagePtr& message,
                     std::string_view typeName);
    void subscribeAgentForwarding();
    template <class M, class Handle>
    void subscribeHandler(Handle handle, int line);
    // The handle also takes the message's IPC sender (none for a message made in the service).
    template <class M, class Handle>
    void subscribeSenderHandler(Handle handle, int line);
    template <class M>
    void subscribeRelay();
    template <class M>
    void subscribeAgent();

    // Only for a server that listens: the file of the service that holds the socket or the port
    // stays its own.
    void passIpcPortInfo(const FixedIpcTarget& target);

    vel::foundation::WorkQueueHandle mQueue;
    IpcPortFile mPortFile;
    bool mPortFilePublished = false;  // kernel thread, or the main thread before the kernel runs
    uint32_t mTelemetryRelayId = 0;   // 0: no relay
    bool mOwnsServerTime = false;     // the ServerTime singleton made by onPreInit
    // Last: tasks still queued for the Impl do nothing once it goes.
    vel::foundation::Lifetime mLifetime;
};

}  // namespace vel::apps
