// The folders an uninstall removes, in a temporary machine root: which folders a DLC and a base
// game name, which of them are refused, and what the removal leaves.

#include <vel/components/contentUninstall/UninstallFiles.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/LaunchServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace vel::components::contentUninstall;
using vel::domain::model::OfferId;
using vel::domain::model::RegistryFilePath;
using vel::domain::model::SoftwareId;
using vel::domain::model::catalog::CatalogEntry;
using vel::domain::model::catalog::CatalogStore;
using vel::domain::model::content::ContentInstallInfo;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::InstallStore;
namespace fs = std::filesystem;

// The catalog a test fills.
class TestCatalog : public CatalogStore {
public:
    // Entries are keyed by offerId, so adding the same offer twice keeps the later one, and an
    // entry must have its offerId set before it is added.
    void add(const CatalogEntry& entry) { mEntries[entry.catalogIds.offerId] = entry; }
};

// All ids but the master title follow from the offer: "a" gives softwareId "sw-a". Every entry
// made here starts with the master title "mt", so they all count as related until a test
// overwrites masterTitleIds. An entry without defaultFolder has an empty default install folder.
CatalogEntry makeEntry(const std::string& offer, bool isBaseGame, const std::string& installCheck,
                       const std::string& defaultFolder = {}) {
    CatalogEntry entry;
    entry.catalogIds.offerId = OfferId(offer);
    entry.catalogIds.softwareId = SoftwareId("sw-" + offer);
    entry.catalogIds.masterTitleIds = {"mt"};
    entry.catalogDef.isBaseGame = isBaseGame;
    entry.catalogDef.isPDLC = !isBaseGame;
    entry.catalogDef.noOverrideInstallCheck = RegistryFilePath(installCheck);
    entry.catalogDef.defaultInstallFolder = defaultFolder;
    return entry;
}

// A new object on each call, so changing the info of one install cannot affect another.
std::shared_ptr<ContentInstallInfo> installedAt(const std::string& folder) {
    auto info = std::make_shared<ContentInstallInfo>();
    info->baseInstallPath = folder;
    info->detailedState.installStatus = ContentInstallStatus::Installed;
    return info;
}

// HOME and the machine root in temporary folders; bundles registered there while it lives.
class UninstallFolders : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv may return null, which a std::string cannot be built from, so an unset HOME is
        // kept as empty text. The value is copied because the setenv below may invalidate the
        // pointer that getenv returned.
        mOldHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("QUARN_MACHINE_ROOT", root.path().c_str(), 1);
    }
    // The environment belongs to the whole process, so it is put back before the next test runs;
    // otherwise later tests would look into this fixture's folders.
    void TearDown() override {
        ::setenv("HOME", mOldHome.c_str(), 1);
        ::unsetenv("QUARN_MACHINE_ROOT");
    }
    // Lays out a minimal bundle whose Info.plist holds only the identifier, then registers it, so
    // that an install check such as "[bundle.id.game]Contents/check" can be resolved to this path.
    // The Contents folder must exist before the plist is written.
    std::string bundle(const std::string& name, const std::string& id) {
        const std::string path = root / ("Applications/" + name + ".app");
        fs::create_directories(path + "/Contents");
        Quarn::Test::WriteFile(path + "/Contents/Info.plist",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>CFBundleIdentifier</key><string>" +
                                       id + "</string></dict></plist>\n");
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot
        // be used in a function that returns a string.
        EXPECT_EQ(vel::platform::registerBundle(path, id), 0);
        return path;
    }
    // Counts lines of exactly this severity that contain the text anywhere. Callers include the
    // closing bracket of a path, so "[/g/DLC1]" does not also match a line about "[/g/DLC10]".
    size_t lines(vel::LogSeverity severity, const std::string& text) const {
        size_t found = 0;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity && line.message.find(text) != std::string::npos) ++found;
        }
        return found;
    }

    Quarn::Test::TempDir home{"quarn-uninstall-home"};
    Quarn::Test::TempDir root{"quarn-uninstall-root"};
    // GoogleTest builds a new fixture for each test, so the tests can compare line and event
    // counts with absolute numbers.
    vel::foundation::testing::RecordingServices services;
    TestCatalog catalog;
    InstallStore install;

