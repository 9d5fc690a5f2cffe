// The catalog store's file on a temporary machine root: what one store saves the next loads,
// files that cannot be used, the refresh held back for the load, an answer that arrives while
// the file is read, and saves asked for while one runs, counted as inotify sees the file replaced.

#include "CatalogSupport.h"

#include <vel/domain/serialize/content/ContentSerialize.h>

#include <filesystem>

namespace {

using namespace catalog_test;
using contentlibrary_test::waitUntil;
using vel::domain::serialize::content::serializeCatalogEntries;

constexpr const char* kPaged = "getLegacyCatalogDefs";

class CatalogStorePersistence : public CatalogStoreFixture {
protected:
    // Loads into the store and counts its ready events.
    void load(const std::shared_ptr<CatalogStoreImpl>& target) {
        target->catalogReadyEvent.addListener(
                {[this] { ++readyEvents; }, decltype(target->catalogReadyEvent)::nextId(), VEL_SOURCE_LOCATION});
        target->loadFromFile();
    }
    bool waitReady(int count = 1) {
        return waitUntil([&] { return readyEvents.load() >= count; }, std::chrono::seconds(30));
    }

    // A store that has fetched the offers and saved them; dropped once the file is written.
    void saveThroughAStore(const std::vector<OfferId>& ids, const std::string& displayName) {
        serveCatalog(ids, json::object(), displayName);
        auto first = makeStore();
        Completions done;
        onStore([&] { first->refreshOffers(ids, callbackQueue(), done.make()); });
        ASSERT_TRUE(done.waitFor(1));
        ASSERT_TRUE(drain(first));
    }

    std::atomic<int> readyEvents{0};
};

TEST_F(CatalogStorePersistence, ASecondStoreLoadsWhatTheFirstSaved) {
    serveCatalog(offerIds(0, 3));
    Completions done;
    onStore([&] { store->refreshOffers(offerIds(0, 3), callbackQueue(), done.make()); });
    ASSERT_TRUE(done.waitFor(1));
    ASSERT_TRUE(drain(store));
    ASSERT_TRUE(std::filesystem::exists(catalogFilePath()));

    other = makeStore();
    load(other);
    ASSERT_TRUE(waitReady());
    EXPECT_TRUE(other->isLoaded());
    EXPECT_EQ(other->toJsonString(), store->toJsonString());
    EXPECT_EQ(other->getEntries(offerIds(0, 3)).size(), 3u);
}

TEST_F(CatalogStorePersistence, AFileThatCannotBeUsedLeavesTheTableEmpty) {
    const struct {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
            {"no file", [] {}},
            {"schema 9",
             [] {
                 ASSERT_TRUE(writeCatalogFile(json{{"schema", {{"version", 9}}}, {"data", nullptr}}));
             }},
            {"damaged",
             [] {
                 ASSERT_TRUE(writeCatalogFile(json::parse(serializeCatalogEntries({}))));
                 Quarn::Test::WriteFile(catalogFilePath(), "not what local storage writes");
             }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(machineRoot.path() + "/var");
        c.prepare();
        readyEvents = 0;
        store = makeStore();
        load(store);
        ASSERT_TRUE(waitReady());
        ASSERT_TRUE(drain(store));
        EXPECT_EQ(readyEvents.load(), 1);
        EXPECT_TRUE(store->isLoaded());
        EXPECT_EQ(store->toJsonString(), serializeCatalogEntries({}));
    }
    EXPECT_TRUE(standIn.requests().empty());
}

TEST_F(CatalogStorePersistence, OnlyTheLastRefreshAskedForBeforeTheLoadRunsAfterIt) {
    saveThroughAStore(offerIds(0, 2), "Saved");
    std::vector<std::string> order;
    std::mutex orderMutex;
    store->catalogReadyEvent.addListener({[&] {
                                              std::lock_guard lock(orderMutex);
                                              order.push_back("ready");
                                          },
                                          decltype(store->catalogReadyEvent)::nextId(), VEL_SOURCE_LOCATION});
    Completions done;
    {
        IoGate gate;
        store->loadFromFile();
        onStore([&] {
            store->refreshMissingOffers(offerIds(5, 1), done.make("dropped"));
            store->refreshMissingOffers({OfferId("OF-01"), OfferId("OF-03")},
                                        CatalogBulkCallback(
                                                [&](vel::Result<void, std::string>&& result) {
                                                    {
                                                        std::lock_guard lock(orderMutex);
                                                        order.push_back("completion");
                                                    }
                                                    done.make("kept")(std::move(result));
                                                },
                                                VEL_SOURCE_LOCATION));
        });
        EXPECT_FALSE(store->isLoaded());
    }
    ASSERT_TRUE(done.waitFor(1));
    ASSERT_TRUE(drain(store));

    const auto outcomes = done.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].tag, "kept");
    EXPECT_EQ(outcomes[0].error, std::nullopt);
    std::thread::id storeThread;
    onStore([&] { storeThread = std::this_thread::get_id(); });
    EXPECT_EQ(outcomes[0].thread, storeThread);
    EXPECT_EQ(order, (std::vector<std::string>{"ready", "completion"}));
    // OF-01 came from the file; only OF-03 was asked for.
    const auto requests = standIn.requests(kPaged);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(json::parse(requests[1].body).at("variables").at("offerIds"), json::array({"OF-03"}));
}

