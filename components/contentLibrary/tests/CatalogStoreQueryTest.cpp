// The catalog store's queries against the GraphQL stand-in: pages and their order, what the
// server received, the events and completions, retries and failures with their telemetry, the
// query by Steam App ID, and readers racing the merges.

#include "CatalogSupport.h"

#include <vel/config/DeveloperMode.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>

namespace {

using namespace catalog_test;
using contentlibrary_test::StandInReply;
using contentlibrary_test::StandInRequest;
using contentlibrary_test::waitUntil;
using CatalogEntries = CatalogStoreImpl::CatalogEntries;

constexpr const char* kPaged = "getLegacyCatalogDefs";
constexpr const char* kSteam = "getLegacyCatalogDefsBySteamAppId";

std::vector<std::string> names(const std::vector<OfferId>& ids) {
    std::vector<std::string> texts;
    for (const auto& id : ids) texts.push_back(id.get());
    return texts;
}

// Keeps the ids in the order they were sent, so callers can check the order inside a page. A body
// without these keys makes at() throw, which fails the test instead of passing for an empty page.
std::vector<std::string> pageOf(const StandInRequest& request) {
    return json::parse(request.body).at("variables").at("offerIds").get<std::vector<std::string>>();
}

// Records what the store's two events carry, next to the completions. The listeners hold a plain
// pointer to the fixture, so the store must be finished before the fixture goes; the base TearDown
// drains and drops it first.
class CatalogStoreQueries : public CatalogStoreFixture {
protected:
    void SetUp() override {
        CatalogStoreFixture::SetUp();
        // A fatal assertion leaves only the function it stands in, so a failed base SetUp still
        // returns here, possibly with no store to listen to.
        if (HasFatalFailure()) return;
        store->entriesUpdatedEvent.addListener({[this](const CatalogEntries& entries) {
                                                    std::lock_guard lock(mMutex);
                                                    // Only the number of entries is kept: a page that
                                                    // merges 16 offers adds 16, a failed page adds 0.
                                                    mUpdated.push_back(entries.size());
                                                },
                                                decltype(store->entriesUpdatedEvent)::nextId(), VEL_SOURCE_LOCATION});
        store->offersRefreshedEvent.addListener({[this](const std::vector<OfferId>& ids) {
                                                     std::lock_guard lock(mMutex);
                                                     mRefreshed.push_back(names(ids));
                                                 },
                                                 decltype(store->offersRefreshedEvent)::nextId(), VEL_SOURCE_LOCATION});
    }

    // Returns a copy made under the lock, because the events may still be adding to the list while
    // a test reads it.
    std::vector<size_t> updated() const {
        std::lock_guard lock(mMutex);
        return mUpdated;
    }
    std::vector<std::vector<std::string>> refreshed() const {
        std::lock_guard lock(mMutex);
        return mRefreshed;
    }

    // Returns once refreshOffers has been called, not once it is answered. The captures by
    // reference rely on onStore waiting for the task.
    void refresh(const std::vector<OfferId>& ids, Completions& completions, const std::string& tag = {}) {
        onStore([&] { store->refreshOffers(ids, callbackQueue(), completions.make(tag)); });
    }

    // Searches everything recorded since the test began, so in a test with several rounds the
    // counts add up from round to round.
    std::vector<vel::foundation::TelemetryEvent> telemetry(const std::string& taxonomy) const {
        std::vector<vel::foundation::TelemetryEvent> found;
        for (const auto& event : services.telemetry.events()) {
            if (event.getTaxonomy() == taxonomy) found.push_back(event);
        }
        return found;
    }

