#pragma once

// The state and operations of the content install component. Everything here runs on the
// component's work queue (the kernel thread), except the constructor, onPreInit, onPostTerm and
// the destructor, which run on the thread that builds and stops the kernel while the kernel
// thread does not run. No member has a lock of its own. Callbacks that other threads or later
// tasks may run (the flow's events, the store's load, the volume notices) are guarded by
// mLifetime.

#include <vel/components/contentInstall/ContentComponents.h>
#include <vel/components/contentInstall/ContentInstallStateWatcher.h>
#include <vel/components/contentInstall/EntitlementReloadGate.h>
#include <vel/components/contentInstall/InstallQueue.h>
#include <vel/components/contentInstall/ModifyContentProgressThrottle.h>
#include <vel/components/contentInstall/PrepareFlowError.h>
#include <vel/components/contentInstall/RunningGameLog.h>
#include <vel/components/contentInstall/SteamLaunchInstallPriority.h>
#include <vel/components/contentInstall/flow/ModifyContentFlow.h>
#include <vel/components/contentInstall/telemetry/InstallTelemetry.h>
#include <vel/domain/messages/application/ApplicationStateChanged.h>
#include <vel/domain/messages/application/ClientPresence.h>
#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/application/NetworkStateChanged.h>
#include <vel/domain/messages/application/UserSessionChanged.h>
#include <vel/domain/messages/content/ContentRequests.h>
#include <vel/domain/messages/content/DetectBundles.h>
#include <vel/domain/messages/content/InstallRequests.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/messages/content/LibraryStoreMessages.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/domain/messages/content/StoreRequests.h>
#include <vel/domain/messages/gls/GameRunStatus.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/auth/AuthInfo.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/domain/model/installJobs/InstallQueueJob.h>
#include <vel/domain/model/installJobs/VolumeInfo.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/messaging/Message.h>
#include <vel/foundation/result/Option.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/services/ipc/IpcSender.h>
#include <vel/services/localStorage/LocalStorage.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace vel::components::contentInstall {

// The mode of reconcileDependencies: a dependency that cannot be updated is left alone, or
// repaired.
enum class RepairDependencies : int32_t {
    InstallOrUpdate = 0,
    Repair = 1,
};

// The refused results of the queue, in order: [{"emsg":...,"offerId":...}], keys sorted.
nlohmann::json queueErrorsToJson(const std::vector<InstallQueue::AddResult>& results);

class ContentInstallComponent::Impl {
public:
    using OfferId = vel::domain::model::OfferId;
    using SoftwareId = vel::domain::model::SoftwareId;
    using CatalogWait = std::function<void(const vel::domain::model::catalog::CatalogEntryOpt&)>;

    using RepairOrChangeLanguage =
            std::variant<vel::domain::model::RepairContentRequest, vel::domain::model::ChangeLanguageContentRequest>;

    using TelemetryParamsResult = vel::Result<InstallTelemetryParams, std::string>;

    // An offer whose download has not opened yet.
    struct FutureDownload {
        OfferId offerId;
        std::string message;
        vel::SystemTimePoint releaseDate{};
        vel::domain::model::content::EntitlementRef entitlement;
    };
    // Per offer with an installable entitlement: downloadable now, or not yet.
    using DownloadCheck = std::variant<OfferId, FutureDownload>;

    // Lets one install-store save run at a time.
    struct SerializationGate {
        bool mInUse = false;
        bool mPending = false;

        // False (and pending recorded) while a save runs.
        bool tryOpen();
        // Reports a gate that is not open; answers the former pending flag.
        bool close();
    };

    // A document whose save failed: not retried before retryAt, reported once per run of failures.
    struct SaveRetry {
        bool failing = false;
        std::chrono::steady_clock::time_point retryAt{};
    };

    // The pause before a failed save of the queue or the install store is tried again.
    static constexpr std::chrono::seconds kSaveRetryPause{10};

