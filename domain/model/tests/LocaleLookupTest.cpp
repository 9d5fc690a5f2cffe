#include <vel/domain/model/content/LocaleLookup.h>
#include <vel/domain/model/content/LocaleMatching.h>

#include <gtest/gtest.h>

namespace {

using vel::domain::model::content::LocaleToLanguageMap;
using vel::domain::model::content::lookupLocale;

TEST(LookupLocale, ExactKeyThenFirstTwoCharactersInListOrder) {
    const LocaleToLanguageMap map = {{"es-MX", "es-mx"}, {"es-ES", "es"},    {"fi-FI", "fi"},
                                     {"fil-ph", "fil"},  {"pt-PT", "pt-br"}, {"de-DE", "de"}};
    const struct {
        const char* locale;
        const char* language;
    } cases[] = {
            {"es-ES", "es"},      {"es_ES", "es"},  {"es-AR", "es-mx"}, {"fil_ph", "fil"},
            {"fi_SE", "fi"},      {"fil-PH", "fi"}, {"pt", "pt-br"},    {"de_DE_x", "de"},
            {"ES-MX", "default"}, {"e", "default"}, {"", "default"},    {"xx-YY", "default"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lookupLocale(c.locale, map, "default"), c.language) << c.locale;
    }
    // The order of the list decides among shared prefixes.
    const LocaleToLanguageMap reversed(map.rbegin(), map.rend());
    EXPECT_EQ(lookupLocale("es-AR", reversed, "default"), "es");
    EXPECT_EQ(lookupLocale("fi_SE", reversed, "default"), "fil");
}

TEST(RankedLocale, ListedThenItsLanguageThenTheFirstThenThePreferred) {
    using vel::domain::model::content::chooseRankedLocale;
    const std::vector<std::string> supported = {"en_US", "fr_FR", "fr_CA", "de_DE"};
    const std::pair<std::string, std::string> cases[] = {
            {"FR_ca", "fr_CA"},  // listed, case ignored: the listed spelling
            {"fr_BE", "fr_FR"},  // the first of its language
            {"ja_JP", "en_US"},  // the first listed
            {"", "en_US"},
    };
    for (const auto& [preferred, expected] : cases) {
        EXPECT_EQ(chooseRankedLocale(preferred, supported), expected) << preferred;
    }
    EXPECT_EQ(chooseRankedLocale("ja_JP", {}), "ja_JP");
}

}  // namespace
