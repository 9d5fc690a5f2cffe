#include "InstallStateTestSupport.h"

#include <vel/components/contentInstall/LocalInstallProperties.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vel::components::contentInstall::test {
namespace {

using Quarn::Test::WriteFile;
using vel::domain::model::OfferId;
using vel::domain::model::RegistryFilePath;
using vel::domain::model::SoftwareId;
using vel::domain::model::content::ContentInstallInfo;
using vel::domain::model::content::Entitlement;
using vel::domain::model::content::Launcher;
using vel::foundation::file::VersionInfo;
using vel::foundation::testing::RecordingServices;

constexpr const char* kManifest = "__Installer/installerdata.xml";

// A manifest in the schema of the model's fixture, with launchers Game, Editor, ... in order.
std::string manifestXml(const std::string& version, bool useGameVersion, const std::string& locales, int launchers) {
    static const char* const names[] = {"Game", "Editor", "Server"};
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<contentManifest>\n";
    xml += std::string("  <gameVersion useGameVersion=\"") + (useGameVersion ? "1" : "0") + "\">" + version +
           "</gameVersion>\n";
    xml += "  <supportedLocales>" + locales + "</supportedLocales>\n  <launchers>\n";
    for (int i = 0; i < launchers; ++i) {
        xml += std::string("    <launcher>\n      <exePath>[bundle.id.game]Contents/MacOS/") + names[i] +
               "</exePath>\n      <cmdArgs>-windowed</cmdArgs>\n      <requires64BitOs>1</requires64BitOs>\n"
               "      <contentId>100" +
               std::to_string(i) + "</contentId>\n    </launcher>\n";
    }
    xml += "  </launchers>\n</contentManifest>\n";
    return xml;
}

Launcher launcher(const std::string& name, int index) {
    Launcher made;
    made.exePath = RegistryFilePath(kGameKey, "Contents/MacOS/" + name);
    made.cmdArgs = "-windowed";
    made.requires64BitOs = true;
    made.contentId = "100" + std::to_string(index);
    return made;
}

// The game's entitlement: install check Contents/Info.plist, the manifest below the bundle, the
// catalog's executable Contents/MacOS/Game, server version 2.0.1.5.
Entitlement entitlement() {
    Entitlement made;
    made.catalogIds.offerId = OfferId("Offer.Game");
    made.catalogIds.softwareId = SoftwareId("SW.Game");
    made.catalogDef.dipManifestRelativePath = kManifest;
    made.catalogDef.noOverrideInstallCheck = RegistryFilePath(kGameKey, "Contents/Info.plist");
    made.catalogDef.executePathOverride = RegistryFilePath(kGameKey, "Contents/MacOS/Game");
    made.catalogDef.noOverrideLiveMetadata.version = VersionInfo(2, 0, 1, 5);
    return made;
}

// One game on disk with its manifest, the record the component keeps for it, and the process's
// configuration and logger.
struct Case {
    GameBundle game;
    ProcessConfig config;
    RecordingServices services;
    Entitlement ent = entitlement();
    ContentInstallInfo info;

    Case() {
        WriteFile(game.bundle + "/Contents/Info.plist", "plist");
        writeManifest(manifestXml("1.0.2.7", false, "en_US,fr_FR", 2));
    }
    std::string manifestPath() const { return game.bundle + "/" + kManifest; }
    void writeManifest(const std::string& xml) const {
        std::filesystem::create_directories(game.bundle + "/__Installer");
        WriteFile(manifestPath(), xml);
    }
    bool fill() { return fillLocalInstallProperties(ent, nullptr, info); }
    std::vector<std::string> lines(vel::LogSeverity severity) const {
        std::vector<std::string> found;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity) found.push_back(line.message);
        }
        return found;
    }
};

TEST(LocalInstallProperties, AFirstRunTakesTheManifestAndTheCatalogAndASecondChangesNothing) {
    Case c;
    EXPECT_TRUE(c.fill());
    const auto& properties = c.info.localInstallProperties;
    EXPECT_EQ(properties.localManifestVersion, VersionInfo(1, 0, 2, 7));
    EXPECT_EQ(properties.launchers, (std::vector<Launcher>{launcher("Game", 0), launcher("Editor", 1)}));
    EXPECT_EQ(properties.supportedLocales, "en_US,fr_FR");
    EXPECT_FALSE(properties.useGameVersionFromManifest);
    EXPECT_EQ(c.info.installedVersion, "2.0.1.5") << "no stored version: the server's";
    EXPECT_EQ(c.info.executableCheck, RegistryFilePath(kGameKey, "Contents/MacOS/Game"));
    EXPECT_TRUE(c.lines(vel::LogSeverity::WARN).empty());

    const ContentInstallInfo first = c.info;
    EXPECT_FALSE(c.fill());
    EXPECT_EQ(c.info, first);
}

