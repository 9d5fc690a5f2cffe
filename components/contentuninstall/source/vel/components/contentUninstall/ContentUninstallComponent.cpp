/*
 * Collects uninstall requests and runs them one at a time on the global I/O queue. A request first
 * waits in the incoming list; once both stores are there it gets an offer id, is checked for
 * duplicates and moves to the pending map. One pending request then becomes the active one and is
 * handed to the uninstaller. A final status broadcast frees that place and starts the next.
 * Handlers that may unblock work all end in kickNextUninstallIfIdle, which does nothing when it
 * cannot go on.
 */
#include <vel/components/contentUninstall/ContentUninstallComponent.h>

#include <vel/components/contentUninstall/Uninstall.h>
#include <vel/components/contentUninstall/UninstallTelemetry.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/ClientPresence.h>
#include <vel/domain/messages/content/InstallRequests.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/messages/content/LibraryStoreMessages.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/domain/model/catalog/CatalogPredicates.h>
#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/ipc/IpcSender.h>
#include <vel/services/ipc/PeerIdentity.h>
#include <vel/services/logging/Log.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vel::components::contentUninstall {

namespace {

namespace app = vel::domain::messages::application;
namespace content = vel::domain::messages::content;
namespace messaging = vel::foundation::messaging;
namespace model = vel::domain::model;
using model::catalog::CatalogStore;
using model::content::InstallStore;
using vel::foundation::SourceLocation;

constexpr const char kDesktopClientExecutable[] = "QuarnDesktop";

// Turns a cache id from a message into a weak pointer, so the component does not keep a store
// alive between uses. Without a cache it is empty, which later reads as a store that has not
// arrived.
template <class T>
std::weak_ptr<T> cachedObject(uint64_t cacheId) {
    const auto* cache = vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::getMutableUnchecked();
    if (cache == nullptr) return {};
    return cache->getObject<T>(cacheId);
}

// The entry's software id; none for an absent entry or an empty id.
std::optional<std::string> softwareIdOf(const CatalogStore& catalog, const std::string& offerId) {
    auto entry = catalog.getEntry(model::OfferId(offerId));
    if (!entry || entry->catalogIds.softwareId.get().empty()) return std::nullopt;
    return entry->catalogIds.softwareId.get();
}

}  // namespace

// All members are read and written on the component's work queue only, by the mailbox's
// handlers, which run one at a time: no lock. The uninstall task reaches back only through
// the ContentUninstallStatus broadcast.
class ContentUninstallComponent::Impl {
public:
    // The form of a request in both the incoming list and the pending map. In the map offerId is
    // set, as a slug has been resolved by then.
    struct PendingUninstall {
        model::OfferId offerId;  // empty when the request named only a slug
        model::Slug slug;
        model::ownership::RequestData requestData;
        bool silent = false;
        bool skipGameIsRunningCheck = false;
        bool resolvedFromSlug = false;
    };

