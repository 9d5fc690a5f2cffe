#include "ContentFixtures.h"

#include <vel/domain/model/content/ContentManifest.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/domain/model/content/EnvironmentHelpers.h>
#include <vel/foundation/platform/KorvoUtils.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

using namespace contenttest;
using namespace vel::domain::model;
using namespace vel::domain::model::content;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

std::string textOf(vel::Result<std::string, std::string> result) {
    return result.isOk() ? result.unwrapUnchecked() : "error: " + result.unwrapErrorUnchecked();
}

EntitlementRef withManifest(uint64_t id, const std::string& offer, const std::string& manifest,
                            const std::string& installCheck) {
    return makeEntitlement(id, offer, [&](Entitlement& e) {
        e.catalogDef.dipManifestRelativePath = manifest;
        e.catalogDef.noOverrideInstallCheck = RegistryFilePath(installCheck);
    });
}

TEST(EnvironmentHelpers, DipManifestBelowTheInstallCheckFolder) {
    ProcessServices process;
    GameBundle game;
    std::filesystem::create_directories(game.bundle + "/Data");
    std::filesystem::create_directories(game.bundle + "/Contents/Data");
    WriteFile(game.bundle + "/Data/plain.xml", "<x/>");
    WriteFile(game.bundle + "/Contents/Data/nested.xml", "<x/>");
    WriteFile(game.root() + "/Applications/secret.xml", "<x/>");
    const std::string check = "[bundle.id.game]Contents/Info.plist";
    const EntitlementConstRef parent = withManifest(9, "Offer.Game", "unused", check);
    const struct {
        const char* label;
        EntitlementRef entitlement;
        EntitlementConstRef parent;
        std::string expected;
    } rows[] = {
            {"plain", withManifest(1, "O1", "Data/plain.xml", check), nullptr, game.bundle + "/Data/plain.xml"},
            {"under Contents", withManifest(2, "O2", "Data/nested.xml", check), nullptr,
             game.bundle + "/Contents/Data/nested.xml"},
            {"missing: the Contents path", withManifest(3, "O3", "Data/none.xml", check), nullptr,
             game.bundle + "/Contents/Data/none.xml"},
            {"leading separator stays inside", withManifest(4, "O4", "/Data/plain.xml", check), nullptr,
             game.bundle + "/Data/plain.xml"},
            {"the parent's check", withManifest(5, "O5", "Data/plain.xml", ""), parent,
             game.bundle + "/Data/plain.xml"},
            {"climbing out", withManifest(6, "O6", "../secret.xml", check), nullptr,
             "error: Sub-path [../secret.xml] leaves its folder"},
            {"climbing out from inside", withManifest(7, "O7", "Data/../../secret.xml", check), nullptr,
             "error: Sub-path [Data/../../secret.xml] leaves its folder"},
            {"no manifest path", withManifest(8, "O8", "", check), nullptr,
             "error: DiP manifest path empty for offerId[O8]"},
            {"no check anywhere", withManifest(10, "O10", "Data/plain.xml", ""), nullptr,
             "error: Install check empty for offerId[O10]"},
            {"unknown bundle", withManifest(11, "O11", "Data/plain.xml", "[bundle.id.other]Contents"), nullptr,
             "error: unable to locate bundle with id=[bundle.id.other]"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(textOf(environmentHelpers::getDipManifestPath(*row.entitlement, row.parent)), row.expected)
                << row.label;
    }
}

TEST(EnvironmentHelpers, InstalledParentIsTheFirstWhoseCheckExists) {
    ProcessServices process;
    GameBundle game;
    auto store = std::make_shared<EntitlementStore>();
    store->addEntitlement(withManifest(1, "Offer.Missing", "", "[bundle.id.game]Contents/None.plist"));
    store->addEntitlement(withManifest(2, "Offer.Game", "", "[bundle.id.game]Contents/Info.plist"));
    store->addEntitlement(withManifest(3, "Offer.Other", "", "[bundle.id.game]Contents/Info.plist"));
    auto dlc = makeEntitlement(4, "Offer.DLC", [](Entitlement& e) {
        e.parentEntitlements = {OfferId("Offer.None"), OfferId("Offer.Missing"), OfferId("Offer.Game"),
                                OfferId("Offer.Other")};
    });
    const auto found = entitlementHelpers::findInstalledParent(store, *dlc);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ostrelEntitlement.entId, 2u);
    // A grandparent counts when no parent is installed.
    store->findById(EntitlementId("1"))->parentEntitlements = {OfferId("Offer.Other")};
    dlc->parentEntitlements = {OfferId("Offer.Missing")};
    ASSERT_TRUE(entitlementHelpers::findInstalledParent(store, *dlc));
    EXPECT_EQ(entitlementHelpers::findInstalledParent(store, *dlc)->ostrelEntitlement.entId, 3u);
}

