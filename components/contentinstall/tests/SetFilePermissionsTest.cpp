/*
 * Checks which file modes the permission step leaves in an install folder, and that it changes
 * nothing through symbolic links or outside the folder. One shared check builds a source tree, a
 * real archive and a game folder, adds hand-made archive entries, runs the step and compares modes
 * and log lines. That check runs once as the current user and once as nobody, by starting the test
 * program again with a disabled test selected. A separate test drops privileges in a child process
 * to see what happens when the install folder belongs to someone else.
 */
#include "FinalizeTestSupport.h"

#include <vel/components/contentInstall/steps/SetFilePermissions.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vel::components::contentInstall {
namespace {

namespace step = SetFilePermissions;
using vel::domain::model::download::ModifyContentFlowStep;

// Used both as user id and as group id.
constexpr uid_t kNobody = 65534;

// The mode as coreutils prints it.
std::string modeOf(const std::string& path) {
    // Without -L, stat reports on a link itself and not on its target. A failure comes back as
    // text, so the comparison that uses it fails with the reason in its message.
    const auto run = Quarn::Test::RunCommand({"stat", "-c", "%a", path});
    return run.status == 0 ? run.out.substr(0, run.out.find('\n')) : "stat failed: " + run.err;
}

// The explicit chmod sets the exact mode whatever the umask is. The ASSERT only leaves this
// function; the caller carries on.
void make(const std::string& path, mode_t mode) {
    Quarn::Test::WriteFile(path, "x");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// In the ZIP format the high byte of versionMadeBy names the host system, 3 for Unix, and the high
// 16 bits of externalAttributes then hold the Unix mode. So 0100755, a regular file with
// rwxr-xr-x, is shifted up by 16.
vel::archive::ZipFileInfo unixEntry(const std::string& name, uint32_t mode) {
    vel::archive::ZipFileInfo entry;
    entry.fileName = name;
    entry.versionMadeBy = 0x031E;
    entry.externalAttributes = mode << 16;
    return entry;
}

// The whole check, in a folder the running user owns: run by root and again by nobody.
void checkPermissionsIn(const std::string& base) {
    test::RecordedLog log;
    const std::string src = base + "/src";
    const std::string game = base + "/game";
    const std::string outside = base + "/outside";
    for (const std::string& folder :
         {src, src + "/folder", game, game + "/folder", outside, outside + "/canaryDir", game + "/real"}) {
        ASSERT_TRUE(std::filesystem::create_directories(folder)) << folder;
    }
    const std::vector<std::pair<std::string, mode_t>> made = {
            {"rwx", 0755}, {"rw", 0644}, {"r", 0400}, {"setuid", 04755}};
    for (const auto& [name, mode] : made) {
        make(src + "/" + name, mode);
        // Each game file starts at 0600, a mode that none of the four expected results has, so an
        // entry the step passed over would show.
        make(game + "/" + name, 0600);
    }
    ASSERT_EQ(::chmod((src + "/folder").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((game + "/folder").c_str(), 0700), 0);
    const auto zipped = Quarn::Test::RunShell(fmt::format("cd '{}' && zip -q -r ../a.zip rwx rw r setuid folder", src));
    ASSERT_EQ(zipped.status, 0) << zipped.err;
    const std::string zip = base + "/a.zip";
    const auto directory =
            vel::archive::getCentralDirectory({zip, static_cast<uint64_t>(std::filesystem::file_size(zip)), 1024});
    ASSERT_EQ(directory.status, 0);
    std::vector<vel::archive::ZipFileInfo> entries = directory.entries;
    // Four files and one record for the folder, which -r adds as an entry of its own.
    ASSERT_EQ(entries.size(), 5u);

    // Made on MS-DOS: a folder record and a file record.
    ASSERT_TRUE(std::filesystem::create_directory(game + "/dosdir"));
    ASSERT_EQ(::chmod((game + "/dosdir").c_str(), 0700), 0);
    make(game + "/dosfile", 0600);
    vel::archive::ZipFileInfo dosFolder;
    dosFolder.fileName = "dosdir/";
    // 20 is 0x0014: the high byte is 0, so the attributes are DOS ones, where 0x10 marks a folder
    // and 0x20 is the archive bit. There is no Unix mode to read from such an entry.
    dosFolder.versionMadeBy = 20;
    dosFolder.externalAttributes = 0x10;
    vel::archive::ZipFileInfo dosFile = dosFolder;
    dosFile.fileName = "dosfile";
    dosFile.externalAttributes = 0x20;
    entries.push_back(dosFolder);
    entries.push_back(dosFile);

    // Links to canaries outside, a link to a folder inside, and a mode of 0.
    make(outside + "/canary", 0600);
    ASSERT_EQ(::chmod((outside + "/canaryDir").c_str(), 0700), 0);
    make(outside + "/canaryDir/inner", 0600);
    std::filesystem::create_symlink(outside + "/canary", game + "/fileLink");
    std::filesystem::create_directory_symlink(outside + "/canaryDir", game + "/folderLink");
    make(game + "/real/f", 0600);
    ASSERT_EQ(::chmod((game + "/real").c_str(), 0700), 0);
    std::filesystem::create_directory_symlink("real", game + "/alias");
    make(game + "/zero", 0600);
    // Covers a link as the last part of the path, a link to a folder named as a folder, and links
    // in the middle of a path. The alias stays inside the game folder and is still expected to be
    // refused.
    for (const char* name : {"fileLink", "folderLink/", "folderLink/inner", "alias/f"}) {
        entries.push_back(unixEntry(name, 0100755));
    }
    entries.push_back(unixEntry("zero", 0));
    // Climbs out of the game folder by name and not by link. The canary must keep 600, and no
    // warning is expected to mention it.
    entries.push_back(unixEntry("../outside/canary", 0100777));

    ModifyContentMonitor monitor;
    ASSERT_TRUE(step::Run({game, &entries}, monitor).isOk());
    EXPECT_EQ(monitor.getProgress(), (ModifyContentMonitor::Progress{ModifyContentFlowStep::SetFilePermissions, 1, 1}));
    // Trouble with single entries is only logged; the monitor gets no warning for it, unlike
    // trouble with the install folder itself.
    EXPECT_TRUE(monitor.takeWarnings().empty());

    // The result is not the archived mode: 0755 becomes 777, while 0644 and the owner-only 0400
    // both become 666. The setuid bit of 04755 is dropped.
    EXPECT_EQ(modeOf(game + "/rwx"), "777");
    EXPECT_EQ(modeOf(game + "/rw"), "666");
    EXPECT_EQ(modeOf(game + "/r"), "666");
    EXPECT_EQ(modeOf(game + "/setuid"), "777");
    EXPECT_EQ(modeOf(game + "/folder"), "777");
    EXPECT_EQ(modeOf(game + "/dosdir"), "777");
    EXPECT_EQ(modeOf(game + "/dosfile"), "777");
    EXPECT_EQ(modeOf(game), "777");
    // The folder walk opens real; its file is reached through no link.
    EXPECT_EQ(modeOf(game + "/real"), "777");
    EXPECT_EQ(modeOf(game + "/real/f"), "600");
    // An entry whose mode is 0 leaves the file as it was and is logged below, so it does not lose
    // all its permissions.
    EXPECT_EQ(modeOf(game + "/zero"), "600");
    EXPECT_EQ(modeOf(outside + "/canary"), "600");
    EXPECT_EQ(modeOf(outside + "/canaryDir"), "700");
    EXPECT_EQ(modeOf(outside + "/canaryDir/inner"), "600");

    const auto warned = [&](const std::string& path) {
        // ELOOP is the error for a path refused because of a symbolic link, so this tells a
        // refused link from other failures.
        return log.count(vel::LogSeverity::WARN,
                         fmt::format("Unable to set permissions for [{}]. Error code [{}]", path, ELOOP));
    };
    EXPECT_EQ(warned(game + "/fileLink"), 1u);
    EXPECT_EQ(warned(game + "/folderLink"), 2u);  // the entry and the folder walk
    EXPECT_EQ(warned(game + "/folderLink/inner"), 1u);
    EXPECT_EQ(warned(game + "/alias/f"), 1u);
    EXPECT_EQ(log.count(vel::LogSeverity::WARN, "No permissions were set for [" + game + "/zero]"), 1u);
    EXPECT_EQ(log.count(vel::LogSeverity::WARN, "outside/canary"), 0u);
}

TEST(FilePermissions, FromTheArchiveWithoutFollowingLinks) {
    QUARN_REQUIRE_TOOL("zip");
    Quarn::Test::TempDir base("quarn-permissions");
    checkPermissionsIn(base.path());
}

// The prefix keeps this out of normal runs. Only a run that asks for disabled tests reaches it,
// and without the variable it skips.
TEST(FilePermissions, DISABLED_InTheGivenFolder) {
    const char* base = std::getenv("QUARN_PERMISSIONS_DIR");
    if (base == nullptr) GTEST_SKIP() << "run by FilePermissions.AsAnotherUser";
    checkPermissionsIn(base);
}

TEST(FilePermissions, AsAnotherUser) {
    QUARN_REQUIRE_TOOL("zip");
    const Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    Quarn::Test::TempDir base("quarn-permissions");
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    // Makes nobody the owner, so the child can build its whole tree there and change the modes in
    // it.
    ASSERT_EQ(::chown(base.path().c_str(), kNobody, kNobody), 0);
    const auto run = nobody.Run({"env", "QUARN_PERMISSIONS_DIR=" + base.path(), nobody.program(),
                                 "--gtest_also_run_disabled_tests", "--gtest_filter=FilePermissions.DISABLED_*"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The exit status is 0 for a skipped test too, and when the filter matches none; the text
    // proves that one test really ran and passed.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// Nobody cannot change a folder root owns: one warning, and the walk still runs.
TEST(FilePermissions, AnInstallFolderThatCannotBeChangedIsAWarning) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
    Quarn::Test::TempDir game("quarn-permissions");
    ASSERT_EQ(::chmod(game.path().c_str(), 0755), 0);
    ASSERT_TRUE(std::filesystem::create_directory(game / "mine"));
    ASSERT_EQ(::chown((game / "mine").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod((game / "mine").c_str(), 0700), 0);
    const std::string folder = game.path();
    // Dropping root cannot be undone in this process, so it happens in a child. Each check there
    // returns its own number, which the parent's comparison then shows.
    const int status = Quarn::Test::RunInChild([&] {
        // The order matters: once setuid has given up root, the groups could no longer be changed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 10;
        ModifyContentMonitor monitor;
        // With no entries the step still handles the install folder and the folders below it,
        // which is why mine ends as 777.
        if (step::Run({folder, nullptr}, monitor).isError()) return 1;
        const auto warnings = monitor.takeWarnings();
        if (warnings.size() != 1) return 2;
        const auto& w = warnings[0];
        if (w.message !=
            fmt::format("Unable to set permissions for install folder [{}]. Error code [{}]", folder, EPERM))
            return 3;
        if (w.category != InstallFlowErrorCategory::Finalize || w.errorCode != 18) return 4;
        if (w.externalCode != std::optional<int64_t>(EPERM) || !w.isExternal) return 5;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(modeOf(game / "mine"), "777");
    EXPECT_EQ(modeOf(game.path()), "755");
}

}  // namespace
}  // namespace vel::components::contentInstall