    Impl(ContentInstallComponent& component, ModifyContentFlow::Pipeline pipeline, const vel::IClockSource& clock);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void onPreInit();
    void onUpdate();
    void onPreTerm();
    void onPostTerm();

    // The message subscriptions, in their fixed order; made once, by the constructor.
    void subscribeToMessages();
    template <class M, class Handler>
    void subscribe(Handler handler);

    void handleMessage(const vel::domain::messages::content::EntitlementDataUnloaded& message);
    void handleMessage(const vel::domain::messages::content::EntitlementDataLoaded& message);
    void handleCatalogStoreAdded(const vel::domain::messages::content::CatalogStoreAdded& message);
    void handleMessage(const vel::domain::messages::content::CatalogEntriesUpdate& message);
    void handleMessage(const vel::domain::messages::content::EntitlementCacheUpdated& message);
    void handleMessage(const vel::domain::messages::gls::GameRunStatus& message);
    void handleMessage(const vel::domain::messages::content::InstallConfigUpdated& message);
    void handleMessage(const vel::domain::messages::content::ContentUninstallStatus& message);
    void handleMessage(const vel::domain::messages::content::CheckGameInstalledRequest& message);
    void handleMessage(const vel::domain::messages::content::VerifyDetectedBundles& message);
    // Only the agent client's re-broadcast counts: one an IPC client sent is refused.
    void handleMessage(const vel::domain::messages::content::VerifyDetectedBundles& message,
                       const std::optional<vel::services::ipc::IpcSender>& sender);
    void handleMessage(const vel::domain::messages::content::InstallContentRequestMsg& message);
    void handleMessage(const vel::domain::messages::content::UpdateContentRequestMsg& message);
    void handleRepairOrChangeLanguage(const RepairOrChangeLanguage& request);
    // Repair and language change: the refusal, the wait for entitlements and the queued jobs.
    void rejectRepair(const RepairOrChangeLanguage& request, const OfferId& offerId, const std::string& slug,
                      PrepareErrorCode code, const std::string& message);
    void repairWithEntitlement(const vel::domain::model::content::EntitlementRef& entitlement,
                               const RepairOrChangeLanguage& request);
    std::vector<OfferId> collectRepairOfferIds(const vel::domain::model::content::Entitlement& entitlement,
                                               const OfferId& offerId);
    std::optional<vel::domain::model::VolumeInfo> resolveRepairDeviceInfo(const SoftwareId& softwareId,
                                                                          const RepairOrChangeLanguage& request);
    void requestEntitlementRefreshForRepair(const OfferId& offerId, const RepairOrChangeLanguage& request,
                                            std::string trigger);
    void handleEntitlmentRefreshResultForRepair(const OfferId& offerId, const RepairOrChangeLanguage& request,
                                                std::string trigger);
    void handleMessage(const vel::domain::messages::content::ContentControlRequest& message);
    void handleMessage(const vel::domain::messages::content::RefreshInstallLocaleRequest& message);
    void handleMessage(const vel::domain::messages::content::RefreshInstallStateRequest& message);
    void handleMessage(const vel::domain::messages::content::ChangeInstalledLocale& message);
    void handleMessage(const vel::domain::messages::application::ClientConnected& message);
    void handleMessage(const vel::domain::messages::application::ClientDisconnected& message);
    void handleMessage(const vel::domain::messages::application::ClientProcessId& message);
    void handleMessage(const vel::domain::messages::application::UserSessionChanged& message);
    void handleMessage(const vel::domain::messages::application::ExternalAction& message);
    void handleMessage(const vel::domain::messages::application::ApplicationStateChanged& message);
    void handleMessage(const vel::domain::messages::application::NetworkStateChanged& message);
    void handleMessage(const vel::domain::messages::application::ClientVisibilityChanged& message);