    // The callbacks it makes point back to this object, so it has to outlive them. Tests that use
    // a local one wait for its completion before it leaves scope.
    Completions completions;

private:
    mutable std::mutex mMutex;
    std::vector<size_t> mUpdated;
    std::vector<std::vector<std::string>> mRefreshed;
};

TEST_F(CatalogStoreQueries, FortyNewOffersGoAsThreePagesAtOnce) {
    const auto ids = offerIds(0, 40);
    // One id of each page holds its answer back, so a later refresh finds its offers in flight.
    constexpr int kHoldMs = 3000;
    // The three ids fall in different pages: OF-24 in 24 to 39, OF-08 in 8 to 23 and OF-00 in 0 to
    // 7.
    serveCatalog(ids, {{"replies",
                        {{"OF-00", {{"delayMs", kHoldMs}}},
                         {"OF-08", {{"delayMs", kHoldMs}}},
                         {"OF-24", {{"delayMs", kHoldMs}}}}}});
    auto asked = ids;
    // The fixed seed gives the same shuffle in each run on one library. The expected pages are
    // ascending, so their order has to come from the store, not from the caller.
    std::shuffle(asked.begin(), asked.end(), std::mt19937(7));
    // With the blank id and the second OF-17, 42 ids are asked for, yet the pages hold 40: the
    // blank is dropped and the duplicate is sent once.
    asked.push_back(OfferId(""));
    asked.push_back(OfferId("OF-17"));
    refresh(asked, completions, "first");

    ASSERT_TRUE(standIn.waitForRequests(kPaged, 3));
    // OF-05 belongs to the page of OF-00, which is still held back. The second refresh must
    // complete from that query, without a fourth request.
    refresh({OfferId("OF-05")}, completions, "second");
    ASSERT_TRUE(completions.waitFor(2));
    ASSERT_TRUE(drain(store));

    const auto requests = standIn.requests(kPaged);
    // The count is checked apart from the set below, which would swallow a page sent twice.
    ASSERT_EQ(requests.size(), 3u);
    std::set<std::vector<std::string>> pages;
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        const json body = json::parse(request.body);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. The paged query's text begins with a line break.
        EXPECT_EQ(body.at("query").get<std::string>().rfind("\nquery getLegacyCatalogDefs(", 0), 0u);
        EXPECT_EQ(body.at("variables").at("locale"), "DEFAULT");
        EXPECT_EQ(body.at("variables").size(), 2u);
        pages.insert(pageOf(request));
    }
    // Forty sorted ids cut from the back in sixteens give 24 to 39, then 8 to 23, and the
    // remaining eight, 0 to 7.
    const std::set<std::vector<std::string>> expectedPages = {names(offerIds(24, 16)), names(offerIds(8, 16)),
                                                              names(offerIds(0, 8))};
    EXPECT_EQ(pages, expectedPages);
    // All three were sent before the first answer could come back.
    const auto [earliest, latest] = std::minmax_element(requests.begin(), requests.end(),
                                                        [](const auto& a, const auto& b) { return a.time < b.time; });
    // Had a page waited for another's answer, the gap would be at least the 3 seconds of the hold.
    EXPECT_LT(latest->time - earliest->time, kHoldMs / 1000.0);

    const auto outcomes = completions.outcomes();
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.error, std::nullopt) << outcome.tag;
        EXPECT_EQ(outcome.thread, callbackThread());
    }

    auto sizes = updated();
    std::sort(sizes.begin(), sizes.end());
    // One event per page, carrying that page's entries and not the running total of 40.
    EXPECT_EQ(sizes, (std::vector<size_t>{8, 16, 16}));
    const auto answered = refreshed();
    EXPECT_EQ(std::set<std::vector<std::string>>(answered.begin(), answered.end()), expectedPages);
    EXPECT_EQ(answered.size(), 3u);
    EXPECT_EQ(telemetry("entl.load.succ").size(), 3u);

    const auto held = store->getEntries(ids);
    ASSERT_EQ(held.size(), 40u);
    EXPECT_EQ(held.at(OfferId("OF-31")).catalogIds.slug.get(), "slug-OF-31");
}

