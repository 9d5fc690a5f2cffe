// The Ostrel entitlement store against the GraphQL stand-in and the real local storage: a paged
// reload as the backend sees it, its failures, one reload per user, the "NS" cache read back by
// local storage's own reader and by a second store, and trial-time updates.

#include "GraphQLStandIn.h"

#include <vel/components/contentLibrary/OstrelEntitlementStore.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/FixedClock.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/services/localStorage/LocalStorage.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace contentlibrary_test;
using nlohmann::json;
using vel::components::contentLibrary::OstrelEntitlementStore;
using vel::domain::model::OfferId;
using vel::domain::model::auth::AuthInfo;
using vel::domain::model::content::EntitlementLoadTrigger;
using vel::domain::model::content::OstrelEntitlement;
using vel::services::localStorage::UserDataStorageResult;
namespace ls = vel::services::localStorage;

// Names the operation both when replies are installed and when requests are counted, so the
// request counts below cover this query alone.
constexpr const char* kOperation = "getLegacyEntitlements";
// Set by the cache test for the child process it starts: the first hands over the storage folder,
// which SetUp reads, and the second the file the child writes its result to.
constexpr const char* kRootVariable = "QUARN_TEST_NS_ROOT";
constexpr const char* kOutVariable = "QUARN_TEST_NS_OUT";
// 2026-12-30 12:00:00 UTC.
constexpr int64_t kNowSeconds = 1798632000;

// One entitlement as the backend sends it, with 18 fields. Without a trial argument the field is a
// JSON null, which the store reports as -1 unless another item of the same offer carries a time.
json item(const std::string& id, const std::string& offer, json trial = nullptr) {
    return {{"cdKey", nullptr},
            {"entitlementTag", "ONLINE_ACCESS"},
            {"entitlementType", "DEFAULT"},
            {"externalType", nullptr},
            {"grantDate", "2023-04-05T06:07:08"},
            {"groupName", nullptr},
            {"id", id},
            {"isSubscription", false},
            {"isSubscriptionExpired", false},
            {"lastModifiedDate", nullptr},
            {"ambrelPermissions", "0"},
            {"productId", offer},
            {"status", "ACTIVE"},
            {"statusReasonCode", nullptr},
            {"terminationDate", nullptr},
            {"trialTimeRemainingSeconds", trial},
            {"useCount", 0},
            {"version", 1}};
}

// A vector, so that one item still makes an array.
StandInReply pageReply(const std::vector<json>& items, const std::string& next = "") {
    // A non-empty next makes the store ask for another page with that cursor; the default empty
    // string ends the paging.
    return {200, json{{"data", {{"me", {{"legacyEntitlements", {{"items", json(items)}, {"next", next}}}}}}}}.dump()};
}

// The query text is compared with the request as a whole, so a change to the store's query, even
// in white space, needs the same change in the fixture.
std::string fixtureQuery() {
    return Quarn::Test::ReadFile(
            (std::filesystem::path(CONTENTLIBRARY_TEST_DIR) / "fixtures" / "getLegacyEntitlements.graphql").string());
}

// Runs the store on the callback queue while the test's thread waits. Helpers that return a value
// use EXPECT rather than ASSERT, because a gtest ASSERT can stand only in a function returning
// void.
class OstrelStoreTest : public StandInFixture {
protected:
    using Outcome = vel::Result<void, std::string>;

    // The store's cache loads and saves go through the global I/O queue, which the helpers drain
    // and one test blocks on purpose.
    std::vector<vel::foundation::WorkQueueParams> extraQueues() const override {
        return {vel::foundation::WorkQueueParams("global-io")};
    }

    // The folder override and the fixed clock come before makeStore, so the store works in the
    // temporary folder and sees the fixed time from its first call.
    void SetUp() override {
        StandInFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // checked here before anything is built on it.
        if (HasFatalFailure()) return;
        // A child process of the cache test works in its parent's folder.
        const char* root = std::getenv(kRootVariable);
        vel::PlatformUtils::setSpecialPathOverrides(
                {{vel::foundation::SpecialDirectory::LocalApplicationSupport,
                  (root != nullptr ? std::string(root) : mRoot.path()) + "/common"}});
        // The clock counts in microseconds while the store's lastRefresh is in seconds, hence the
        // factor: 1798632000 s becomes 1798632000000000 µs and is read back as kNowSeconds.
        vel::foundation::utils::Singleton<vel::IClock>::createDerived<vel::foundation::testing::FixedClock>(
                kNowSeconds * 1'000'000);
        store = makeStore();
    }

