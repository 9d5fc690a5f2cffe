/*
 * Checks how the language is chosen, at two levels. The table search, the matching rule and the
 * configuration chain run in this process against a store made for each test. init depends on the
 * locale in the environment and on process-wide singletons, so those tests start this same binary
 * again with a chosen LANG. The child prints its results as named lines, which probeInit parses
 * into a map for the parent to compare.
 */
#include <vel/services/language/Language.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::AssertLevel;
using vel::foundation::ResourceManager;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;
using namespace vel::services::language;

// Gives a test its own configuration store for the length of a scope. Language.cpp finds it
// through the singleton, so it must be alive before the functions under test are called, and the
// next test starts without its values.
struct Store {
    Store() : config(Singleton<ConfigSystem>::create()) {}
    ~Store() { Singleton<ConfigSystem>::destroy(); }
    ConfigSystem& config;
};

// Turns an unset variable into empty text, so that *env(...) is true only for one that is set and
// not empty.
const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Started again with QUARN_LANGUAGE_PROBE set, this binary runs Probe.Init: init twice on a fresh
// store (QUARN_LANGUAGE_PRESET and QUARN_LANGUAGE_DEFAULT preset "location.language" and
// "location.defaultLanguage"; QUARN_LANGUAGE_SHOWKEYS turns developer mode and
// "qa.loc.onlyshowkeys" on), printing "name=[value]" lines of what came out.
[[maybe_unused]] const bool gProbeRegistered = [] {
    // Runs during static initialization, before the tests are started. Without the variable
    // nothing is registered, so an ordinary run has no Probe.Init test.
    if (std::getenv("QUARN_LANGUAGE_PROBE") == nullptr) return false;
    class InitProbe : public ::testing::Test {
        void TestBody() override {
            RecordingServices services;
            AssertRecorder asserts;
            Store store;
            // The string tables go in before init makes the translator. Only "en" and "es-mx" have
            // one, which lets a test tell a found language from the fallback to English.
            auto& resources = Singleton<ResourceManager>::create();
            resources.addResource(":/lang/Strings_en.xml",
                                  bytes(R"(<locStrings locale="en"><locString Key="greeting">Hello</locString>)"
                                        R"(</locStrings>)"));
            resources.addResource(":/lang/Strings_es-mx.xml",
                                  bytes(R"(<locStrings locale="es-mx"><locString Key="greeting">Hola</locString>)"
                                        R"(</locStrings>)"));
            // Unset and empty both leave the key out of the store, so init has to derive the
            // language.
            if (*env("QUARN_LANGUAGE_PRESET")) {
                store.config.set("location.language", env("QUARN_LANGUAGE_PRESET"), ConfigScope::User);
            }
            if (*env("QUARN_LANGUAGE_DEFAULT")) {
                store.config.set("location.defaultLanguage", env("QUARN_LANGUAGE_DEFAULT"), ConfigScope::App);
            }
            if (*env("QUARN_LANGUAGE_SHOWKEYS")) {
                // Any value other than "developer" leaves the mode off while the key is still set,
                // so the two conditions can be tested apart.
                vel::gDeveloperMode = std::string(env("QUARN_LANGUAGE_SHOWKEYS")) == "developer";
                store.config.set<bool>("qa.loc.onlyshowkeys", true, ConfigScope::App);
            }
            auto print = [](const std::string& name, const std::string& value) {
                std::printf("%s=[%s]\n", name.c_str(), value.c_str());
            };

            const auto* translator = init();
            print("first", translator != nullptr ? "translator" : "null");
            auto* made = Singleton<vel::foundation::localization::StringTranslator>::getMutableUnchecked();
            print("translator", made != nullptr ? made->getAppLanguage() : "none");
            print("greeting", made != nullptr ? made->translate("greeting") : "none");
            // Printed by scope, so the parent checks where init wrote as well as what: the setting
            // under "user:", the language in use under "app:".
            for (const auto& [key, value] : store.config.filterByScope(ConfigScope::User).pairs) {
                print("user:" + key, value);
            }
            for (const auto& [key, value] : store.config.filterByScope(ConfigScope::App).pairs) {
                print("app:" + key, value);
            }
            // A second init leaves the translator but writes the language again.
            store.config.set("user.language", "zz", ConfigScope::App);
            // "zz" was put in just before, so another value after this call shows that init wrote
            // the key again although it returned null.
            print("second", init() != nullptr ? "translator" : "null");
            print("after:user.language", store.config.get("user.language", ""));
            // Read after both calls, so reports and log lines of the first and second init appear
            // together, in order.
            for (const auto& report : asserts.reports()) {
                print("assert", report.function + ": " + report.message);
            }
            for (const auto& line : services.logger.lines()) {
                if (line.message.rfind("Language init", 0) == 0) print("log", line.message);
            }
            // The translator goes before the resources; the store and the recorders follow when
            // the scope ends.
            term();
            Singleton<ResourceManager>::destroy();
            std::fflush(stdout);
        }
    };
    ::testing::RegisterTest("Probe", "Init", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new InitProbe; });
    return true;
}();

