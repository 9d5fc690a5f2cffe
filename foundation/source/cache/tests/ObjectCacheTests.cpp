#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utils/Fnv1a.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vel::domain::model::content {
struct InstallStore {
    int generation = 0;
};
}  // namespace vel::domain::model::content
namespace vel::domain::model::auth {
struct AuthInfo {
    std::string user;
};
}  // namespace vel::domain::model::auth

namespace vel::foundation {
namespace {

using domain::model::auth::AuthInfo;
using domain::model::content::InstallStore;

constexpr uint64_t kUnwritten = 0x1234;

TEST(ObjectCache, IdsComeFromTheTwoNames) {
    uint64_t typeId = 0;
    uint64_t nameId = 0;
    const uint64_t id = ObjectCache::combineHashes("vel::domain::model::content::InstallStore", "allUsersGenericId",
                                                   typeId, nameId);
    EXPECT_EQ(typeId, utils::fnv1a64("vel::domain::model::content::InstallStore"));
    EXPECT_EQ(nameId, utils::fnv1a64("allUsersGenericId"));
    EXPECT_EQ(id, typeId ^ (nameId * 31));

    ObjectCache cache;
    uint64_t storeId = 0;
    uint64_t authId = 0;
    uint64_t key = 0;
    cache.addObject(std::make_shared<InstallStore>(), "allUsersGenericId", storeId, key);
    cache.addObject(std::make_shared<AuthInfo>(), "allUsersGenericId", authId, key);
    EXPECT_EQ(storeId, id);
    EXPECT_NE(authId, storeId);
}

TEST(ObjectCache, MisuseTable) {
    testing::AssertRecorder asserts;
    ObjectCache cache;
    auto store = std::make_shared<InstallStore>(InstallStore{1});
    uint64_t id = 0;
    uint64_t key = 0;
    cache.addObject(store, "allUsersGenericId", id, key);
    ASSERT_NE(id, kInvalidCacheId);
    EXPECT_EQ(cache.getObject<InstallStore>(id).lock(), store);
    EXPECT_TRUE(asserts.reports().empty());

    struct Row {
        const char* what;
        std::function<void()> act;
        const char* condition;
        const char* function;
        std::string message;
    };
    uint64_t dupId = 0;
    uint64_t dupKey = kUnwritten;
    std::weak_ptr<AuthInfo> mismatched;
    const std::vector<Row> rows = {
            {"duplicate add",
             [&] {
                 cache.addObject(std::make_shared<InstallStore>(InstallStore{2}), "allUsersGenericId", dupId, dupKey);
             },
             "it == mImpl->objCache.cend()", "addObject",
             "Object [allUsersGenericId] of type [vel::domain::model::content::InstallStore] already in cache"},
            {"type mismatch", [&] { mismatched = cache.getObject<AuthInfo>(id); }, "cacheEntry.TypeId == typeId",
             "getObject", "Object type mismatch (expected: [vel::domain::model::auth::AuthInfo])"},
            {"unknown deletion key", [&] { cache.removeObject(key + 1); }, "it != mImpl->delKeyCache.cend()",
             "removeObject", "Deletion key not found"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        asserts.clear();
        row.act();
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
        EXPECT_EQ(reports[0].condition, row.condition);
        EXPECT_EQ(reports[0].function, row.function);
        EXPECT_EQ(reports[0].message, row.message);
        // The first entry is untouched.
        EXPECT_EQ(cache.getObject<InstallStore>(id).lock(), store);
    }
    EXPECT_EQ(dupId, kInvalidCacheId);
    EXPECT_EQ(dupKey, kUnwritten);
    EXPECT_TRUE(mismatched.expired());

    // Remove twice: the second reports and changes nothing.
    asserts.clear();
    cache.removeObject(key);
    EXPECT_TRUE(asserts.reports().empty());
    CacheEntry entry;
    EXPECT_FALSE(cache.getObject(id, entry));
    EXPECT_TRUE(cache.getObject<InstallStore>(id).expired());
    cache.removeObject(key);
    EXPECT_EQ(asserts.count("Deletion key not found"), 1u);

    // The cache held a reference until removal; readers only weak ones.
    std::weak_ptr<InstallStore> weak = store;
    store.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(ObjectCache, ReplacingAnObjectGivesItANewEntry) {
    ObjectCache cache;
    uint64_t id = 0;
    uint64_t key = 0;
    cache.addObject(std::make_shared<AuthInfo>(AuthInfo{"first"}), "user", id, key);
    cache.removeObject(key);
    uint64_t newId = 0;
    uint64_t newKey = 0;
    cache.addObject(std::make_shared<AuthInfo>(AuthInfo{"second"}), "user", newId, newKey);
    EXPECT_EQ(newId, id);
    EXPECT_EQ(cache.getObject<AuthInfo>(newId).lock()->user, "second");
    CacheEntry entry;
    ASSERT_TRUE(cache.getObject(newId, entry));
    EXPECT_EQ(entry.TypeId, utils::fnv1a64("vel::domain::model::auth::AuthInfo"));
    EXPECT_EQ(entry.NameId, utils::fnv1a64("user"));
}

// Its destructor asks the cache for another entry from a second thread. An
// unanswered probe is left to the test, which waits for it once the cache's
// lock is free again.
struct Prober {
    ObjectCache* cache = nullptr;
    uint64_t otherId = 0;
    bool* answered = nullptr;
    std::future<bool>* pending = nullptr;
    ~Prober() {
        *pending = std::async(std::launch::async, [cache = cache, id = otherId] {
            CacheEntry entry;
            return cache->getObject(id, entry);
        });
        *answered = pending->wait_for(std::chrono::seconds(5)) == std::future_status::ready && pending->get();
    }
};

TEST(ObjectCache, RemovedObjectIsReleasedAfterTheLockIsReleased) {
    ObjectCache cache;
    uint64_t otherId = 0;
    uint64_t otherKey = 0;
    cache.addObject(std::make_shared<AuthInfo>(), "other", otherId, otherKey);
    bool answered = false;
    std::future<bool> pending;
    uint64_t id = 0;
    uint64_t key = 0;
    auto prober = std::make_shared<Prober>();
    prober->cache = &cache;
    prober->otherId = otherId;
    prober->answered = &answered;
    prober->pending = &pending;
    cache.addObject(std::move(prober), "prober", id, key);
    cache.removeObject(key);
    EXPECT_TRUE(answered);
}

TEST(ObjectCache, ConcurrentOwnersAndReaders) {
    ObjectCache cache;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 200; ++i) {
                uint64_t id = 0;
                uint64_t key = 0;
                auto object = std::make_shared<InstallStore>(InstallStore{i});
                cache.addObject(object, std::to_string(t) + "/" + std::to_string(i), id, key);
                EXPECT_EQ(cache.getObject<InstallStore>(id).lock(), object);
                cache.removeObject(key);
            }
        });
    }
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vel::foundation
