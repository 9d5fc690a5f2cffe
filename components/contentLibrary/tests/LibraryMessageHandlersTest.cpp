// The library's answers to its messages, delivered through the mailbox: the session's start,
// end, change and expiry with the session's record in the object cache, trial-time warnings,
// going offline and coming back, and a wrapper handed a message of another type.

#include "RefreshSupport.h"

#include <vel/domain/messages/application/ApplicationStateChanged.h>
#include <vel/domain/messages/application/NetworkStateChanged.h>
#include <vel/domain/messages/application/UserSessionChanged.h>
#include <vel/domain/messages/auth/AccountAuthUpdate.h>
#include <vel/domain/messages/content/CatalogRequestRefreshBySteamAppId.h>
#include <vel/domain/messages/content/InstallStatusRequests.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/messages/gls/TrialTimeRemainingWarning.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/ipc/IpcSender.h>

namespace library_test {
namespace {

using vel::LogSeverity;
using vel::foundation::messaging::detail::ConcreteMessage;
namespace app = vel::domain::messages::application;
using contentlibrary_test::waitUntil;

class TestLibraryWithMailbox : public TestLibrary {
public:
    using TestLibrary::TestLibrary;
    vel::foundation::messaging::Mailbox& mailbox() { return mMailbox; }
};

class LibraryMessageHandlers : public RefreshFixture {
protected:
    void SetUp() override {
        RefreshFixture::SetUp();
        if (HasFatalFailure()) return;
        standIn.setRoute(kGateway, {{200, "{}"}});
        standIn.setRoute("getLegacyEntitlements", {ostrelPage({})});
    }
    void TearDown() override {
        if (mCacheKey != 0) {
            vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::getMutable().removeObject(mCacheKey);
        }
        RefreshFixture::TearDown();
    }

    template <class M>
    void send(M message) {
        vel::foundation::messaging::Mailbox::broadcast(std::make_shared<const ConcreteMessage<M>>(std::move(message)));
        ASSERT_TRUE(runOn(kernel(), [] {}));
    }

    // The client's account update on its connection (reason 0 unless said), then the session's
    // start the session controller announces for it.
    void accountUpdate(uint64_t connection, uint32_t reason = 0) {
        vel::domain::messages::auth::AccountAuthUpdate update;
        update.reason = reason;
        update.authInfo.authenticated = true;
        const auto message =
                std::make_shared<const ConcreteMessage<vel::domain::messages::auth::AccountAuthUpdate>>(update);
        vel::services::ipc::senders::SenderMark mark(message.get(), clientConnection(connection));
        vel::foundation::messaging::Mailbox::broadcast(message);
        ASSERT_TRUE(runOn(kernel(), [] {}));
    }
    void signIn(uint64_t id, uint64_t connection = kClientConnection) {
        accountUpdate(connection);
        send(app::UserSessionChanged{app::UserSessionChanged::kStarted, id});
    }

    // The session's record in the object cache, as the session controller keeps it.
    uint64_t publishSession(const std::string& user, const std::string& sessionId) {
        auto& cache = vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::getMutable();
        if (mCacheKey != 0) cache.removeObject(mCacheKey);
        mRecord = std::make_shared<vel::domain::model::auth::AuthInfo>();
        mRecord->authenticated = true;
        mRecord->userId = user;
        mRecord->sessionId = sessionId;
        mRecord->accessToken = vel::domain::model::auth::AccessToken("tok");
        mRecord->expiresAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() +
                                                                                    std::chrono::hours(1));
        uint64_t id = 0;
        cache.addObject<vel::domain::model::auth::AuthInfo>(mRecord, "session-of-" + user + sessionId, id, mCacheKey);
        return id;
    }

    std::shared_ptr<vel::domain::model::content::EntitlementStore> store() {
        std::shared_ptr<vel::domain::model::content::EntitlementStore> found;
        onKernel([&] { found = impl().mEntitlementStore; });
        return found;
    }
    bool timerPending() { return timer() != nullptr; }
    std::chrono::steady_clock::time_point offlineSince() {
        std::chrono::steady_clock::time_point since;
        onKernel([&] { since = impl().mOfflineSince; });
        return since;
    }