// The probe's lines by name; a repeated name keeps its values in order, joined by " | ".
std::map<std::string, std::string> probeInit(const std::string& lang, const std::vector<std::string>& settings = {}) {
    // LC_ALL and LC_MESSAGES take precedence over LANG, so they are removed; otherwise the locale
    // of the machine running the tests could decide the result.
    std::vector<std::string> argv{"env", "-u", "LC_ALL", "-u", "LC_MESSAGES", "LANG=" + lang, "QUARN_LANGUAGE_PROBE=1"};
    // env reads NAME=value words up to the first word that is not one, and runs that as the
    // program. The settings must therefore stand before the binary's path.
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.insert(argv.end(), {Quarn::Test::SelfPath(), "--gtest_filter=Probe.Init"});
    const auto run = Quarn::Test::RunCommand(argv);
    EXPECT_TRUE(run.ok()) << run.out << run.err;
    std::map<std::string, std::string> lines;
    size_t start = 0;
    while (start < run.out.size()) {
        size_t end = run.out.find('\n', start);
        // Output may end without a line break; the rest is then the last line.
        if (end == std::string::npos) end = run.out.size();
        const std::string line = run.out.substr(start, end - start);
        start = end + 1;
        const size_t open = line.find("=[");
        // Passes over the test framework's own output. An empty line has no "=[", so the first
        // condition ends the test before back() is called on it.
        if (open == std::string::npos || line.back() != ']') continue;
        std::string& value = lines[line.substr(0, open)];
        // For "first=[null]" open is 5 and the size 12: the value starts at 7 and is 12 - 5 - 3 =
        // 4 characters long, leaving out "=[" and "]".
        value += (value.empty() ? "" : " | ") + line.substr(open + 2, line.size() - open - 3);
    }
    return lines;
}

