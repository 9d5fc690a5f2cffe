// What follows a refresh, on the library's queue with the real stores behind the stand-in: each
// gateway answer as it is told and returned, the end of a reload with its catalog fetches, the
// end of the cache load at sign-in on a fixed clock, and the completions still queued when the
// library goes.

#include "RefreshSupport.h"

#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/http/HttpClient.h>

#include <quarn/test/TestKit.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace library_test {
namespace {

using vel::LogSeverity;
using vel::services::HttpStatus;
using vel::services::localStorage::UserDataStorageResult;
using Failed = content::LoadEntitlementsFailed;
using contentlibrary_test::StandInReply;
using contentlibrary_test::waitUntil;

class LibraryRefreshHandling : public RefreshFixture {
protected:
    // The gateway's answer to one GET, as the HTTP client hands it over.
    vel::services::HttpResponse fetchFromGateway(const StandInReply& reply) {
        standIn.setRoute(kGateway, {reply});
        vel::services::HttpRequest request;
        request.url = standIn.origin() + "/proxy/commerce/pids/u1/refreshexternalentitlements?status=ACTIVE";
        auto answered = std::make_shared<std::promise<vel::services::HttpResponse>>();
        vel::services::executeHttpRequest(
                std::move(request), callbackQueue(),
                [answered](vel::services::HttpRequest&&, vel::services::HttpResponse&& response) {
                    answered->set_value(std::move(response));
                },
                VEL_SOURCE_LOCATION);
        auto future = answered->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }

    // Offers in the stand-in's catalog; only those of `held` in the store.
    void catalogOf(const std::vector<std::string>& ids, const std::vector<std::string>& held,
                   const json& replies = json::object()) {
        seedCatalog(held);
        json catalog = {{"offers", json::object()}, {"products", json::object()}, {"steam", json::object()}};
        for (const auto& id : ids) {
            catalog["offers"][id] = catalog_test::offer(id);
            catalog["products"][id] = catalog_test::product(id, "slug-" + id);
        }
        catalog["replies"] = replies;
        standIn.setCatalog(catalog);
    }