    std::shared_ptr<vel::domain::model::auth::AuthInfo> mRecord;
    uint64_t mCacheKey = 0;
};

TEST_F(LibraryMessageHandlers, ASessionStartMakesThePublishedStoreAndLoadsTheCache) {
    makeLibrary();
    const uint64_t id = publishSession("u1", "s1");
    signIn(id);
    // No cache for the user: the full reload from the gateway on.
    ASSERT_TRUE(standIn.waitForRequests(kGateway, 1));
    EXPECT_EQ(standIn.requests(kGateway)[0].path, "/proxy/commerce/pids/u1/refreshexternalentitlements?status=ACTIVE");
    ASSERT_TRUE(waitForContentRefresh(EntitlementLoadTrigger::InvalidCacheLoad));
    const auto made = store();
    ASSERT_NE(made, nullptr);
    uint64_t cacheId = 0;
    onKernel([&] { cacheId = impl().mEntitlementStoreCacheId; });
    auto& cache = vel::foundation::utils::Singleton<vel::foundation::ObjectCache>::getMutable();
    EXPECT_EQ(cache.getObject<vel::domain::model::content::EntitlementStore>(cacheId).lock(), made);
    ASSERT_TRUE(waitUntil([&] { return !probe.payloads<content::EntitlementDataLoaded>().empty(); }));
    EXPECT_EQ(probe.payloads<content::EntitlementDataLoaded>()[0].entitlementStoreCacheId, cacheId);

    // The end: the store goes from the component and the cache, the timer with it.
    outcomes.clear();
    send(app::UserSessionChanged{app::UserSessionChanged::kEnded, 0});
    EXPECT_EQ(store(), nullptr);
    EXPECT_EQ(cache.getObject<vel::domain::model::content::EntitlementStore>(cacheId).lock(), nullptr);
    EXPECT_EQ(outcomes.types(), std::vector<std::string>{"EntitlementDataUnloaded"});
    EXPECT_FALSE(timerPending());
    // Also with nothing loaded.
    send(app::UserSessionChanged{app::UserSessionChanged::kEnded, 0});
    EXPECT_EQ(outcomes.types(), (std::vector<std::string>{"EntitlementDataUnloaded", "EntitlementDataUnloaded"}));
}

TEST_F(LibraryMessageHandlers, ASessionStartThatCannotGoOn) {
    vel::foundation::testing::AssertRecorder asserts;
    makeLibrary();
    signIn(publishSession("u1", ""));
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Warning);
    EXPECT_EQ(reports[0].message, "Got a user session start with a potentiall invalid auth [2]");
    EXPECT_EQ(store(), nullptr);
    EXPECT_TRUE(logLines(LogSeverity::INFO, "requestContentRefresh").empty());
    EXPECT_TRUE(logLines(LogSeverity::WARN, "Cache load").empty());

    // A Luna session: the gateway with the game's content id, no cache.
    config().set("lunaContentId", "c1", vel::config::ConfigScope::App);
    signIn(publishSession("u1", "s1"));
    ASSERT_TRUE(standIn.waitForRequests(kGateway, 1));
    EXPECT_EQ(standIn.requests(kGateway)[0].path,
              "/proxy/commerce/pids/u1/refreshexternalentitlements?status=ACTIVE&firstpartyofferid=c1");
    EXPECT_TRUE(logLines(LogSeverity::WARN, "Cache load").empty());
    EXPECT_NE(store(), nullptr);
}

TEST_F(LibraryMessageHandlers, ChangedExpiredAndUnknownSessionEvents) {
    vel::foundation::testing::AssertRecorder asserts;
    makeLibrary();
    seedCatalog({"OF-01"});
    const uint64_t id = publishSession("u1", "s1");
    config().set("lunaContentId", "c1", vel::config::ConfigScope::App);
    signIn(id);
    // The sign-in's refresh ends in the library's first announcement.
    ASSERT_TRUE(waitUntil([&] { return !probe.payloads<content::EntitlementDataLoaded>().empty(); }));
    ASSERT_TRUE(runOn(vel::foundation::getGlobalComputeQueue(), [] {}));
    ASSERT_TRUE(runOn(kernel(), [] {}));

    // Changed: a gateway refresh and the clients told about every offer of the library.
    probe.clear();
    services.logger.clear();
    send(app::UserSessionChanged{app::UserSessionChanged::kModified, id});
    EXPECT_EQ(logLines(LogSeverity::INFO, "Requesting external entitlement refresh"),
              std::vector<std::string>{"Requesting external entitlement refresh with trigger=[SessionChangeRefresh]"});
    EXPECT_EQ(probe.types(), (std::vector<std::string>{"EntitlementCacheUpdated", "ContentUpdated"}));

    // Expired: only the timer goes.
    onKernel([&] { impl().resetContentAutoRefresher(); });
    ASSERT_TRUE(timerPending());
    const auto kept = store();
    send(app::UserSessionChanged{app::UserSessionChanged::kExpired, id});
    EXPECT_FALSE(timerPending());
    EXPECT_EQ(store(), kept);

    // Unknown: reported, yet the session is looked up and the refresh dropped first.
    onKernel([&] { impl().refreshEntitlements(EntitlementLoadTrigger::AutoRefresh, true, {}); });
    const uint64_t other = publishSession("u2", "s2");
    asserts.clear();
    send(app::UserSessionChanged{9, other});
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(asserts.reports()[0].message, "Unexpected user session event 9");
    EXPECT_FALSE(refreshRunning());
    std::string user;
    onKernel([&] { user = impl().mAuthInfo.lock()->userId; });
    EXPECT_EQ(user, "u2");
}

