/*
 * Checks the titleConfig functions against a ConfigSystem singleton that the fixture creates
 * before each test and destroys after it. The table test replaces that store for every row, fills
 * it with the row's settings, asks one question as text and compares the answer with the one
 * expected for this kind of build. The remaining tests cover the defaults without a store, the
 * write path with its notifications, and the name shown for an unreleased game. The functions
 * under test take no store argument, so the singleton is the state they share with the tests.
 */
#include <vel/domain/settings/TitleConfig.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace titleConfig = vel::config::titleConfig;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::domain::model::OfferId;
using vel::domain::model::SoftwareId;
using vel::foundation::utils::Singleton;

class TitleConfig : public ::testing::Test {
protected:
    TitleConfig() : config(Singleton<ConfigSystem>::create()) {}
    // Destroys whichever store is current, which need not be the one the constructor made. A test
    // that destroys the store itself therefore creates another before it ends.
    ~TitleConfig() override { Singleton<ConfigSystem>::destroy(); }

    // Refers to the store made in the constructor and dangles once a test destroys the singleton,
    // so tests that replace the store must not use it.
    ConfigSystem& config;
};

std::string yesNo(bool value) { return value ? "true" : "false"; }

// The brackets make empty items and item borders visible: {"a", "", "b"} becomes "[a]|[]|[b]". A
// list without items gives "", which differs from the "[]" of one empty item.
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "[" : "|[") + items[i] + "]";
    return text;
}

// Flattens a Result to one string, so that values and errors fit the same expected column of the
// table.
template <class T>
std::string textOf(vel::Result<T, std::string> result) {
    // This check has to come first, because the unwraps below don't test which side the Result
    // holds.
    if (result.isError()) return "error: " + result.unwrapErrorUnchecked();
    // Has to be if constexpr: std::string has no toString(), so the other branch must not be
    // compiled for it.
    if constexpr (std::is_same_v<T, std::string>) {
        return result.unwrapUnchecked();
    } else {
        return result.unwrapUnchecked().toString();
    }
}