    // The offer ids of each catalog request from the mark on, each page sorted.
    std::vector<std::vector<std::string>> catalogRequests(size_t mark) const {
        std::vector<std::vector<std::string>> pages;
        const auto requests = standIn.requests("getLegacyCatalogDefs");
        for (size_t i = mark; i < requests.size(); ++i) {
            pages.push_back(
                    json::parse(requests[i].body).at("variables").at("offerIds").get<std::vector<std::string>>());
        }
        std::sort(pages.begin(), pages.end());
        return pages;
    }
    size_t catalogMark() const { return standIn.requests("getLegacyCatalogDefs").size(); }
    size_t reconciliations() const { return probe.payloads<content::EntitlementCacheUpdated>().size(); }
    size_t catalogQueriesEnded() const { return logLines(LogSeverity::INFO, "query [Catalog Query] ended").size(); }
    void setClock(int64_t seconds) {
        onKernel([&] { clock.clock.time = vel::SystemTimePoint(std::chrono::seconds(seconds)); });
    }
};

// One gateway answer each: what is logged, told and reported, and the status the refresh goes on
// with.
TEST_F(LibraryRefreshHandling, EachGatewayAnswer) {
    std::string body;
    for (int i = 0; i < 500; ++i) body.push_back(static_cast<char>('A' + i % 26));
    struct Case {
        const char* name;
        StandInReply reply;
        int rate;
        uint32_t told;
        bool errorSent;
        std::string correlationId;
    };
    const std::vector<Case> cases = {
            {"success with the roll failing", {200, "{}"}, 100, vel::isConfigurableBuild ? 404u : 200u, false, ""},
            {"success, rate 0", {200, "{}"}, 0, 200, false, ""},
            {"success, a negative rate", {200, "{}"}, -5, 200, false, ""},
            {"a long failure", {500, body, {{"x-merrow-sequence", "seq-7"}}}, 0, 500, true, "seq-7"},
            {"an empty failure", {503, ""}, 0, 503, true, ""},
            {"a failure with the roll failing", {502, "bad"}, 100, vel::isConfigurableBuild ? 404u : 502u, true, ""},
    };
    makeLibrary();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config().set("qa.extEntQueryFailureRate", c.rate, vel::config::ConfigScope::App);
        const auto response = fetchFromGateway(c.reply);
        outcomes.clear();
        services.logger.clear();
        const size_t mark = services.telemetry.events().size();
        HttpStatus returned = HttpStatus::Unknown;
        onKernel([&] {
            returned = impl().handleExternalEntitlementStatus(EntitlementLoadTrigger::DebugMenu, response);
        });

        EXPECT_EQ(static_cast<int>(returned), c.reply.status);
        const bool rolled = c.told != static_cast<uint32_t>(c.reply.status);
        EXPECT_EQ(logLines(LogSeverity::INFO, "External entitlement refresh completed"),
                  std::vector<std::string>{"External entitlement refresh completed with statusCode=[" +
                                           std::to_string(c.told) + "], fail purposefully: [" +
                                           (rolled ? "true" : "false") + "]"});
        const std::string head = c.reply.body.substr(0, 200);
        const auto told = outcomes.payloads<content::RefreshExternalEntitlementsStatus>();
        EXPECT_EQ(told, (std::vector<content::RefreshExternalEntitlementsStatus>{
                                {head, c.told, EntitlementLoadTrigger::DebugMenu}}));

        std::vector<json> sent;
        const auto events = services.telemetry.events();
        for (size_t i = mark; i < events.size(); ++i) sent.push_back(events[i].getParams());
        if (!c.errorSent) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(events[mark].getTaxonomy(), "entl.erro.msg");
        EXPECT_EQ(sent[0].at("command"), "external-ents");
        EXPECT_EQ(sent[0].at("code"), 0u);
        EXPECT_EQ(sent[0].at("estr"), head);
        EXPECT_EQ(sent[0].at("trigger"), "DebugMenu");
        EXPECT_EQ(sent[0].at("error_ext_code"), 0u);
        EXPECT_EQ(sent[0].at("correlation_id"), c.correlationId);
        EXPECT_EQ(sent[0].at("certfp"), std::string(40, '0'));
        EXPECT_TRUE(sent[0].at("dura").is_number_integer());
    }
}

// The status message's binary form, read back by python's struct.
TEST_F(LibraryRefreshHandling, TheStatusMessageOnTheWire) {
    makeLibrary();
    std::string body(300, 'x');
    body[0] = 'B';
    const auto response = fetchFromGateway({500, body});
    outcomes.clear();
    onKernel([&] { impl().handleExternalEntitlementStatus(EntitlementLoadTrigger::CacheTooOld, response); });
    const auto seen = outcomes.seen();
    ASSERT_EQ(seen.size(), 1u);
    auto packed = seen[0].message->serialize(0);
    ASSERT_TRUE(packed.isOk());
    const auto read = Quarn::Test::RunPython(
            "import struct, sys\n"
            "data = sys.stdin.buffer.read()\n"
            "(count,) = struct.unpack_from('<Q', data, 0)\n"
            "text = data[8:8 + count]\n"
            "status, trigger = struct.unpack_from('<Ii', data, 8 + count)\n"
            "assert len(data) == 8 + count + 8\n"
            "print(count, text[:1].decode(), text.count(b'x'), status, trigger)\n",
            {}, packed.peekUnchecked().payload);
    ASSERT_TRUE(read.ok()) << read.err;
    EXPECT_EQ(read.out,
              "200 B 199 500 " + std::to_string(static_cast<int>(EntitlementLoadTrigger::CacheTooOld)) + "\n");
}

