/*
 * Wires the library together and keeps the joined view of entitlements and catalog up to date. The
 * Impl creates both source stores, attaches its catalog listeners, starts the catalog load and
 * then subscribes to messages. Once the catalog is ready, reconcileStores joins the user's
 * entitlements with their catalog entries in mEntitlementStore, filters and links them, and passes
 * the offer keys to sendCacheUpdated. That join needs a loaded catalog, a valid session for the
 * same user and entitlements already at hand, and stops early without them. Small notices are
 * broadcast, while the full library document goes over IPC to mSessionConnection alone.
 */
#include <vel/components/contentLibrary/ContentLibraryComponent.h>

#include <vel/components/contentLibrary/AddOnRelationships.h>
#include <vel/components/contentLibrary/ContentLibraryImpl.h>
#include <vel/components/contentLibrary/EntitlementFilters.h>
#include <vel/components/contentLibrary/EntitlementTelemetry.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/ApplicationStateChanged.h>
#include <vel/domain/messages/application/NetworkStateChanged.h>
#include <vel/domain/messages/application/UserSessionChanged.h>
#include <vel/domain/messages/auth/AccountAuthUpdate.h>
#include <vel/domain/messages/content/CatalogRequestRefreshBySteamAppId.h>
#include <vel/domain/messages/content/ContentMessageTexts.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/messages/content/InstallStatusRequests.h>
#include <vel/domain/messages/content/LibraryStoreMessages.h>
#include <vel/domain/messages/content/StoreRequests.h>
#include <vel/domain/messages/content/UpdateNotifications.h>
#include <vel/domain/messages/gls/TrialTimeRemainingWarning.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/graphql/Subscriptions.h>
#include <vel/services/ipc/IpcSender.h>
#include <vel/services/logging/Log.h>

#include <unordered_map>
#include <utility>

namespace vel::components::contentLibrary {

namespace {

namespace messages = vel::domain::messages;
namespace mc = vel::domain::model::content;
using vel::domain::model::OfferId;
using vel::foundation::messaging::detail::ConcreteMessage;

constexpr const char* kOwnershipSubscription = R"(subscription {
    ownedGameProduct {
        ownedProductOfferId
    }
})";

// The decayed type names the message, so an lvalue and a temporary of the same payload are
// published under one type; without it an lvalue would give a ConcreteMessage of a reference.
template <class M>
void broadcast(M&& message) {
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const ConcreteMessage<std::decay_t<M>>>(std::forward<M>(message)));
}

// Keyed by entitlement id; should two records share an id, emplace keeps the one visited first.
EntitlementMap entitlementMapOf(const mc::EntitlementStore& store) {
    EntitlementMap map;
    store.forEachEntitlement(
            [&](const mc::EntitlementRef& entitlement) { map.emplace(entitlement->getEntitlementId(), entitlement); });
    return map;
}

vel::foundation::ObjectCache* objectCache() {
    return vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::getMutableUnchecked();
}

// Neither listener reads the component: they run on the thread that completes a catalog query.
void onOffersRefreshed(const std::vector<OfferId>& offerIds) {
    broadcast(messages::content::CatalogEntriesUpdate{offerIds});
}

void onEntriesUpdated(const std::unordered_map<OfferId, vel::domain::model::catalog::CatalogEntry>& entries) {
    broadcast(messages::content::CatalogUpdated{vel::domain::serialize::content::serializeCatalogEntries(entries)});
}

}  // namespace

// mMailbox belongs to the base class, which is built before mImpl and destroyed after it, so the
// reference the Impl keeps stays valid for its whole life.
ContentLibraryComponent::ContentLibraryComponent(vel::foundation::WorkQueueHandle queue,
                                                 bool subscribeToEntitlementEvents)
    : AppComponentBase("ContentLibraryComponent", queue),
      mSubscribeToEntitlementEvents(subscribeToEntitlementEvents),
      mImpl(std::make_unique<Impl>(mMailbox, queue, subscribeToEntitlementEvents)) {}