TEST_F(CatalogStoreQueries, PagesAreCutFromTheBackOfTheQueue) {
    struct Case {
        const char* pageSize;
        const char* maxParallel;
        int offers;
        std::vector<std::vector<std::string>> pagesInOrder;
    };
    const std::vector<Case> cases = {
            {"16", "1", 40, {names(offerIds(24, 16)), names(offerIds(8, 16)), names(offerIds(0, 8))}},
            // Below 1 both count as 1.
            {"0", "0", 3, {{"OF-02"}, {"OF-01"}, {"OF-00"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pageSize);
        // The store already exists at this point, so the settings take effect only because it
        // reads them after its construction.
        config().set("graphql.catalogQueryPageSize", std::string(c.pageSize), vel::config::ConfigScope::App);
        config().set("graphql.catalogQueryMaxParallelCount", std::string(c.maxParallel), vel::config::ConfigScope::App);
        serveCatalog(offerIds(0, c.offers));
        const size_t before = standIn.requests(kPaged).size();
        Completions done;
        refresh(offerIds(0, c.offers), done);
        ASSERT_TRUE(done.waitFor(1));
        ASSERT_TRUE(drain(store));
        std::vector<std::vector<std::string>> pages;
        const auto requests = standIn.requests(kPaged);
        for (size_t i = before; i < requests.size(); ++i) pages.push_back(pageOf(requests[i]));
        // With one slot a page is sent only after the one before it has ended, so here the order
        // of the requests can be compared as well.
        EXPECT_EQ(pages, c.pagesInOrder);
        // The next case starts with a store that has fetched nothing itself. The listeners of
        // SetUp stay with the old store, so events are not checked in this test.
        store = makeStore();
    }
}

TEST_F(CatalogStoreQueries, NothingToFetchCompletesWithoutARequest) {
    serveCatalog({});
    refresh({}, completions);
    refresh({OfferId(""), OfferId("")}, completions);
    // This call passes no callback, so three refreshes give two completions.
    onStore([&] { store->refreshOffers({OfferId("")}); });
    ASSERT_TRUE(completions.waitFor(2));
    for (const auto& outcome : completions.outcomes()) {
        EXPECT_EQ(outcome.error, std::nullopt);
        EXPECT_EQ(outcome.thread, callbackThread());
    }
    // Drained before the check, so that a request sent late would still be seen.
    ASSERT_TRUE(drain(store));
    EXPECT_TRUE(standIn.requests().empty());
}

// Plenty for a loaded machine; the waits themselves are exact lower bounds.
constexpr double kSlack = 1.0;

TEST_F(CatalogStoreQueries, FailedAttemptsAreRetriedAfterHalfASecondThenTwoAndAHalf) {
    serveCatalog(offerIds(0, 1));
    StandInReply fromCatalog;
    fromCatalog.fromCatalog = true;
    // The replies are used up in order: two failures, then the catalog's answer for the third
    // attempt.
    standIn.setRoute(kPaged, {{500, "down"}, {500, "still down"}, fromCatalog});
    refresh(offerIds(0, 1), completions);
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.outcomes()[0].error, std::nullopt);

    const auto requests = standIn.requests(kPaged);
    ASSERT_EQ(requests.size(), 3u);
    const double first = requests[1].time - requests[0].time;
    const double second = requests[2].time - requests[1].time;
    EXPECT_GE(first, 0.5 - 0.005);
    EXPECT_LT(first, 0.5 + kSlack);
    EXPECT_GE(second, 2.5 - 0.005);
    EXPECT_LT(second, 2.5 + kSlack);
    ASSERT_TRUE(drain(store));
    EXPECT_TRUE(store->getEntry(OfferId("OF-00")).hasValue());
}

TEST_F(CatalogStoreQueries, AFailedQueryIsReportedWithItsRequestIdAndFingerprint) {
    serveCatalog({});
    // A single scripted reply serves all three attempts, so the query fails for good.
    standIn.setRoute(kPaged, {{503, "maintenance", {{"x-request-id", "rid-7"}}}});
    refresh(offerIds(0, 1), completions);
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.outcomes()[0].error, std::optional<std::string>("Net[503]: maintenance"));
    ASSERT_TRUE(drain(store));
    EXPECT_EQ(standIn.requests(kPaged).size(), 3u);

    const auto errors = telemetry("entl.erro.msg");
    // Three attempts, one error event: the failure is reported when the query gives up, not at
    // each attempt.
    ASSERT_EQ(errors.size(), 1u);
    const json& params = errors[0].getParams();
    // The HTTP status appears in the completion's text but not here, where the code is 0.
    EXPECT_EQ(params.at("code"), 0);
    EXPECT_EQ(params.at("estr"), "maintenance");
    EXPECT_EQ(params.at("command"), "catalog-welk");
    EXPECT_EQ(params.at("correlation_id"), "rid-7");
    // The waits of 0.5 and 2.5 seconds alone make 3000 ms, so the duration covers all the attempts
    // and not just the last.
    EXPECT_GE(params.at("dura").get<int64_t>(), 3000);
    EXPECT_EQ(params.at("certfp"), std::string(40, '0'));
    EXPECT_TRUE(telemetry("entl.load.succ").empty());
    // A failed page raises both events too, with no entries but with the ids that were asked for.
    // A listener cannot take the refreshed ids as proof that entries exist.
    EXPECT_EQ(updated(), std::vector<size_t>{0});
    EXPECT_EQ(refreshed(), std::vector<std::vector<std::string>>{{"OF-00"}});
}

