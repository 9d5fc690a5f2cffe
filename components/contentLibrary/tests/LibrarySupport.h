#pragma once

// The content library component on a test queue ("kernel0") beside the GraphQL stand-in: the real
// catalog store and Ostrel store behind it, local storage under a temporary folder, the object
// cache, the PostOffice started, and a probe that records what the library broadcasts, in order,
// with what it sends to the session's client connection (a connection of a recording server).
// The component's Impl is reached through a derived class, as the kernel reaches its mailbox.

#include "CatalogSupport.h"
#include "GraphQLStandIn.h"

#include <vel/components/contentLibrary/ContentLibraryComponent.h>
#include <vel/components/contentLibrary/ContentLibraryImpl.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/LibraryStoreMessages.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/domain/messages/content/UpdateNotifications.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utils/TypeName.h>
#include <vel/services/ipc/IpcSender.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace library_test {

using nlohmann::json;
using vel::components::contentLibrary::ContentLibraryComponent;
using vel::domain::model::OfferId;
using vel::domain::model::content::EntitlementLoadTrigger;
using vel::foundation::messaging::MessagePtr;
namespace content = vel::domain::messages::content;

class TestLibrary : public ContentLibraryComponent {
public:
    using ContentLibraryComponent::ContentLibraryComponent;
    void registerMailbox() { mMailbox.registerMailbox(); }
    using ContentLibraryComponent::impl;
};

// What reaches a mailbox of its own, on the broadcasting thread.
class Probe {
public:
    struct Seen {
        std::string type;  // the short type name
        MessagePtr message;
    };

    Probe() : mMailbox("Library Probe") {
        mMailbox.inbox().addListener({[this](const MessagePtr& m) { mMailbox.processMessage(m); },
                                      vel::foundation::Event<const MessagePtr&>::nextId(),
                                      {}});
    }

    template <class M>
    void note() {
        std::string name(vel::foundation::utils::qualifiedTypeName<M>());
        name = name.substr(name.rfind(':') + 1);
        mMailbox.subscribe(vel::foundation::messaging::detail::ConcreteMessage<M>::kPayloadTypeHash,
                           vel::foundation::messaging::MessageHandler(
                                   [this, name](const MessagePtr& m) {
                                       std::lock_guard lock(mMutex);
                                       mSeen.push_back({name, m});
                                   },
                                   VEL_SOURCE_LOCATION),
                           vel::foundation::messaging::SubscriptionType::Shared);
    }
    void start() { mMailbox.registerMailbox(); }
    // A message that reached a client connection rather than the mailbox.
    void record(std::string type, MessagePtr message, uint64_t connection) {
        std::lock_guard lock(mMutex);
        mSeen.push_back({std::move(type), std::move(message)});
        mConnections.push_back(connection);
    }
    // The connections of the recorded messages, in order.
    std::vector<uint64_t> connections() const {
        std::lock_guard lock(mMutex);
        return mConnections;
    }

    std::vector<Seen> seen() const {
        std::lock_guard lock(mMutex);
        return mSeen;
    }
    std::vector<std::string> types() const {
        std::vector<std::string> names;
        for (const auto& s : seen()) names.push_back(s.type);
        return names;
    }
    template <class M>
    std::vector<M> payloads() const {
        std::vector<M> found;
        for (const auto& s : seen()) {
            if (const M* m = s.message->get<M>()) found.push_back(*m);
        }
        return found;
    }
    void clear() {
        std::lock_guard lock(mMutex);
        mSeen.clear();
        mConnections.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<Seen> mSeen;             // guarded by mMutex
    std::vector<uint64_t> mConnections;  // guarded by mMutex
    vel::foundation::messaging::Mailbox mMailbox;
};

inline contentlibrary_test::StandInReply ostrelPage(const std::vector<json>& items, int delayMs = 0) {
    contentlibrary_test::StandInReply reply{
            200, json{{"data", {{"me", {{"legacyEntitlements", {{"items", json(items)}, {"next", ""}}}}}}}}.dump()};
    reply.delayMs = delayMs;
    return reply;
}

class LibraryFixture : public contentlibrary_test::StandInFixture {
protected:
    static constexpr const char* kKernel = "kernel0";

    std::vector<vel::foundation::WorkQueueParams> extraQueues() const override {
        return {vel::foundation::WorkQueueParams(kKernel), vel::foundation::WorkQueueParams("global-io")};
    }

    void SetUp() override {
        StandInFixture::SetUp();
        if (HasFatalFailure()) return;
        vel::PlatformUtils::setSpecialPathOverrides(
                {{vel::foundation::SpecialDirectory::LocalApplicationSupport, mRoot.path() + "/common"}});
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::messaging::PostOffice::start();
        vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::create();
        probe.note<content::CatalogStoreAdded>();
        probe.note<content::CatalogEntriesUpdate>();
        probe.note<content::CatalogUpdated>();
        probe.note<content::EntitlementCacheUpdated>();
        probe.note<content::ContentUpdated>();
        probe.note<content::EntitlementDataLoaded>();
        probe.note<content::LoadEntitlementsFailed>();
        probe.start();
        // The clients' server: every connection it is asked to write to takes the message.
        mServer = vel::services::ipc::senders::addServer([this](uint64_t connection, const MessagePtr& message) {
            std::string name = message->get<content::ContentUpdated>() != nullptr ? "ContentUpdated" : "other";
            probe.record(std::move(name), message, connection);
            return true;
        });
    }

    void TearDown() override {
        destroyLibrary();
        vel::services::ipc::senders::removeServer(mServer);
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::destroy();
        vel::PlatformUtils::setSpecialPathOverrides({});
        StandInFixture::TearDown();
    }