// Defaulted here rather than in the header because unique_ptr needs the complete Impl type to
// delete it.
ContentLibraryComponent::~ContentLibraryComponent() = default;

ContentLibraryComponent::Impl::Impl(vel::foundation::messaging::Mailbox& mailbox,
                                    vel::foundation::WorkQueueHandle workQueue, bool subscribeToEntitlementEvents)
    : mMailbox(mailbox), mWorkQueue(workQueue) {
    mCatalogStore = std::make_shared<CatalogStoreImpl>(mWorkQueue);
    mOstrelEntitlementStore = std::make_unique<OstrelEntitlementStore>(mWorkQueue);

    using vel::foundation::Event;
    // Both fired on the work queue, where the Impl is also destroyed.
    mCatalogListenerIds[0] = mCatalogStore->catalogReadyEvent.addListener(
            {mLifetime.guardedCall([this] { onCatalogReady(); }), Event<>::nextId(), VEL_SOURCE_LOCATION});
    mCatalogListenerIds[1] = mCatalogStore->stagedBuildReleasedEvent.addListener(
            {mLifetime.guardedCall([this] { onStagedBuildReleased(); }), Event<>::nextId(), VEL_SOURCE_LOCATION});
    // The last two listeners are free functions that hold no pointer to the Impl, so they need no
    // lifetime guard.
    mCatalogListenerIds[2] = mCatalogStore->offersRefreshedEvent.addListener(
            {&onOffersRefreshed, Event<const std::vector<OfferId>&>::nextId(), VEL_SOURCE_LOCATION});
    mCatalogListenerIds[3] = mCatalogStore->entriesUpdatedEvent.addListener(
            {&onEntriesUpdated, Event<const CatalogStoreImpl::CatalogEntries&>::nextId(), VEL_SOURCE_LOCATION});

    // Started only after the listeners are attached: catalogReadyEvent is raised at the end of the
    // load, and a listener added after that would miss it.
    mCatalogStore->loadFromFile();

    // The parameter hides the method of the same name, hence the explicit this.
    if (subscribeToEntitlementEvents) this->subscribeToEntitlementEvents();

    // Comes last because the handlers use the stores created above.
    makeMailboxSubscriptions();
}

ContentLibraryComponent::Impl::~Impl() {
    // No ownership event may reach the Impl once it is gone.
    if (mEntitlementSubscriptionId != 0 && vel::services::graphql::gGlobalSubManager != nullptr) {
        // Skipped when the global subscription manager no longer exists; the handle is then simply
        // forgotten.
        vel::services::graphql::unsubscribe(mEntitlementSubscriptionId);
    }
    mEntitlementSubscriptionId = 0;
    // The catalog store may outlive the Impl (its queries hold it).
    mCatalogStore->catalogReadyEvent.remove(mCatalogListenerIds[0]);
    // The indexes must match the constructor's: 0 for ready, 1 for staged build released, 2 for
    // offers refreshed, 3 for entries updated. A swapped pair would ask an event to remove an id
    // it did not give out.
    mCatalogStore->stagedBuildReleasedEvent.remove(mCatalogListenerIds[1]);
    mCatalogStore->offersRefreshedEvent.remove(mCatalogListenerIds[2]);
    mCatalogStore->entriesUpdatedEvent.remove(mCatalogListenerIds[3]);
    // The resets give these members a fixed order of release ahead of the automatic one. mLifetime
    // is declared before them and so is destroyed after they have gone.
    mAuthInfo.reset();
    mAutoRefreshTimer.reset();
    mExternalRefresh.reset();
    mOstrelEntitlementStore.reset();
    mCatalogStore.reset();
    mEntitlementStore.reset();
}

