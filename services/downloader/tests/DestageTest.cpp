// Destaging on real folders: staged copies moved into place with backups, and the roll-back when a
// rename fails, driven as another user for whom one folder is read-only.

#include <vel/services/downloader/Destage.h>
#include <vel/services/downloader/ListJournal.h>

#include <quarn/test/TestKit.h>

#include "UpdateRig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using Quarn::Test::ReadFile;
using test::UpdateJob;

// The name is the only field set; the destage tests choose files by the names in archiveEntries,
// and the staged copies on disk decide which of them move.
void addRecord(protocol::Params& params, const std::string& name) {
    archive::ZipFileInfo z;
    z.fileName = name;
    params.archiveEntries.push_back(z);
}

// The record holds the progress of all steps in one list, so it is filtered here; the order of the
// reports is kept.
std::vector<protocol::DownloaderProgress> progressOf(const UpdateJob& job, DownloadStep step) {
    std::vector<protocol::DownloaderProgress> out;
    for (const auto& p : job.record.progress()) {
        if (p.step == step) out.push_back(p);
    }
    return out;
}

TEST(DestageFiles, StagedCopiesGoInPlaceWithBackupsAndOthersStay) {
    // The three records cover the three states: changed.dat has an installed and a staged file,
    // sub/new.dat only a staged one, same.dat only an installed one.
    UpdateJob job;
    for (const char* name : {"changed.dat", "sub/new.dat", "same.dat"}) addRecord(job.params, name);
    job.write("changed.dat", "old");
    job.write("changed.dat_DiP_Staged", "new");
    job.write("sub/new.dat_DiP_Staged", "added");
    job.write("same.dat", "unchanged");

    auto r = destageFiles(job.monitor, job.params, true, true);
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(job.file("changed.dat"), "new");
    EXPECT_EQ(job.file("changed.dat.quarnold"), "old");
    EXPECT_EQ(job.file("sub/new.dat"), "added");
    // Nothing stood at this name before, so there was nothing to set aside as a backup.
    EXPECT_FALSE(std::filesystem::exists(job.install + "/sub/new.dat.quarnold"));
    EXPECT_EQ(job.file("same.dat"), "unchanged");
    EXPECT_EQ(test::entriesOf(job.install),
              (std::vector<std::string>{"changed.dat", "changed.dat.quarnold", "same.dat", "sub/", "sub/new.dat"}));
    const auto destaging = progressOf(job, DownloadStep::Destaging);
    // Progress counts files here, and only those with a staged copy: two of the three records, so
    // the last report is 2 of 2.
    ASSERT_EQ(destaging.size(), 2u);
    EXPECT_EQ(destaging[1].bytesDone, 2);
    EXPECT_EQ(destaging[1].bytesTotal, 2);
    // The expected timer below borrows the measured seconds, which leaves the count, the step and
    // the flags to be compared.
    const auto timers = job.record.timers();
    ASSERT_EQ(timers.size(), 1u);
    // Both flags false, also for the patch-plan attempt.
    EXPECT_EQ(timers[0], (protocol::DownloaderTimer{timers[0].seconds, 2, DownloadStep::Destaging, false, false}));

    // A second run finds nothing staged.
    auto again = destageFiles(job.monitor, job.params, false, false);
    ASSERT_TRUE(again.isOk());
    // A run that moves nothing still reports a timer, with 0 files processed.
    EXPECT_EQ(job.record.timers().back().processed, 0);
}

// The folder is set up as a finished destage leaves it. For a.dat the new file has to give up the
// name before the backup can take it; b.dat has no backup, so its name ends up free.
TEST(DestageFiles, ARollBackRestagesTheNewFileAndRestoresTheBackup) {
    UpdateJob job;
    job.write("a.dat", "a-new");
    job.write("a.dat.quarnold", "a-old");
    job.write("b.dat", "b-new");  // a new file: no backup
    moveDestageBack(job.install, "a.dat");
    moveDestageBack(job.install, "b.dat");
    EXPECT_EQ(test::entriesOf(job.install),
              (std::vector<std::string>{"a.dat", "a.dat_DiP_Staged", "b.dat_DiP_Staged"}));
    EXPECT_EQ(job.file("a.dat"), "a-old");
    EXPECT_EQ(job.file("a.dat_DiP_Staged"), "a-new");
}