TEST_F(CatalogStoreQueries, OneFailingPageAnswersAtOnceWhileTheOthersStillMerge) {
    // Page one (OF-04..OF-19) fails three times in about three seconds; page two (OF-00..OF-03)
    // is answered well after that.
    serveCatalog(
            offerIds(0, 20),
            {{"replies", {{"OF-19", {{"status", 503}, {"body", "maintenance"}}}, {"OF-00", {{"delayMs", 9000}}}}}});
    // Written on the callback's thread and read on the test's, hence atomic.
    std::atomic<bool> laterPageMergedFirst{false};
    Completions done;
    onStore([&] {
        store->refreshOffers(offerIds(0, 20), callbackQueue(),
                             CatalogBulkCallback(
                                     [&](vel::Result<void, std::string>&& result) {
                                         // Looked up inside the completion, because by the time
                                         // the test thread wakes the later page might already have
                                         // merged.
                                         laterPageMergedFirst = store->getEntry(OfferId("OF-00")).hasValue();
                                         done.make()(std::move(result));
                                     },
                                     VEL_SOURCE_LOCATION));
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.outcomes()[0].error, std::optional<std::string>("Net[503]: maintenance"));
    EXPECT_FALSE(laterPageMergedFirst.load());
    ASSERT_TRUE(drain(store));

    // The page that ends after the failure must not answer the caller a second time.
    EXPECT_EQ(done.outcomes().size(), 1u);
    EXPECT_EQ(store->getEntries(offerIds(0, 20)).size(), 4u);
    size_t failedPageRequests = 0;
    for (const auto& request : standIn.requests(kPaged)) {
        // Pages are ascending, so the one holding OF-04 to OF-19 is known by its last id.
        if (pageOf(request).back() == "OF-19") ++failedPageRequests;
    }
    EXPECT_EQ(failedPageRequests, 3u);
    // Three attempts at the failing page and one at the other; its failure does not cause the good
    // page to be sent again.
    EXPECT_EQ(standIn.requests(kPaged).size(), 4u);
    auto sizes = updated();
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<size_t>{0, 4}));
}

TEST_F(CatalogStoreQueries, AnswersThatDoNotParseAreParserErrorsAndNotRetried) {
    json liveInSmallLetters = offer("OF-02");
    liveInSmallLetters["downloads"] = {build("live", "", "1.0")};
    json withoutSoftwareId = offer("OF-03");
    withoutSoftwareId.erase("softwareId");
    const struct {
        std::string body;
        std::string error;  // the start of the completion's error
        unsigned code;
    } cases[] = {
            {"not json", "ParserError[0]: [json.exception.parse_error.101] parse error at line 1, column ", 0},
            {std::string(100000, '['), "ParserError[2]: JSON nested deeper than 512", 2},
            {answer(json::array({liveInSmallLetters})).dump(),
             "ParserError[1]: Invalid DownloadSoftwareType=[live] for offerId=[OF-02]", 1},
            {answer(json::array({withoutSoftwareId})).dump(),
             "ParserError[0]: [json.exception.out_of_range.403] key 'softwareId' not found", 0},
    };
    serveCatalog({});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The second reply is valid and empty. A retry would receive it and succeed, so an error
        // here shows that there was none.
        standIn.setRoute(kPaged, {{200, c.body}, {200, answer(json::array()).dump()}});
        Completions done;
        // Once n has moved on it is also the expected running total: the third case asks for
        // OF-02, and by then 3 requests and 3 error events must exist.
        refresh({OfferId(offerName(n++))}, done);
        ASSERT_TRUE(done.waitFor(1));
        const auto error = done.outcomes()[0].error;
        ASSERT_TRUE(error.has_value());
        // Only the start is compared, since the JSON library's message goes on with details that
        // are not fixed here.
        EXPECT_EQ(error->substr(0, c.error.size()), c.error);
        ASSERT_TRUE(drain(store));
        EXPECT_EQ(standIn.requests(kPaged).size(), static_cast<size_t>(n));
        const auto errors = telemetry("entl.erro.msg");
        ASSERT_EQ(errors.size(), static_cast<size_t>(n));
        EXPECT_EQ(errors.back().getParams().at("code"), c.code);
        // Telemetry carries the message without its prefix; putting the prefix back must give
        // exactly the completion's error.
        EXPECT_EQ("ParserError[" + std::to_string(c.code) +
                          "]: " + errors.back().getParams().at("estr").get<std::string>(),
                  *error);
    }
}