TEST(EnvironmentHelpers, PendingEulaFolderAndFile) {
    TempDir root;
    vel::PlatformUtils::setSpecialPathOverrides(
            {{vel::foundation::SpecialDirectory::LocalApplicationSupport, root / "common"}});
    ContentInstallInfo info;
    info.softwareId = SoftwareId("SW.Game");
    const std::string folder = root / "common/Quarnworks/Quarn app/PEULAS/";
    EXPECT_EQ(textOf(environmentHelpers::getPendingEulaFolder(info)), folder);
    EXPECT_EQ(textOf(environmentHelpers::getPendingEulaFile(info)), folder + "SW.GamePendingEULAs");
    EXPECT_FALSE(std::filesystem::exists(root / "common")) << "nothing is created";
    for (const char* id : {"../x", "a/b", "..", "x.."}) {
        info.softwareId = SoftwareId(id);
        EXPECT_EQ(textOf(environmentHelpers::getPendingEulaFile(info)),
                  std::string("error: Software id [") + id + "] cannot name a pending EULA file");
    }
    vel::PlatformUtils::setSpecialPathOverrides({});
}

std::string linesOf(const vel::Result<std::vector<std::string>, std::string>& result) {
    if (result.isError()) return "error: " + result.peekErrorUnchecked();
    std::string text;
    for (const auto& line : result.peekUnchecked()) text += "<" + line + ">";
    return text;
}

TEST(InstallManifestFiles, LinesUnquotedAndEmptiesDropped) {
    TempDir dir;
    const struct {
        const char* label;
        std::string content;
        const char* expected;
    } rows[] = {
            {"LF", "a/b.txt\nc.txt\n", "<a/b.txt><c.txt>"},
            {"CRLF", "a.txt\r\nb.txt\r\n\r\n", "<a.txt><b.txt>"},
            {"lone CR", "a.txt\rb.txt", "<a.txt><b.txt>"},
            {"quoted", "\"a b.txt\"\n\"c\"\n", "<a b.txt><c>"},
            {"one pair only", "\"\"x\"\"\n", "<\"x\">"},
            {"quote at one end", "\"a.txt\nb.txt\"\n", "<\"a.txt><b.txt\">"},
            {"empty quotes", "\"\"\nz\n", "<z>"},
            {"lone quote", "\"\n", "<\">"},
            {"empty file", "", ""},
            {"blank lines only", "\n\r\n\r", ""},
    };
    for (const auto& row : rows) {
        const std::string path = dir / "manifest.txt";
        WriteFile(path, row.content);
        EXPECT_EQ(linesOf(readInstallManifestFiles(path)), row.expected) << row.label;
    }
    EXPECT_EQ(linesOf(readInstallManifestFiles(dir / "missing.txt")),
              "error: Failed to read install manifest: error[2]");
}

// The read runs in a child that has given up root for user 65534, so the file's mode is what
// refuses it.
TEST(InstallManifestFiles, UnreadableFileGivesItsErrno) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become user 65534";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir / "locked.txt";
    WriteFile(path, "a.txt\n");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const int status = Quarn::Test::RunInChild([&] {
        close(out[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 4;
        const std::string text = linesOf(readInstallManifestFiles(path));
        return write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 5;
    });
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, "error: Failed to read install manifest: error[13]");
}

}  // namespace

namespace {

ContentInstallInfo installedAt(const std::string& folder) {
    ContentInstallInfo info;
    info.baseInstallPath = folder;
    info.detailedState.installStatus = ContentInstallStatus::Installed;
    return info;
}

EntitlementRef withExecute(const std::string& check, const std::string& parameters) {
    return makeEntitlement(5, "Offer.Exe", [&](Entitlement& e) {
        e.catalogDef.executePathOverride = RegistryFilePath(check);
        e.catalogDef.executeParameters = parameters;
    });
}

std::string launchOf(const Entitlement& entitlement, const ContentInstallInfo& info, const std::string& extra) {
    std::string exe = "x", proxied = "x", args = "x";
    int32_t flags = 7;
    const auto result = environmentHelpers::getPathAndArgsLaunchParams(entitlement, info, exe, proxied, args, extra,
                                                                       flags, environmentHelpers::FeatureFlags{});
    if (result.isError()) {
        return "error [" + exe + "|" + proxied + "|" + args + "|" + std::to_string(flags) + "]";
    }
    return exe + "|" + proxied + "|" + args + "|" + std::to_string(flags);
}

TEST(EnvironmentHelpers, LaunchParamsNameTheExecuteCheckInsideTheInstallFolder) {
    TempDir dir("quarn-launch", "/tmp");
    const std::string folder = dir / "game";
    std::filesystem::create_directories(folder + "/bin");
    WriteFile(folder + "/bin/game", "#!/bin/sh\n");
    std::filesystem::create_symlink("/etc/passwd", folder + "/bin/out");
    const auto info = installedAt(folder);
    const struct {
        const char* label;
        std::string check;
        std::string parameters;
        std::string extra;
        ContentInstallInfo info;
        std::string expected;
    } rows[] = {
            {"catalog's parameters then the extra ones", "[bundle.id]bin/game", "-a=1", "--b:2", info,
             folder + "/bin/game||-a=1 --b:2|0"},
            {"no parameters: the extra ones alone", "[bundle.id]bin/game", "", "--b:2", info,
             folder + "/bin/game||--b:2|0"},
            {"no extra", "[bundle.id]bin/game", "-a=1", "", info, folder + "/bin/game||-a=1|0"},
            {"a link out of the folder", "[bundle.id]bin/out", "", "", info, "error [|||0]"},
            {"no execute check", "", "-a=1", "", info, "error [|||0]"},
            {"not installed", "[bundle.id]bin/game", "", "", ContentInstallInfo{}, "error [|||0]"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(launchOf(*withExecute(row.check, row.parameters), row.info, row.extra), row.expected) << row.label;
    }
}

}  // namespace