    // Made on the test's thread, as the kernel makes it; ready once the catalog has loaded.
    void makeLibrary(bool subscribe = false, bool waitForCatalog = true) {
        library = std::make_unique<TestLibrary>(kernel(), subscribe);
        library->registerMailbox();
        // As if the session's account update had come on the client's connection.
        onKernel([&] { impl().mSessionConnection = clientConnection(kClientConnection); });
        if (waitForCatalog) {
            ASSERT_TRUE(contentlibrary_test::waitUntil(
                    [&] { return !probe.payloads<content::CatalogStoreAdded>().empty(); }, std::chrono::seconds(30)));
        }
    }

    // On its queue, as the kernel destroys it; then nothing of it is still queued.
    void destroyLibrary() {
        if (!library) return;
        EXPECT_TRUE(runOn(kernel(), [&] { library.reset(); }));
        EXPECT_TRUE(runOn(kernel(), [] {}));
    }

    // A connection of the recording server.
    vel::services::ipc::IpcSender clientConnection(uint64_t connection) const {
        vel::services::ipc::IpcSender sender;
        sender.server = mServer;
        sender.connection = connection;
        sender.clientName = "client-" + std::to_string(connection);
        return sender;
    }
    static constexpr uint64_t kClientConnection = 1;

    ContentLibraryComponent::Impl& impl() { return library->impl(); }
    static vel::foundation::WorkQueueHandle kernel() { return vel::foundation::WorkQueueHandle(kKernel); }

    void onKernel(std::function<void()> task) { ASSERT_TRUE(runOn(kernel(), std::move(task))); }

    // Catalog entries of the ids, each a base game with the slug "slug-<id>", in the store.
    void seedCatalog(const std::vector<std::string>& ids, const std::function<void(json&, json&)>& edit = {}) {
        json catalog = {{"offers", json::object()}, {"products", json::object()}, {"steam", json::object()}};
        std::vector<OfferId> offers;
        for (const auto& id : ids) {
            json offer = catalog_test::offer(id);
            json product = catalog_test::product(id, "slug-" + id);
            if (edit) edit(offer, product);
            catalog["offers"][id] = offer;
            catalog["products"][id] = product;
            offers.emplace_back(id);
        }
        standIn.setCatalog(catalog);
        contentlibrary_test::StandInReply fromCatalog;
        fromCatalog.fromCatalog = true;
        standIn.setRoute("getLegacyCatalogDefs", {fromCatalog});
        auto done = std::make_shared<std::promise<bool>>();
        onKernel([&, done] {
            impl().mCatalogStore->refreshOffers(
                    offers, kernel(),
                    vel::components::contentLibrary::CatalogBulkCallback(
                            [done](vel::Result<void, std::string>&& result) { done->set_value(result.isOk()); },
                            VEL_SOURCE_LOCATION));
        });
        auto future = done->get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_TRUE(future.get());
    }

    // A session of the user with an empty library published under cacheId.
    void startSession(const std::string& user, uint64_t cacheId = 77) {
        session = std::make_shared<vel::domain::model::auth::AuthInfo>();
        session->authenticated = true;
        session->userId = user;
        session->sessionId = "session-" + user;
        session->accessToken = vel::domain::model::auth::AccessToken("tok");
        onKernel([&] {
            impl().mAuthInfo = session;
            impl().mEntitlementStore = std::make_shared<vel::domain::model::content::EntitlementStore>();
            impl().mEntitlementStore->setLoadState(1);
            impl().mEntitlementStoreCacheId = cacheId;
        });
    }

    // Starts the Ostrel store's reload of the session's user; the future holds whether it worked.
    std::shared_future<bool> startOstrelLoad() {
        auto done = std::make_shared<std::promise<bool>>();
        onKernel([&, done] {
            impl().mOstrelEntitlementStore->reloadEntitlements(
                    [done](vel::Result<void, std::string> result) { done->set_value(result.isOk()); }, *session,
                    EntitlementLoadTrigger::UserLogin);
        });
        return done->get_future().share();
    }
    void loadOstrel(const std::vector<json>& items) {
        standIn.setRoute("getLegacyEntitlements", {ostrelPage(items)});
        auto loaded = startOstrelLoad();
        ASSERT_EQ(loaded.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_TRUE(loaded.get());
    }

    void reconcile(const std::string& user, EntitlementLoadTrigger trigger) {
        onKernel([&] { impl().reconcileStores(user, trigger); });
    }

    std::vector<std::string> entlErrors() const {
        std::vector<std::string> found;
        for (const auto& event : services.telemetry.events()) {
            if (event.getTaxonomy() != "entl.erro.msg") continue;
            const json& params = event.getParams();
            found.push_back(params.value("command", "") + "|" + params.value("estr", "") + "|" +
                            params.value("trigger", ""));
        }
        return found;
    }

    std::vector<std::string> since(size_t mark) const {
        const auto all = entlErrors();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())),
                                        all.end());
    }

    Quarn::Test::TempDir mRoot{"quarn-library"};
    Quarn::Test::TempDir machineRoot{"quarn-library-root"};
    Quarn::Test::ScopedEnv machineRootEnv{"QUARN_MACHINE_ROOT", machineRoot.path()};
    catalog_test::ScopedClock clock;
    Probe probe;
    uint64_t mServer = 0;
    std::shared_ptr<vel::domain::model::auth::AuthInfo> session;
    std::unique_ptr<TestLibrary> library;
};

}  // namespace library_test