    // Session, client and network state.
    // The pid a client reports, with the connection it came on; none for a message made here.
    void handleMessage(const vel::domain::messages::application::ClientProcessId& message,
                       const std::optional<vel::services::ipc::IpcSender>& sender);
    void handleUserSessionStarted(uint64_t userSessionCacheId);
    void handleUserSessionEnded();
    void handleUserSessionModified(uint64_t userSessionCacheId);
    void handleUserSessionActive(const vel::domain::model::auth::AuthInfo& auth);
    // Arms the automatic update check, or drops it while automatic updates are off.
    void scheduleAutoUpdateCheck();
    // The record's type, and its base install path when it has none yet.
    void updateContentInstallInfo(const SoftwareId& softwareId, vel::domain::model::content::ModifyType modifyType,
                                  const std::string& baseInstallPath);
    // Moves every element out of values, in its iteration order.
    static std::vector<SoftwareId> extractVector(std::unordered_set<SoftwareId>& values);
    vel::domain::model::Slug getBaseSlug(const vel::domain::model::content::Entitlement& entitlement,
                                         const vel::domain::model::content::EntitlementConstRef& parent) const;
    // The gate's last logged result is one for the process; tests start from its first value.
    static void resetModifyContentGateForTests();
    // How long a session end waits for the flow it paused: a step that ignores the pause must
    // not hold this queue, which the kernel's other components share. A flow that ends later is
    // completed by the flow's completion handler.
    static constexpr std::chrono::seconds kSessionEndFlowWait{10};
    std::chrono::milliseconds mSessionEndFlowWait = kSessionEndFlowWait;

    // The install-request road.
    bool verifyInstallRequest(const vel::domain::model::InstallContentRequest& request) const;
    std::vector<vel::domain::model::content::EntitlementRef> collectMissingDependencies(
            const vel::domain::model::InstallContentRequest& request, bool forUpdate);
    std::vector<DownloadCheck> checkDownloadStartDates(const vel::domain::model::InstallContentRequest& request) const;
    vel::domain::model::InstallContentRequest removeNotYetDownloadableOffers(
            const std::vector<DownloadCheck>& checks, const vel::domain::model::InstallContentRequest& request);
    vel::Option<PrepareFlowError> validateUpdateAvailable(
            const vel::domain::model::content::Entitlement& entitlement) const;
    void onPrepareFlowError(const PrepareFlowError& error);

    // Install and control telemetry; these read the stores and the queue and change nothing.
    TelemetryParamsResult getTelemetryParams(const OfferId& offerId) const;
    TelemetryParamsResult getTelemetryParams(const SoftwareId& softwareId) const;
    void sendTelemetryOnRequestError(const vel::domain::model::InstallQueueRequest& request, PrepareErrorCode code,
                                     const std::string& detail) const;
    void sendTelemetryOnControlError(ControlProblem problem, const std::string& message, const OfferId& offerId) const;
    void sendTelemetryOnControlError(ControlProblem problem, const std::string& message,
                                     const SoftwareId& softwareId) const;
    void sendTelemetryOnControlWarning(ControlProblem problem, const std::string& message,
                                       const OfferId& offerId) const;

    // Entitlement data events: the pass over a Steam-launched game first, the rest deferred.
    static constexpr std::chrono::seconds kDeferredReconciliationDelay{30};
    // Replaces (and so cancels) an armed deferred pass.
    void scheduleDeferredInstallReconciliation(std::chrono::seconds delay);
    void completeDeferredInstallReconciliation();
    // DetectBundles for the base games among every entitlement, or among the given software ids.
    void requestBundleDetection();
    void requestBundleDetection(const std::vector<SoftwareId>& softwareIds);
    // Queues the installs the earlier client left unfinished; once per component.
    void importLegacyInstallations();

    // The store the cache holds under the id, when it is of type T and still alive.
    template <class T>
    std::shared_ptr<T> findCachedStore(uint64_t cacheId) const;

    void initInstallStore();
    void offerTopJob();
    bool isAutomaticUpdateEnabled() const;

