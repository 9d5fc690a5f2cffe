/*
 * Checks lookups against one small culture table and treats the logged warnings as part of the
 * result, read back from a recording logger. The user's country depends on the locale in the
 * process's environment, so it is found in a second process: probeCountry() starts this binary
 * again with a chosen LANG, the child registers one extra test that prints its findings, and the
 * parent compares the printed lines.
 */
#include <vel/services/localization/LocalizationSystem.h>

#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using vel::LogSeverity;
using vel::foundation::testing::RecordingServices;
using vel::services::localization::LocalizationSystem;

LocalizationSystem configured() {
    LocalizationSystem system;
    // "nb" leads to a culture with another language part and "xx" to one without '-', so the tests
    // can tell the code from the culture.
    system.configure("en-US", {{"en", "en-US"}, {"es-mx", "es-MX"}, {"pt-br", "pt-BR"}, {"nb", "no-NO"}, {"xx", "xx"}});
    return system;
}

std::vector<std::string> warnings(const RecordingServices& services) {
    std::vector<std::string> lines;
    for (const auto& line : services.logger.lines()) {
        if (line.severity == LogSeverity::WARN) lines.push_back(line.message);
    }
    return lines;
}

// Started again with QUARN_LOCALIZATION_PROBE set, this binary runs Probe.Country, which prints
// the user's country and the warnings of finding it.
[[maybe_unused]] const bool gProbeRegistered = [] {
    // RegisterTest has to run before the tests start, hence a static initialiser; without the
    // variable it returns here and an ordinary run never lists Probe.Country.
    if (std::getenv("QUARN_LOCALIZATION_PROBE") == nullptr) return false;
    class CountryProbe : public ::testing::Test {
        void TestBody() override {
            RecordingServices services;
            const std::string country = configured().getUserSystemCountry();
            std::printf("country=[%s]\n", country.c_str());
            for (const auto& line : warnings(services)) std::printf("warn=[%s]\n", line.c_str());
            std::fflush(stdout);
        }
    };
    ::testing::RegisterTest("Probe", "Country", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new CountryProbe; });
    return true;
}();

std::string probeCountry(const std::string& lang) {
    // LC_ALL and LC_MESSAGES outrank LANG, so both are removed from the child's environment.
    const auto run = Quarn::Test::RunCommand({"env", "-u", "LC_ALL", "-u", "LC_MESSAGES", "LANG=" + lang,
                                              "QUARN_LOCALIZATION_PROBE=1", Quarn::Test::SelfPath(),
                                              "--gtest_filter=Probe.Country"});
    EXPECT_TRUE(run.ok()) << run.out << run.err;
    std::string found;
    // Picks the probe's lines out of the test runner's own output, country first and then the
    // warnings, each cut at its newline.
    for (const char* key : {"country=", "warn="}) {
        for (size_t at = run.out.find(key); at != std::string::npos; at = run.out.find(key, at + 1)) {
            found += run.out.substr(at, run.out.find('\n', at) - at) + "\n";
        }
    }
    return found;
}

TEST(LocalizationSystem, CulturesAreLookedUpExactly) {
    RecordingServices services;
    const LocalizationSystem system = configured();
    EXPECT_EQ(system.getCultureFromISO639("pt-br"), "pt-BR");
    EXPECT_EQ(system.getCultureFromISO639("es-mx"), "es-MX");
    EXPECT_TRUE(warnings(services).empty());

    EXPECT_EQ(system.getCultureFromISO639("PT"), "en-US");
    // "pt-BR" is a value of the table but not a key, so it is as unknown as "PT".
    EXPECT_EQ(system.getCultureFromISO639("pt-BR"), "en-US");
    // The code is printed as text, never read as a format.
    EXPECT_EQ(system.getCultureFromISO639("%s%n"), "en-US");
    EXPECT_EQ(warnings(services), (std::vector<std::string>{
                                          "Cannot find Language Code 'PT'! Returning default culture 'en-US'!",
                                          "Cannot find Language Code 'pt-BR'! Returning default culture 'en-US'!",
                                          "Cannot find Language Code '%s%n'! Returning default culture 'en-US'!",
                                  }));
}

TEST(LocalizationSystem, LanguageAndCountryComeFromTheCulture) {
    RecordingServices services;
    const LocalizationSystem system = configured();
    using Parts = std::map<std::string, std::string>;
    EXPECT_EQ(system.getLanguageAndCountry("es-mx"), (Parts{{"language", "es"}, {"country", "MX"}}));
    // The parts come from the culture "no-NO", not from the code "nb".
    EXPECT_EQ(system.getLanguageAndCountry("nb"), (Parts{{"language", "no"}, {"country", "NO"}}));
    EXPECT_EQ(system.getLanguageAndCountry("zz"), (Parts{{"language", "en"}, {"country", "US"}}));
    // Without a '-' the whole culture is the language, and "country" is present but empty.
    EXPECT_EQ(system.getLanguageAndCountry("xx"), (Parts{{"language", "xx"}, {"country", ""}}));
}

TEST(LocalizationSystem, UserCountryComesFromTheLocaleElseTheDefaultCulture) {
    EXPECT_EQ(probeCountry("de_AT.UTF-8@euro"), "country=[AT]\n");
    // Neither "C" nor "fr" names a country, so "US" comes from the default "en-US", with one
    // warning.
    EXPECT_EQ(probeCountry("C"), "country=[US]\nwarn=[Cannot get the user's country.]\n");
    EXPECT_EQ(probeCountry("fr"), "country=[US]\nwarn=[Cannot get the user's country.]\n");
}

}  // namespace
