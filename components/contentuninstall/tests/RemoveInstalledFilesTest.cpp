// A content's installed files removed one by one from a real folder in a temporary root: what the
// install manifest lists goes, what lies outside the install location stays.

#include <vel/components/contentUninstall/UninstallFiles.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace vel::components::contentUninstall;
using vel::domain::model::catalog::CatalogEntry;
namespace fs = std::filesystem;

// The inner path is taken from the folder above the one holding this manifest: read from
// __Installer/installerdata.xml, it leads to Contents/installManifest.txt in the install location.
constexpr const char* kManifest =
        "<contentManifest><installManifest><filePath>Contents/installManifest.txt</filePath></installManifest>"
        "</contentManifest>";

class RemoveInstalledFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Two folders below games, so that ../../canary in an install manifest leads exactly to
        // the canary written there.
        location = root / "games/Game/DLC1";
        fs::create_directories(location + "/__Installer");
        fs::create_directories(location + "/Contents/Data");
        Quarn::Test::WriteFile(location + "/__Installer/installerdata.xml", kManifest);
        Quarn::Test::WriteFile(root / "games/canary", "keep");
        fs::create_directories(root / "outside");
        Quarn::Test::WriteFile(root / "outside/canary", "keep");
        // A path through this link looks as if it lay inside the install location, while the file
        // it reaches is outside.
        fs::create_directory_symlink(root / "outside", location + "/Contents/link");
    }
    // The log lines checked below name these two ids. An empty manifestPath stands for an entry
    // that has none.
    CatalogEntry entry(bool isBaseGame, const std::string& manifestPath = "__Installer/installerdata.xml") const {
        CatalogEntry made;
        made.catalogIds.offerId = vel::domain::model::OfferId("Quarn.dlc.1");
        made.catalogIds.softwareId = vel::domain::model::SoftwareId("sw1");
        made.catalogDef.isBaseGame = isBaseGame;
        made.catalogDef.dipManifestRelativePath = manifestPath;
        return made;
    }
    std::string file(const std::string& relative) const {
        const std::string path = location + "/" + relative;
        Quarn::Test::WriteFile(path, "x");
        return path;
    }
    // Looks for a part of the message, because some lines go on with a path under the temporary
    // root, which differs from run to run.
    size_t lines(vel::LogSeverity severity, const std::string& text) const {
        size_t found = 0;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity && line.message.find(text) != std::string::npos) ++found;
        }
        return found;
    }

    Quarn::Test::TempDir root{"quarn-uninstall-files"};
    std::string location;
    vel::foundation::testing::RecordingServices services;
};

TEST_F(RemoveInstalledFiles, ADlcRemovesItsListedFilesButNotItsLogNorAnythingOutside) {
    const std::string quoted = file("Contents/Data/a b.dat");
    const std::string plain = file("Contents/Data/plain.dat");
    const std::string log = file("Contents/InstallLog.txt");
    // Covers the forms a line may take: quoted with a space, a leading slash with a CRLF ending,
    // and blank. The rest must remove nothing: the log of a DLC, a path climbing out, one leaving
    // through the link, and a missing file.
    Quarn::Test::WriteFile(location + "/Contents/installManifest.txt",
                           "\"Contents/Data/a b.dat\"\n"
                           "/Contents/Data/plain.dat\r\n"
                           "\n"
                           "Contents/InstallLog.txt\n"
                           "../../canary\n"
                           "Contents/link/canary\n"
                           "Contents/Data/missing.dat\n");
    removeInstalledFiles(location, entry(false));
    EXPECT_FALSE(fs::exists(quoted));
    EXPECT_FALSE(fs::exists(plain));
    EXPECT_TRUE(fs::exists(log));
    EXPECT_TRUE(fs::exists(root / "games/canary"));
    EXPECT_TRUE(fs::exists(root / "outside/canary"));
    EXPECT_TRUE(fs::is_symlink(location + "/Contents/link"));
    // Of the seven lines only a b.dat and plain.dat count; the missing file is not counted as
    // removed.
    EXPECT_EQ(lines(vel::LogSeverity::INFO, "Removed 2 installed files for offerId=[Quarn.dlc.1] softwareId [sw1]"),
              1u);
}

TEST_F(RemoveInstalledFiles, ABaseGameRemovesItsLogToo) {
    const std::string log = file("Contents/InstallLog.txt");
    Quarn::Test::WriteFile(location + "/Contents/installManifest.txt", "Contents/InstallLog.txt\n");
    // The same log entry as in the DLC test; only the base game flag differs.
    removeInstalledFiles(location, entry(true));
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(RemoveInstalledFiles, ManifestProblemsAreLoggedAndRemoveNothing) {
    // Listed in a valid install manifest, so it would vanish if any of the calls below got as far
    // as reading that list.
    const std::string kept = file("Contents/Data/kept.dat");
    Quarn::Test::WriteFile(location + "/Contents/installManifest.txt", "Contents/Data/kept.dat\n");

    removeInstalledFiles(location, entry(false, ""));
    EXPECT_EQ(lines(vel::LogSeverity::WARN,
                    "No manifest path found for offerId=[Quarn.dlc.1], skipping installed files removal"),
              1u);
    removeInstalledFiles(location, entry(false, "__Installer/missing.xml"));
    EXPECT_EQ(lines(vel::LogSeverity::ERROR, "Failed to read content manifest for softwareId [sw1] at path ["), 1u);
    // Readable XML without the expected content, so the failure comes from deserializing and not
    // from reading.
    Quarn::Test::WriteFile(location + "/__Installer/broken.xml", "<notAManifest/>");
    removeInstalledFiles(location, entry(false, "__Installer/broken.xml"));
    EXPECT_EQ(lines(vel::LogSeverity::ERROR, "Failed to deserialize content manifest for softwareId [sw1] at path ["),
              1u);
    // A content manifest reached through a link out of the install location is not read.
    fs::create_directories(root / "outside/__Installer");
    // A valid manifest, so what it contains gives no reason to turn it down; only its real place
    // outside the location does.
    Quarn::Test::WriteFile(root / "outside/__Installer/installerdata.xml", kManifest);
    removeInstalledFiles(location, entry(false, "Contents/link/__Installer/installerdata.xml"));
    // One level deep: the install manifest would sit above the install location.
    Quarn::Test::WriteFile(location + "/installerdata.xml", kManifest);
    removeInstalledFiles(location, entry(false, "installerdata.xml"));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(root / "outside/canary"));
    // Not even a line reporting zero files: the five calls stop before the summary.
    EXPECT_EQ(lines(vel::LogSeverity::INFO, "Removed "), 0u);
}

}  // namespace