    // Undoes SetUp in reverse: the store goes first, while its queue, the clock and the folder
    // override still stand. The pointer is null when a test has destroyed the store itself.
    void TearDown() override {
        if (store) destroy(store);
        vel::foundation::utils::Singleton<vel::IClock>::destroy();
        vel::PlatformUtils::setSpecialPathOverrides({});
        StandInFixture::TearDown();
    }

    // Every store made here adds to the same counter, so a test that makes a second store resets
    // changed before counting again.
    std::unique_ptr<OstrelEntitlementStore> makeStore() {
        auto made = std::make_unique<OstrelEntitlementStore>(callbackQueue());
        made->mChanged.addListener({[this] { ++changed; }, vel::foundation::Event<>::nextId(), VEL_SOURCE_LOCATION});
        return made;
    }

    // On the store's queue, as its owner does.
    void destroy(std::unique_ptr<OstrelEntitlementStore>& target) {
        // Capturing by reference works because runOn returns after the task has run; the helpers
        // below rely on the same thing.
        ASSERT_TRUE(runOn(callbackQueue(), [&] { target.reset(); }));
    }

    // The user id selects both the loaded store and the cache document; the token comes back in
    // the requests as "Bearer tok".
    static AuthInfo auth(const std::string& user = "u1") {
        AuthInfo info;
        info.authenticated = true;
        info.userId = user;
        info.accessToken = vel::domain::model::auth::AccessToken("tok");
        return info;
    }

    // Starts a reload on the store's queue; the future holds its one outcome.
    std::shared_future<Outcome> startReload(const std::string& user = "u1",
                                            EntitlementLoadTrigger trigger = EntitlementLoadTrigger::UserLogin) {
        // Shared, because the callback runs after this function has returned. It also checks that
        // there is one outcome: a second set_value would throw std::future_error.
        auto done = std::make_shared<std::promise<Outcome>>();
        EXPECT_TRUE(runOn(callbackQueue(), [&, done] {
            store->reloadEntitlements([done](Outcome result) { done->set_value(std::move(result)); }, auth(user),
                                      trigger);
        }));
        return done->get_future().share();
    }

    Outcome reload(const std::string& user = "u1") {
        auto outcome = startReload(user);
        EXPECT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // The rest of the finished reload's turn (its change notice, after the callbacks) has run,
        // and the save it queued has been written, once this returns.
        EXPECT_TRUE(runOn(callbackQueue(), [] {}));
        // Drained after the callback queue, since the save is pushed during the turn that the line
        // above waits out. In the other order this could return before the file is written.
        EXPECT_TRUE(runOn(vel::foundation::getGlobalIoQueue(), [] {}));
        return outcome.get();
    }

    // The error value tells two cases apart: true while a reload of that user is in flight, false
    // when the user is simply not loaded. The optional gives the queue's task a place to build the
    // Result.
    vel::Result<std::pair<std::vector<OstrelEntitlement>, int64_t>, bool> entitlements(const std::string& user = "u1") {
        std::optional<vel::Result<std::pair<std::vector<OstrelEntitlement>, int64_t>, bool>> found;
        EXPECT_TRUE(runOn(callbackQueue(), [&] { found.emplace(store->getUserEntitlements(user)); }));
        return std::move(*found);
    }

    // Waits for a completion that comes back through the callback queue, so it has to be called
    // from the test's thread; on that queue it would block the very turn it waits for.
    UserDataStorageResult loadCache(OstrelEntitlementStore& target, const std::string& user = "u1") {
        auto done = std::make_shared<std::promise<UserDataStorageResult>>();
        EXPECT_TRUE(runOn(callbackQueue(), [&, done] {
            target.loadCacheForUser(user, [done](UserDataStorageResult result) { done->set_value(result); });
        }));
        auto future = done->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }

    // The user's "NS" document as local storage reads it.
    static vel::Result<json, UserDataStorageResult> cacheFile(const std::string& user = "u1") {
        // Lets a save that is already queued finish first, so a caller can read the file straight
        // after an update such as setTrialTimeRemaining.
        EXPECT_TRUE(runOn(vel::foundation::getGlobalIoQueue(), [] {}));
        ls::SerializationConfigBase config;
        config.category = "NS";
        config.userId = ls::UserId(user);
        return ls::resolveAndLoadUserDataStorage(config);
    }