// Subscribes by the payload type's hash and unwraps the message, so a handler receives a plain M.
// Handlers that need the message itself, for instance to find its sender, subscribe to the mailbox
// directly below.
template <class M>
void ContentLibraryComponent::Impl::subscribeTo(std::function<void(const M&)> handler) {
    mMailbox.subscribe(ConcreteMessage<M>::kPayloadTypeHash,
                       vel::foundation::messaging::MessageHandler(
                               mLifetime.guardedCall([handler = std::move(handler)](
                                                             const vel::foundation::messaging::MessagePtr& message) {
                                   // A message that does not carry an M yields null here and is
                                   // dropped.
                                   if (const M* payload = message->get<M>()) handler(*payload);
                               }),
                               VEL_SOURCE_LOCATION),
                       vel::foundation::messaging::SubscriptionType::Shared);
}

void ContentLibraryComponent::Impl::makeMailboxSubscriptions() {
    using namespace messages;
    // Read once: with the gate on, connectivity is learnt from NetworkStateChanged alone.
    const bool connectivityExperience =
            vel::services::featureFlags::isFeatureEnabled("connectivity_experience_ux", false);

    subscribeTo<application::UserSessionChanged>(
            [this](const application::UserSessionChanged& changed) { handleMessage(changed); });
    subscribeTo<gls::TrialTimeRemainingWarning>(
            [this](const gls::TrialTimeRemainingWarning& warning) { handleMessage(warning); });
    if (!connectivityExperience) {
        // With the gate off, both this message and NetworkStateChanged are handled; the choice
        // holds for the life of the Impl.
        subscribeTo<application::ApplicationStateChanged>(
                [this](const application::ApplicationStateChanged& changed) { handleMessage(changed); });
    }
    subscribeTo<application::NetworkStateChanged>(
            [this](const application::NetworkStateChanged& changed) { handleMessage(changed); });
    subscribeTo<content::ReloadEntitlements>([this](const content::ReloadEntitlements& reload) {
        // Without forceRefreshExternalEntitlements only the content refresh runs.
        handleMessage(reload);
    });
    // The library's document goes to the asker alone (decisions.md, Content road): never
    // broadcast, so the relay to every client never sees it; a request made inside the service
    // has no connection to answer.
    mMailbox.subscribe(ConcreteMessage<content::GetCatalogStoreReq>::kPayloadTypeHash,
                       vel::foundation::messaging::MessageHandler(
                               mLifetime.guardedCall([this](const vel::foundation::messaging::MessagePtr& message) {
                                   const auto sender = vel::services::ipc::senderOf(message);
                                   if (!sender) {
                                       VEL_LOG(WARN, "Catalog request without an IPC sender: nobody to answer");
                                       return;
                                   }
                                   // The document is built anew for each request and isLoaded is
                                   // not consulted, so a request made before the load has ended
                                   // gets the catalog as it stands at that moment.
                                   const bool sent = vel::services::ipc::sendToConnection(
                                           *sender, std::make_shared<const ConcreteMessage<content::CatalogUpdated>>(
                                                            content::CatalogUpdated{mCatalogStore->toJsonString()}));
                                   if (!sent) {
                                       VEL_LOG(INFO,
                                               "Catalog answer not sent: client [{}] has gone or is not subscribed",
                                               sender->clientName);
                                   }
                               }),
                               VEL_SOURCE_LOCATION),
                       vel::foundation::messaging::SubscriptionType::Shared);
    // The connection of the client whose account update begins or changes the session: the one
    // the library document is sent to (the session controller acts on the update itself).
    mMailbox.subscribe(ConcreteMessage<auth::AccountAuthUpdate>::kPayloadTypeHash,
                       vel::foundation::messaging::MessageHandler(
                               mLifetime.guardedCall([this](const vel::foundation::messaging::MessagePtr& message) {
                                   const auto* update = message->get<auth::AccountAuthUpdate>();
                                   if (update == nullptr) return;
                                   const uint32_t reason = update->reason;
                                   const bool carriesSession = reason == 0 || reason == 2 || reason == 5 || reason == 6;
                                   // Both conditions must hold before the connection is replaced.
                                   // Reason 2 without an authenticated session returns here, and
                                   // so does reason 3 with one; in either case the earlier
                                   // connection stays.
                                   if (!carriesSession || !update->authInfo.authenticated) return;
                                   // An update that did not come over IPC has no sender and must
                                   // not wipe out a connection already known.
                                   if (auto sender = vel::services::ipc::senderOf(message)) {
                                       mSessionConnection = std::move(sender);
                                   }
                               }),
                               VEL_SOURCE_LOCATION),
                       vel::foundation::messaging::SubscriptionType::Shared);
    subscribeTo<content::CatalogRequestRefresh>(
            [this](const content::CatalogRequestRefresh& refresh) { mCatalogStore->refreshOffers(refresh.offerIds); });
    subscribeTo<content::CatalogRequestRefreshBySteamAppId>(
            [this](const content::CatalogRequestRefreshBySteamAppId& refresh) {
                // The callback copies the app id, because the message may be gone when the query
                // completes. It captures nothing of the Impl, so it needs no lifetime guard.
                mCatalogStore->refreshOffersBySteamAppId(
                        refresh.steamAppId, mWorkQueue,
                        CatalogBulkCallback(
                                [steamAppId = refresh.steamAppId](vel::Result<void, std::string>&& result) {
                                    if (result.isError()) {
                                        VEL_LOG(WARN, "Failed to refresh catalog for Steam App ID [{}]: {}", steamAppId,
                                                result.peekErrorUnchecked());
                                    } else {
                                        VEL_LOG(INFO, "Successfully refreshed catalog for Steam App ID [{}]",
                                                steamAppId);
                                    }
                                },
                                VEL_SOURCE_LOCATION));
            });
}

