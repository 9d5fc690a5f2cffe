/*
 * Checks the translator against small language resources built into the test image, with the log
 * and telemetry recorded by the fixture. The single-threaded tests cover the layering over
 * English, failed loads, the reporting of missing keys, the keys-only mode and substitution. The
 * last test switches languages while eight threads translate, which exercises the lock around the
 * table.
 */
#include <vel/foundation/localization/StringTranslator.h>

#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestAllocator.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()

namespace {

using vel::foundation::ResourceManager;
using vel::foundation::localization::StringTranslator;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;

// The test image's collection holds Strings_en, _fr, _de (locale attribute "fr") and _it (cut short).
struct Fixture : ::testing::Test {
    // The translator's constructor already asks this singleton for its files, so it has to exist
    // before a test body creates one.
    Fixture() { Singleton<ResourceManager>::create(); }
    ~Fixture() override { Singleton<ResourceManager>::destroy(); }

    // Counts the recorded lines whose severity and whole message match; each comparison adds 0 or
    // 1.
    size_t lines(vel::LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) {
            n += line.severity == severity && line.message == text;
        }
        return n;
    }

    RecordingServices services;
};

using StringTranslatorTest = Fixture;

TEST_F(StringTranslatorTest, LanguagesLayOverTheEnglishBaseKeyByKey) {
    StringTranslator translator("fr");
    EXPECT_EQ(translator.getAppLanguage(), "fr");
    EXPECT_EQ(translator.translate("greeting"), "Bonjour");  // prefixed element, key in upper case in the file
    EXPECT_EQ(translator.translate("MENU.FILE"), "<Fichier & plus>");  // CDATA, request case ignored
    // The French file has no such key, so the text comes from the English base.
    EXPECT_EQ(translator.translate("only.english"), "English only");
    EXPECT_EQ(translator.translate("nested"), "Nested");
    EXPECT_EQ(translator.translate(""), "");

    EXPECT_TRUE(translator.setAppLanguage("en"));
    EXPECT_EQ(translator.translate("Greeting"), "Hello");
    EXPECT_EQ(translator.translate("menu.file"), "<File & more>");
    // A key without a text would have come back as itself and left an event here; the empty key
    // leaves none.
    EXPECT_TRUE(services.telemetry.events().empty());
}

TEST_F(StringTranslatorTest, FailedLoadsKeepTheLanguage) {
    StringTranslator translator("fr");
    EXPECT_FALSE(translator.setAppLanguage(""));
    EXPECT_FALSE(translator.setAppLanguage("de"));  // wrong locale attribute
    EXPECT_EQ(translator.getAppLanguage(), "fr");
    // Unlike "de", this language has no resource at all, so it fails before any parsing and leaves
    // the log line checked next.
    EXPECT_FALSE(translator.setAppLanguage("xx"));
    EXPECT_EQ(lines(vel::LogSeverity::ERROR, "Failed to load translator resource [:/lang/Strings_xx.xml]"), 1u);
    EXPECT_EQ(translator.getAppLanguage(), "fr");

    EXPECT_TRUE(translator.setAppLanguage("it"));  // cut short: what came before the break counts
    EXPECT_EQ(translator.getAppLanguage(), "it");
    EXPECT_EQ(translator.translate("greeting"), "Ciao");
    // The English base was laid down before the broken file, so keys behind the break still have a
    // text.
    EXPECT_EQ(translator.translate("only.english"), "English only");

    // The constructor's first attempt fails and the second one loads English.
    StringTranslator fallback("xx");
    EXPECT_EQ(fallback.getAppLanguage(), "en");
}