    // The list grows through the whole test, so a caller that looks at one step compares the count
    // before and after it.
    std::vector<vel::foundation::TelemetryEvent> events(const std::string& taxonomy) const {
        std::vector<vel::foundation::TelemetryEvent> found;
        for (const auto& event : services.telemetry.events()) {
            if (event.getTaxonomy() == taxonomy) found.push_back(event);
        }
        return found;
    }

    static json variablesOf(const StandInRequest& request) { return json::parse(request.body).at("variables"); }

    Quarn::Test::TempDir mRoot;
    std::unique_ptr<OstrelEntitlementStore> store;
    // Atomic because the listener runs on the callback queue and the tests read it on their own
    // thread. It is declared after store and so is destroyed before it; TearDown has reset the
    // store by then.
    std::atomic<int> changed{0};
};

class OstrelStoreReload : public OstrelStoreTest {};

// Pages of 2, 2 and 1 items make one reload. Five items arrive and four are kept, because item 4
// names no offer; the store, the cache file, the telemetry and the log are then checked against
// that.
TEST_F(OstrelStoreReload, ThreePagesAsTheBackendSeesThem) {
    standIn.setRoute(kOperation, {pageReply({item("1", "A", 3600), item("2", "B")}, "c1"),
                                  pageReply({item("3", "A"), item("4", "")}, "c2"), pageReply({item("5", "C")})});
    const Outcome outcome = reload();
    ASSERT_TRUE(outcome.isOk()) << outcome.peekErrorUnchecked();

    const auto requests = standIn.requests(kOperation);
    ASSERT_EQ(requests.size(), 3u);
    const std::string query = fixtureQuery();
    // The first request must leave "next" out altogether, not send it empty; each later one
    // repeats the cursor of the page before it.
    const std::vector<std::optional<std::string>> cursors = {std::nullopt, "c1", "c2"};
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer tok");
        const json body = json::parse(requests[i].body);
        EXPECT_EQ(body.at("query").get<std::string>(), query);
        const json variables = body.at("variables");
        EXPECT_EQ(variables.at("limit"), 100);
        EXPECT_EQ(variables.at("storeFronts"), json({"Quarn", "EPIC", "STEAM"}));
        EXPECT_EQ(variables.contains("next"), cursors[i].has_value());
        if (cursors[i]) {
            EXPECT_EQ(variables.value("next", ""), *cursors[i]);
        }
    }

    const auto loaded = entitlements();
    ASSERT_TRUE(loaded.isOk());
    const auto& [list, lastRefresh] = loaded.peekUnchecked();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(lastRefresh, kNowSeconds);
    std::vector<std::string> offers;
    for (const auto& e : list) offers.push_back(e.offerId.get());
    // The backend's order is kept across pages, and two entitlements for the same offer both stay.
    EXPECT_EQ(offers, (std::vector<std::string>{"A", "B", "A", "C"}));
    EXPECT_EQ(list[0].trialTimeRemainingSeconds, 3600);
    // Item 3 arrived with a null trial time and takes the 3600 of item 1, as both are for offer A.
    // B has no time from any item and stays at -1.
    EXPECT_EQ(list[2].trialTimeRemainingSeconds, 3600);
    EXPECT_EQ(list[1].trialTimeRemainingSeconds, -1);
    // The notice is fired once for the finished reload, not once a page.
    EXPECT_EQ(changed.load(), 1);

    const auto file = cacheFile();
    ASSERT_TRUE(file.isOk());
    const json& document = file.peekUnchecked();
    EXPECT_EQ(document.at("schema").at("version"), 2);
    EXPECT_EQ(document.at("lastRefresh"), kNowSeconds);
    ASSERT_EQ(document.at("entitlements").size(), 4u);
    // One field more than the 18 the backend sends. The count is the same for records with and
    // without a trial time, so an absent value does not shorten a record.
    for (const auto& record : document.at("entitlements")) EXPECT_EQ(record.size(), 19u);

    const auto succeeded = events("entl.load.succ");
    ASSERT_EQ(succeeded.size(), 1u);
    const json& params = succeeded[0].getParams();
    // Counts the items received, including the one without an offer, so it is 5 where the store
    // holds 4.
    EXPECT_EQ(params.at("size"), 5);
    EXPECT_EQ(params.at("command"), "ostrel-welk");
    EXPECT_EQ(params.at("trigger"), "UserLogin");
    EXPECT_GE(params.at("dura").get<int64_t>(), 0);
    EXPECT_TRUE(events("entl.erro.crit").empty());
    // The INFO line belongs to the reload and appears once; the VERBOSE line belongs to the
    // request and appears once for each of the three pages.
    EXPECT_EQ(logLines(vel::LogSeverity::INFO, "reloadEntitlements() called with trigger=[UserLogin]").size(), 1u);
    EXPECT_EQ(logLines(vel::LogSeverity::VERBOSE, "OstrelEntitlementStore::sendRequest called with trigger=[UserLogin]")
                      .size(),
              3u);
}