private:
    std::string mOldHome;
};

// Checks the decision alone: checkFolderToRemove is asked about each folder and nothing is
// deleted.
TEST_F(UninstallFolders, RefusedFolders) {
    const std::string base = root / "games/Game";
    fs::create_directories(base + "/DLC/inner");
    fs::create_directories(root / "outside");
    // Through this link, base/out/x reads as a path below base but leads to the outside folder, so
    // comparing the text of the paths would wrongly accept it.
    fs::create_directory_symlink(root / "outside", base + "/out");
    // This link points to a folder inside base and is refused all the same, so a good target does
    // not make a link acceptable.
    fs::create_directory_symlink(base + "/DLC", base + "/DLC-link");
    struct Row {
        std::string folder;
        // The folder that the candidate must lie strictly below; empty sets no such limit.
        std::string below;
        bool accepted;
    };
    // Being equal to the limit is not enough: base below base is refused, and so is base/DLC/..,
    // which leads back to base. A trailing separator does no harm, as DLC/inner/ shows. With an
    // empty limit the root, /tmp, a relative path and HOME itself are still refused, while the
    // game folder passes.
    const Row rows[] = {
            {base + "/DLC", base, true},
            {base + "/DLC/inner/", base, true},
            {base, base, false},
            {base + "/DLC/..", base, false},
            {std::string(root / "outside"), base, false},
            {base + "/out/x", base, false},
            {base + "/DLC-link", base, false},
            {"/", "", false},
            {"/tmp", "", false},
            {"relative/folder", "", false},
            {home.path(), "", false},
            {base, "", true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(checkFolderToRemove(row.folder, row.below).isOk(), row.accepted)
                << row.folder << " below " << row.below;
    }
}

TEST_F(UninstallFolders, ADlcNamesTheFolderOfItsInstallCheckAndOneAtTheTopIsRefused) {
    const std::string base = root / "games/Game";
    fs::create_directories(base + "/DLC1");
    Quarn::Test::WriteFile(base + "/DLC1/check", "");
    Quarn::Test::WriteFile(base + "/game.dat", "");
    ContentUninstallDetails details;
    details.isBaseGame = false;

    const auto dlc = makeEntry("dlc", false, "[bundle.id.game]DLC1/check");
    // The result maps each folder to the one it must stay below. Here that limit is the install
    // info's base path, so the DLC may lose DLC1 but never the game around it.
    const auto folders = getFoldersToRemove(catalog, install, dlc, base + "/DLC1", installedAt(base));
    EXPECT_EQ(folders, (FoldersToRemove{{base + "/DLC1", base}}));
    // removeFolders returns the folders it could not remove, so an empty set means that all of
    // them went.
    EXPECT_TRUE(removeFolders(details, folders).empty());
    EXPECT_FALSE(fs::exists(base + "/DLC1"));
    EXPECT_EQ(lines(vel::LogSeverity::INFO, "Removed folder [" + base + "/DLC1]"), 1u);

    // This check file sits directly in the game folder, so the folder it names is the game itself.
    // That equals its own limit, and the removal has to refuse it.
    const auto top = makeEntry("top", false, "[bundle.id.game]check");
    const auto atTop = getFoldersToRemove(catalog, install, top, base, installedAt(base));
    EXPECT_EQ(removeFolders(details, atTop), (std::unordered_set<std::string>{base}));
    // The file is still there, so the refusal came before anything inside the folder was deleted.
    EXPECT_TRUE(fs::exists(base + "/game.dat"));
    EXPECT_EQ(lines(vel::LogSeverity::ERROR, "Could not remove folder [" + base + "]"), 1u);
    // One event in total also shows that removing DLC1 sent none. ASSERT stops the test here
    // because the next lines index the first event.
    ASSERT_EQ(services.telemetry.events().size(), 1u);
    EXPECT_EQ(services.telemetry.events()[0].getTaxonomy(), "title.uninst.warn");
    EXPECT_EQ(services.telemetry.events()[0].getParams()["emsg"], "Could not remove [" + base + "]");
}

TEST_F(UninstallFolders, ABaseGameNamesItsLocationAndEveryRelatedDlcsFolder) {
    const std::string game = bundle("Game", "bundle.id.game");
    // The DLCs live in a bundle of their own beside the game, so removing the game's folder would
    // not take them along.
    const std::string dlcs = bundle("Extras", "bundle.id.extras");
    fs::create_directories(dlcs + "/A");
    fs::create_directories(dlcs + "/B");
    Quarn::Test::WriteFile(root / "Applications/canary", "keep");

    const auto base = makeEntry("game", true, "[bundle.id.game]Contents/check");
    const auto installedDlc = makeEntry("a", false, "[bundle.id.extras]A/check");
    // Entry b has no install info and is found through its default folder; c is the same but gets
    // another master title, and d has neither install info nor a default folder. Only a and b
    // should therefore appear in the result.
    const auto checkOnlyDlc = makeEntry("b", false, "[bundle.id.extras]B/check", "B");
    auto unrelated = makeEntry("c", false, "[bundle.id.extras]C/check", "C");
    unrelated.catalogIds.masterTitleIds = {"other"};
    auto noFolder = makeEntry("d", false, "[bundle.id.extras]D/check");
    for (const auto& entry : {base, installedDlc, checkOnlyDlc, unrelated, noFolder}) catalog.add(entry);
    install.updateInfo(installedDlc.catalogIds.softwareId, installedAt(dlcs + "/A"));

    const auto folders = getFoldersToRemove(catalog, install, base, game, installedAt(game));
    const std::string extras = vel::fs::normalizePathNoTrailingSeparator(dlcs);
    // The game has an empty limit because its location is its own root. Each DLC is limited to the
    // bundle its install check names, in normalized form.
    EXPECT_EQ(folders, (FoldersToRemove{{game, ""}, {dlcs + "/A", extras}, {dlcs + "/B", extras}}));
    EXPECT_EQ(lines(vel::LogSeverity::DEBUG, "Detected child offerId=[a] for uninstall"), 1u);

    ContentUninstallDetails details;
    EXPECT_TRUE(removeFolders(details, folders).empty());
    EXPECT_FALSE(fs::exists(game));
    EXPECT_FALSE(fs::exists(dlcs + "/A"));
    EXPECT_FALSE(fs::exists(dlcs + "/B"));
    EXPECT_TRUE(fs::exists(dlcs));
    EXPECT_TRUE(fs::exists(root / "Applications/canary"));
    EXPECT_TRUE(services.telemetry.events().empty());

    // A related DLC whose registry key names no folder has no root to stay below: refused.
    auto unregistered = makeEntry("e", false, "[bundle.id.unknown]E/check");
    catalog.add(unregistered);
    install.updateInfo(unregistered.catalogIds.softwareId, installedAt(root / "elsewhere/E"));
    fs::create_directories(root / "elsewhere/E");
    auto withUnregistered = getFoldersToRemove(catalog, install, base, game, installedAt(game));
    // ASSERT matters here: operator[] on a missing key would insert an empty limit, and the check
    // below would then test the wrong thing.
    ASSERT_EQ(withUnregistered.count(root / "elsewhere/E"), 1u);
    EXPECT_TRUE(checkFolderToRemove(root / "elsewhere/E", withUnregistered[root / "elsewhere/E"]).isError())
            << withUnregistered[root / "elsewhere/E"];
}

// A folder that does not exist is reported like a refused one: it is in the returned set, with one
// error line and one event.
TEST_F(UninstallFolders, AMissingFolderIsNotRemovedAndWarned) {
    ContentUninstallDetails details;
    const std::string gone = root / "games/Gone";
    EXPECT_EQ(removeFolders(details, {{gone, ""}}), (std::unordered_set<std::string>{gone}));
    EXPECT_EQ(lines(vel::LogSeverity::ERROR, "Could not remove folder [" + gone + "]"), 1u);
    EXPECT_EQ(services.telemetry.events().size(), 1u);
}

}  // namespace