TEST_F(LibraryRefreshHandling, AReloadThatCannotGoOn) {
    makeLibrary();
    startOnlineSession("u1");
    struct Case {
        const char* name;
        bool failed;
        bool loaded;
        bool offline;
        Failed::ErrorType error;
        std::vector<std::string> telemetry;
    };
    const std::vector<Case> cases = {
            {"the reload failed", true, false, false, Failed::ErrorType::OstrelStoreRefreshFailed, {}},
            {"no list for the user",
             false,
             false,
             false,
             Failed::ErrorType::OstrelStoreNotFound,
             {"OstrelStoreNotFound|handleOstrelStoreRefresh|AutoRefresh"}},
            {"offline meanwhile", false, true, true, Failed::ErrorType::Offline, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onKernel([&] {
            impl().mOstrelEntitlementStore->unloadUser();
            impl().mOfflineSince = std::chrono::steady_clock::time_point::max();
        });
        if (c.loaded) loadOstrel({ostrelItem("1", "OF-01")});
        if (c.offline) goOffline();
        probe.clear();
        services.logger.clear();
        const size_t mark = entlErrors().size();
        onKernel([&] {
            impl().handleOstrelStoreRefresh(c.failed ? vel::Result<void, std::string>(vel::makeError(std::string("x")))
                                                     : vel::Result<void, std::string>(vel::makeOk()),
                                            "u1", EntitlementLoadTrigger::AutoRefresh);
        });
        EXPECT_EQ(probe.payloads<Failed>(), (std::vector<Failed>{{c.error, EntitlementLoadTrigger::AutoRefresh}}));
        EXPECT_EQ(since(mark), c.telemetry);
        // No catalog query was started.
        EXPECT_TRUE(logLines(LogSeverity::INFO, "query [Catalog Query] starting").empty());
    }
}

// Which catalog fetches a finished reload starts, for which offers, and how often it reconciles.
TEST_F(LibraryRefreshHandling, AFinishedReloadFetchesTheCatalogThenReconciles) {
    struct Case {
        const char* name;
        EntitlementLoadTrigger trigger;
        bool luna;
        std::vector<std::vector<std::string>> pages;
        size_t reconciliations;
    };
    // OF-01 is held, the others missing; OF-03 is a Luna vault game, OF-05 a Steam one; the empty
    // offer id is never asked for. An offer the missing-offers fetch asked for already is not
    // asked for again by the fetch of all. Each case has offers of its own ("<case>-OF-01"), so
    // that what an earlier case fetched is never held.
    const std::vector<Case> cases = {
            {"a bad cache: missing ones, then the rest",
             EntitlementLoadTrigger::InvalidCacheLoad,
             false,
             {{"OF-01"}, {"OF-02", "OF-05"}},
             2},
            {"sign-in in Luna mode", EntitlementLoadTrigger::UserLogin, true, {{"OF-01"}, {"OF-02", "OF-03"}}, 2},
            {"sign-in", EntitlementLoadTrigger::UserLogin, false, {{"OF-01", "OF-02", "OF-05"}}, 1},
            {"another trigger", EntitlementLoadTrigger::AutoRefresh, false, {{"OF-01", "OF-02", "OF-05"}}, 1},
    };
    makeLibrary();
    startOnlineSession("u1");
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string prefix = std::to_string(i) + "-";
        config().set("app.mode", c.luna ? "luna" : "normal", vel::config::ConfigScope::App);
        catalogOf({prefix + "OF-01", prefix + "OF-02", prefix + "OF-03", prefix + "OF-05"}, {prefix + "OF-01"});
        loadOstrel({ostrelItem("1", prefix + "OF-01"), ostrelItem("2", prefix + "OF-02"),
                    ostrelItem("3", prefix + "OF-03", "LUNA_VAULT_GAME"), ostrelItem("4", ""),
                    ostrelItem("5", prefix + "OF-05", "STEAM")});
        probe.clear();
        services.logger.clear();
        const size_t mark = catalogMark();
        onKernel([&] { impl().handleOstrelStoreRefresh(vel::makeOk(), "u1", c.trigger); });
        ASSERT_TRUE(waitUntil([&] { return reconciliations() == c.reconciliations; }));
        ASSERT_TRUE(runOn(vel::foundation::getGlobalComputeQueue(), [] {}));
        ASSERT_TRUE(runOn(kernel(), [] {}));
        EXPECT_EQ(reconciliations(), c.reconciliations);
        auto pages = c.pages;
        for (auto& page : pages) {
            for (auto& id : page) id = prefix + id;
        }
        EXPECT_EQ(catalogRequests(mark), pages);
        EXPECT_TRUE(probe.payloads<Failed>().empty());
    }
}