// An unset page size gives 100, values below 1 are raised to 1 (0 and -5 both send 1), and 250
// goes out unchanged. In "luna" mode storeFronts is a plain string instead of an array.
TEST_F(OstrelStoreReload, PageSizeAndStoreFrontsFromTheSettings) {
    struct Case {
        std::optional<int> pageSize;
        bool luna;
        int limit;
        json storeFronts;
    };
    // The unset case has to stay first: the loop sets the page size but does not clear it, so a
    // later case without one would inherit the value before it.
    const std::vector<Case> cases = {{std::nullopt, false, 100, {"Quarn", "EPIC", "STEAM"}},
                                     {0, false, 1, {"Quarn", "EPIC", "STEAM"}},
                                     {-5, false, 1, {"Quarn", "EPIC", "STEAM"}},
                                     {250, true, 250, "Quarn"}};
    standIn.setRoute(kOperation, {pageReply({item("1", "A")})});
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        if (c.pageSize) config().set("graphql.entitlementsQueryPageSize", *c.pageSize, vel::config::ConfigScope::App);
        config().set("app.mode", c.luna ? "luna" : "normal", vel::config::ConfigScope::App);
        ASSERT_TRUE(reload().isOk());
        const auto requests = standIn.requests(kOperation);
        // The request list is cumulative and a reload takes one page here, so it must have grown
        // by exactly one.
        ASSERT_EQ(requests.size(), ++sent);
        const json variables = variablesOf(requests.back());
        EXPECT_EQ(variables.at("limit"), c.limit);
        EXPECT_EQ(variables.at("storeFronts"), c.storeFronts);
    }
}

class OstrelStoreFailures : public OstrelStoreTest {};

