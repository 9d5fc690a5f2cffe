#include <game/GameLaunchInfo.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using AmbrelZel::GameLaunchInfo;

std::u16string Text(size_t units, char16_t first = u'a') {
    std::u16string text;
    for (size_t i = 0; i < units; ++i) text.push_back(static_cast<char16_t>(first + i % 26));
    return text;
}

TEST(GameLaunchInfo, StrlenCountsBytesUpToTheTerminatorOrTheLimit) {
    EXPECT_EQ(AmbrelZel::gliStrlen(u""), 0u);
    EXPECT_EQ(AmbrelZel::gliStrlen(Text(63).c_str()), 126u);
    EXPECT_EQ(AmbrelZel::gliStrlen(Text(1023).c_str()), 2046u);
    // No terminator within 1024 units.
    EXPECT_EQ(AmbrelZel::gliStrlen(Text(1500).c_str()), 2048u);
}

TEST(GameLaunchInfo, TextSettersCutAtCapacityWithATerminator) {
    using Setter = void (GameLaunchInfo::*)(const char16_t*, uint64_t);
    using Getter = const char16_t* (GameLaunchInfo::*)() const;
    struct Field {
        const char* name;
        Setter set;
        Getter get;
        size_t capacity;  // bytes with the terminator
    };
    const Field fields[] = {
            {"productId", &GameLaunchInfo::setProductId, &GameLaunchInfo::productId, 128},
            {"achievementSetId", &GameLaunchInfo::setAchievementSetId, &GameLaunchInfo::achievementSetId, 256},
            {"executablePath", &GameLaunchInfo::setExecutablePath, &GameLaunchInfo::executablePath, 1024},
            {"defaultURL", &GameLaunchInfo::setDefaultURL, &GameLaunchInfo::defaultURL, 1024},
            {"title", &GameLaunchInfo::setTitle, &GameLaunchInfo::title, 256},
            {"masterTitle", &GameLaunchInfo::setMasterTitle, &GameLaunchInfo::masterTitle, 256},
            {"masterTitleOverride", &GameLaunchInfo::setMasterTitleOverride, &GameLaunchInfo::masterTitleOverride, 256},
    };
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        auto info = std::make_unique<GameLaunchInfo>();
        EXPECT_EQ((*info.*field.get)()[0], 0);
        const size_t units = field.capacity / 2;
        // A text that fits whole (its length without the terminator).
        const std::u16string fits = Text(units - 1);
        (*info.*field.set)(fits.c_str(), fits.size() * 2);
        EXPECT_EQ(std::u16string((*info.*field.get)()), fits);
        // Longer texts keep capacity - 2 bytes and the terminator.
        const std::u16string longer = Text(units + 40, u'A');
        (*info.*field.set)(longer.c_str(), longer.size() * 2);
        EXPECT_EQ(std::u16string((*info.*field.get)()), longer.substr(0, units - 1));
        // Null or empty keeps the text.
        (*info.*field.set)(nullptr, 10);
        (*info.*field.set)(u"xy", 0);
        EXPECT_EQ(std::u16string((*info.*field.get)()), longer.substr(0, units - 1));
        // An odd length loses its last byte to the terminator.
        (*info.*field.set)(u"abcd", 7);
        EXPECT_EQ(std::u16string((*info.*field.get)()), u"abc");
    }
    // 200 bytes into the 128 of the product id: 126 and the terminator.
    auto info = std::make_unique<GameLaunchInfo>();
    const std::u16string id = Text(100);
    info->setProductId(id.c_str(), 200);
    EXPECT_EQ(AmbrelZel::gliStrlen(info->productId()), 126u);
}

TEST(GameLaunchInfo, BroadcastStatisticsAndTheirChangedFlag) {
    auto info = std::make_unique<GameLaunchInfo>();
    EXPECT_FALSE(info->broadcastStatsChanged());
    EXPECT_FALSE(info->isValid());
    info->setIsValid(true);
    EXPECT_TRUE(info->isValid());

    info->setBroadcastStats(true, 42, u"live", 7, 8);
    EXPECT_TRUE(info->broadcastStatsChanged());
    bool enabled = false;
    uint64_t value = 0;
    const char16_t* text = nullptr;
    uint32_t a = 0, b = 0;
    info->broadcastStats(enabled, value, text, a, b);
    EXPECT_FALSE(info->broadcastStatsChanged());
    EXPECT_TRUE(enabled);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(std::u16string(text), u"live");
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 8u);
    info->broadcastStats(enabled, value, text, a, b);
    EXPECT_FALSE(info->broadcastStatsChanged());

    // An empty text keeps the stored one; a long one keeps 255 characters.
    info->setBroadcastStats(false, 1, u"", 0, 0);
    EXPECT_TRUE(info->broadcastStatsChanged());
    info->broadcastStats(enabled, value, text, a, b);
    EXPECT_EQ(std::u16string(text), u"live");
    const std::u16string longText = Text(600);
    info->setBroadcastStats(true, 2, longText.c_str(), 3, 4);
    info->broadcastStats(enabled, value, text, a, b);
    EXPECT_EQ(std::u16string(text), longText.substr(0, 255));

    info->resetBroadcastStats();
    EXPECT_TRUE(info->broadcastStatsChanged());
    info->broadcastStats(enabled, value, text, a, b);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(std::u16string(text), u"");
    EXPECT_EQ(a + b, 0u);
    EXPECT_FALSE(info->broadcastStatsChanged());
}

TEST(GameLaunchInfo, OneInstancePerProcess) { EXPECT_EQ(&AmbrelZel::gameInfo(), &AmbrelZel::gameInfo()); }

}  // namespace