// A staged copy waits beside the outside file, so joining the name to the install folder without a
// check would move it over "keep". The run still succeeds: such a name is passed over, not
// reported as a failure.
TEST(DestageFiles, NamesThatLeaveTheInstallFolderAreNotTouched) {
    UpdateJob job;
    addRecord(job.params, "../outside.dat");
    Quarn::Test::WriteFile(job.dir / "outside.dat", "keep");
    Quarn::Test::WriteFile(job.dir / "outside.dat_DiP_Staged", "planted");
    ASSERT_TRUE(destageFiles(job.monitor, job.params, false, false).isOk());
    EXPECT_EQ(ReadFile(job.dir / "outside.dat"), "keep");
    EXPECT_EQ(ReadFile(job.dir / "outside.dat_DiP_Staged"), "planted");
}

// Five staged files d1/f .. d5/f below the install folder of QUARN_TEST_DESTAGE_ROOT; prints the
// result and the roll-back's progress for the parent.
TEST(DestageChild, DISABLED_RunInFolder) {
    const char* root = std::getenv("QUARN_TEST_DESTAGE_ROOT");
    ASSERT_NE(root, nullptr);
    protocol::Params params;
    params.installFolder = std::string(root) + "/install";
    params.journalFolder = std::string(root) + "/journals";
    // The order of the records is the order of the moves, which is how the parent knows what
    // precedes the third file.
    for (int i = 1; i <= 5; ++i) addRecord(params, "d" + std::to_string(i) + "/f");
    protocol::Monitor monitor;
    test::MonitorRecord record(monitor);
    auto r = destageFiles(monitor, params, false, false);
    if (r.isError()) {
        // The result is printed and not asserted, so the child exits with success after a failed
        // destage too and the parent judges the text.
        std::printf("type=%d context=%s\n", static_cast<int>(r.peekErrorUnchecked().type),
                    r.peekErrorUnchecked().extraContext.c_str());
    }
    for (const auto& p : record.progress()) {
        if (p.step == DownloadStep::Rollback) std::printf("rollback=%ld/%ld\n", p.bytesDone, p.bytesTotal);
    }
}

class DestageRollback : public ::testing::Test {
protected:
    void SetUp() override {
        // The other user must be able to pass through the temporary folder to reach what lies
        // below it.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        for (const char* folder : {"install", "journals", "expected"}) {
            std::filesystem::create_directories(dir / folder);
        }
        for (int i = 1; i <= 5; ++i) {
            const std::string d = dir / ("install/d" + std::to_string(i));
            std::filesystem::create_directories(d);
            Quarn::Test::WriteFile(d + "/f", "old " + std::to_string(i));
            Quarn::Test::WriteFile(d + "/f_DiP_Staged", "new " + std::to_string(i));
            // Reference copies of the old contents, outside the install folder, so no destage can
            // touch them.
            Quarn::Test::WriteFile(dir / ("expected/old" + std::to_string(i)), "old " + std::to_string(i));
        }
        // Two journals for the failure test to find removed; their contents do not matter to it.
        Quarn::Test::WriteFile(dir / "journals/map.quarncrc", "");
        Quarn::Test::WriteFile(dir / "journals/crcCalcsmap.quarncrc", "");
    }

    // Everything below belongs to the other user but the folders named.
    void giveAway(const std::vector<std::string>& keep) {
        // The ownership of install and journals changes with all they contain, while the temporary
        // folder itself and expected stay with the user running the test.
        auto owned = Quarn::Test::RunCommand({"chown", "-R", "65534:65534", dir / "install", dir / "journals"});
        ASSERT_TRUE(owned.ok()) << owned.err;
        // Only the folder itself goes back to root, not its contents. That is enough, since
        // creating, renaming or removing an entry needs write permission on the folder that holds
        // it.
        for (const auto& folder : keep) ASSERT_EQ(::chown((dir / folder).c_str(), 0, 0), 0);
    }

    std::string sha256(const std::string& path) {
        auto r = Quarn::Test::RunCommand({"sha256sum", path});
        EXPECT_TRUE(r.ok()) << r.err;
        // sha256sum prints 64 hex digits and then the path; the path is cut off so that files in
        // different places can be compared.
        return r.out.substr(0, 64);
    }

    Quarn::Test::TempDir dir{"quarn-destage"};
};