TEST_F(LibraryMessageHandlers, OfflineAndBackOnline) {
    makeLibrary();
    startOnlineSession("u1");
    config().set(vel::components::contentLibrary::kEntitlementRefreshPeriodKey, "1", vel::config::ConfigScope::App);
    onKernel([&] { impl().resetContentAutoRefresher(); });
    send(app::ApplicationStateChanged{app::ApplicationStateChanged::kOffline});
    const auto first = offlineSince();
    EXPECT_NE(first, std::chrono::steady_clock::time_point::max());
    EXPECT_FALSE(timerPending());
    send(app::ApplicationStateChanged{app::ApplicationStateChanged::kOffline});
    EXPECT_EQ(offlineSince(), first);

    // Offline for 1.5 s, as the clock says: a refresh, and the timer again.
    onKernel([&] { impl().mOfflineSince = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500); });
    services.logger.clear();
    send(app::ApplicationStateChanged{app::ApplicationStateChanged::kOnline});
    EXPECT_EQ(offlineSince(), std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(
            logLines(LogSeverity::INFO, "Requesting external entitlement refresh"),
            std::vector<std::string>{"Requesting external entitlement refresh with trigger=[AutoRefreshAfterOffline]"});
    EXPECT_TRUE(timerPending());
    onKernel([&] { impl().mExternalRefresh.reset(); });

    // For 0.2 s: only the timer.
    send(app::ApplicationStateChanged{app::ApplicationStateChanged::kOffline});
    onKernel([&] { impl().mOfflineSince = std::chrono::steady_clock::now() - std::chrono::milliseconds(200); });
    services.logger.clear();
    send(app::ApplicationStateChanged{app::ApplicationStateChanged::kOnline});
    EXPECT_TRUE(logLines(LogSeverity::INFO, "Requesting external entitlement refresh").empty());
    EXPECT_TRUE(timerPending());

    // A reload that ends while offline.
    send(app::ApplicationStateChanged{app::ApplicationStateChanged::kOffline});
    loadOstrel({});
    probe.clear();
    onKernel([&] { impl().handleOstrelStoreRefresh(vel::makeOk(), "u1", EntitlementLoadTrigger::SubscriptionEvent); });
    EXPECT_EQ(probe.payloads<content::LoadEntitlementsFailed>(),
              (std::vector<content::LoadEntitlementsFailed>{{content::LoadEntitlementsFailed::ErrorType::Offline,
                                                             EntitlementLoadTrigger::SubscriptionEvent}}));

    // Online with an "offline" token: online, said, no timer.
    onKernel([&] { session->accessToken = vel::domain::model::auth::AccessToken("offline"); });
    services.logger.clear();
    send(app::ApplicationStateChanged{app::ApplicationStateChanged::kOnline});
    EXPECT_EQ(offlineSince(), std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(logLines(LogSeverity::INFO, "Application online"),
              std::vector<std::string>{"Application online, but do not have an online user"});
    EXPECT_FALSE(timerPending());

    send(app::ApplicationStateChanged{3});
    EXPECT_EQ(logLines(LogSeverity::ERROR, "Unknown Application State"),
              std::vector<std::string>{"Unknown Application State: [3]"});
}

TEST_F(LibraryMessageHandlers, TheNetworkStateCountsOnlyTheSystemsConnectivity) {
    makeLibrary();
    for (const int32_t user : {0, 1, 2, 7}) {
        SCOPED_TRACE(user);
        app::NetworkStateChanged down;
        down.mUnderlyingState.system = vel::domain::model::Connectivity::System::Disconnected;
        down.mUnderlyingState.user = static_cast<vel::domain::model::Connectivity::User>(user);
        send(down);
        EXPECT_NE(offlineSince(), std::chrono::steady_clock::time_point::max());
        app::NetworkStateChanged up;
        up.mUnderlyingState.system = vel::domain::model::Connectivity::System::Unstable;
        up.mUnderlyingState.user = static_cast<vel::domain::model::Connectivity::User>(user);
        send(up);
        EXPECT_EQ(offlineSince(), std::chrono::steady_clock::time_point::max());
    }
}

TEST_F(LibraryMessageHandlers, TrialTimeWarnings) {
    vel::foundation::testing::AssertRecorder asserts;
    makeLibrary();
    vel::domain::messages::gls::TrialTimeRemainingWarning warning;
    warning.offerKey.offerId = OfferId("OF-01");
    warning.contentId = "content-1";

    // Without a session: reported, nothing asked.
    send(warning);
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].level, vel::foundation::AssertLevel::Error);
    EXPECT_EQ(asserts.reports()[0].message, "Attempted to get trial time remaining without a valid user session: [0]");
    EXPECT_TRUE(standIn.requests("getTrialTimeRemaining").empty());

    startOnlineSession("u1");
    loadOstrel({ostrelItem("1", "OF-01"), ostrelItem("2", "OF-02")});
    auto trialOf = [&](const std::string& offer) {
        int64_t seconds = 0;
        onKernel([&] {
            auto loaded = impl().mOstrelEntitlementStore->getUserEntitlements("u1");
            if (loaded.isError()) return;
            for (const auto& e : loaded.peekUnchecked().first) {
                if (e.offerId.get() == offer) seconds = e.trialTimeRemainingSeconds;
            }
        });
        return seconds;
    };
    standIn.setRoute("getTrialTimeRemaining",
                     {{200, R"({"data":{"me":{"trialTimeRemainingSecondsByContentId":3600}}})"}, {401, ""}});
    send(warning);
    ASSERT_TRUE(waitUntil([&] { return trialOf("OF-01") == 3600; }));
    EXPECT_EQ(trialOf("OF-02"), -1);
    const auto asked = standIn.requests("getTrialTimeRemaining");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].body.find("content-1"), std::string::npos);
    // A failed answer stores -1.
    send(warning);
    ASSERT_TRUE(waitUntil([&] { return trialOf("OF-01") == -1; }));
}