    // The store's continuations. The load step and the save step run on "global-io" and touch
    // only the shared store; the completion and the reconcile step run on the component's queue.
    std::function<bool(const nlohmann::json&)> makeInstallStoreLoadStep();
    std::function<void(vel::services::localStorage::UserDataStorageResult)> makeInstallStoreLoadCompletion();
    std::function<nlohmann::json()> makeInstallStoreSaveStep() const;
    std::function<void(vel::domain::model::content::ContentInstallInfoRef&)> makeInstallStoreReconcileStep();

    void initInstallQueue();
    void serializeInstallQueue();
    void publishInstallQueue(bool force);
    // Copies of the queue's groups and complete list, sent as InstallQueueUpdated.
    void broadcastInstallQueueSnapshot();
    void reconcileContentStoreAndQueue();
    void reconcileContentStoreAndQueueItem(vel::domain::model::content::ContentInstallInfoRef& info);
    void followTheQueue(const std::string& softwareId);
    void saveModifiedContentInfo();
    // The completion of one install-store save of the given ids, on the component's queue.
    void onInstallStoreSaved(vel::services::localStorage::UserDataStorageResult result,
                             std::vector<SoftwareId> softwareIds);
    // Whether the file that proves the record's installation is present.
    bool isInstallCheckPresent(const vel::domain::model::content::ContentInstallInfo& info) const;
    // Follows every ContentInstallStateChanged: the active base games among its offers.
    void sendBaseGameInstallStateChanged(const vel::domain::messages::content::ContentInstallStateChanged& changed);
    std::optional<vel::domain::model::InstallQueueJob> findJobBySoftwareId(const SoftwareId& softwareId);
    vel::Result<vel::domain::model::VolumeInfo, std::string> getInstallFolderVolumeInfo(const SoftwareId& softwareId);
    vel::Result<vel::domain::model::VolumeInfo, std::string> getVolumeInfoForPath(const std::string& path,
                                                                                  bool mustExist);
    // Whether queued jobs may run: not shutting down, the network usable, a client (or continued
    // installs allowed) and a signed-in user. Logs each change of its result.
    bool canModifyContent() const;

    // Job start: the top job prepared, its parameters built and its flow started.
    using FlowParamsResult = vel::Result<ModifyContentFlowParams, PrepareFlowError>;
    void handleTopJob(const vel::domain::model::InstallQueueJob& job);
    bool prepareJob(const vel::domain::model::InstallQueueJob& job);
    void startFlow(const vel::domain::model::InstallQueueJob& job);
    FlowParamsResult getModifyContentFlowParams(const vel::domain::model::InstallQueueJob& job);
    // True also when the key does not resolve (after "regkey.qry.error"): a key resolves only
    // once its bundle is registered.
    vel::Result<bool, std::string> checkRegistryKeyAccess(const std::string& registryPath) const;
    void updateContentInstallInfo(const SoftwareId& softwareId,
                                  vel::domain::model::content::ContentInstallStatus status, const std::string& locale);
    bool requestContainsBaseGame(const vel::domain::model::InstallQueueRequest& request) const;
    void reconcileDependencies(const OfferId& offerId, RepairDependencies mode);