TEST_F(StringTranslatorTest, AMissingKeyIsReportedOnceAndListedTextsNever) {
    StringTranslator translator("fr");
    // Drops what was logged while loading, so that the line count below covers the translate calls
    // only.
    services.logger.clear();
    EXPECT_EQ(translator.translate("MyKey"), "MyKey");
    EXPECT_EQ(translator.translate("MyKey"), "MyKey");
    EXPECT_EQ(translator.translate("permission denied"), "permission denied");
    EXPECT_EQ(translator.translate("module \"%1\" is not installed"), "module \"%1\" is not installed");
    // Matches the listed "select all" through the lower-cased key and comes back in the case it
    // was given.
    EXPECT_EQ(translator.translate("Select All"), "Select All");

    const auto events = services.telemetry.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getTaxonomy(), "erro.l10n.miss");
    // The event carries the lower-case key, though the caller got "MyKey" back.
    EXPECT_EQ(events[0].getParams(), nlohmann::json({{"lang", "fr"}, {"stringId", "mykey"}}));
    EXPECT_EQ(services.logger.lines().size(), 1u);
    EXPECT_EQ(lines(vel::LogSeverity::ERROR, "Translation for [mykey] is missing for locale [fr]"), 1u);
}

TEST_F(StringTranslatorTest, KeysOnlyModeShowsTheLowerCaseKey) {
    StringTranslator translator("en");
    translator.setOnlyShowKeys(true);
    EXPECT_EQ(translator.translate("Foo.Bar"), "*foo.bar");
    // This key has an English text, and the mode hides it all the same.
    EXPECT_EQ(translator.translate("Greeting"), "*greeting");
    translator.setOnlyShowKeys(false);
    EXPECT_EQ(translator.translate("Greeting"), "Hello");
}

TEST_F(StringTranslatorTest, SubstitutionIgnoresCaseAndDoesNotReexpand) {
    struct Case {
        std::string text;
        vel::KVPs params;
        std::string expected;
        size_t warnings;
    };
    // The third case warns because its parameter matches nothing. In the last one "%b%" stays,
    // having no parameter, and that alone is no warning; the single warning comes from the unused
    // "c".
    const std::vector<Case> cases = {
            {"Hello %NAME%, %name%!", {{"name", "x"}}, "Hello x, x!", 0},
            {"[%v%]", {{"v", "%V%%v%"}}, "[%V%%v%]", 0},
            {"no token", {{"name", "x"}}, "no token", 1},
            {"%a% and %b%", {{"a", "1"}, {"c", "3"}}, "1 and %b%", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        services.logger.clear();
        std::string text = c.text;
        EXPECT_EQ(StringTranslator::substitute(text, c.params), c.expected);
        // The argument itself is changed, not just the returned copy.
        EXPECT_EQ(text, c.expected);
        size_t warnings = 0;
        for (const auto& line : services.logger.lines()) {
            warnings +=
                    line.severity == vel::LogSeverity::WARN && line.message.rfind("Substitution Parameter [%", 0) == 0;
        }
        EXPECT_EQ(warnings, c.warnings);
    }
    StringTranslator translator("en");
    EXPECT_EQ(translator.translate("Greeting", {}), "Hello");
}

// A reader that got in between clearing and loading would see the bare key "greeting" instead of
// one of the two texts.
TEST_F(StringTranslatorTest, ThreadsTranslateWhileTheLanguageChanges) {
    StringTranslator translator("en");
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            bool first = true;
            // The body runs before the flag is tested, so each thread reports its own missing key
            // at least once.
            do {
                const std::string greeting = translator.translate("greeting");
                EXPECT_TRUE(greeting == "Hello" || greeting == "Bonjour") << greeting;
                translator.translate(("missing." + std::to_string(t)).c_str());
                if (first) ++started;
                first = false;
            } while (!stop.load());
        });
    }
    // Every reader is translating before the switches begin.
    while (started.load() < 8) std::this_thread::yield();
    for (int i = 0; i < 50; ++i) {
        // Starts with "fr" while English is loaded and then alternates, so each of the 50 calls is
        // a real reload and none takes the early return.
        EXPECT_TRUE(translator.setAppLanguage(i % 2 == 0 ? "fr" : "en"));
    }
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    // One event for each thread's key, however many rounds ran and however often the language
    // changed. The count is read after the joins, when no reader can add another.
    EXPECT_EQ(services.telemetry.events().size(), 8u);
}

}  // namespace
