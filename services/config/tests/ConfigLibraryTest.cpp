/*
 * Exercises the library against real documents in a temporary directory. Tests either plant a
 * document with a chosen stamp or save through one library, then load it into a new instance, so
 * the answers come from storage and not from leftover memory. Intervals and the test clock are set
 * through a ConfigSystem that is created and destroyed around each test.
 */
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/config/ConfigLibrary.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace vel::services::config {
namespace {

using foundation::utils::Singleton;

int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
}

class Library : public ::testing::Test {
protected:
    void SetUp() override {
        // Must precede any storage access, so that documents land under the test's own directory.
        PlatformUtils::setSpecialPathOverrides(
                {{foundation::SpecialDirectory::LocalApplicationSupport, mDir / "common"}});
        Singleton<vel::config::ConfigSystem>::create();
    }
    void TearDown() override {
        // Keys set by one test, such as a longer interval or a faked clock, must not reach the
        // next.
        Singleton<vel::config::ConfigSystem>::destroy();
        PlatformUtils::setSpecialPathOverrides({});
    }
    // The user's document as an earlier run left it.
    void store(const nlohmann::json& document, const std::string& user = {}) {
        localStorage::SerializationConfigBase entry;
        entry.category = ConfigLibrary::kStorageCategory;
        entry.userId = UserId(user);
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(localStorage::resolveAndSaveUserDataStorage(entry, document, true).isOk());
    }

    foundation::testing::RecordingServices mServices;
    Quarn::Test::TempDir mDir{"quarn-configlib"};
};

// Each case overwrites the same user's document and reads it back through a new library.
TEST_F(Library, FreshnessFollowsTheStampAndTheIntervals) {
    struct Case {
        const char* name;
        nlohmann::json lastRefresh;
        StoreFreshness freshness;
    };
    // With the default intervals, an age of 3600 is past 30 but below 604800, hence stale. An age
    // of exactly 604800 is already expired, because the comparison is strict, so that case holds
    // even within the same second. The maximum stamp overflows when an interval is added and
    // counts as fresh; the minimum one does not overflow and ends far in the past.
    const Case cases[] = {
            {"just now", now(), StoreFreshness::Fresh},
            {"an hour ago", now() - 3600, StoreFreshness::Stale},
            {"a week ago", now() - 604'800, StoreFreshness::Expired},
            {"the far future", std::numeric_limits<int64_t>::max(), StoreFreshness::Fresh},
            {"the far past", std::numeric_limits<int64_t>::min(), StoreFreshness::Expired},
            {"not a number", "yesterday", StoreFreshness::Expired},
    };
    for (const Case& c : cases) {
        store({{"version", 1}, {"CloudConfig", {{"lastRefresh", c.lastRefresh}, {"data", {{"k", "v"}}}}}});
        ConfigLibrary library;
        library.loadFromFile(UserId{});
        EXPECT_EQ(library.getStoreFreshness(ConfigStore::CloudConfig), c.freshness) << c.name;
        // The document never contains this store, and an absent store reads as expired whatever
        // its neighbour's stamp.
        EXPECT_EQ(library.getStoreFreshness(ConfigStore::Statsig), StoreFreshness::Expired) << c.name;
        auto data = library.getStoreData(ConfigStore::CloudConfig);
        if (c.freshness == StoreFreshness::Expired) {
            EXPECT_EQ(data.peekErrorUnchecked(), "Config store CloudConfig has expired") << c.name;
        } else {
            // The extra parentheses keep the macro from splitting its argument at the comma inside
            // the braces.
            EXPECT_EQ(data.peekUnchecked(), (nlohmann::json{{"k", "v"}})) << c.name;
        }
    }
    // Longer intervals from configuration keep the hour-old store fresh.
    Singleton<vel::config::ConfigSystem>::getMutable().set("app.configCacheFreshnessIntervalS", 7200,
                                                           vel::config::ConfigScope::App);
    // An age of 3600 is now below the freshness interval of 7200, where the default of 30 made it
    // stale.
    store({{"version", 1}, {"CloudConfig", {{"lastRefresh", now() - 3600}, {"data", 1}}}});
    ConfigLibrary library;
    library.loadFromFile(UserId{});
    EXPECT_EQ(library.getStoreFreshness(ConfigStore::CloudConfig), StoreFreshness::Fresh);
}

TEST_F(Library, SavedStoresPersistPerUserBesideTheOthers) {
    ConfigLibrary library;
    library.loadFromFile(UserId("u1"));
    ASSERT_TRUE(library.saveToFile({{"a", 1}}, ConfigStore::Statsig, UserId("u1")));
    // The second save for u1 must keep the Statsig entry written just before.
    ASSERT_TRUE(library.saveToFile({{"b", 2}}, ConfigStore::CloudConfig, UserId("u1")));
    // u2 was never loaded, so this save starts a new document, and u1 stays the current user.
    ASSERT_TRUE(library.saveToFile({{"c", 3}}, ConfigStore::CloudConfig, UserId("u2")));

    ConfigLibrary reloaded;
    reloaded.loadFromFile(UserId("u1"));
    EXPECT_EQ(reloaded.getStoreData(ConfigStore::Statsig).peekUnchecked(), (nlohmann::json{{"a", 1}}));
    EXPECT_EQ(reloaded.getStoreData(ConfigStore::CloudConfig).peekUnchecked(), (nlohmann::json{{"b", 2}}));
    // Loading another user switches what the same instance answers for.
    reloaded.loadFromFile(UserId("u2"));
    EXPECT_EQ(reloaded.getStoreData(ConfigStore::CloudConfig).peekUnchecked(), (nlohmann::json{{"c", 3}}));
    // u1 has a Statsig store and u2 does not, so a mix-up between users would show here.
    EXPECT_EQ(reloaded.getStoreFreshness(ConfigStore::Statsig), StoreFreshness::Expired);
}

TEST_F(Library, TheTestClockCountsOnlyInConfigurableBuilds) {
    store({{"version", 1}, {"CloudConfig", {{"lastRefresh", now()}, {"data", 1}}}});
    // One second beyond the default expiry of 604800, counted from a moment no earlier than the
    // stamp. A build that honours the key sees an expired store; any other uses the wall clock and
    // sees one just refreshed.
    Singleton<vel::config::ConfigSystem>::getMutable().set("qa.currentTime", now() + 604'801,
                                                           vel::config::ConfigScope::App);
    ConfigLibrary library;
    library.loadFromFile(UserId{});
    EXPECT_EQ(library.getStoreFreshness(ConfigStore::CloudConfig),
              vel::isConfigurableBuild ? StoreFreshness::Expired : StoreFreshness::Fresh);
}

}  // namespace
}  // namespace vel::services::config