TEST_F(LibraryRefreshHandling, AFailedCatalogFetchIsReportedAndStillReconciles) {
    makeLibrary();
    startOnlineSession("u1");
    // An answer that is no JSON fails at once, without the query's retries.
    catalogOf({"OF-01", "OF-02"}, {"OF-01"}, {{"OF-02", {{"status", 200}, {"body", "not json"}}}});
    loadOstrel({ostrelItem("1", "OF-01"), ostrelItem("2", "OF-02")});
    probe.clear();
    services.logger.clear();
    onKernel([&] { impl().handleOstrelStoreRefresh(vel::makeOk(), "u1", EntitlementLoadTrigger::AutoRefresh); });
    ASSERT_TRUE(waitUntil([&] { return reconciliations() == 1; }));
    std::vector<std::string> order;
    for (const std::string& type : probe.types()) {
        if (type == "LoadEntitlementsFailed" || type == "EntitlementCacheUpdated") order.push_back(type);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"LoadEntitlementsFailed", "EntitlementCacheUpdated"}));
    EXPECT_EQ(
            probe.payloads<Failed>(),
            (std::vector<Failed>{{Failed::ErrorType::CatalogStoreRefreshFailed, EntitlementLoadTrigger::AutoRefresh}}));
    // The catalog store's own text at WARN, on the library's queue just before the failure's line.
    std::vector<vel::foundation::testing::LogLine> onQueue;
    std::thread::id queueThread;
    const auto lines = services.logger.lines();
    for (const auto& line : lines) {
        if (line.message.find("failed to load entitlement due to [CatalogStoreRefreshFailed]") != std::string::npos)
            queueThread = line.thread;
    }
    for (const auto& line : lines) {
        if (line.thread == queueThread) onQueue.push_back(line);
    }
    const auto failure = std::find_if(onQueue.begin(), onQueue.end(), [](const auto& line) {
        return line.message.find("failed to load entitlement due to [CatalogStoreRefreshFailed]") != std::string::npos;
    });
    ASSERT_NE(failure, onQueue.end());
    ASSERT_NE(failure, onQueue.begin());
    EXPECT_EQ(std::prev(failure)->severity, LogSeverity::WARN);
    EXPECT_FALSE(std::prev(failure)->message.empty());
}

TEST_F(LibraryRefreshHandling, ACacheLoadThatFallsBack) {
    vel::foundation::testing::AssertRecorder asserts;
    makeLibrary();
    standIn.setRoute(kGateway, {{200, "{}"}});
    standIn.setRoute("getLegacyEntitlements", {ostrelPage({})});

    // A failed load: the full reload, from the gateway on.
    startOnlineSession("u1");
    onKernel([&] { impl().handleOstrelCacheLoaded("u1", UserDataStorageResult::StorageDoesNotExist); });
    EXPECT_EQ(logLines(LogSeverity::WARN, "Cache load"),
              std::vector<std::string>{"Ostrel Entitlement Cache load failed, moving to full reload"});
    ASSERT_TRUE(standIn.waitForRequests(kGateway, 1));
    ASSERT_TRUE(waitForContentRefresh(EntitlementLoadTrigger::InvalidCacheLoad));
    // Its reload ends in the library's first announcement; nothing of it is left after.
    ASSERT_TRUE(waitUntil([&] { return !probe.payloads<content::EntitlementDataLoaded>().empty(); }));
    ASSERT_TRUE(runOn(vel::foundation::getGlobalComputeQueue(), [] {}));
    ASSERT_TRUE(runOn(kernel(), [] {}));

    // Signed out meanwhile: only said.
    onKernel([&] { impl().mAuthInfo.reset(); });
    services.logger.clear();
    probe.clear();
    onKernel([&] { impl().handleOstrelCacheLoaded("u1", UserDataStorageResult::Success); });
    EXPECT_EQ(logLines(LogSeverity::WARN, ""),
              std::vector<std::string>{"Cache loaded and user was already logged out"});
    EXPECT_TRUE(logLines(LogSeverity::INFO, "").empty());
    EXPECT_TRUE(probe.types().empty());

    // Loaded, says the cache, yet there is no list: reported, then the full reload.
    startOnlineSession("u1");
    onKernel([&] { impl().mOstrelEntitlementStore->unloadUser(); });
    services.logger.clear();
    asserts.clear();
    const size_t sent = standIn.requests(kGateway).size();
    onKernel([&] { impl().handleOstrelCacheLoaded("u1", UserDataStorageResult::Success); });
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(reports[0].message, "The cache said it loaded yet no store was made.");
    EXPECT_EQ(reports[0].function, "handleOstrelCacheLoaded");
    EXPECT_EQ(logLines(LogSeverity::ERROR, "The cache said"),
              std::vector<std::string>{"The cache said it loaded yet no store was made, moving to full reload"});
    EXPECT_EQ(logLines(LogSeverity::INFO, "Requesting external entitlement refresh"),
              std::vector<std::string>{"Requesting external entitlement refresh with trigger=[InvalidCacheLoad]"});
    ASSERT_TRUE(standIn.waitForRequests(kGateway, sent + 1));
}