    // An empty uninstaller selects attemptUninstall; passing another one replaces the real work
    // and leaves the queueing as it is.
    Impl(ContentUninstallComponent& owner, Uninstaller uninstaller)
        : mOwner(owner), mUninstaller(uninstaller ? std::move(uninstaller) : Uninstaller(&attemptUninstall)) {
        subscribe<content::ContentUninstallRequest>([](Impl* impl, const content::ContentUninstallRequest& m,
                                                       const messaging::MessagePtr&) { impl->handleMessage(m); });
        subscribe<content::InstallStoreAdded>(
                [](Impl* impl, const content::InstallStoreAdded& m, const messaging::MessagePtr&) {
                    // A later message replaces the pointer, so the next start uses the newest
                    // store. A task already running keeps the one it was given.
                    impl->mInstallStore = cachedObject<InstallStore>(m.installStoreCacheId);
                    impl->kickNextUninstallIfIdle();
                });
        subscribe<content::CatalogStoreAdded>(
                [](Impl* impl, const content::CatalogStoreAdded& m, const messaging::MessagePtr&) {
                    impl->mCatalogStore = cachedObject<CatalogStore>(m.catalogStoreCacheId);
                    impl->kickNextUninstallIfIdle();
                });
        subscribe<app::ClientProcessId>(
                [](Impl* impl, const app::ClientProcessId& m, const messaging::MessagePtr& message) {
                    impl->handleMessage(m, vel::services::ipc::senderOf(message));
                });
        subscribe<content::ContentUninstallStatus>([](Impl* impl, const content::ContentUninstallStatus& m,
                                                      const messaging::MessagePtr&) { impl->handleMessage(m); });
    }

private:
    // The handlers hold the Impl by plain pointer: the mailbox is the component's and goes
    // before the Impl's owner does.
    template <class M, class Handler>
    void subscribe(Handler handler) {
        // Binds a handler to a message by the type hash of its payload. The handler gets the whole
        // message too, because the sender has to be read from it.
        mOwner.mMailbox.subscribe(messaging::detail::ConcreteMessage<M>::kPayloadTypeHash,
                                  messaging::MessageHandler(
                                          [this, handler](const messaging::MessagePtr& message) {
                                              const M* payload = message->get<M>();
                                              if (payload != nullptr) handler(this, *payload, message);
                                          },
                                          SourceLocation{"", "ContentUninstallComponent", __LINE__}),
                                  messaging::SubscriptionType::Shared);
    }

    void handleMessage(const content::ContentUninstallRequest& request) {
        // One of the two is enough. With neither there is nothing to resolve, so the request would
        // never find a game.
        if (request.offerId.get().empty() && request.slug.get().empty()) {
            VEL_LOG(WARN, "Ignoring invalid uninstall request - no offerId or slug");
            return;
        }
        mIncomingUninstalls.push_back(PendingUninstall{request.offerId, request.slug, request.requestData,
                                                       request.silent, request.skipGameIsRunningCheck, false});
        // Called even while an uninstall is running, so that a repeated request is dropped now and
        // does not wait for its turn.
        kickNextUninstallIfIdle();
    }

    // The name chooses the user a game's uninstaller runs as, so the pid must be the sender's
    // own desktop client: a client could otherwise name any process.
    void handleMessage(const app::ClientProcessId& message,
                       const std::optional<vel::services::ipc::IpcSender>& sender) {
        auto userName = vel::services::ipc::reportedClientUserName(sender, message.processId, kDesktopClientExecutable);
        // A refused report leaves the name that an earlier one set.
        if (!userName) return;
        mClientUserName = std::move(*userName);
        // Requests are not held back for the name: one that starts before any accepted report goes
        // out with an empty desktopUserName.
        kickNextUninstallIfIdle();
    }

    // Ends the active uninstall on a final state. The comparison is by software id, since a status
    // may name another edition of the same game. With A active, a status for B ends it if both
    // have the software id s1, and is ignored if B has s2. If the catalog or either id is missing,
    // the status is taken as the active one's.
    void handleMessage(const content::ContentUninstallStatus& status) {
        // With nothing active a status belongs to no uninstall started here, and there is no place
        // to free.
        if (!mActiveOfferId) return;
        if (const auto catalog = mCatalogStore.lock()) {
            const auto reported = softwareIdOf(*catalog, status.offerId.get());
            const auto active = softwareIdOf(*catalog, *mActiveOfferId);
            if (reported && active && *reported != *active) return;
        }
        switch (status.uninstallState) {
        case content::UninstallState::FileAccessDenied:
            VEL_LOG(WARN, "Active uninstall finished with file access error for offerId=[{}]", status.offerId.get());
            break;
        case content::UninstallState::Failed:
            VEL_LOG(WARN, "Active uninstall finished with error for offerId=[{}]", status.offerId.get());
            break;
        case content::UninstallState::Completed: break;
        // Other states are not final, so the active uninstall keeps its place.
        default: return;
        }
        // Must come before the call below, which starts nothing while an offer is active.
        mActiveOfferId.reset();
        kickNextUninstallIfIdle();
    }