    // Updates: the request road, its held-back jobs and the waits for catalog entries.
    // One held-back update, shared by each of its waits; the last wait answered releases it.
    struct UpdatePendInfo {
        uint64_t remainingWaits = 0;
        OfferId offerId;
        vel::domain::model::UpdateContentRequest request;
    };
    using CatalogEntryMap = vel::domain::model::catalog::CatalogEntries;
    bool queueDlcUpdates(const vel::domain::model::UpdateContentRequest& request, const OfferId& offerId,
                         const std::unordered_set<OfferId>& furtherOffers,
                         const vel::domain::model::catalog::CatalogEntryOpt& chosen, const CatalogEntryMap& candidates,
                         const std::optional<vel::domain::model::VolumeInfo>& volume, std::vector<OfferId>& waits);
    bool queueDlcUpdateJobs(const CatalogEntryMap& dlc, const vel::domain::model::UpdateContentRequest& request,
                            const OfferId& offerId, const std::optional<vel::domain::model::VolumeInfo>& volume,
                            std::vector<OfferId>& waits);
    // The DLC of the base entries found in the catalog store, by the family rule of the titles.
    CatalogEntryMap findDlcOf(const CatalogEntryMap& baseEntries) const;
    // A second wait of an offer runs after the first, with the same entry.
    void attachCatalogWait(const OfferId& offerId, CatalogWait wait);
    void requestEntitlementRefreshForUpdate(const OfferId& offerId,
                                            const vel::domain::model::UpdateContentRequest& request);
    void handleEntitlementRefreshResult(const OfferId& offerId,
                                        const vel::domain::model::UpdateContentRequest& request);
    void unpendUpdate(const OfferId& offerId, const vel::domain::model::UpdateContentRequest& request);
    // Rejection telemetry, then the report, of an update request.
    void rejectUpdate(const OfferId& offerId, const vel::domain::model::UpdateContentRequest& request,
                      PrepareErrorCode code, const std::string& telemetryText, const std::string& detail);
    // A process runs from the installed folder of the offer's base game.
    bool isGameProcessRunning(const OfferId& offerId) const;

    // Automatic updates.
    void checkAutoUpdates();
    void checkAutoUpdate(const vel::domain::model::content::OfferKey& offerKey);
    std::vector<OfferId> offersWithUpdates() const;
    void triggerAutoUpdate(const vel::domain::model::content::OfferKey& offerKey);

    // Stopping and cancelling.
    void stopFlow();
    void cancelInstall(const vel::domain::model::InstallQueueJob& job);
    void cancelActiveJob(const vel::domain::model::InstallQueueJob& job);
    void cancelDependedJobs(const vel::domain::model::InstallQueueJob& job);
    // Removes a job that has not started (with its dependants), else cancels it.
    void removeOrCancelInstall(const vel::domain::model::InstallQueueJob& job);
    void requestEntitlementRefresh();
    // The largest exponent of the reload delay: 2^kMaxReloadDelayExponent seconds (about 18 hours).
    static constexpr int32_t kMaxReloadDelayExponent = 16;
    void onFlowCompleted();
    void publishModifyContentProgress(bool force);
    void handleModifyContentFlowWarnings();

    // Flow outcomes: what a completed flow's result does to the queue, the store and the client.
    void onFlowError(const ModifyContentFlowError& error);
    void onFlowPaused(const ModifyContentFlowPaused& paused);
    void onFlowCanceled(const ModifyContentFlowCanceled& canceled);
    void onFlowFinished(const ModifyContentFlowFinished& finished);
    void setContentInfoInstalled(const ModifyContentFlowParams& params, const ModifyContentFlowFinished& finished);
    // The install-state refresh of the given software ids.
    void refreshIncludedInstallStates(const std::vector<SoftwareId>& softwareIds);
    // Broadcasts DownloadStateUpdate with one entry of the running flow's offer.
    void sendDownloadState(int32_t state);
    // InstallErrorOccurred of a flow error, for the running flow's offer.
    void reportFlowError(const ModifyContentFlowError& error);
    // The pending-licence marker of a finished job, and the entitlement check before it.
    void handleEula(const vel::domain::model::InstallQueueJob& job, bool pendingEulas);
    void forgetEulasArePending(const vel::domain::model::content::ContentInstallInfo& info);
    void setGameStagingKey();
    void checkForUninstall(const SoftwareId& softwareId);
    void nonDipInstallDetected(const SoftwareId& softwareId);
    // Removes or cancels the queue's jobs of the software and of its entitlement's children.
    void reconcileQueueOnUninstall(const SoftwareId& softwareId);
    // The callback gets the offer's catalog entry now, or once the catalog learns it.
    void withCatalogEntry(const OfferId& offerId, CatalogWait callback);
    void setUninstallStatusStates(const OfferId& offerId, vel::domain::messages::content::UninstallState state,
                                  const vel::domain::model::catalog::CatalogEntryOpt& entry);
    // The detected folder may be registered for the entitlement's install check.
    vel::Result<void, std::string> checkDetectedBundle(const vel::domain::model::content::Entitlement& entitlement,
                                                       const std::string& bundlePath) const;
    // Install-state reconciliation: the records brought in line with the entitlements, the
    // files on disk and the queue. Marks changed records; the tick saves them.
    void onInstallStoreLoadComplete();
    // The state repair of one record; repairEarlierRun only for the pass after the store's load.
    void reconcileContentInstallInfo(const vel::domain::model::content::ContentInstallInfoRef& info,
                                     bool repairEarlierRun);
    // Creates or refreshes the entitlement's record, repairs it and reconciles its dependencies.
    void reconcileContentInstallInfo(const vel::domain::model::content::EntitlementRef& entitlement);
    void reconcileContentInstallInfo(const SoftwareId& softwareId);
    void reconcileContentInstallInfoForAllEntitlements();
    // The dependency walks skip a software id already on the current call chain (a dependency
    // cycle), warning once per edge for each outermost call.
    class ChainEntry;
    bool isOnReconcileChain(const SoftwareId& from, const SoftwareId& dependency);