TEST(LocalInstallProperties, EachRuleOverAManifestAndTheCatalog) {
    const std::string configurable = vel::isConfigurableBuild ? "" : " (release: qa keys unread)";
    struct Row {
        const char* what;
        std::function<void(Case&)> arrange;
        bool changed;
        std::function<void(const Case&, const ContentInstallInfo& before)> check;
    };
    const Row rows[] = {
            {"one more launcher replaces the four together",
             [](Case& c) {
                 c.fill();
                 c.writeManifest(manifestXml("1.0.2.7", true, "en_US", 3));
             },
             true,
             [](const Case& c, const ContentInstallInfo&) {
                 const auto& p = c.info.localInstallProperties;
                 EXPECT_EQ(p.localManifestVersion, VersionInfo(1, 0, 2, 7));
                 EXPECT_EQ(p.launchers.size(), 3u);
                 EXPECT_EQ(p.launchers.back(), launcher("Server", 2));
                 EXPECT_EQ(p.supportedLocales, "en_US");
                 EXPECT_TRUE(p.useGameVersionFromManifest);
                 EXPECT_EQ(c.info.installedVersion, "1.0.2.7");
             }},
            {"the game's version from the manifest",
             [](Case& c) {
                 c.info.installedVersion = "9.9.9.9";
                 c.writeManifest(manifestXml("10.2.0.33", true, "en_US", 1));
             },
             true, [](const Case& c, const ContentInstallInfo&) { EXPECT_EQ(c.info.installedVersion, "10.2.0.33"); }},
            {"a stored version stays", [](Case& c) { c.info.installedVersion = "1.5.0.0"; }, true,
             [](const Case& c, const ContentInstallInfo&) { EXPECT_EQ(c.info.installedVersion, "1.5.0.0"); }},
            {"an empty execute check takes the first launcher",
             [](Case& c) {
                 c.ent.catalogDef.executePathOverride = RegistryFilePath();
                 c.writeManifest(manifestXml("1.0.2.7", false, "en_US", 2));
             },
             true,
             [](const Case& c, const ContentInstallInfo&) {
                 EXPECT_EQ(c.info.executableCheck, RegistryFilePath(kGameKey, "Contents/MacOS/Game"));
                 const auto debug = c.lines(vel::LogSeverity::DEBUG);
                 EXPECT_NE(std::find(debug.begin(), debug.end(),
                                     "Fix empty installInfo.executableCheck using manifest launcher "
                                     "exePath=[[bundle.id.game]Contents/MacOS/Game]"),
                           debug.end());
             }},
            {"an empty execute check without launchers stays empty",
             [](Case& c) {
                 c.ent.catalogDef.executePathOverride = RegistryFilePath();
                 c.writeManifest(manifestXml("1.0.2.7", false, "en_US", 0));
             },
             true, [](const Case& c, const ContentInstallInfo&) { EXPECT_TRUE(c.info.executableCheck.empty()); }},
            {"a check differing only in its sub-folder is replaced",
             [](Case& c) {
                 c.fill();
                 c.info.executableCheck = RegistryFilePath(kGameKey, "Contents/MacOS/Old");
             },
             true,
             [](const Case& c, const ContentInstallInfo&) {
                 EXPECT_EQ(c.info.executableCheck, RegistryFilePath(kGameKey, "Contents/MacOS/Game"));
             }},
            {"qa.disableGameUpdates forces the server version",
             [](Case& c) {
                 c.fill();
                 c.info.installedVersion = "1.0.0.0";
                 c.config.set("qa.disableGameUpdates", "true");
             },
             vel::isConfigurableBuild,
             [](const Case& c, const ContentInstallInfo&) {
                 EXPECT_EQ(c.info.installedVersion, vel::isConfigurableBuild ? "2.0.1.5" : "1.0.0.0");
             }},
            {"the executable override on every launcher",
             [](Case& c) {
                 c.fill();
                 c.config.set("qa.Offer.Game.OverrideExecuteRegistryKey", "bundle.id.other");
                 c.config.set("qa.Offer.Game.OverrideExecuteFilename", "/Contents/MacOS/Other");
             },
             vel::isConfigurableBuild,
             [](const Case& c, const ContentInstallInfo& before) {
                 const auto& launchers = c.info.localInstallProperties.launchers;
                 ASSERT_EQ(launchers.size(), 2u);
                 for (size_t i = 0; i < launchers.size(); ++i) {
                     EXPECT_EQ(launchers[i].exePath,
                               vel::isConfigurableBuild ? RegistryFilePath("bundle.id.other", "Contents/MacOS/Other")
                                                        : before.localInstallProperties.launchers[i].exePath);
                 }
                 const std::vector<std::string> expected(vel::isConfigurableBuild ? 2 : 0,
                                                         "launcher.exePath=[[bundle.id.other]Contents/MacOS/Other]");
                 EXPECT_EQ(c.lines(vel::LogSeverity::INFO), expected);
             }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what + configurable);
        Case c;
        row.arrange(c);
        c.services.logger.clear();
        const ContentInstallInfo before = c.info;
        EXPECT_EQ(c.fill(), row.changed);
        row.check(c, before);
        EXPECT_TRUE(c.lines(vel::LogSeverity::WARN).empty());
    }
}