void ContentLibraryComponent::Impl::subscribeToEntitlementEvents() {
    // A handle of 0 means no subscription. There is room for one handle only: a second
    // subscription would overwrite the first, which the destructor could then no longer end.
    if (mEntitlementSubscriptionId != 0) {
        reportEntitlementProcessingError(EntitlementProcessingError::SubscriptionError, "attempted double subscribe",
                                         EntitlementLoadTrigger::SubscriptionEvent);
        VEL_LOG(WARN, "No need to double subscribe to entitlement events");
        return;
    }
    // Events are asked for on the work queue and the handler is guarded, so it touches the Impl's
    // state without a lock and does nothing once the Impl has gone.
    mEntitlementSubscriptionId = vel::services::graphql::subscribe(
            kOwnershipSubscription,
            mLifetime.guardedCall([this](vel::services::graphql::SubscriptionEventType type, std::string payload) {
                onEntitlementSubscriptionEvent(type, payload);
            }),
            mWorkQueue, "ownedGameProduct");
}

// The library holds the session weakly and does not keep it alive. The returned pointer does, so a
// caller can use the ids without the record vanishing midway.
std::shared_ptr<vel::domain::model::auth::AuthInfo> ContentLibraryComponent::Impl::validSession() const {
    auto session = mAuthInfo.lock();
    if (session == nullptr || session->userId.empty() || session->sessionId.empty()) return nullptr;
    return session;
}

// Reached after the first load and any refresh held back for it. The library is reconciled before
// the catalog is published; with nobody signed in, only the publishing is done.
void ContentLibraryComponent::Impl::onCatalogReady() {
    if (const auto session = validSession()) reconcileStores(session->userId, EntitlementLoadTrigger::CatalogChange);
    // Stays 0 when there is no object cache, and CatalogStoreAdded is broadcast all the same.
    uint64_t cacheId = 0;
    uint64_t deletionKey = 0;
    if (auto* cache = objectCache()) {
        cache->addObject<vel::domain::model::catalog::CatalogStore>(mCatalogStore, "allUsersGenericId", cacheId,
                                                                    deletionKey);
    }
    broadcast(messages::content::CatalogStoreAdded{cacheId});
}