TEST_F(CatalogStorePersistence, AHeldBackRefreshOfNothingStillCompletes) {
    Completions done;
    {
        IoGate gate;
        store->loadFromFile();
        onStore([&] { store->refreshMissingOffers({}, done.make()); });
    }
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.outcomes()[0].error, std::nullopt);
    ASSERT_TRUE(drain(store));
    EXPECT_TRUE(store->isLoaded());
    EXPECT_TRUE(standIn.requests().empty());
}

// The answer is merged while the file is still being read: the file's older entry of that offer
// does not replace it, and the save asked for meanwhile writes it once the load is done.
TEST_F(CatalogStorePersistence, ARefreshAnsweredBeforeTheLoadKeepsItsEntryAndSavesIt) {
    saveThroughAStore(offerIds(0, 2), "Old");
    serveCatalog(offerIds(0, 2), json::object(), "New");
    Completions done;
    {
        IoGate gate;
        load(store);
        onStore([&] { store->refreshOffers(offerIds(1, 1), callbackQueue(), done.make()); });
        ASSERT_TRUE(done.waitFor(1));
        // The page's answer has been handled on "global-compute", and then its follow-up, which
        // asks for the save, on the store's queue.
        ASSERT_TRUE(runOn(vel::foundation::getGlobalComputeQueue(), [] {}));
        onStore([] {});
        EXPECT_EQ(entryOf(*store, "OF-01").catalogDef.unmaskedDisplayName, "New");
        EXPECT_FALSE(store->isLoaded());
    }
    ASSERT_TRUE(waitReady());
    ASSERT_TRUE(drain(store));
    EXPECT_EQ(entryOf(*store, "OF-01").catalogDef.unmaskedDisplayName, "New");
    EXPECT_EQ(entryOf(*store, "OF-00").catalogDef.unmaskedDisplayName, "Old");

    other = makeStore();
    load(other);
    ASSERT_TRUE(waitReady(2));
    EXPECT_EQ(other->toJsonString(), store->toJsonString());
}

TEST_F(CatalogStorePersistence, SavesAskedForDuringASaveGiveExactlyOneMore) {
    QUARN_REQUIRE_TOOL("inotifywait");
    saveThroughAStore(offerIds(0, 2), "Saved");
    load(store);
    ASSERT_TRUE(waitReady());
    ASSERT_TRUE(drain(store));

    const std::string file = catalogFilePath();
    const std::string folder = std::filesystem::path(file).parent_path();
    const std::string name = std::filesystem::path(file).filename();
    Quarn::Test::TempDir watch{"quarn-catalog-watch"};
    const std::string events = watch / "events";
    const std::string ready = watch / "ready";
    // Every replacement of the file is a rename onto its name.
    const auto started = Quarn::Test::RunCommand(
            {"sh", "-c", "inotifywait -m -e moved_to --format '%f' \"$0\" >\"$1\" 2>\"$2\" </dev/null & echo $!",
             folder, events, ready});
    const int watcher = std::atoi(started.out.c_str());
    ASSERT_GT(watcher, 0);
    ASSERT_TRUE(waitUntil([&] { return Quarn::Test::ReadFile(ready).find("Watches established") != std::string::npos; },
                          std::chrono::seconds(30)));
    const auto replacements = [&] {
        size_t count = 0;
        for (const auto& line : Quarn::Test::Lines(Quarn::Test::ReadFile(events))) count += line == name ? 1 : 0;
        return count;
    };

    // The save's completion is queued behind this task, which asks for three more while the
    // written file is already in place.
    onStore([&] {
        store->saveToFile();
        EXPECT_TRUE(waitUntil([&] { return replacements() == 1; }, std::chrono::seconds(30)));
        store->saveToFile();
        store->saveToFile();
        store->saveToFile();
    });
    ASSERT_TRUE(waitUntil([&] { return replacements() >= 2; }, std::chrono::seconds(30)));
    ASSERT_TRUE(drain(store));
    // inotify keeps the order of events: once a marker renamed in after the store went idle is
    // seen, every replacement before it has been counted.
    Quarn::Test::WriteFile(folder + "/marker.tmp", "");
    std::filesystem::rename(folder + "/marker.tmp", folder + "/marker");
    EXPECT_TRUE(waitUntil([&] { return Quarn::Test::ReadFile(events).find("marker") != std::string::npos; },
                          std::chrono::seconds(30)));
    ::kill(watcher, SIGTERM);
    EXPECT_EQ(replacements(), 2u);
}

}  // namespace