// Signing in three times: without a cache, then with the cache the first sign-in saved, then with
// that cache past its age.
TEST_F(LibraryMessageHandlers, TheSignInRoadWithAndWithoutTheCache) {
    makeLibrary();
    seedCatalog({"OF-01"});
    standIn.setRoute("getLegacyEntitlements", {ostrelPage({ostrelItem("1", "OF-01"), ostrelItem("2", "OF-02")})});
    json catalog = {{"offers", json::object()}, {"products", json::object()}, {"steam", json::object()}};
    for (const std::string id : {"OF-01", "OF-02"}) {
        catalog["offers"][id] = catalog_test::offer(id);
        catalog["products"][id] = catalog_test::product(id, "slug-" + id);
    }
    standIn.setCatalog(catalog);

    // No "NS" file: the gateway, the reload, both catalog fetches, two reconciliations.
    uint64_t id = publishSession("u1", "s1");
    size_t catalogSent = standIn.requests("getLegacyCatalogDefs").size();
    signIn(id);
    ASSERT_TRUE(waitUntil([&] { return probe.payloads<content::EntitlementCacheUpdated>().size() == 2; }));
    ASSERT_TRUE(runOn(vel::foundation::getGlobalComputeQueue(), [] {}));
    ASSERT_TRUE(runOn(kernel(), [] {}));
    EXPECT_EQ(standIn.requests(kGateway).size(), 1u);
    EXPECT_EQ(standIn.requests("getLegacyEntitlements").size(), 1u);
    EXPECT_EQ(standIn.requests("getLegacyCatalogDefs").size() - catalogSent, 2u);
    const auto content = probe.payloads<content::ContentUpdated>();
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(json::parse(content.back().serializedContent).at("contentInfos").size(), 2u);
    // The reload's cache is written on "global-io".
    ASSERT_TRUE(runOn(vel::foundation::getGlobalIoQueue(), [] {}));
    send(app::UserSessionChanged{app::UserSessionChanged::kEnded, 0});

    // The fresh cache: the library from it at once, a UserLogin reload, no gateway.
    probe.clear();
    services.logger.clear();
    id = publishSession("u1", "s2");
    catalogSent = standIn.requests("getLegacyCatalogDefs").size();
    signIn(id);
    ASSERT_TRUE(waitForContentRefresh(EntitlementLoadTrigger::UserLogin));
    ASSERT_TRUE(standIn.waitForRequests("getLegacyEntitlements", 2));
    ASSERT_TRUE(waitUntil([&] { return !probe.payloads<content::EntitlementDataLoaded>().empty(); }));
    EXPECT_EQ(standIn.requests(kGateway).size(), 1u);
    EXPECT_TRUE(logLines(LogSeverity::WARN, "Cache load").empty());
    EXPECT_EQ(contentRefreshes(EntitlementLoadTrigger::CacheTooOld), 0u);
    ASSERT_TRUE(waitUntil([&] { return probe.payloads<content::EntitlementCacheUpdated>().size() >= 2; }));
    ASSERT_TRUE(runOn(vel::foundation::getGlobalComputeQueue(), [] {}));
    ASSERT_TRUE(runOn(kernel(), [] {}));
    ASSERT_TRUE(runOn(vel::foundation::getGlobalIoQueue(), [] {}));
    send(app::UserSessionChanged{app::UserSessionChanged::kEnded, 0});

    // Past its age: only the CacheTooOld reload.
    onKernel([&] { clock.clock.time += std::chrono::hours(24 * 31); });
    services.logger.clear();
    probe.clear();
    id = publishSession("u1", "s3");
    signIn(id);
    ASSERT_TRUE(waitForContentRefresh(EntitlementLoadTrigger::CacheTooOld));
    EXPECT_EQ(contentRefreshes(EntitlementLoadTrigger::UserLogin), 0u);
    EXPECT_EQ(logLines(LogSeverity::WARN, "Ostrel store cache failed age check").size(), 1u);
    EXPECT_EQ(standIn.requests(kGateway).size(), 1u);
    // Its catalog fetch is over before the library goes.
    ASSERT_TRUE(waitUntil([&] { return !probe.payloads<content::EntitlementDataLoaded>().empty(); }));
    ASSERT_TRUE(runOn(vel::foundation::getGlobalComputeQueue(), [] {}));
    ASSERT_TRUE(runOn(kernel(), [] {}));
}