// Each way a reload can fail must give its own error text and telemetry code, send the expected
// number of requests, fire no change and leave the entitlements of the earlier good reload in
// place.
TEST_F(OstrelStoreFailures, AFailedPageEndsTheReloadAndKeepsTheStore) {
    std::string parseError;
    // Takes the message from the JSON library itself, so the expected text follows the library's
    // wording instead of being spelled out here.
    try {
        const json parsed = json::parse("<html>busy</html>");
        ADD_FAILURE() << parsed.dump();
    } catch (const json::exception& e) {
        parseError = e.what();
    }
    const std::string noMe = R"({"data":{"me":{}}})";
    // error is compared as a whole, and requests counts what this one reload sent, retries
    // included.
    struct Case {
        const char* name;
        std::vector<StandInReply> replies;
        std::string error;
        std::optional<unsigned> code;  // of "entl.erro.crit"; none when no event is sent
        size_t requests;
        bool configurableOnly = false;
    };
    // The code is the HTTP status for a failed query (500), 0 for a JSON problem, 1 for an id that
    // is no number and 2 for one out of range. The first case sends 4 requests: page 1, then three
    // tries at page 2. The repeated cursor ends after 2, when the page asked for with c1 names c1
    // again; following it would loop. "stoull" is the text libstdc++ puts in its conversion
    // exceptions.
    const std::vector<Case> cases = {
            {"page 2 fails three times",
             {pageReply({item("7", "X")}, "c1"), {500, "down"}},
             "Ostrel entitlement query failed",
             500u,
             4},
            {"not JSON", {{200, "<html>busy</html>"}}, parseError, 0u, 1},
            {"no entitlements object", {{200, noMe}}, noMe, 0u, 1},
            {"a repeated cursor",
             {pageReply({item("7", "X")}, "c1"), pageReply({item("8", "Y")}, "c1")},
             "Ostrel entitlement paging repeated the cursor [c1]",
             std::nullopt,
             2},
            {"an id beyond 64 bits", {pageReply({item("99999999999999999999", "X")})}, "stoull", 2u, 1},
            {"an id without digits", {pageReply({item("x", "X")})}, "stoull", 1u, 1},
            {"a 32-bit field beyond its range",
             {pageReply({[] {
                 json bad = item("7", "X");
                 // 2 to the power of 40: a valid 64-bit JSON integer that must be refused rather
                 // than cut down, since its low 32 bits are all zero and would pass for a use
                 // count of 0.
                 bad["useCount"] = 1099511627776LL;
                 return bad;
             }()})},
             "[json.exception.out_of_range.406] number overflow: [useCount] 1099511627776 does not fit 32 bits",
             0u,
             1},
    };
    // The store a failed reload must leave in place.
    standIn.setRoute(kOperation, {pageReply({item("1", "A")})});
    ASSERT_TRUE(reload().isOk());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests, events and changes all add up over the cases, so each is noted before the
        // reload and compared as a difference.
        const size_t before = standIn.requests(kOperation).size();
        const size_t critical = events("entl.erro.crit").size();
        const int changes = changed.load();
        standIn.setRoute(kOperation, c.replies);
        const Outcome outcome = reload();
        ASSERT_TRUE(outcome.isError());
        EXPECT_EQ(outcome.peekErrorUnchecked(), c.error);
        EXPECT_EQ(standIn.requests(kOperation).size() - before, c.requests);
        const auto criticalEvents = events("entl.erro.crit");
        EXPECT_EQ(criticalEvents.size() - critical, c.code ? 1u : 0u);
        // Without a new event, back() would be one left by an earlier case, or would not exist at
        // all.
        if (c.code && criticalEvents.size() > critical) {
            const json& params = criticalEvents.back().getParams();
            EXPECT_EQ(params.at("code"), *c.code);
            EXPECT_EQ(params.at("command"), "ostrel-welk");
            EXPECT_EQ(params.at("trigger"), "UserLogin");
            EXPECT_EQ(params.at("correlation_id"), "");
            EXPECT_EQ(params.at("certfp"), std::string(40, '0'));
        }
        EXPECT_EQ(changed.load(), changes);
        // The failing pages carry offers X and Y, so finding A alone shows that not even a page
        // that had arrived intact was merged in.
        const auto kept = entitlements();
        ASSERT_TRUE(kept.isOk());
        ASSERT_EQ(kept.peekUnchecked().first.size(), 1u);
        EXPECT_EQ(kept.peekUnchecked().first[0].offerId.get(), "A");
    }
}

// The route holds a good reply, so the failure can come only from the rate of 100 percent. It
// reports neither a critical event nor a success, and as nothing was loaded before, the user stays
// unloaded.
TEST_F(OstrelStoreFailures, TheFailureRateFailsWithoutTelemetry) {
    if (!vel::isConfigurableBuild) GTEST_SKIP() << "the QA failure rate is read only in configurable builds";
    standIn.setRoute(kOperation, {pageReply({item("1", "A")})});
    config().set("qa.ostrelQueryFailureRate", 100, vel::config::ConfigScope::App);
    const Outcome outcome = reload();
    ASSERT_TRUE(outcome.isError());
    EXPECT_EQ(outcome.peekErrorUnchecked(), "intentional error");
    EXPECT_TRUE(events("entl.erro.crit").empty());
    EXPECT_TRUE(events("entl.load.succ").empty());
    EXPECT_EQ(logLines(vel::LogSeverity::DEBUG, "intentionally fail").size(), 1u);
    EXPECT_TRUE(entitlements().isError());
}

