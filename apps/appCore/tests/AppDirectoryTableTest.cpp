// The suite's application directory table: every program's folder in the bundle form, which the
// install-folder mapping turns into the flat install folder.

#include <vel/apps/appCore/AppCore.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/platform/Folders.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using vel::LogSeverity;

// Walks the whole table with the install folder set to a temporary directory. The entry for
// QuarnDesktop, for instance, must give QuarnDesktop.app/Contents/MacOS below that directory, and
// installedExecutable must turn the program path inside it into plain QuarnDesktop directly below
// it.
TEST(AppDirectoryTable, EveryEntryMapsIntoTheInstallFolder) {
    Quarn::Test::TempDir dir{"quarn-appdir"};
    Quarn::Test::ScopedEnv install("QUARN_INSTALL_DIR", dir.path());
    vel::foundation::testing::RecordingServices services;
    std::set<std::string> keys;
    std::set<std::string> names;
    for (const auto& entry : vel::foundation::suite::appDirectoryTable()) {
        // insert reports false in second for a value already present, so a repeated key or
        // executable name fails here.
        EXPECT_TRUE(keys.insert(entry.key).second) << entry.key;
        EXPECT_TRUE(names.insert(entry.executable).second) << entry.executable;
        const std::string folder = vel::apps::getAppDirectoryFor(entry.key, entry.executable);
        EXPECT_EQ(folder, dir.path() + "/" + entry.executable + ".app/Contents/MacOS") << entry.key;
        EXPECT_EQ(vel::platform::installedExecutable(folder + "/" + entry.executable),
                  dir.path() + "/" + entry.executable)
                << entry.key;
    }
    // These keys must be present, but an extra table entry does not fail the test; it only has to
    // pass the checks in the loop above.
    for (const char* key : {"desktop", "backgroundService", "backgroundAgent", "cefSubProcess",
                            "ambrelLegacyCompatibility", "launchHelper", "launcher", "link2Quarn", "crashReporter",
                            "destager", "updater", "steamLauncher", "egsLauncher"}) {
        EXPECT_EQ(keys.count(key), 1u) << key;
    }
    EXPECT_EQ(vel::apps::getAppDirectoryFor("desktop", "QuarnDesktop"),
              dir.path() + "/QuarnDesktop.app/Contents/MacOS");
    EXPECT_EQ(vel::apps::getAppDirectoryFor("ambrelLegacyCompatibility", "Ambrel"),
              dir.path() + "/Ambrel.app/Contents/MacOS");
    // Only lines of ERROR severity count as failures; the lookups may log at other levels.
    for (const auto& line : services.logger.lines()) EXPECT_NE(line.severity, LogSeverity::ERROR) << line.message;
}

// Folder and executable must belong to the same entry. The rows try an unknown pair, a known
// folder with a name that is not its own, and an empty folder with a real name.
TEST(AppDirectoryTable, AnUnknownBuildFolderOrAnotherEntrysNameIsRefused) {
    vel::foundation::testing::RecordingServices services;
    const struct {
        const char* folder;
        const char* name;
    } rows[] = {{"x", "y"}, {"desktop", "QuarnLaunchHelper"}, {"", "QuarnDesktop"}};
    for (const auto& row : rows) {
        // Clearing the log for each row makes the count of one line apply to that row's lookup
        // alone.
        services.logger.clear();
        EXPECT_EQ(vel::apps::getAppDirectoryFor(row.folder, row.name), "") << row.folder;
        const auto lines = services.logger.lines();
        ASSERT_EQ(lines.size(), 1u) << row.folder;
        EXPECT_EQ(lines[0].severity, LogSeverity::ERROR);
        EXPECT_EQ(lines[0].message, std::string("getAppDirectoryFor failed.  appBuildFolder[") + row.folder +
                                            "] appName[" + row.name + "]");
    }
}

TEST(AppDirectoryTable, NoProgramExitsBeforeStartup) { EXPECT_FALSE(vel::apps::shouldExitBeforeStartup()); }

}  // namespace
