/*
 * Feeds manifest texts to readContentManifest and checks the ContentManifest it fills: a complete
 * fixture, an almost empty document, texts that must be refused, an external entity and randomly
 * damaged copies of the fixture. The fixture is also the good starting point for the refusal and
 * damage tests, so editing it reaches beyond the field checks. One rule runs through those two
 * tests: a false result leaves the manifest passed in as it was.
 */
#include <vel/domain/serialize/content/ContentManifestReader.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace {

using namespace vel::domain::model;
using namespace vel::domain::model::content;
using vel::domain::serialize::content::readContentManifest;
using vel::foundation::file::VersionInfo;

std::string fixture() {
    return Quarn::Test::ReadFile(std::string(DOMAIN_MODEL_TEST_DIR) + "/fixtures/installerdata.xml");
}

// The length goes along with the pointer, so bytes of value zero, which the damage test can
// insert, do not shorten what is handed to the reader.
bool read(const std::string& text, ContentManifest& manifest) {
    return readContentManifest(text.data(), text.size(), manifest);
}

TEST(ContentManifestReader, ReadsEveryField) {
    ContentManifest manifest;
    ASSERT_TRUE(read(fixture(), manifest));
    EXPECT_EQ(manifest.version, VersionInfo(10, 2, 0, 33));
    EXPECT_TRUE(manifest.useGameVersionFromManifest);
    EXPECT_EQ(manifest.supportedLocales, "en_US,fr_FR,zh_TW");
    EXPECT_FALSE(manifest.enableDifferentialUpdate);

    ASSERT_EQ(manifest.launchers.size(), 2u);
    // The two launchers hold opposite values in all three flags, so a flag read as a constant
    // fails on one of them.
    const Launcher game{
            RegistryFilePath("[bundle.id.game]Contents/MacOS/Game"), "-windowed", true, false, true, "1001"};
    const Launcher editor{RegistryFilePath("[bundle.id.game]Contents/MacOS/Editor"),
                          "-mode \"edit\" & more",
                          false,
                          true,
                          false,
                          "1002"};
    EXPECT_EQ(manifest.launchers[0], game);
    EXPECT_EQ(manifest.launchers[1], editor);

    const TouchupExecutable touchup{"Contents/Touchup/Installer", "-install -locale {locale}", "-update", "-repair"};
    EXPECT_EQ(manifest.touchupExecutable, touchup);
    EXPECT_EQ(manifest.installManifestPath, "Contents/installManifest.txt");
    EXPECT_EQ(manifest.uninstallProperties.uninstallCommand, "Contents/Uninstall/Uninstaller");
    EXPECT_EQ(manifest.uninstallProperties.uninstallParameters, "-all & -quiet");

    const LocaleFilterMap filters = {{"en_US", {{"Data/fr/*", "Data/zh/*"}, {"Data/en/*"}}},
                                     {"zh_TW", {{}, {"Data/zh/*"}}}};
    EXPECT_EQ(manifest.localeFilters, filters);
    EXPECT_EQ(manifest.deleteFiles, (std::vector<std::string>{"Old/*.dat", "Cache/*"}));
    EXPECT_EQ(manifest.ignoreFiles, (std::vector<std::string>{"Config/user.ini"}));
    EXPECT_EQ(manifest.excludeFromDifferential, (std::vector<std::string>{"Data/*.pak"}));

    // Each launcher adds its path in brackets followed by its parameters, with no separator
    // between launchers; the doubled bracket comes from the path's own leading key.
    EXPECT_EQ(getLauncherSummary(manifest),
              "[[bundle.id.game]Contents/MacOS/Game]-windowed"
              "[[bundle.id.game]Contents/MacOS/Editor]-mode \"edit\" & more");
}

TEST(ContentManifestReader, DefaultsOfAnEmptyManifest) {
    ContentManifest manifest;
    ASSERT_TRUE(read("<contentManifest/>", manifest));
    EXPECT_EQ(manifest, ContentManifest{});
    EXPECT_TRUE(manifest.enableDifferentialUpdate);
    EXPECT_EQ(getLauncherSummary(manifest), "No Launchers");
    ASSERT_TRUE(
            read("<contentManifest enableDifferentialUpdate='1'><gameVersion>3.1</gameVersion>"
                 "<launchers/></contentManifest>",
                 manifest));
    EXPECT_TRUE(manifest.enableDifferentialUpdate);
    EXPECT_FALSE(manifest.useGameVersionFromManifest);
    EXPECT_EQ(manifest.version, VersionInfo(3, 1, 0, 0));
    EXPECT_EQ(getLauncherSummary(manifest), "No Launchers");
}