TEST_F(TitleConfig, ReadsEachSettingByItsRulesAndTheTestKeysOnlyInConfigurableBuilds) {
    const OfferId offer("Origin.OFR.1");
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> settings;
        std::function<std::string()> ask;
        std::string expected;
        std::string expectedInRelease;  // empty: as in a configurable build

        // The default for r lets a row whose answer is the same in both kinds of build leave out
        // its last column.
        Row(const char* w, std::vector<std::pair<std::string, std::string>> s, std::function<std::string()> a,
            std::string e, std::string r = {})
            : what(w),
              settings(std::move(s)),
              ask(std::move(a)),
              expected(std::move(e)),
              expectedInRelease(std::move(r)) {}
    };
    // The first row splits " a ,, b " at the commas into " a ", "" and " b " and trims each, which
    // gives "[a]|[]|[b]". Rows with qa keys carry a second answer where a release build ignores
    // those keys; with both execute keys ignored, the result is the same error as for an empty
    // value. The all lower-case qa key in one row shows that the case of a key doesn't matter,
    // while the values "FALSE" and "SW2" show that the case of a value does.
    const std::vector<Row> rows = {
            {"list items trimmed, the empty one kept",
             {{"title.slugBasedParents", " a ,, b "}},
             [] { return joined(titleConfig::getSlugBasedParents()); },
             "[a]|[]|[b]"},
            {"the empty item makes an empty id a parent",
             {{"title.slugBasedParents", " a ,, b "}},
             [] { return yesNo(titleConfig::isSlugBasedParent(std::string())); },
             "true"},
            {"vector form",
             {{"title.slugBasedParents", "a,b"}},
             [] {
                 // One listed id is enough: "x" is not in the list, "b" is.
                 return yesNo(titleConfig::isSlugBasedParent(std::vector<std::string>{"x", "b"}));
             },
             "true"},
            {"set form, none listed",
             {{"title.slugBasedParents", "a,b"}},
             [] {
                 // "B" doesn't match the listed "b", so neither id counts as a parent.
                 return yesNo(titleConfig::isSlugBasedParent(std::unordered_set<std::string>{"x", "B"}));
             },
             "false"},
            {"no list at all", {}, [] { return joined(titleConfig::getSlugBasedParents()); }, ""},
            {"global switch wins over a per-offer false",
             {{"qa.disableGameUpdates", "true"}, {"qa.Origin.OFR.1.OverrideUpToDateStatus", "false"}},
             [&] { return yesNo(titleConfig::isUpToDateStatusOverridden(offer)); },
             "true",
             "false"},
            {"per-offer yes alone overrides",
             {{"qa.origin.ofr.1.overrideuptodatestatus", "yes"}},
             [&] { return yesNo(titleConfig::isUpToDateStatusOverridden(offer)); },
             "true",
             "false"},
            {"per-offer 0 does not",
             {{"qa.Origin.OFR.1.OverrideUpToDateStatus", "0"}},
             [&] { return yesNo(titleConfig::isUpToDateStatusOverridden(offer)); },
             "false"},
            {"pause in game by default",
             {},
             [] { return yesNo(titleConfig::shouldPauseDownloadsWhenInGame()); },
             "true"},
            {"pause in game off",
             {{"user.pauseDownloadsWhenInGame", "0"}},
             [] { return yesNo(titleConfig::shouldPauseDownloadsWhenInGame()); },
             "false"},
            {"only the lower-case word is false",
             {{"user.pauseDownloadsWhenInGame", "FALSE"}},
             [] { return yesNo(titleConfig::shouldPauseDownloadsWhenInGame()); },
             "true"},
            {"a listed software id with spaces matches",
             {{"gls.skipTouchupCheckSoftwareIds", " sw1 ,SW2"}},
             [] { return std::to_string(titleConfig::getTouchupCheckMode(SoftwareId("sw1"))); },
             "0"},
            {"a case variant does not",
             {{"gls.skipTouchupCheckSoftwareIds", " sw1 ,SW2"}},
             [] {
                 // Both calls must agree: "sw2" is not the listed "SW2", so the check isn't
                 // skipped and the mode is 2, where the listed "sw1" of the row above gets 0.
                 return yesNo(titleConfig::shouldSkipTouchupCheck(SoftwareId("sw2"))) + " " +
                        std::to_string(titleConfig::getTouchupCheckMode(SoftwareId("sw2")));
             },
             "false 2"},
            {"execute key alone: check",
             {{"qa.Origin.OFR.1.OverrideExecuteRegistryKey", "com.maker.game"}},
             [&] { return textOf(titleConfig::getOverrideExecuteCheck(offer)); },
             "error: One of OverrideExecuteRegistryKey or OverrideExecuteFilename have an empty value"},
            {"execute file alone: path",
             {{"qa.Origin.OFR.1.OverrideExecuteFilename", "Game.app"}},
             [&] { return textOf(titleConfig::getOverrideExecutePath(offer)); },
             "error: Either OverrideExecuteRegistryKey or OverrideExecuteFilename contain an invalid value"},
            {"both execute keys",
             {{"qa.Origin.OFR.1.OverrideExecuteRegistryKey", "com.maker.game"},
              {"qa.Origin.OFR.1.OverrideExecuteFilename", "/Game.app"}},
             [&] { return textOf(titleConfig::getOverrideExecuteCheck(offer)); },
             "[com.maker.game]Game.app",
             "error: One of OverrideExecuteRegistryKey or OverrideExecuteFilename have an empty value"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from a new store, so that a setting of an earlier row can't answer for a
        // later one. The first pass drops the store made by the fixture.
        Singleton<ConfigSystem>::destroy();
        ConfigSystem& fresh = Singleton<ConfigSystem>::create();
        for (const auto& [key, value] : row.settings) fresh.set(key, value, ConfigScope::App);
        // True only in a release build and for a row with its own release answer. An empty release
        // column means "same as expected", so a row can't ask for an empty answer in release
        // builds alone.
        const bool release = !vel::isConfigurableBuild && !row.expectedInRelease.empty();
        // The question is asked only now, after the store is filled, because the lambdas read the
        // current singleton when they run.
        EXPECT_EQ(row.ask(), release ? row.expectedInRelease : row.expected);
    }
}

