/*
 * Connects the component to the mailbox and turns incoming messages into changes of its state.
 * Messages about stores carry a cache id, which is resolved to a shared store that the component
 * then keeps. The arrival of entitlement data drives the main work: install records are
 * reconciled, either all at once or with one Steam launch's game first and the rest deferred, and
 * then the queue is matched and bundle detection requested. Client, session and network messages
 * mostly update flags and counters that the install flow and the publishing of the queue depend
 * on.
 */
#include <vel/components/contentInstall/ContentInstallComponentImpl.h>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/ConnectivityMessages.h>
#include <vel/domain/messages/content/UpdateNotifications.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/domain/model/NetworkAvailability.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/ipc/PeerIdentity.h>
#include <vel/services/logging/Log.h>

#include <type_traits>

namespace vel::components::contentInstall {

namespace {

namespace app = vel::domain::messages::application;
namespace content = vel::domain::messages::content;
namespace gls = vel::domain::messages::gls;
namespace messaging = vel::foundation::messaging;
using vel::foundation::SourceLocation;
using vel::foundation::utils::Singleton;

constexpr const char kConnectivityFlag[] = "connectivity_experience_ux";
constexpr const char kDesktopClientExecutable[] = "QuarnDesktop";
constexpr vel::domain::model::FeatureArea kContentInstallFeatureArea{6};

template <class M>
void broadcast(M message) {
    // The message is moved into one shared const object, so receivers can hold on to it without
    // being able to change it.
    messaging::Mailbox::broadcast(std::make_shared<const messaging::detail::ConcreteMessage<M>>(std::move(message)));
}

}  // namespace

// The task holds the Impl by plain pointer: the mailbox is the component's and dies with it.
// A handler that also takes the received message can ask who sent it.
template <class M, class Handler>
void ContentInstallComponent::Impl::subscribe(Handler handler) {
    // The id comes from the payload type, so the type named in subscribe<M> alone decides which
    // messages arrive; there is no separate id to keep in step.
    constexpr auto id = messaging::detail::ConcreteMessage<M>::kPayloadTypeHash;
    mComponent.mMailbox.subscribe(
            id,
            messaging::MessageHandler(
                    [this, handler](const messaging::MessagePtr& message) {
                        const M* payload = message->get<M>();
                        // A message that does not hold an M is dropped without reaching the
                        // handler.
                        if (payload == nullptr) return;
                        // Decided at compile time from the handler's signature. The generic
                        // two-parameter lambda in subscribeToMessages takes the second branch; a
                        // lambda that also accepts the MessagePtr takes the first and can look up
                        // the sender.
                        if constexpr (std::is_invocable_v<Handler, Impl*, const M&, const messaging::MessagePtr&>) {
                            handler(this, *payload, message);
                        } else {
                            handler(this, *payload);
                        }
                    },
                    SourceLocation{"", "Impl", __LINE__}),
            messaging::SubscriptionType::Shared);
    mSubscribedMessageIds.push_back(id);
}

// The shared lambda forwards to handleMessage and lets overload resolution choose by payload type,
// so a new message that uses it needs a matching overload. Messages that need the sender, another
// method or just one call get a lambda of their own.
void ContentInstallComponent::Impl::subscribeToMessages() {
    // Each handler overload by its payload type.
    const auto handle = [](Impl* impl, const auto& payload) { impl->handleMessage(payload); };

    subscribe<content::EntitlementDataUnloaded>(handle);
    subscribe<content::EntitlementDataLoaded>(handle);
    subscribe<content::CatalogStoreAdded>(
            [](Impl* impl, const content::CatalogStoreAdded& added) { impl->handleCatalogStoreAdded(added); });
    subscribe<content::CatalogEntriesUpdate>(handle);
    subscribe<content::CatalogUpdated>([](Impl* impl, const content::CatalogUpdated&) {
        // An update that comes before any catalog store is held does nothing. The queue is matched
        // with the catalog later, when EntitlementCacheUpdated is handled, provided a store has
        // arrived by then.
        if (impl->mCatalogStore) impl->mInstallQueue.reconcileCatalogData(impl->mCatalogStore);
    });
    subscribe<content::EntitlementCacheUpdated>(handle);
    subscribe<gls::GameRunStatus>(handle);
    subscribe<content::InstallConfigUpdated>(handle);
    subscribe<content::ContentUninstallStatus>(handle);
    subscribe<content::CheckGameInstalledRequest>(handle);
    subscribe<content::VerifyDetectedBundles>(
            [](Impl* impl, const content::VerifyDetectedBundles& message, const messaging::MessagePtr& received) {
                impl->handleMessage(message, vel::services::ipc::senderOf(received));
            });
    subscribe<content::InstallContentRequestMsg>(handle);
    subscribe<content::UpdateContentRequestMsg>(handle);
    subscribe<content::RepairContentRequestMsg>([](Impl* impl, const content::RepairContentRequestMsg& message) {
        // Repair and language change share one handler, which tells them apart by the
        // alternative's index: 0 for repair, 1 for language change. The index here and the order
        // of the alternatives must stay in step.
        impl->handleRepairOrChangeLanguage(RepairOrChangeLanguage(std::in_place_index<0>, message.data));
    });
    subscribe<content::LanguageChangeRequestMsg>([](Impl* impl, const content::LanguageChangeRequestMsg& message) {
        impl->handleRepairOrChangeLanguage(RepairOrChangeLanguage(std::in_place_index<1>, message.data));
    });
    subscribe<content::ContentControlRequest>(handle);
    subscribe<content::ClearInstallFinishList>(
            [](Impl* impl, const content::ClearInstallFinishList&) { impl->mInstallQueue.clearCompletedJobs(); });
    subscribe<content::RefreshInstallLocaleRequest>(handle);
    subscribe<content::RefreshInstallStateRequest>(handle);
    // An explicit request passes true, whereas the publication after a session change passes
    // false.
    subscribe<content::GetInstallQueue>(
            [](Impl* impl, const content::GetInstallQueue&) { impl->publishInstallQueue(true); });
    subscribe<content::ChangeInstalledLocale>(handle);
    subscribe<app::ClientConnected>(handle);
    subscribe<app::ClientDisconnected>(handle);
    subscribe<app::ClientProcessId>(
            [](Impl* impl, const app::ClientProcessId& message, const messaging::MessagePtr& received) {
                impl->handleMessage(message, vel::services::ipc::senderOf(received));
            });
    subscribe<app::UserSessionChanged>(handle);
    subscribe<app::ExternalAction>(handle);
    // Asked once: with the flag on, only NetworkStateChanged tells the network's state.
    if (!vel::services::featureFlags::isFeatureEnabled(kConnectivityFlag, false)) {
        subscribe<app::ApplicationStateChanged>(handle);
    }
    // Subscribed whatever the flag says. With the flag off both messages write mNetworkOnline, and
    // the one handled last wins.
    subscribe<app::NetworkStateChanged>(handle);
    subscribe<app::ClientVisibilityChanged>(handle);
    subscribe<app::UserActivity>([](Impl* impl, const app::UserActivity& activity) {
        // Only status 0 is passed on to the flow; other activity reports are ignored.
        if (activity.status == app::UserActivityStatus{0}) impl->mModifyContentFlow.notifyClientActivity();
    });
}

template <class T>
std::shared_ptr<T> ContentInstallComponent::Impl::findCachedStore(uint64_t cacheId) const {
    const auto* cache = Singleton<vel::foundation::ObjectCache>::getMutableUnchecked();
    // Null means either that there is no cache or that the object has already left it. The callers
    // then keep the store they hold instead of replacing it with nothing.
    if (cache == nullptr) return nullptr;
    return cache->getObject<T>(cacheId).lock();
}

void ContentInstallComponent::Impl::handleCatalogStoreAdded(const content::CatalogStoreAdded& message) {
    if (auto store = findCachedStore<vel::domain::model::catalog::CatalogStore>(message.catalogStoreCacheId)) {
        mCatalogStore = std::move(store);
    }
}

void ContentInstallComponent::Impl::handleMessage(const content::EntitlementDataLoaded& message) {
    auto store = findCachedStore<vel::domain::model::content::EntitlementStore>(message.entitlementStoreCacheId);
    if (!store) return;
    VEL_LOG(INFO, "Entitlement data {}", mEntitlementStore ? "changed" : "loaded");
    // Only the store is swapped here. Reconciling the installs against it waits for
    // EntitlementCacheUpdated.
    mEntitlementStore = std::move(store);
}

void ContentInstallComponent::Impl::handleMessage(const content::EntitlementDataUnloaded&) {
    VEL_LOG(INFO, "Entitlement data unloaded");
    // The deferred pass is cancelled before its store goes away. Clearing mInstallsReconciled
    // makes the next EntitlementCacheUpdated start over, with the choice between the prioritized
    // and the full route open again.
    mDeferredReconciliationTimer.reset();
    mDeferredReconciliation.reset();
    mInstallsReconciled = false;
    mEntitlementStore.reset();
}

void ContentInstallComponent::Impl::handleMessage(const content::EntitlementCacheUpdated& message) {
    // Cleared before the store is looked up, so the update counts as finished even when the store
    // is gone and the handler returns early.
    mPendingEntitlementUpdateGate.running = false;
    VEL_LOG(DEBUG,
            "Set mPendingEntitlementUpdateGate.running = false;  mPendingEntitlementUpdateGate.reloadCounter=[{}]",
            mPendingEntitlementUpdateGate.reloadCounter);
    auto store = findCachedStore<vel::domain::model::content::EntitlementStore>(message.entitlementStoreCacheId);
    if (!store) return;
    VEL_LOG(INFO, "Entitlement data {}", mEntitlementStore ? "changed" : "loaded");
    mEntitlementStore = std::move(store);

    // A Steam launch seen while the service started has its game reconciled and published on its
    // own; everything else waits for the deferred pass.
    vel::domain::model::content::EntitlementConstRef prioritized;
    // Open only until the first full pass; once mInstallsReconciled is set, each later update
    // takes the full route below. A launch whose entitlement cannot be found also leaves
    // prioritized empty and ends up there.
    if (!mInstallsReconciled && mDeferredReconciliation.hasEligibleRequest()) {
        auto found = mDeferredReconciliation.findEntitlement(mEntitlementStore);
        if (found.isError()) {
            VEL_LOG(INFO, "Steam launch install priority unavailable: {}", found.peekErrorUnchecked());
        } else {
            prioritized = found.unwrapUnchecked();
            VEL_LOG(INFO, "Reconciling Steam launch install first for offerId=[{}]",
                    prioritized->catalogIds.offerId.get());
            // The store holds its entitlements mutable; the reconciliation only reads this one.
            reconcileContentInstallInfo(std::const_pointer_cast<vel::domain::model::content::Entitlement>(prioritized));
            // Marked even if the reconciliation changed nothing, so that the save covers this game
            // in any case. Ids still in the set after the save show that it did not take them.
            mModifiedSoftwareIds.insert(prioritized->catalogIds.softwareId);
            saveModifiedContentInfo();
            if (!mModifiedSoftwareIds.empty()) {
                // An earlier save still runs: nothing was published, so the launch gains nothing.
                VEL_LOG(WARN, "Steam launch install update could not be published before full reconciliation");
                // An empty prioritized sends this update through the full pass below, in the same
                // call.
                prioritized.reset();
            } else {
                // The timer is started for the first prioritized update only. If a second update
                // arrives before the delay has run out, the offer is already set and the old
                // deadline stands, so a run of updates cannot keep pushing the full pass back.
                if (!mDeferredReconciliation.hasPrioritizedOffer()) {
                    scheduleDeferredInstallReconciliation(kDeferredReconciliationDelay);
                }
                mDeferredReconciliation.setPrioritizedOffer(prioritized->getOfferKey());
            }
        }
    }
    if (!prioritized) {
        // The full pass is about to run, so the timer is dropped first to keep the deferred one
        // from repeating it. Resetting the deferral also forgets the prioritized offer, so a later
        // external action has nothing to complete early.
        mDeferredReconciliationTimer.reset();
        mDeferredReconciliation.reset();
        mInstallsReconciled = true;
        reconcileContentInstallInfoForAllEntitlements();
        importLegacyInstallations();
    }

    // Both routes continue here, so the queue is matched with the catalog and the install records
    // even while the other games still wait for their pass.
    if (mCatalogStore) mInstallQueue.reconcileCatalogData(mCatalogStore);
    reconcileContentStoreAndQueue();
    if (prioritized) {
        // Detection is limited to the launched game and the software that getDependentSoftwareIds
        // lists for it. The full route asks without a list.
        auto softwareIds = vel::domain::model::content::entitlementHelpers::getDependentSoftwareIds(*prioritized);
        softwareIds.push_back(prioritized->catalogIds.softwareId);
        requestBundleDetection(softwareIds);
    } else {
        requestBundleDetection();
    }
    broadcast(content::InstallQueueReadiness{true});
    scheduleAutoUpdateCheck();
}

void ContentInstallComponent::Impl::handleMessage(const app::ClientConnected&) {
    mRunningGames.clear();
    // A count and not a flag, because several clients may be connected. With two connected, the
    // first disconnect leaves 1 and the flow still sees a client; the second leaves 0 and the flow
    // is told there is none.
    ++mClientConnected;
    VEL_LOG(INFO, "Number of connected clients=[{}]", mClientConnected);
    mModifyContentFlow.setClientConnected(true);
    broadcast(content::InstallQueueReadiness{true});
}

void ContentInstallComponent::Impl::handleMessage(const app::ClientDisconnected&) {
    mRunningGames.clear();
    // An unmatched disconnect must not wrap the count round and open the gate with no client.
    if (mClientConnected == 0) {
        VEL_LOG(WARN, "Client disconnected while none was counted; the count stays 0");
    } else {
        --mClientConnected;
    }
    VEL_LOG(INFO, "Number of connected clients=[{}]", mClientConnected);
    mModifyContentFlow.setClientConnected(mClientConnected > 0);
}

void ContentInstallComponent::Impl::handleMessage(const app::ClientProcessId& message) {
    // Without the received message there is no sender to pass on, so the check in the other
    // overload gets an empty one.
    handleMessage(message, std::nullopt);
}

// The name chooses the user an installer runs as, so the pid must be the sender's own
// desktop client: a client could otherwise name any process.
void ContentInstallComponent::Impl::handleMessage(const app::ClientProcessId& message,
                                                  const std::optional<vel::services::ipc::IpcSender>& sender) {
    auto userName = vel::services::ipc::reportedClientUserName(sender, message.processId, kDesktopClientExecutable);
    // No name means the report was not accepted, and the name from an earlier report stays in
    // place.
    if (!userName) return;
    mClientUserName = std::move(*userName);
}

void ContentInstallComponent::Impl::handleMessage(const app::UserSessionChanged& message) {
    switch (message.eventType) {
    case app::UserSessionChanged::kStarted: handleUserSessionStarted(message.userSessionCacheId); break;
    case app::UserSessionChanged::kEnded:
    case app::UserSessionChanged::kExpired:
        // Set before the shared teardown, which does not touch it, so it still tells an expired
        // session from an ended one afterwards. The next authenticated session sets it back to
        // false.
        mAuthTokenExpired = message.eventType == app::UserSessionChanged::kExpired;
        handleUserSessionEnded();
        break;
    case app::UserSessionChanged::kModified: handleUserSessionModified(message.userSessionCacheId); break;
    default: VEL_ASSERT_UNCONDITIONAL(Error, "Unexpected user session event [{}]", message.eventType); break;
    }
}

// Only the launch the priority pass was made for may keep the rest waiting.
void ContentInstallComponent::Impl::handleMessage(const app::ExternalAction& message) {
    // After the full pass no install is waiting any more, so there is nothing for an action to
    // hurry along.
    if (mInstallsReconciled) return;
    // Observed before the test below, because this very action may be what ends the eligibility.
    // If no offer has been prioritized yet, the action is only remembered and weighed when the
    // entitlement data arrives.
    mDeferredReconciliation.observeExternalAction(message);
    if (mDeferredReconciliation.hasPrioritizedOffer() && !mDeferredReconciliation.hasEligibleRequest()) {
        VEL_LOG(INFO, "Additional external action requires full install reconciliation");
        // The timer goes first, so the pass completed here is not run a second time when the delay
        // ends.
        mDeferredReconciliationTimer.reset();
        completeDeferredInstallReconciliation();
    }
}

void ContentInstallComponent::Impl::handleMessage(const app::ApplicationStateChanged& message) {
    // Any state other than kOnline counts as offline.
    mNetworkOnline = message.state == app::ApplicationStateChanged::kOnline;
    VEL_LOG(INFO, "Application state has changed to [{}]", mNetworkOnline ? "online" : "offline");
}

void ContentInstallComponent::Impl::handleMessage(const app::NetworkStateChanged& message) {
    // Availability is judged for this component's feature area, so the result can differ from the
    // general state of the network.
    mNetworkOnline = vel::domain::model::isNetworkAvailable(message.mUnderlyingState, kContentInstallFeatureArea);
    VEL_LOG(INFO, "Content install network availability has changed to [{}]",
            mNetworkOnline ? "available" : "unavailable");
}

void ContentInstallComponent::Impl::handleMessage(const app::ClientVisibilityChanged& message) {
    mIsClientVisible = message.isVisible;
    VEL_LOG(INFO, "Client visibility changed. mIsClientVisible={}", mIsClientVisible);
    // The flow is told as well as the member set, so it does not have to read the component's
    // state.
    mModifyContentFlow.setClientVisible(mIsClientVisible);
}

}  // namespace vel::components::contentInstall