// Rebuilds the session's library from the two source stores. It can be called at any time: each
// missing precondition ends it early, and the library built before is left as it was.
void ContentLibraryComponent::Impl::reconcileStores(const std::string& userId, EntitlementLoadTrigger trigger) {
    VEL_LOG(INFO, "Reconcile Stores Called");
    if (!mCatalogStore->isLoaded()) {
        reportEntitlementProcessingError(EntitlementProcessingError::CatalogNotLoaded,
                                         "reconcileStores catalog not loaded", trigger);
        handleLoadEntitlementFailure(ErrorType::CatalogNotLoaded, trigger);
        return;
    }
    const auto session = validSession();
    // The user may have changed since the call was set in motion. If it was made for one user and
    // another is now signed in, or nobody is, the loaded entitlements are unloaded instead of
    // being shown in the wrong session.
    if (session == nullptr || session->userId != userId) {
        mOstrelEntitlementStore->unloadUser();
        return;
    }
    auto loaded = mOstrelEntitlementStore->getUserEntitlements(userId);
    if (loaded.isError()) {
        // The error value is a flag: true means a load is still under way, which is no failure,
        // while false falls through to the report below.
        if (loaded.peekErrorUnchecked()) return;  // its load reconciles when it completes
        reportEntitlementProcessingError(EntitlementProcessingError::OstrelStoreNotFound,
                                         "reconcileStores ostrel store not found", trigger);
        handleLoadEntitlementFailure(ErrorType::OstrelStoreNotFound, trigger);
        return;
    }
    if (mEntitlementStore == nullptr) return;  // no session store to fill
    std::vector<mc::OstrelEntitlement> entitlements = std::move(loaded.unwrapUnchecked().first);

    // Share permissions across platforms: the best active direct one raises active external ones.
    std::unordered_map<OfferId, int32_t> directPermissions;
    for (const auto& entitlement : entitlements) {
        // Only a direct entitlement with status 1 and a permission other than 0 can lend its
        // permission to others.
        if (entitlement.status != 1 || entitlement.externalType != 0 || entitlement.permission == 0) continue;
        // The first one seen for an offer is inserted and later ones replace it only when higher:
        // permissions 1 and then 3 leave 3.
        auto [at, inserted] = directPermissions.emplace(entitlement.offerId, entitlement.permission);
        if (!inserted && entitlement.permission > at->second) at->second = entitlement.permission;
    }
    for (auto& entitlement : entitlements) {
        // External permissions are raised and never lowered. With a direct 3 for the same offer,
        // an external 2 becomes 3 and an external 4 stays 4.
        if (entitlement.status != 1 || entitlement.externalType == 0) continue;
        const auto found = directPermissions.find(entitlement.offerId);
        if (found != directPermissions.end() && found->second > entitlement.permission)
            entitlement.permission = found->second;
    }

    std::vector<OfferId> offerIds;
    for (const auto& entitlement : entitlements) {
        // Leaving an entitlement out here means that no catalog entry is fetched on its account,
        // and the join below then skips it unless another entitlement asked for the same offer id.
        if (!entitlement.offerId.get().empty() && !shouldIgnoreEntitlement(entitlement))
            offerIds.push_back(entitlement.offerId);
    }
    const auto entries = mCatalogStore->getEntries(offerIds);

    // Emptied only once nothing below can return early, so a reconcile that gives up does not
    // leave the user with an empty library.
    mEntitlementStore->clear();
    for (const auto& ostrel : entitlements) {
        const auto found = entries.find(ostrel.offerId);
        if (found == entries.end()) {
            // Only status 1 is worth a warning. The entitlement is not lost: the next reconcile
            // reads it again and adds it if its catalog entry has arrived by then.
            if (ostrel.status == 1) {
                VEL_LOG(WARN, "Skipping Ownership for now on offerId=[{}] due to catalog data not found, trigger=[{}]",
                        ostrel.offerId.get(), static_cast<int32_t>(trigger));
            }
            continue;
        }
        // Each record takes its own copy of the catalog data, so a later change in the catalog,
        // such as a released staged build, shows in the library only after another reconcile.
        auto entitlement = std::make_shared<mc::Entitlement>();
        entitlement->ostrelEntitlement = ostrel;
        entitlement->catalogIds = found->second.catalogIds;
        entitlement->catalogDef = found->second.catalogDef;
        mEntitlementStore->addEntitlement(std::move(entitlement));
    }

    // The links live in the shared records: a map of the same references links the store's.
    EntitlementMap map = entitlementMapOf(*mEntitlementStore);
    linkRelatives(map);
    // Taken before the filters run, while the store still holds the full join, so the final repair
    // of parents and children can look up a base that a filter has removed.
    auto offerIdToBaseSlug = buildMapOfferIdToBaseSlug(mEntitlementStore);
    applyEntitlementFilters();
    // The filters may change what the store holds, so the map is rebuilt and linked again; the old
    // one could still refer to entitlements that have left the store.
    map = entitlementMapOf(*mEntitlementStore);
    linkRelatives(map);
    fixParentChildRelationships(map, offerIdToBaseSlug);

    sendCacheUpdated(mc::entitlementHelpers::getAllOfferKeys(mEntitlementStore));
    // Clients hear of new content on every completed reconcile, but EntitlementDataLoaded goes out
    // only when the store first moves to state 2. A later reconcile of the same store finds it
    // already there.
    if (mEntitlementStore->getLoadState() != 2) {
        mEntitlementStore->setLoadState(2);
        broadcast(messages::content::EntitlementDataLoaded{mEntitlementStoreCacheId});
    }
}