// The third folder is read-only for the user: its backup rename is refused (a permission failure,
// passed on as it is), and the two files before it are rolled back.
TEST_F(DestageRollback, AFolderThatRefusesTheBackupRollsBackTheFilesBeforeItAsAnotherUser) {
    Quarn::Test::AnotherUser user;
    QUARN_REQUIRE_ANOTHER_USER(user);
    // The file d3/f still belongs to the other user, but its folder does not, so the rename to
    // f.quarnold is refused.
    giveAway({"install/d3"});
    auto r = user.Run({"env", "QUARN_TEST_DESTAGE_ROOT=" + dir.path(), user.program(),
                       "--gtest_also_run_disabled_tests", "--gtest_filter=DestageChild.DISABLED_RunInFolder"});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_NE(r.out.find("type=17 context=" + (dir / "install/d3/f")), std::string::npos) << r.out;
    // Only d1 and d2 had been moved when d3 failed, so the roll-back's total is 2 and not 3 or 5.
    EXPECT_NE(r.out.find("rollback=1/2\nrollback=2/2\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("rollback=3"), std::string::npos) << r.out;
    // The first two files are here because they were rolled back, the third because its first
    // rename never happened. All three must look alike: old file in place, new one staged again,
    // no backup.
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sha256(dir / ("install/d" + std::to_string(i) + "/f")),
                  sha256(dir / ("expected/old" + std::to_string(i))));
        EXPECT_EQ(ReadFile(dir / ("install/d" + std::to_string(i) + "/f_DiP_Staged")), "new " + std::to_string(i));
        EXPECT_FALSE(std::filesystem::exists(dir / ("install/d" + std::to_string(i) + "/f.quarnold")));
    }
    // The destage stops at the first failure, so these two were never begun.
    for (int i = 4; i <= 5; ++i) {
        EXPECT_EQ(ReadFile(dir / ("install/d" + std::to_string(i) + "/f_DiP_Staged")), "new " + std::to_string(i));
        EXPECT_EQ(ReadFile(dir / ("install/d" + std::to_string(i) + "/f")), "old " + std::to_string(i));
    }
    // A failed destage also removes these journals; the other user owns the folder and can delete
    // them.
    EXPECT_FALSE(std::filesystem::exists(dir / "journals/map.quarncrc"));
    EXPECT_FALSE(std::filesystem::exists(dir / "journals/crcCalcsmap.quarncrc"));
}

// A stale backup the user cannot remove stands where the third file's backup must go: the rename
// fails for an ordinary reason and becomes a destage failure naming the installed file.
TEST_F(DestageRollback, AStaleBackupInTheWayIsADestageFailureAsAnotherUser) {
    Quarn::Test::AnotherUser user;
    QUARN_REQUIRE_ANOTHER_USER(user);
    const std::string stale = dir / "install/d3/f.quarnold";
    // A folder takes the backup's name, and a plain file cannot be renamed over a folder. It holds
    // a file and goes to root below, so the other user can neither empty it nor replace it.
    std::filesystem::create_directories(stale);
    Quarn::Test::WriteFile(stale + "/held", "x");
    giveAway({"install/d3/f.quarnold"});
    auto r = user.Run({"env", "QUARN_TEST_DESTAGE_ROOT=" + dir.path(), user.program(),
                       "--gtest_also_run_disabled_tests", "--gtest_filter=DestageChild.DISABLED_RunInFolder"});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    // The closing newline makes the match exact: the context is the installed file's path and
    // nothing after it, such as the backup's suffix.
    EXPECT_NE(r.out.find("type=5 context=" + (dir / "install/d3/f") + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rollback=2/2\n"), std::string::npos) << r.out;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(ReadFile(dir / ("install/d" + std::to_string(i) + "/f")), "old " + std::to_string(i));
    }
    // The fourth file's staged copy still waits, so the destage went no further than the third.
    EXPECT_EQ(ReadFile(dir / "install/d4/f_DiP_Staged"), "new 4");
}

}  // namespace
}  // namespace vel::services::downloader