    ContentInstallComponent& mComponent;
    const vel::IClockSource& mClock;
    // The ids of the subscribed messages, in the order they were made.
    std::vector<vel::foundation::messaging::MessageId> mSubscribedMessageIds;
    SaveRetry mInstallQueueSaveRetry;
    SaveRetry mInstallStoreSaveRetry;
    InstallQueue::RunningGames mRunningGames;
    vel::domain::model::content::EntitlementStoreConstRef mEntitlementStore;
    vel::domain::model::catalog::CatalogStoreConstRef mCatalogStore;
    std::unordered_map<OfferId, CatalogWait> mCatalogWaits;
    vel::foundation::WorkQueueHandle mWorkQueue;
    SerializationGate mInstallStoreSaveGate;
    std::unordered_set<SoftwareId> mModifiedSoftwareIds;
    std::unordered_set<SoftwareId> mReconcileChain;
    std::unordered_set<std::string> mReportedCycles;
    vel::domain::model::content::InstallStoreRef mInstallStore;
    uint64_t mInstallStoreCacheId = 0;
    uint64_t mInstallStoreDeletionKey = 0;
    vel::services::localStorage::LoadSerializationConfig mInstallStoreLoadConfig;
    vel::services::localStorage::SaveSerializationConfig mInstallStoreSaveConfig;
    vel::services::localStorage::SerializationConfigBase mInstallQueueStorageConfig;
    ContentInstallStateWatcher mStateWatcher;
    bool mImportLegacyPending = true;
    InstallQueue mInstallQueue;
    std::shared_ptr<vel::foundation::WorkQueueTimer> mAutoUpdateTimer;
    std::shared_ptr<vel::foundation::WorkQueueTimer> mDeferredReconciliationTimer;
    SteamLaunchInstallPriority mDeferredReconciliation;
    bool mInstallsReconciled = false;
    std::optional<std::string> mAuthToken;
    bool mAuthTokenExpired = false;
    std::string mUserId;
    uint32_t mClientConnected = 0;
    bool mIsClientVisible = false;
    bool mNetworkOnline = false;
    bool mIsShuttingDown = false;
    vel::foundation::Lifetime mLifetime;
    std::string mClientUserName;
    ModifyContentFlow mModifyContentFlow;
    // The throttling state of the progress messages and their download-rate average.
    ModifyContentProgressThrottle mProgressThrottle;
    // Which game processes were last said to run, so that a running game is not logged on every
    // check; the update check that reads it is const.
    mutable RunningGameLog mRunningGameLog;
    EntitlementReloadGate mPendingEntitlementUpdateGate;
    uint32_t mUpdateMethodHandlerId = 0;
    uint32_t mKvpHandlerId = 0;
    uint32_t mDeviceMountCbId = 0;
    uint32_t mDeviceUnmountCbId = 0;
};

}  // namespace vel::components::contentInstall
