/*
 * Sets up localization as the application does and checks the culture each language code maps to,
 * first against a fixed list and then for every language the mapping table can resolve to. The
 * recorded log serves as a second witness: it stays empty while codes are found and gains one
 * warning when a code is unknown.
 */
#include <vel/apps/appCore/LocalizationSetup.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/language/Language.h>
#include <vel/services/localization/LocalizationSystem.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;
using vel::services::localization::LocalizationSystem;

TEST(LocalizationSetup, EveryShippedLanguageHasItsCulture) {
    RecordingServices services;
    vel::apps::setUpLocalization();
    const LocalizationSystem& localization = Singleton<LocalizationSystem>::getMutable();

    const struct {
        const char* code;
        const char* culture;
    } cases[] = {
            {"en", "en-US"},    {"es-mx", "es-MX"},   {"es", "es-ES"},      {"fil", "fil-ph"},
            {"nb", "no-NO"},    {"nn", "no-NO"},      {"no", "no-NO"},      {"pt", "pt-BR"},
            {"pt-br", "pt-BR"}, {"zh-hans", "zh-CN"}, {"zh-hant", "zh-TW"}, {"vi", "vi-VN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(localization.getCultureFromISO639(c.code), c.culture) << c.code;
    }
    // Whatever the language table resolves to reports a culture of its own.
    for (const auto& row : vel::services::language::kLanguageMappings) {
        EXPECT_TRUE(vel::apps::getCultureTable().count(row.resolvedLanguage)) << row.resolvedLanguage;
    }
    // An unknown code falls back to en-US with a warning, so an empty log shows that "en" was
    // really found.
    EXPECT_TRUE(services.logger.lines().empty());

    // The lookup is case-sensitive: "pt" gives pt-BR, while "PT" is unknown and gets the default.
    EXPECT_EQ(localization.getCultureFromISO639("PT"), "en-US");
    ASSERT_EQ(services.logger.lines().size(), 1u);
    EXPECT_EQ(services.logger.lines()[0].severity, vel::LogSeverity::WARN);
    EXPECT_EQ(services.logger.lines()[0].message, "Cannot find Language Code 'PT'! Returning default culture 'en-US'!");
    Singleton<LocalizationSystem>::destroy();
}

}  // namespace