    void kickNextUninstallIfIdle() {
        // Without both stores the requests wait where they are for the next call.
        auto catalog = mCatalogStore.lock();
        // The local pointer from lock keeps the store alive for the rest of this call, even if its
        // owner lets go of it.
        if (!catalog) return;
        auto install = mInstallStore.lock();
        if (!install) return;
        // Done before the check for an active uninstall, so requests are resolved and compared
        // with the running one while it is still known.
        processIncomingUninstalls(*catalog, *install);
        if (mActiveOfferId || mPendingUninstalls.empty()) return;

        // The map has no order, so pending requests do not necessarily run in the order they came.
        auto next = mPendingUninstalls.begin();
        // The request and its key are taken out before the erase, which destroys both. The active
        // offer is set before the task is queued, so the place is taken by the time any status can
        // come in.
        PendingUninstall request = std::move(next->second);
        mActiveOfferId = next->first;
        mActiveResolvedFromSlug = request.resolvedFromSlug;
        mPendingUninstalls.erase(next);

        ContentUninstallDetails details = detailsOf(request);
        // The name is read at the start and not when the request came, so a client that reported
        // in between is still used.
        details.desktopUserName = mClientUserName;
        // The task owns the details and keeps both stores alive until it ends.
        vel::foundation::getGlobalIoQueue().push(vel::foundation::WrappedTask<void()>(
                [uninstaller = mUninstaller, details = std::move(details),
                 catalog = model::catalog::CatalogStoreConstRef(std::move(catalog)),
                 install = model::content::InstallStoreConstRef(std::move(install))]() mutable {
                    // Runs off the component's queue and touches no member. The uninstaller has to
                    // end with a broadcast of Completed, Failed or FileAccessDenied, because
                    // nothing else frees the active place and later requests would stay pending.
                    uninstaller(std::move(details), catalog, install);
                },
                SourceLocation{"", "kickNextUninstallIfIdle", __LINE__}));
    }

    // After a slug was resolved the details carry only the offer id. A request that named both
    // from the start keeps both.
    static ContentUninstallDetails detailsOf(const PendingUninstall& request) {
        ContentUninstallDetails details;
        details.offerId = request.offerId.get();
        details.slug = request.slug.get();
        details.requestOwner = request.requestData.requestOwner;
        details.requestSource = request.requestData.requestSource;
        details.isBaseGame = true;  // the uninstall corrects it from the catalog
        details.silent = request.silent;
        details.skipGameIsRunningCheck = request.skipGameIsRunningCheck;
        return details;
    }

    void processIncomingUninstalls(const CatalogStore& catalog, const InstallStore& install) {
        // Empties the list in one step, so each request is handled once, whether it is queued,
        // dropped as a duplicate or not resolved.
        auto incoming = std::exchange(mIncomingUninstalls, {});
        for (auto& request : incoming) {
            // An offer id wins over a slug, and it is not checked here against the catalog or the
            // installed games.
            if (!request.offerId.get().empty()) {
                enqueuePendingUninstall(std::move(request), catalog);
                continue;
            }
            using namespace model::catalog;
            // Several editions can share a slug, so the first match whose software is installed is
            // chosen. A software id is required because the install state is looked up by it.
            const auto entries = catalog.findEntries(hasSlug(request.slug) && isBaseGame() && hasSoftwareId());
            const CatalogEntry* found = nullptr;
            for (const auto& [offerId, entry] : entries) {
                const auto info = install.getInfo(entry.catalogIds.softwareId);
                if (info && model::content::isInstalled(*info)) {
                    found = &entry;
                    break;
                }
            }
            // The request is not kept for another try. It is reported through telemetry here, as
            // no uninstall task will run for it, and the loop goes on with the others.
            if (found == nullptr) {
                VEL_LOG(WARN, "No installed offer found for uninstall request slug=[{}]", request.slug.get());
                ContentUninstallDetails details;
                details.slug = request.slug.get();
                details.requestOwner = request.requestData.requestOwner;
                details.requestSource = request.requestData.requestSource;
                details.isBaseGame = true;
                telemetry::error(details, "install info not found");
                continue;
            }
            VEL_LOG(INFO, "Resolved uninstall request slug=[{}] to offerId=[{}]", request.slug.get(),
                    found->catalogIds.offerId.get());
            request.offerId = found->catalogIds.offerId;
            request.resolvedFromSlug = true;
            // Cleared only after the log line above has used it.
            request.slug = model::Slug();
            enqueuePendingUninstall(std::move(request), catalog);
        }
    }