// Logs and announces the failure and changes no state, so the entitlement store keeps what it had.
void ContentLibraryComponent::Impl::handleLoadEntitlementFailure(ErrorType error, EntitlementLoadTrigger trigger) {
    VEL_LOG(ERROR, "failed to load entitlement due to [{}]; trigger: [{}]", messages::content::getString(error),
            mc::getString(trigger));
    broadcast(messages::content::LoadEntitlementsFailed{error, trigger});
}

// Sends two messages with different reach: a broadcast that carries only the cache id and the
// offer keys, then the serialized library for a single client. The broadcast goes out even when no
// session connection is known.
void ContentLibraryComponent::Impl::sendCacheUpdated(const std::vector<mc::OfferKey>& offerKeys) {
    VEL_LOG(DEBUG, "Send client cache-update message for [{}] offers", offerKeys.size());
    broadcast(messages::content::EntitlementCacheUpdated{mEntitlementStoreCacheId, offerKeys, {}, {}});
    // Without an entitlement store the text is empty, and it is still sent if there is a
    // connection.
    std::string document = mEntitlementStore != nullptr
                                   ? vel::domain::serialize::content::serializeContentStore(*mEntitlementStore)
                                   : std::string();
    // One user's library: to the session's client alone, never to every client.
    if (!mSessionConnection) {
        VEL_LOG(DEBUG, "No client connection for the session: the library document is not sent");
        return;
    }
    const bool sent = vel::services::ipc::sendToConnection(
            *mSessionConnection, std::make_shared<const ConcreteMessage<messages::content::ContentUpdated>>(
                                         messages::content::ContentUpdated{offerKeys, std::move(document)}));
    // A failed send is logged and not repeated. The connection is kept, and the next call tries it
    // again with a freshly serialized document.
    if (!sent) {
        VEL_LOG(INFO, "Library document not sent: client [{}] has gone or is not subscribed",
                mSessionConnection->clientName);
    }
}

}  // namespace vel::components::contentLibrary