// Two further calls are made while the first reload runs: one in the same turn, one from inside
// its callback. Both are dropped with a WARN naming their trigger, and their callbacks are not
// run, so a caller cannot count on an answer from a skipped call.
TEST_F(OstrelStoreFailures, OneReloadPerUserAtATime) {
    const std::string warn =
            "reloadEntitlements() was called while it was already in progress, skipping call "
            "trigger=[";
    StandInReply slow = pageReply({item("1", "A")});
    // Keeps the first reload in flight while the calls that must be turned away are made.
    slow.delayMs = 200;
    standIn.setRoute(kOperation, {slow});
    std::atomic<int> secondCalls{0};
    std::atomic<int> askedCalls{0};
    auto done = std::make_shared<std::promise<Outcome>>();
    ASSERT_TRUE(runOn(callbackQueue(), [&, done] {
        store->reloadEntitlements(
                [&, done](Outcome result) {
                    // Still in flight while its callbacks run: this one is turned away too.
                    store->reloadEntitlements([&](Outcome) { ++askedCalls; }, auth(), EntitlementLoadTrigger::Spa);
                    // Comes after the nested call, because the test's thread goes on as soon as
                    // the value is set.
                    done->set_value(std::move(result));
                },
                auth(), EntitlementLoadTrigger::UserLogin);
        store->reloadEntitlements([&](Outcome) { ++secondCalls; }, auth(), EntitlementLoadTrigger::DebugMenu);
        // In the same turn of the queue: no answer can have been handled yet.
        const auto during = store->getUserEntitlements("u1");
        // The error value is true for the user being loaded; for a user nobody asked for, below,
        // it is false.
        EXPECT_TRUE(during.isError() && during.peekErrorUnchecked());
        const auto other = store->getUserEntitlements("someone-else");
        EXPECT_TRUE(other.isError() && !other.peekErrorUnchecked());
    }));

    auto future = done->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(future.get().isOk());
    // The change notice is fired after the callbacks, so the future alone does not show that it
    // has happened. This waits for the rest of that turn before changed is read.
    ASSERT_TRUE(runOn(callbackQueue(), [] {}));
    EXPECT_EQ(secondCalls.load(), 0);
    EXPECT_EQ(askedCalls.load(), 0);
    EXPECT_EQ(logLines(vel::LogSeverity::WARN, warn + "DebugMenu]").size(), 1u);
    EXPECT_EQ(logLines(vel::LogSeverity::WARN, warn + "Spa]").size(), 1u);
    EXPECT_EQ(standIn.requests(kOperation).size(), 1u);
    EXPECT_TRUE(entitlements("u1").isOk());
    EXPECT_EQ(changed.load(), 1);
}

// The child process is started with a --gtest_filter that spells this suite's name, so the two
// have to be renamed together.
class OstrelStoreCache : public OstrelStoreTest {};