// The cached list's age on the fixed clock, against the maximum as it is clamped.
TEST_F(LibraryRefreshHandling, TheCachesAge) {
    struct Case {
        const char* name;
        std::optional<int32_t> maxAge;
        int64_t age;
        bool fresh;
        int64_t limit;  // in the warning
    };
    const std::vector<Case> cases = {
            {"just fresh", std::nullopt, 2591999, true, 0},
            {"exactly the maximum", std::nullopt, 2592000, false, 2592000},
            {"a larger maximum acts as thirty days", 3000000, 2592000, false, 2592000},
            {"a short maximum", 60, 60, false, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A library of its own, so that no reload of an earlier case is still under way, and
        // offers of its own, never held by an earlier case's catalog.
        const std::string prefix = "age" + std::to_string(c.age) + "-" + std::to_string(c.limit) + "-";
        destroyLibrary();
        makeLibrary();
        catalogOf({prefix + "OF-01", prefix + "OF-02", prefix + "OF-03"}, {prefix + "OF-01"});
        config().set("app.contentStoreCacheMaxLifetimeSeconds", c.maxAge ? std::to_string(*c.maxAge) : "2592000",
                     vel::config::ConfigScope::App);
        setClock(catalog_test::kNow);
        startOnlineSession("u1");
        // The cached list: refreshed at kNow. A Luna vault game is asked for here too.
        loadOstrel({ostrelItem("1", prefix + "OF-01"), ostrelItem("2", prefix + "OF-02"),
                    ostrelItem("3", prefix + "OF-03", "LUNA_VAULT_GAME"), ostrelItem("4", "")});
        // The reload each case starts is held back past the case.
        standIn.setRoute("getLegacyEntitlements", {ostrelPage({}, 3000)});
        setClock(catalog_test::kNow + c.age);
        probe.clear();
        services.logger.clear();
        const size_t mark = catalogMark();
        onKernel([&] { impl().handleOstrelCacheLoaded("u1", UserDataStorageResult::Success); });

        const auto warnings = logLines(LogSeverity::WARN, "cache failed age check");
        if (!c.fresh) {
            EXPECT_EQ(warnings,
                      std::vector<std::string>{"Ostrel store cache failed age check. age=[" + std::to_string(c.age) +
                                               "], max=[" + std::to_string(c.limit) + "]"});
            EXPECT_EQ(contentRefreshes(EntitlementLoadTrigger::CacheTooOld), 1u);
            EXPECT_EQ(contentRefreshes(EntitlementLoadTrigger::UserLogin), 0u);
            EXPECT_TRUE(logLines(LogSeverity::INFO, "query [Catalog Query] starting").empty());
            continue;
        }
        EXPECT_TRUE(warnings.empty());
        EXPECT_EQ(contentRefreshes(EntitlementLoadTrigger::CacheTooOld), 0u);
        // The reload first, then the missing offers, then one reconciliation with UserLogin.
        const auto& lines = services.logger.lines();
        const auto at = [&](const std::string& text) {
            return std::find_if(lines.begin(), lines.end(),
                                [&](const auto& line) { return line.message.find(text) != std::string::npos; }) -
                   lines.begin();
        };
        EXPECT_LT(at("reloadEntitlements() called with trigger=[UserLogin]"), at("query [Catalog Query] starting"));
        ASSERT_TRUE(waitUntil([&] { return reconciliations() == 1; }));
        EXPECT_EQ(catalogRequests(mark), (std::vector<std::vector<std::string>>{{prefix + "OF-02", prefix + "OF-03"}}));
        // The cached list with its new catalog entries; the vault game was fetched, and is left
        // out by the reconciliation's own filter outside Luna mode.
        EXPECT_EQ(probe.payloads<content::EntitlementCacheUpdated>().at(0).offerKeys.size(), 2u);
    }
}

// Completions still queued when the library goes: none of them runs, nothing is announced.
TEST_F(LibraryRefreshHandling, NothingRunsAfterTheLibraryWent) {
    constexpr int kHeldMs = 1500;
    makeLibrary();
    startOnlineSession("u1");
    setInt("app.retryLoadEntitlementDelayMS", kHeldMs);
    catalogOf({"OF-01", "OF-02", "OF-03"}, {"OF-01"});
    loadOstrel({ostrelItem("1", "OF-01"), ostrelItem("2", "OF-02"), ostrelItem("3", "OF-03")});
    // Every catalog answer and the reload are held back; the gateway fails at once.
    json catalog = {{"offers", json::object()}, {"products", json::object()}, {"steam", json::object()}};
    for (const std::string id : {"OF-01", "OF-02", "OF-03"}) {
        catalog["offers"][id] = catalog_test::offer(id);
        catalog["products"][id] = catalog_test::product(id, "slug-" + id);
        catalog["replies"][id] = {{"delayMs", kHeldMs}};
    }
    standIn.setCatalog(catalog);
    standIn.setRoute("getLegacyEntitlements", {ostrelPage({}, kHeldMs)});
    standIn.setRoute(kGateway, {{500, ""}});
    const size_t catalogSent = catalogMark();
    const size_t endedBefore = catalogQueriesEnded();
    onKernel([&] {
        // A and B, then C with the reload callback, then the gateway refresh.
        impl().handleOstrelStoreRefresh(vel::makeOk(), "u1", EntitlementLoadTrigger::InvalidCacheLoad);
        impl().handleOstrelCacheLoaded("u1", UserDataStorageResult::Success);
        impl().refreshEntitlements(EntitlementLoadTrigger::AutoRefresh, true, vel::domain::model::ContentId());
    });
    // The gateway answered: its retry waits on a timer.
    ASSERT_TRUE(waitUntil([&] { return reportedStatuses().size() == 1; }));
    ASSERT_TRUE(standIn.waitForRequests("getLegacyEntitlements", 2));
    ASSERT_TRUE(standIn.waitForRequests("getLegacyCatalogDefs", catalogSent + 2));
    const size_t catalogQueries = standIn.requests("getLegacyCatalogDefs").size() - catalogSent;

    destroyLibrary();
    const size_t seenMark = probe.seen().size();
    const size_t logMark = services.logger.lines().size();
    const size_t gatewayMark = standIn.requests(kGateway).size();
    // The catalog store outlives the library: its queries end and post their completions.
    ASSERT_TRUE(
            waitUntil([&] { return catalogQueriesEnded() >= endedBefore + catalogQueries; }, std::chrono::seconds(30)));
    ASSERT_TRUE(runOn(vel::foundation::getGlobalComputeQueue(), [] {}));
    ASSERT_TRUE(runOn(kernel(), [] {}));
    ASSERT_TRUE(runOn(kernel(), [] {}));
    EXPECT_EQ(probe.seen().size(), seenMark);
    const auto lines = services.logger.lines();
    for (size_t i = logMark; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].message.find("Reconcile Stores Called"), std::string::npos);
        EXPECT_EQ(lines[i].message.find("requestContentRefresh()"), std::string::npos);
        EXPECT_EQ(lines[i].message.find("failed to load entitlement"), std::string::npos);
    }
    EXPECT_EQ(standIn.requests(kGateway).size(), gatewayMark);
}

}  // namespace
}  // namespace library_test