// A manifest that cannot be used leaves the manifest's part of the record as it was; the
// catalog's part is still filled while the install check is there.
TEST(LocalInstallProperties, AnUnusableManifestFallsBackToTheCatalogOnlyWhileTheGameIsThere) {
    const std::string warnPrefix = "Could not fill properties from manifest for offerId=[Offer.Game]. ";
    struct Row {
        const char* what;
        std::function<void(Case&)> arrange;
        std::function<std::string(const Case&)> failure;  // the start of the failure text
        bool changed;
    };
    const Row rows[] = {
            {"no manifest path", [](Case& c) { c.ent.catalogDef.dipManifestRelativePath.clear(); },
             [](const Case&) {
                 return std::string(
                         "Failed to determine path to content manifest for for softwareId [SW.Game]. "
                         "error: DiP manifest path empty for offerId[Offer.Game]");
             },
             true},
            {"no manifest file", [](Case& c) { std::filesystem::remove(c.manifestPath()); },
             [](const Case& c) {
                 return "Failed to locate content manifest for for softwareId [SW.Game] at path [" + c.game.bundle +
                        "/Contents/" + kManifest + "]";
             },
             true},
            {"64 MiB and one byte",
             [](Case& c) { std::filesystem::resize_file(c.manifestPath(), 64ull * 1024 * 1024 + 1); },
             [](const Case& c) {
                 return "Failed to read content manifest for for softwareId [SW.Game] at path [" + c.manifestPath() +
                        "] with type [4] and code [";
             },
             true},
            {"an empty manifest", [](Case& c) { c.writeManifest(""); },
             [](const Case& c) {
                 return "Failed to read content manifest for for softwareId [SW.Game] at path [" + c.manifestPath() +
                        "] with type [3] and code [";
             },
             true},
            {"malformed XML", [](Case& c) { c.writeManifest("<contentManifest><gameVersion>1.0"); },
             [](const Case& c) {
                 return "Failed to deserialize content manifest for for softwareId [SW.Game] at path [" +
                        c.manifestPath() + "]";
             },
             true},
            {"malformed XML and the game gone",
             [](Case& c) {
                 c.writeManifest("<contentManifest><gameVersion>1.0");
                 std::filesystem::remove(c.game.bundle + "/Contents/Info.plist");
             },
             [](const Case& c) {
                 return "Failed to deserialize content manifest for for softwareId [SW.Game] at path [" +
                        c.manifestPath() + "]";
             },
             false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Case c;
        // What an earlier, good manifest left in the record.
        c.info.localInstallProperties.localManifestVersion = VersionInfo(0, 9, 0, 1);
        c.info.localInstallProperties.launchers = {launcher("Game", 0)};
        c.info.localInstallProperties.supportedLocales = "de_DE";
        row.arrange(c);
        const ContentInstallInfo before = c.info;
        EXPECT_EQ(c.fill(), row.changed);
        const auto warnings = c.lines(vel::LogSeverity::WARN);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind(warnPrefix + row.failure(c), 0), 0u) << warnings[0];
        EXPECT_EQ(c.info.localInstallProperties, before.localInstallProperties);
        if (row.changed) {
            EXPECT_EQ(c.info.installedVersion, "2.0.1.5");
            EXPECT_EQ(c.info.executableCheck, RegistryFilePath(kGameKey, "Contents/MacOS/Game"));
            EXPECT_FALSE(c.fill()) << "the catalog's values are in";
        } else {
            EXPECT_EQ(c.info, before);
        }
    }
}

}  // namespace
}  // namespace vel::components::contentInstall::test