// The library document goes to the connection of the session's account update alone: never to
// the mailbox, never to another client, and to nobody once the session ended.
TEST_F(LibraryMessageHandlers, TheLibraryDocumentGoesToTheSessionsClientAlone) {
    makeLibrary();
    const uint64_t id = publishSession("u1", "s1");
    standIn.setRoute("getLegacyEntitlements", {ostrelPage({ostrelItem("1", "OF-01")})});
    signIn(id, 2);
    ASSERT_TRUE(waitUntil([&] { return !probe.payloads<content::EntitlementDataLoaded>().empty(); }));
    ASSERT_TRUE(runOn(vel::foundation::getGlobalComputeQueue(), [] {}));
    ASSERT_TRUE(runOn(kernel(), [] {}));

    // A sign-out on another connection and an update made inside the service leave it in place.
    accountUpdate(3, 1);
    vel::domain::messages::auth::AccountAuthUpdate inside;
    inside.reason = 0;
    inside.authInfo.authenticated = true;
    send(inside);
    probe.clear();
    onKernel([&] { impl().sendCacheUpdated({}); });
    EXPECT_EQ(probe.types(), (std::vector<std::string>{"EntitlementCacheUpdated", "ContentUpdated"}));
    EXPECT_EQ(probe.connections(), std::vector<uint64_t>{2});

    // A change of the session on another connection moves it there.
    accountUpdate(4, 2);
    probe.clear();
    onKernel([&] { impl().sendCacheUpdated({}); });
    EXPECT_EQ(probe.connections(), std::vector<uint64_t>{4});

    // Ended: the clients hear of the cache, nobody gets a document.
    send(app::UserSessionChanged{app::UserSessionChanged::kEnded, 0});
    probe.clear();
    onKernel([&] { impl().sendCacheUpdated({}); });
    EXPECT_EQ(probe.types(), std::vector<std::string>{"EntitlementCacheUpdated"});
}