TEST(ContentManifestReader, RefusesWhatIsNoManifest) {
    const std::string good = fixture();
    // Some rows are broken as XML, others are well formed and refused for their content: version
    // 1.x, the empty key in "[]Game", the path leaving through ".." and a localeFilter naming no
    // locale.
    const struct {
        const char* label;
        std::string text;
    } rows[] = {
            {"empty", ""},
            {"not XML", "version=1"},
            {"unclosed", "<contentManifest><launchers>"},
            {"mismatched end", "<contentManifest></launchers>"},
            {"wrong root", "<installManifest><filePath>x</filePath></installManifest>"},
            {"two roots", "<contentManifest/><contentManifest/>"},
            {"text after the root", "<contentManifest/>tail"},
            {"undefined entity", "<contentManifest><supportedLocales>&what;</supportedLocales></contentManifest>"},
            {"bad version", "<contentManifest><gameVersion>1.x</gameVersion></contentManifest>"},
            {"bad launcher path",
             "<contentManifest><launchers><launcher><exePath>[]Game</exePath></launcher></launchers></"
             "contentManifest>"},
            {"launcher path climbing out",
             "<contentManifest><launchers><launcher><exePath>[id]../x</exePath></launcher></launchers>"
             "</contentManifest>"},
            {"locale filter without a locale",
             "<contentManifest><localeFilters><localeFilter/></localeFilters></contentManifest>"},
            {"truncated fixture", good.substr(0, good.size() / 2)},
    };
    // Filled from the fixture first, because a manifest still at its defaults would look unchanged
    // even if a failed read had cleared it.
    ContentManifest kept;
    ASSERT_TRUE(read(good, kept));
    const ContentManifest before = kept;
    for (const auto& row : rows) {
        EXPECT_FALSE(read(row.text, kept)) << row.label;
        EXPECT_EQ(kept, before) << row.label << ": a refused text changes nothing";
    }
    EXPECT_FALSE(readContentManifest(nullptr, 10, kept));
}

TEST(ContentManifestReader, ExternalEntityIsNeverOpened) {
    Quarn::Test::TempDir dir;
    const std::string target = dir / "secret.txt";
    Quarn::Test::WriteFile(target, "en_US");
    // The watch is set up after WriteFile, whose own open would otherwise be queued as an event.
    // IN_NONBLOCK matters since no event is the expected outcome, and a blocking read would then
    // wait forever.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, target.c_str(), IN_OPEN | IN_ACCESS), 0);

    const std::string text = "<!DOCTYPE contentManifest [<!ENTITY leak SYSTEM 'file://" + target +
                             "'>]><contentManifest><supportedLocales>&leak;</supportedLocales></contentManifest>";
    ContentManifest manifest;
    EXPECT_FALSE(read(text, manifest));
    EXPECT_EQ(manifest.supportedLocales, "");

    char events[4096];
    // The :: is needed, as the helper read above hides the system call. With an empty queue the
    // call returns -1 and sets errno to EAGAIN; an open of the file would give a positive count.
    const ssize_t n = ::read(watch, events, sizeof events);
    EXPECT_TRUE(n < 0 && errno == EAGAIN) << "the entity's file was opened";
    close(watch);
}

// Bounded random damage to the fixture: every answer is true or false, never a fault (the
// sanitizer builds watch), and a refused text leaves the manifest alone.
TEST(ContentManifestReader, MutatedManifestsNeverFault) {
    const std::string good = fixture();
    // The fixed seed repeats the same run, so the round number printed on a failure leads back to
    // its text.
    std::mt19937 random(7613);
    ContentManifest reference;
    ASSERT_TRUE(read(good, reference));
    size_t accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = good;
        const int edits = 1 + static_cast<int>(random() % 4);
        // Case 3 with at 0 empties the text, and the next random() % text.size() would divide by
        // zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            switch (random() % 5) {
            case 0: text[at] = static_cast<char>(random()); break;
            case 1: text.erase(at, 1 + random() % 16); break;
            case 2: text.insert(at, text.substr(random() % text.size(), 1 + random() % 64)); break;
            case 3: text.resize(at); break;
            // The literal holds nine characters, matching the % 9.
            default: text.insert(at, 1, "<>&\"'/![]"[random() % 9]); break;
            }
        }
        ContentManifest manifest = reference;
        if (read(text, manifest)) {
            ++accepted;
        } else {
            ASSERT_EQ(manifest, reference) << round;
        }
    }
    // Without one accepted text the loop would have exercised refusals alone.
    EXPECT_GT(accepted, 0u);
}

}  // namespace