// The saved document is loaded twice, by a child process and by a new store in this one. The
// serialized form serves as the common measure, since it can be compared across processes.
TEST_F(OstrelStoreCache, ASecondStoreLoadsWhatTheFirstSaved) {
    standIn.setRoute(kOperation, {pageReply({item("1", "A", 60), item("2", "B")})});
    ASSERT_TRUE(reload().isOk());
    const auto saved = entitlements();
    ASSERT_TRUE(saved.isOk());
    const std::string expected = vel::domain::serialize::content::serializeOstrelStore(
            saved.peekUnchecked().first, static_cast<uint64_t>(saved.peekUnchecked().second));

    // Another process reads the file this one wrote.
    const std::string out = mRoot / "child.json";
    // Runs this same test program again. The target is a DISABLED_ test, so that ordinary runs
    // pass it over, and it needs the extra flag to run here. reload() has already waited for the
    // save, so the file is there.
    const auto child = Quarn::Test::RunCommand({"env", std::string(kRootVariable) + "=" + mRoot.path(),
                                                std::string(kOutVariable) + "=" + out, Quarn::Test::SelfPath(),
                                                "--gtest_filter=OstrelStoreCache.DISABLED_ChildLoadsTheCache",
                                                "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(child.ok()) << child.out << child.err;
    EXPECT_EQ(Quarn::Test::ReadFile(out), expected);

    // So does another store of this one, with another clock reading: lastRefresh is the saved one.
    destroy(store);
    vel::foundation::utils::Singleton<vel::IClock>::destroy();
    // With the clock at 0, a lastRefresh of kNowSeconds can have come only from the file.
    vel::foundation::utils::Singleton<vel::IClock>::createDerived<vel::foundation::testing::FixedClock>(0);
    store = makeStore();
    changed = 0;
    // A new store reads nothing by itself; the cache arrives with loadCacheForUser.
    EXPECT_TRUE(entitlements().isError());
    EXPECT_EQ(loadCache(*store), UserDataStorageResult::Success);
    const auto loaded = entitlements();
    ASSERT_TRUE(loaded.isOk());
    EXPECT_EQ(loaded.peekUnchecked().first, saved.peekUnchecked().first);
    EXPECT_EQ(loaded.peekUnchecked().second, kNowSeconds);
    EXPECT_EQ(changed.load(), 1);

    // unloadUser drops it without an event.
    ASSERT_TRUE(runOn(callbackQueue(), [&] { store->unloadUser(); }));
    EXPECT_TRUE(entitlements().isError());
    EXPECT_EQ(changed.load(), 1);
}

// Run by the test above, in a process of its own: what it loaded, as a cache document.
TEST_F(OstrelStoreCache, DISABLED_ChildLoadsTheCache) {
    const char* out = std::getenv(kOutVariable);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(loadCache(*store), UserDataStorageResult::Success);
    const auto loaded = entitlements();
    ASSERT_TRUE(loaded.isOk());
    Quarn::Test::WriteFile(out,
                           vel::domain::serialize::content::serializeOstrelStore(
                                   loaded.peekUnchecked().first, static_cast<uint64_t>(loaded.peekUnchecked().second)));
}

// The current schema version is 2. A document marked 1 must be refused with no change fired, and
// the entitlements already loaded must stay.
TEST_F(OstrelStoreCache, ADocumentOfAnotherVersionLeavesTheStore) {
    standIn.setRoute(kOperation, {pageReply({item("1", "A")})});
    ASSERT_TRUE(reload().isOk());
    ls::SerializationConfigBase config;
    config.category = "NS";
    config.userId = ls::UserId("u1");
    // An empty list refreshed at 5 differs from the loaded store in both respects, so accepting it
    // by mistake would show as 0 entitlements or a lastRefresh of 5.
    json document = json::parse(vel::domain::serialize::content::serializeOstrelStore({}, 5));
    document["schema"]["version"] = 1;
    // Written directly from the test's thread; the store's own save cannot overwrite it, as
    // reload() has waited for that one.
    ASSERT_TRUE(ls::resolveAndSaveUserDataStorage(config, document, true).isOk());

    const int changes = changed.load();
    const auto result = loadCache(*store);
    EXPECT_NE(result, UserDataStorageResult::Success);
    const auto kept = entitlements();
    ASSERT_TRUE(kept.isOk());
    ASSERT_EQ(kept.peekUnchecked().first.size(), 1u);
    EXPECT_EQ(kept.peekUnchecked().second, kNowSeconds);
    EXPECT_EQ(changed.load(), changes);

    // No file at all: local storage's code, the store as it was.
    EXPECT_NE(loadCache(*store, "nobody"), UserDataStorageResult::Success);
    EXPECT_TRUE(entitlements().isOk());
}

// The load is stuck in the I/O queue when its store is destroyed. Once released it still runs, but
// its completion must neither call the callback nor fire a change.
TEST_F(OstrelStoreCache, AStoreDestroyedWithALoadQueuedIsNeverTouched) {
    standIn.setRoute(kOperation, {pageReply({item("1", "A")})});
    ASSERT_TRUE(reload().isOk());
    // Holds the file-system queue so that the load waits behind it.
    std::promise<void> release;
    // The task holds its own copy of the future. Should an assertion end the test early,
    // destroying the promise makes the future ready too, so the queue does not stay blocked.
    std::shared_future<void> released = release.get_future().share();
    vel::foundation::getGlobalIoQueue().push(
            vel::foundation::WrappedTask<void()>([released] { released.wait(); }, VEL_SOURCE_LOCATION));
    std::atomic<int> calls{0};
    ASSERT_TRUE(
            runOn(callbackQueue(), [&] { store->loadCacheForUser("u1", [&](UserDataStorageResult) { ++calls; }); }));
    destroy(store);
    release.set_value();
    // The load and then its completion have had their turn.
    ASSERT_TRUE(runOn(vel::foundation::getGlobalIoQueue(), [] {}));
    ASSERT_TRUE(runOn(callbackQueue(), [] {}));
    EXPECT_EQ(calls.load(), 0);
    // The one change is that of the reload at the start.
    EXPECT_EQ(changed.load(), 1);
}

// A save is refused with a WARN when no user is loaded or when it names another user, and the
// second case leaves no file behind for u2.
TEST_F(OstrelStoreCache, OnlyTheLoadedUserIsSaved) {
    ASSERT_TRUE(runOn(callbackQueue(), [&] { store->saveCacheForUser("u1"); }));
    EXPECT_EQ(logLines(vel::LogSeverity::WARN, "Attempted to serialize an unloaded user").size(), 1u);

    standIn.setRoute(kOperation, {pageReply({item("1", "A")})});
    ASSERT_TRUE(reload().isOk());
    ASSERT_TRUE(runOn(callbackQueue(), [&] { store->saveCacheForUser("u2"); }));
    EXPECT_EQ(logLines(vel::LogSeverity::WARN, "Attempted to serialize for a different user then the logged in one")
                      .size(),
              1u);
    EXPECT_TRUE(cacheFile("u2").isError());

    // A storage folder that cannot be made: local storage's code in the WARN line.
    const std::string blocked = mRoot / "blocked";
    Quarn::Test::WriteFile(blocked, "a file, not a folder");
    vel::PlatformUtils::setSpecialPathOverrides(
            {{vel::foundation::SpecialDirectory::LocalApplicationSupport, blocked}});
    ASSERT_TRUE(runOn(callbackQueue(), [&] { store->saveCacheForUser("u1"); }));
    // The I/O queue first, then the callback queue, so that a failure handed back there has been
    // logged before the log is read.
    ASSERT_TRUE(runOn(vel::foundation::getGlobalIoQueue(), [] {}));
    ASSERT_TRUE(runOn(callbackQueue(), [] {}));
    EXPECT_EQ(logLines(vel::LogSeverity::WARN, "Ostrel Store failed to save, reason=[").size(), 1u);
}

class OstrelStoreTrialTime : public OstrelStoreTest {};

// An update for the loaded user saves and fires, even for an offer the user lacks. With no user
// loaded, or for another user, it logs an ERROR and does neither.
TEST_F(OstrelStoreTrialTime, UpdatesSaveAndFireOnlyForTheLoadedUser) {
    ASSERT_TRUE(runOn(callbackQueue(), [&] { store->setTrialTimeRemaining("u1", OfferId("A"), 5); }));
    EXPECT_EQ(logLines(vel::LogSeverity::ERROR, "Attempted to set trial time remaining when there was no user store")
                      .size(),
              1u);

    standIn.setRoute(kOperation, {pageReply({item("1", "A", 100), item("2", "B")})});
    ASSERT_TRUE(reload().isOk());
    ASSERT_EQ(changed.load(), 1);

    ASSERT_TRUE(runOn(callbackQueue(), [&] { store->setTrialTimeRemaining("u1", OfferId("A"), 42); }));
    EXPECT_EQ(changed.load(), 2);
    auto file = cacheFile();
    ASSERT_TRUE(file.isOk());
    // Entry 0 is offer A, because the document keeps the backend's order; its time has gone from
    // 100 to 42.
    EXPECT_EQ(file.peekUnchecked().at("entitlements").at(0).at("trialTimeRemainingSeconds"), 42);
    EXPECT_EQ(entitlements().peekUnchecked().first.at(0).trialTimeRemainingSeconds, 42);

    // An offer the user lacks: saved all the same (the file comes back) and fired.
    ls::SerializationConfigBase config;
    config.category = "NS";
    config.userId = ls::UserId("u1");
    // Fills in config.filePath, which both removals below use.
    ASSERT_TRUE(ls::resolveStorageFilePath(config, false));
    // An unknown offer changes no entry, so a fresh save would look like the old file. With the
    // file removed, its return proves the save.
    std::filesystem::remove(config.filePath);
    ASSERT_TRUE(runOn(callbackQueue(), [&] { store->setTrialTimeRemaining("u1", OfferId("missing"), 7); }));
    EXPECT_EQ(changed.load(), 3);
    file = cacheFile();
    ASSERT_TRUE(file.isOk());
    // Still A and B: the unknown offer was not added.
    EXPECT_EQ(file.peekUnchecked().at("entitlements").size(), 2u);

    // Another user: the ERROR line, nothing saved, nothing fired.
    std::filesystem::remove(config.filePath);
    ASSERT_TRUE(runOn(callbackQueue(), [&] { store->setTrialTimeRemaining("u2", OfferId("A"), 1); }));
    EXPECT_EQ(logLines(vel::LogSeverity::ERROR, "Attempted to set trial time on a different user then the loaded one")
                      .size(),
              1u);
    EXPECT_EQ(changed.load(), 3);
    EXPECT_TRUE(cacheFile().isError());
    // A keeps 42, so the refused update's value of 1 did not reach the loaded user either.
    EXPECT_EQ(entitlements().peekUnchecked().first.at(0).trialTimeRemainingSeconds, 42);
}

}  // namespace