    // Checks the active uninstall first and then each pending one. The earlier request wins: a
    // later duplicate is dropped together with its silent and skipGameIsRunningCheck values.
    void enqueuePendingUninstall(PendingUninstall&& request, const CatalogStore& catalog) {
        if (mActiveOfferId && isDuplicateUninstall(request, *mActiveOfferId, mActiveResolvedFromSlug, catalog)) {
            VEL_LOG(WARN, "Ignoring duplicate uninstall request for active offerId=[{}]", *mActiveOfferId);
            return;
        }
        for (const auto& [offerId, pending] : mPendingUninstalls) {
            if (isDuplicateUninstall(request, offerId, pending.resolvedFromSlug, catalog)) {
                VEL_LOG(WARN, "Ignoring duplicate pending uninstall request for offerId=[{}]", offerId);
                return;
            }
        }
        // The key is a copy, because the request it comes from is moved in the same call. The id
        // cannot be in the map yet, since an equal one has just been turned away as a duplicate.
        auto key = request.offerId.get();
        mPendingUninstalls.emplace(std::move(key), std::move(request));
    }

    // Two editions that share a software id count as one uninstall once either request came
    // from a slug.
    static bool isDuplicateUninstall(const PendingUninstall& request, const std::string& otherOfferId,
                                     bool otherResolvedFromSlug, const CatalogStore& catalog) {
        if (request.offerId.get() == otherOfferId) return true;
        // Two requests that each named an offer are both kept, even for one game: offers A and B
        // with the software id s1 give two uninstalls. Had B come from a slug, the second would be
        // dropped.
        if (!request.resolvedFromSlug && !otherResolvedFromSlug) return false;
        const auto mine = softwareIdOf(catalog, request.offerId.get());
        const auto other = softwareIdOf(catalog, otherOfferId);
        // An unknown software id on either side means no duplicate, so a request is not lost for
        // want of catalog data.
        return mine && other && *mine == *other;
    }

    ContentUninstallComponent& mOwner;
    std::weak_ptr<InstallStore> mInstallStore;
    std::weak_ptr<CatalogStore> mCatalogStore;
    // Holds a value from the start of a task until its final status; empty means idle.
    // mActiveResolvedFromSlug has a meaning only while this is set.
    std::optional<std::string> mActiveOfferId;
    bool mActiveResolvedFromSlug = false;
    // Keyed by offer id, so there is at most one waiting request for each offer.
    std::unordered_map<std::string, PendingUninstall> mPendingUninstalls;
    // Requests not yet resolved or compared; they stay here as long as either store is missing.
    std::vector<PendingUninstall> mIncomingUninstalls;
    std::string mClientUserName;  // the desktop user the uninstaller runs as; empty: none known
    // Copied into each task, so a running uninstall does not depend on this object.
    Uninstaller mUninstaller;
};

ContentUninstallComponent::ContentUninstallComponent(vel::foundation::WorkQueueHandle queue, Uninstaller uninstaller)
    : AppComponentBase("ContentUninstall", queue), mImpl(std::make_unique<Impl>(*this, std::move(uninstaller))) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs that to delete it.
ContentUninstallComponent::~ContentUninstallComponent() = default;

}  // namespace vel::components::contentUninstall