// Catalog requests: a refresh fetches each offer once, in order; a Steam app id refresh logs
// how it went.
TEST_F(LibraryMessageHandlers, CatalogRefreshRequests) {
    makeLibrary();
    json catalog = {{"offers", json::object()}, {"products", json::object()}, {"steam", {{"4711", {"a"}}}}};
    for (const std::string id : {"a", "b"}) {
        catalog["offers"][id] = catalog_test::offer(id);
        catalog["products"][id] = catalog_test::product(id, "slug-" + id);
    }
    standIn.setCatalog(catalog);
    contentlibrary_test::StandInReply fromCatalog;
    fromCatalog.fromCatalog = true;
    standIn.setRoute("getLegacyCatalogDefs", {fromCatalog});
    standIn.setRoute("getLegacyCatalogDefsBySteamAppId", {fromCatalog});
    const size_t before = standIn.requests("getLegacyCatalogDefs").size();

    send(content::CatalogRequestRefresh{{OfferId("b"), OfferId("a"), OfferId("b")}});
    ASSERT_TRUE(standIn.waitForRequests("getLegacyCatalogDefs", before + 1));
    const auto request = standIn.requests("getLegacyCatalogDefs").back();
    EXPECT_EQ(json::parse(request.body).at("variables").at("offerIds"), json::array({"a", "b"}));

    services.logger.clear();
    send(content::CatalogRequestRefreshBySteamAppId{""});
    send(content::CatalogRequestRefreshBySteamAppId{"4711"});
    ASSERT_TRUE(waitUntil(
            [&] { return !logLines(LogSeverity::INFO, "Successfully refreshed catalog for Steam App ID").empty(); }));
    EXPECT_EQ(logLines(LogSeverity::WARN, "Failed to refresh catalog for Steam App ID"),
              std::vector<std::string>{"Failed to refresh catalog for Steam App ID []: Empty Steam App ID"});
    EXPECT_EQ(logLines(LogSeverity::INFO, "Successfully refreshed catalog for Steam App ID"),
              std::vector<std::string>{"Successfully refreshed catalog for Steam App ID [4711]"});
    ASSERT_TRUE(runOn(vel::foundation::getGlobalComputeQueue(), [] {}));
    ASSERT_TRUE(runOn(kernel(), [] {}));
}

// Messages still queued for the component when it goes reach no handler.
TEST_F(LibraryMessageHandlers, MessagesQueuedWhenTheComponentGoesReachNoHandler) {
    makeLibrary();
    startOnlineSession("u1");
    services.logger.clear();
    onKernel([&] {
        for (int i = 0; i < 3; ++i) {
            vel::foundation::messaging::Mailbox::broadcast(
                    std::make_shared<const ConcreteMessage<content::ReloadEntitlements>>(
                            content::ReloadEntitlements{EntitlementLoadTrigger::UserLogin, false, {}}));
        }
        vel::foundation::messaging::Mailbox::broadcast(
                std::make_shared<const ConcreteMessage<app::ApplicationStateChanged>>(app::ApplicationStateChanged{2}));
        library.reset();
    });
    ASSERT_TRUE(runOn(kernel(), [] {}));
    EXPECT_TRUE(logLines(LogSeverity::INFO, "Request refresh Entitlements").empty());
    EXPECT_TRUE(logLines(LogSeverity::INFO, "offline").empty());
}

// A wrapper handed a message of another type reports it and calls no handler.
TEST_F(LibraryMessageHandlers, AWrapperChecksTheMessagesType) {
    vel::foundation::testing::AssertRecorder asserts;
    library = std::make_unique<TestLibraryWithMailbox>(kernel(), false);
    library->registerMailbox();
    ASSERT_TRUE(waitUntil([&] { return !probe.payloads<content::CatalogStoreAdded>().empty(); }));
    startOnlineSession("u1");
    auto& mailbox = static_cast<TestLibraryWithMailbox&>(*library).mailbox();
    const auto wrong =
            std::make_shared<const ConcreteMessage<app::ApplicationStateChanged>>(app::ApplicationStateChanged{2});
    services.logger.clear();
    onKernel([&] { mailbox.dispatchToHandler(ConcreteMessage<content::ReloadEntitlements>::kPayloadTypeHash, wrong); });
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(asserts.reports()[0].message, "The TypeId is not the type hash");
    EXPECT_EQ(asserts.reports()[0].function, "get");
    EXPECT_TRUE(logLines(LogSeverity::INFO, "Request refresh Entitlements").empty());
    EXPECT_EQ(offlineSince(), std::chrono::steady_clock::time_point::max());
}

}  // namespace
}  // namespace library_test