// "it" as the configured default marks the cases the table does not answer, since none of these
// locales maps to it. pl_DE ends there because the "pl" row wants country "pl". de_AT needs no
// default, as the "de" row takes any country.
TEST(LanguageInit, DerivesTheLanguageFromTheSystemLocale) {
    const struct {
        const char* lang;
        const char* defaultLanguage;
        const char* language;
    } cases[] = {
            {"es_US.UTF-8", "it", "es-mx"}, {"es_ES.UTF-8", "it", "es"},    {"pl_DE.UTF-8", "it", "it"},
            {"zh_CN.UTF-8", "it", "it"},    {"de_AT.UTF-8@euro", "", "de"}, {"C", "", "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        // An empty default reaches the child as an empty variable, which leaves the key unset
        // there.
        auto out = probeInit(c.lang, {std::string("QUARN_LANGUAGE_DEFAULT=") + c.defaultLanguage});
        EXPECT_EQ(out["user:location.language"], c.language);
        EXPECT_EQ(out["app:user.language"], c.language);
        EXPECT_EQ(out["first"], "translator");
        EXPECT_EQ(out["second"], "null");
        EXPECT_EQ(out["after:user.language"], c.language);
        const bool assertion = std::string(c.lang) == "C";
        // Only "C" finds neither a row nor a default. One report is expected although init runs
        // twice, because the second call finds "en" saved as the setting. A name the child never
        // printed reads as empty text from the map.
        EXPECT_EQ(out["assert"], assertion ? "getDefaultLanguage: Unexpected missing default language" : "");
    }
    auto out = probeInit("es_US.UTF-8");
    // Three lines from the first init and two from the second: the saved "es-mx" is now the
    // setting, so nothing is resolved again.
    EXPECT_EQ(out["log"],
              "Language init: settingsLanguage=[], systemLocale=[es], systemCountry=[us] | "
              "Language init: resolved default language=[es-mx] | Language init: language=[es-mx] | "
              "Language init: settingsLanguage=[es-mx], systemLocale=[es], systemCountry=[us] | "
              "Language init: language=[es-mx]");
    EXPECT_EQ(out["translator"], "es-mx");
    EXPECT_EQ(out["greeting"], "Hola");
}

TEST(LanguageInit, PresetLanguageIsUsedUnchanged) {
    // The preset is in mixed case and in no table row, and the system locale would give "es-mx";
    // all three checks below expect the preset text itself.
    auto out = probeInit("es_US.UTF-8", {"QUARN_LANGUAGE_PRESET=Klingon_XX"});
    EXPECT_EQ(out["user:location.language"], "Klingon_XX");
    EXPECT_EQ(out["app:user.language"], "Klingon_XX");
    EXPECT_EQ(out["after:user.language"], "Klingon_XX");
    EXPECT_EQ(out["assert"], "");
    // The search in the table did not run, as its log line is absent.
    EXPECT_EQ(out["log"].find("resolved default language"), std::string::npos) << out["log"];
    // Without strings of its own the translator falls back to English.
    EXPECT_EQ(out["translator"], "en");
    EXPECT_EQ(out["greeting"], "Hello");
}

// A release build reads no test setting, in developer mode neither.
TEST(LanguageInit, OnlyDeveloperModeShowsStringIds) {
    // es_MX resolves to "es-mx", whose greeting is "Hola"; with keys shown, the translator gives
    // the key with a star in front.
    EXPECT_EQ(probeInit("es_MX.UTF-8", {"QUARN_LANGUAGE_SHOWKEYS=developer"})["greeting"],
              vel::isConfigurableBuild ? "*greeting" : "Hola");
    EXPECT_EQ(probeInit("es_MX.UTF-8", {"QUARN_LANGUAGE_SHOWKEYS=user"})["greeting"], "Hola");
}

// The refusals cover one rule each: "esx" has no hyphen after the prefix, "e" and "zh" are shorter
// than the row's language, and "ES" differs in case, which this function does not even out.
TEST(Language, CodesMatchARowOrItsHyphenatedForms) {
    const LanguageMapping es{"es", "", "es"};
    const LanguageMapping hans{"zh-hans", "cn", "zh-hans"};
    EXPECT_TRUE(languageMatches("es", es));
    EXPECT_TRUE(languageMatches("es-419", es));
    EXPECT_TRUE(languageMatches("zh-hans-hk", hans));
    EXPECT_FALSE(languageMatches("esx", es));
    EXPECT_FALSE(languageMatches("e", es));
    EXPECT_FALSE(languageMatches("zh", hans));
    EXPECT_FALSE(languageMatches("ES", es));
}

TEST(Language, DefaultLanguageFromTheTableElseTheConfiguredDefault) {
    RecordingServices services;
    AssertRecorder asserts;
    Store store;
    // "nl" is no row's result, so getting it back proves that the table had no answer.
    store.config.set("location.defaultLanguage", "nl", ConfigScope::App);
    const struct {
        const char* locale;
        const char* country;
        const char* language;
    } cases[] = {
            {"es", "us", "es-mx"},    {"ES", "MX", "es-mx"},        {"es", "es", "es"},
            {"es-419", "ar", "es"},   {"esx", "mx", "nl"},          {"pl", "de", "nl"},
            {"pl", "PL", "pl"},       {"pt", "br", "pt-br"},        {"pt", "pt", "nl"},
            {"zh", "cn", "nl"},       {"zh-Hans", "cn", "zh-hans"}, {"zh-hans", "tw", "nl"},
            {"zh-CN", "", "zh-hans"}, {"zh-tw", "hk", "zh-hant"},   {"zh-mo", "mo", "zh-hant"},
            {"fil", "ph", "fil"},     {"fi", "ph", "nl"},           {"ms", "bn", "ms"},
            {"ms", "id", "nl"},       {"vi", "vn", "vi"},           {"en-GB", "gb", "en"},
            {"", "", "nl"},
    };
    for (const auto& c : cases) {
        // "es" with "es" passes over the "mx" and "us" rows and ends at the one for any country.
        // "zh-tw" with "hk" gives "zh-hant" because that row ignores the country. "fi" is not
        // taken for "fil", since the row's whole language must be a prefix of the code.
        EXPECT_EQ(getDefaultLanguage(c.locale, c.country), c.language) << c.locale << "_" << c.country;
    }
    // Every row is reached: none is hidden by an earlier one.
    for (const LanguageMapping& row : kLanguageMappings) {
        // "zz" stands for a country no row names, so a row for any country is tried without a
        // country row for the same language answering first.
        EXPECT_EQ(getDefaultLanguage(row.language, row.region.empty() ? "zz" : row.region), row.resolvedLanguage)
                << row.language << "_" << row.region;
    }
    // Falling back to "nl" many times is no error; a report is made only when the default is
    // missing too.
    EXPECT_TRUE(asserts.reports().empty());

    // Set but empty has the same effect as missing: the same "pl" and "de" that gave "nl" above
    // now give "en" and one report.
    store.config.set("location.defaultLanguage", "", ConfigScope::App);
    EXPECT_EQ(getDefaultLanguage("pl", "de"), "en");
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].level, AssertLevel::Fatal);
    EXPECT_EQ(asserts.reports()[0].function, "getDefaultLanguage");
    EXPECT_EQ(asserts.reports()[0].message, "Unexpected missing default language");
}

// Each step adds a key of higher rank and leaves the lower ones in place, so the answer changes
// only through precedence. The expansion default follows the same chain.
TEST(Language, UserLanguageChain) {
    RecordingServices services;
    Store store;
    EXPECT_EQ(getUserLanguage(), "en");
    store.config.set("user.language", "de", ConfigScope::App);
    EXPECT_EQ(getUserLanguage(), "de");
    EXPECT_EQ(getExpansionDefaultLanguage(), "de");
    store.config.set("app.user.language", "fr", ConfigScope::App);
    EXPECT_EQ(getUserLanguage(), "fr");
    EXPECT_EQ(getExpansionDefaultLanguage(), "fr");
    EXPECT_FALSE(isLanguageSupportedInExpansion("fr"));
    EXPECT_FALSE(isLanguageSupportedInExpansion(""));
}

// No store is needed, since term does not touch the configuration. The report comes from the
// singleton's own destroy, as the condition and function name show, and the call returns normally
// under the recorder.
TEST(Language, TermWithoutATranslatorOnlyReports) {
    AssertRecorder asserts;
    term();
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "mInstance");
    EXPECT_EQ(asserts.reports()[0].function, "destroy");
}

}  // namespace