TEST_F(CatalogStoreQueries, AFailureRateOfAHundredFailsEveryPageInConfigurableBuilds) {
    config().set("qa.catalogQueryFailureRate", std::string("100"), vel::config::ConfigScope::App);
    serveCatalog(offerIds(0, 20));
    refresh(offerIds(0, 20), completions);
    ASSERT_TRUE(completions.waitFor(1));
    ASSERT_TRUE(drain(store));
    // Twenty offers make two pages, and both are sent whatever the build. Two requests also mean
    // that an imposed failure is not retried.
    EXPECT_EQ(standIn.requests(kPaged).size(), 2u);
    if constexpr (vel::isConfigurableBuild) {
        EXPECT_EQ(completions.outcomes()[0].error, std::optional<std::string>("intentional error"));
        // An imposed failure leaves no telemetry of either kind, just one debug line per page.
        EXPECT_TRUE(telemetry("entl.erro.msg").empty());
        EXPECT_TRUE(telemetry("entl.load.succ").empty());
        EXPECT_EQ(logLines(vel::LogSeverity::DEBUG, "intentionally fail").size(), 2u);
        EXPECT_TRUE(store->getEntries(offerIds(0, 20)).empty());
    } else {
        EXPECT_EQ(completions.outcomes()[0].error, std::nullopt);
        EXPECT_EQ(store->getEntries(offerIds(0, 20)).size(), 20u);
    }
}

TEST_F(CatalogStoreQueries, SteamQueryIsAGetAnsweredByTheAliasedFields) {
    // OF-00 is served but listed under no app id, so it must not turn up in the store. The app id
    // 8 has no offers, which counts as success.
    serveCatalog(offerIds(0, 3), {{"steam", {{"4711", {"OF-01", "OF-02"}}, {"8", json::array()}}}});
    onStore([&] { store->refreshOffersBySteamAppId("4711", callbackQueue(), completions.make("4711")); });
    onStore([&] { store->refreshOffersBySteamAppId("8", callbackQueue(), completions.make("8")); });
    ASSERT_TRUE(completions.waitFor(2));
    ASSERT_TRUE(drain(store));
    for (const auto& outcome : completions.outcomes()) EXPECT_EQ(outcome.error, std::nullopt) << outcome.tag;

    const auto requests = standIn.requests(kSteam);
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::string> paths;
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_TRUE(request.body.empty());
        paths.push_back(request.path);
    }
    // What a server sees, decoded by python's own URL and JSON readers.
    const auto decoded = Quarn::Test::RunPython(
            "import json, sys, urllib.parse\n"
            "for path in sys.argv[1:]:\n"
            "    q = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)\n"
            "    print(json.dumps({'query': q['query'][0], 'variables': json.loads(q['variables'][0])}))\n",
            paths);
    ASSERT_TRUE(decoded.ok()) << decoded.err;
    // The two queries may arrive in either order, so the ids are collected in a set.
    std::set<std::string> appIds;
    for (const std::string& line : Quarn::Test::Lines(decoded.out)) {
        const json seen = json::parse(line);
        appIds.insert(seen.at("variables").at("steamAppId").get<std::string>());
        EXPECT_EQ(seen.at("variables").at("locale"), "DEFAULT");
        EXPECT_EQ(seen.at("variables").size(), 2u);
        const std::string query = seen.at("query");
        EXPECT_EQ(query.rfind("query getLegacyCatalogDefsBySteamAppId($steamAppId: String!, $locale: Locale)", 0), 0u)
                << query;
        for (const char* alias : {"legacyOffers: legacyOffersBySteamAppId(steamAppId: $steamAppId, locale: $locale)",
                                  "gameProducts: gameProductsBySteamAppId(steamAppId: $steamAppId, locale: $locale)"}) {
            // The aliases give the answer the same keys as the paged one, legacyOffers and
            // gameProducts.
            EXPECT_NE(query.find(alias), std::string::npos) << alias;
        }
    }
    EXPECT_EQ(appIds, (std::set<std::string>{"4711", "8"}));

    EXPECT_EQ(store->getEntries(offerIds(0, 3)).size(), 2u);
    EXPECT_EQ(entryOf(*store, "OF-02").catalogIds.slug.get(), "slug-OF-02");
    EXPECT_EQ(logLines(vel::LogSeverity::INFO, "Successfully queried catalog for Steam App ID [4711], found [2] offers")
                      .size(),
              1u);
    EXPECT_EQ(logLines(vel::LogSeverity::INFO, "Successfully queried catalog for Steam App ID [8], found [0] offers")
                      .size(),
              1u);
    auto sizes = updated();
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<size_t>{0, 2}));
    // A Steam query reports its entries through the first event only, even when it finds offers.
    EXPECT_TRUE(refreshed().empty());
}