TEST_F(TitleConfig, WithoutAStoreEveryGetterGivesItsDefault) {
    Singleton<ConfigSystem>::destroy();
    EXPECT_TRUE(titleConfig::getSlugBasedParents().empty());
    EXPECT_TRUE(titleConfig::shouldPauseDownloadsWhenInGame());
    EXPECT_FALSE(titleConfig::isUpToDateStatusOverridden(OfferId("o")));
    // Nothing is asserted here: the call only has to return while no store exists.
    titleConfig::setPauseDownloadsWhenInGame(false);
    // Gives the fixture's destructor a store to destroy again.
    Singleton<ConfigSystem>::create();
}

TEST_F(TitleConfig, PauseInGameIsWrittenToTheUserScopeWithOneNotificationPerChange) {
    std::vector<std::pair<ConfigScope, std::string>> changes;
    // The listener holds changes by reference, so no setting may change after the test body has
    // ended.
    config.onChanged().addListener(
            {[&](ConfigScope scope, const std::string& key) { changes.emplace_back(scope, key); },
             ConfigSystem::ChangedEvent::nextId(),
             {}});

    titleConfig::setPauseDownloadsWhenInGame(false);
    EXPECT_FALSE(titleConfig::shouldPauseDownloadsWhenInGame());
    // The bool is stored as the text "0" or "1", not as "false" or "true".
    EXPECT_EQ(config.get<std::string>("user.pauseDownloadsWhenInGame", std::string()), "0");
    // Repeats the stored value and must not notify. The three writes false, false, true therefore
    // leave two entries in changes.
    titleConfig::setPauseDownloadsWhenInGame(false);
    titleConfig::setPauseDownloadsWhenInGame(true);
    EXPECT_EQ(config.get<std::string>("user.pauseDownloadsWhenInGame", std::string()), "1");

    const std::vector<std::pair<ConfigScope, std::string>> expected = {
            {ConfigScope::User, "user.pauseDownloadsWhenInGame"}, {ConfigScope::User, "user.pauseDownloadsWhenInGame"}};
    EXPECT_EQ(changes, expected);
    // The store keeps the key in lower case, while the notifications above carry it in mixed case.
    EXPECT_EQ(config.filterByScope(ConfigScope::User).pairs.count("user.pausedownloadswheningame"), 1u);
}

TEST_F(TitleConfig, AnUnreleasedGameShowsTheTranslatedPlaceholder) {
    vel::domain::model::content::CatalogDefinition definition;
    // At this point releaseDate has not been assigned, and a NormalGame still shows its own name.
    definition.unmaskedDisplayName = "Star Racer";
    definition.itemSubType = vel::domain::model::content::ItemSubType::NormalGame;
    EXPECT_EQ(titleConfig::getGameDisplayName(definition), "Star Racer");

    definition.releaseDate = {true, 1};  // long past
    EXPECT_EQ(titleConfig::getGameDisplayName(definition), "Star Racer");

    // Only the subtype changes here; the past release date stays set, so a date alone doesn't make
    // an Alpha count as released.
    definition.itemSubType = vel::domain::model::content::ItemSubType::Alpha;
    // No translator in this process: the id stands for its text.
    EXPECT_EQ(titleConfig::getGameDisplayName(definition), "DEVELOPER_MODE_UNRELEASED_GAME");
}

}  // namespace