TEST_F(CatalogStoreQueries, AnEmptySteamAppIdSendsNothing) {
    serveCatalog({});
    onStore([&] { store->refreshOffersBySteamAppId("", callbackQueue(), completions.make()); });
    ASSERT_TRUE(completions.waitFor(1));
    // Unlike a blank offer id, which is dropped and completes without error, an empty app id is an
    // error. It still arrives on the callback queue.
    EXPECT_EQ(completions.outcomes()[0].error, std::optional<std::string>("Empty Steam App ID"));
    EXPECT_EQ(completions.outcomes()[0].thread, callbackThread());
    ASSERT_TRUE(drain(store));
    EXPECT_TRUE(standIn.requests().empty());
}

// With a single slot, the paged refresh waits for the Steam query and is sent when its slot
// comes free.
TEST_F(CatalogStoreQueries, APageQueuedBehindASteamQueryIsSentWhenItEnds) {
    config().set("graphql.catalogQueryMaxParallelCount", std::string("1"), vel::config::ConfigScope::App);
    // The delay on OF-02 holds back the Steam answer alone, since the paged refresh asks for OF-00
    // and OF-01.
    serveCatalog(offerIds(0, 3), {{"steam", {{"99", {"OF-02"}}}}, {"replies", {{"OF-02", {{"delayMs", 1000}}}}}});
    onStore([&] { store->refreshOffersBySteamAppId("99", callbackQueue(), completions.make("steam")); });
    // The Steam request must have gone out first, or the page could take the only slot.
    ASSERT_TRUE(standIn.waitForRequests(kSteam, 1));
    refresh(offerIds(0, 2), completions, "paged");
    ASSERT_TRUE(completions.waitFor(2));
    ASSERT_TRUE(drain(store));

    const auto outcomes = completions.outcomes();
    EXPECT_EQ(outcomes[0].tag, "steam");
    EXPECT_EQ(outcomes[1].tag, "paged");
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome.error, std::nullopt) << outcome.tag;
    const auto paged = standIn.requests(kPaged);
    ASSERT_EQ(paged.size(), 1u);
    // The page cannot arrive before the Steam answer, held for 1 second, has freed the slot; 5 ms
    // are allowed for rounding.
    EXPECT_GE(paged[0].time, standIn.requests(kSteam)[0].time + 1.0 - 0.005);
    EXPECT_EQ(store->getEntries(offerIds(0, 3)).size(), 3u);
}

// Twenty refreshes of overlapping offers while four threads read the table.
TEST_F(CatalogStoreQueries, ReadersRaceTheMerges) {
    serveCatalog(offerIds(0, 40));
    std::atomic<bool> reading{true};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        // The reader's number is copied because the loop variable changes and ends while the
        // threads run.
        readers.emplace_back([&, r] {
            while (reading.load()) {
                const auto some = store->getEntries(offerIds(r * 10, 10));
                const auto games = store->findEntries([](const auto& entry) { return entry.catalogDef.isBaseGame; });
                // Merges are still going on, so only upper limits hold: ten ids asked for, forty
                // offers served.
                EXPECT_LE(some.size(), 10u);
                EXPECT_LE(games.size(), 40u);
            }
        });
    }
    constexpr int kRefreshes = 20;
    // Each refresh starts one offer later: the first asks for OF-00 to OF-19, the last for OF-19
    // to OF-38. Neighbours share 19 offers, so many are asked for while already in flight or held.
    for (int i = 0; i < kRefreshes; ++i) refresh(offerIds(i, 20), completions, std::to_string(i));
    ASSERT_TRUE(completions.waitFor(kRefreshes));
    // Cleared before the joins, which would otherwise never return.
    reading = false;
    for (auto& reader : readers) reader.join();
    ASSERT_TRUE(drain(store));

    std::map<std::string, int> seen;
    for (const auto& outcome : completions.outcomes()) {
        EXPECT_EQ(outcome.error, std::nullopt) << outcome.tag;
        ++seen[outcome.tag];
    }
    // Twenty different tags, each counted once: no callback is lost or run twice, even where
    // refreshes share offers.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kRefreshes));
    for (const auto& [tag, count] : seen) EXPECT_EQ(count, 1) << tag;
    // The ranges together cover OF-00 to OF-38, which makes 39; OF-39 is served but never asked
    // for.
    EXPECT_EQ(store->getEntries(offerIds(0, 40)).size(), 39u);
}

}  // namespace
