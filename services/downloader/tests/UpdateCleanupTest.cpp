// Clean-up on real folders: what goes and what stays of the temporaries, journals, empty folders,
// the patch plan's removals and the main CRC map, and that nothing outside the install folder is
// touched whatever the archive, the delete list or a link names.

#include <vel/services/downloader/Destage.h>
#include <vel/services/downloader/KvpInfo.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/ScanVerify.h>
#include <vel/services/downloader/StandardJobJournal.h>
#include <vel/services/downloader/UpdateCleanup.h>

#include <quarn/test/TestKit.h>

#include "UpdateRig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using Quarn::Test::WriteFile;
using test::UpdateJob;

void addRecord(protocol::Params& params, const std::string& name, uint32_t crc = 0, bool required = true,
               uint16_t method = 0) {
    archive::ZipFileInfo z;
    z.fileName = name;
    z.crc32 = crc;
    z.compressionMethod = method;
    params.archiveEntries.push_back(z);
    DownloadArchiveFile f;
    f.index = params.archiveEntries.size() - 1;
    f.required = required;
    params.archiveFiles.push_back(f);
}

TEST(PruneEmptyParentDirectories, OnlyFoldersStrictlyBelowTheRootGo) {
    const struct {
        const char* what;
        std::vector<std::string> files;  // created, then the first is deleted and pruned from
        bool trailingSlash;
        std::vector<std::string> left;
    } rows[] = {
            {"three deep", {"a/b/c/f"}, false, {}},
            {"three deep, root with '/'", {"a/b/c/f"}, true, {}},
            {"a neighbour stops the walk", {"a/b/c/f", "a/g"}, false, {"a/", "a/g"}},
            {"at the top, root without '/'", {"f"}, false, {}},
            {"at the top, root with '/'", {"f"}, true, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Quarn::Test::TempDir dir("quarn-prune");
        const std::string root = dir / "install";
        for (const auto& f : row.files) {
            std::filesystem::create_directories(std::filesystem::path(root + "/" + f).parent_path());
            WriteFile(root + "/" + f, "x");
        }
        std::filesystem::remove(root + "/" + row.files[0]);
        PruneEmptyParentDirectories(row.trailingSlash ? root + "/" : root, root + "/" + row.files[0]);
        EXPECT_TRUE(std::filesystem::is_directory(root));
        EXPECT_EQ(test::entriesOf(root), row.left);
    }
}

TEST(Cleanup, TemporariesJournalsAndTheRewrittenCrcMap) {
    UpdateJob job;
    addRecord(job.params, "sub/dir/packed.dat", 0x11, true, 8);
    addRecord(job.params, "plain.dat", 0x22, true);
    addRecord(job.params, "optional.dat", 0x33, false);
    for (const char* suffix : {".quarnPatchBFI", ".quarnPatchDiff", "_DiP_Staged", ".quarnold"}) {
        job.write(std::string("sub/dir/packed.dat") + suffix, "t");
    }
    job.write("plain.dat", "installed");
    job.write("plain.dat.quarnold", "backup");
    job.write("kvp_info/installerdata.kpp", "plan");
    job.write("kvp_info/inplaceinstallerdata.kpp", "plan");
    for (const char* name : {"sub_dir_packed_dat_DiP_Staged.quarnjrn", "sub_dir_packed_dat_DiP_Staged.quarnzstate",
                             "sub_dir_packed_dat_quarnlocal.quarnjrn", "IPSrc_Cache", "UMDmap.quarncrc",
                             "downloadmap.quarncrc", "crcCalcsmap.quarncrc", "kppmap.quarncrc", "notes.txt"}) {
        WriteFile(job.journals + "/" + name, "j");
    }
    {
        ListJournal main(job.journals, "");
        main.add("stale.dat", 1, false);
        ASSERT_TRUE(main.save().isOk());
    }

    // Without the rewrite the main map stays as it was.
    ASSERT_TRUE(cleanup(job.params, false).isOk());
    std::map<std::string, uint32_t> map;
    ASSERT_TRUE(ListJournal::loadCrcMap(job.journals, map).isOk());
    EXPECT_EQ(map, (std::map<std::string, uint32_t>{{"stale.dat", 1}}));
    EXPECT_EQ(test::entriesOf(job.install), std::vector<std::string>{"plain.dat"});
    EXPECT_EQ(test::entriesOf(job.journals), (std::vector<std::string>{"map.quarncrc", "notes.txt"}));

    ASSERT_TRUE(cleanup(job.params, true).isOk());
    map.clear();
    ASSERT_TRUE(ListJournal::loadCrcMap(job.journals, map).isOk());
    EXPECT_EQ(map, (std::map<std::string, uint32_t>{{"sub/dir/packed.dat", 0x11}, {"plain.dat", 0x22}}));
}

TEST(Cleanup, AFolderInPlaceOfTheCrcMapFailsAfterTheRest) {
    UpdateJob job;
    addRecord(job.params, "a.dat", 1);
    job.write("a.dat_DiP_Staged", "t");
    WriteFile(job.journals + "/downloadmap.quarncrc", "j");
    std::filesystem::create_directories(job.journals + "/map.quarncrc/inside");

    auto r = cleanup(job.params, true);
    ASSERT_TRUE(r.isError());
    EXPECT_EQ(r.peekErrorUnchecked().errorDetails, "Failed to delete the main crc map");
    EXPECT_EQ(r.peekErrorUnchecked().type, DownloadErrorCode::CleanupFailed);
    EXPECT_TRUE(r.peekErrorUnchecked().externalCode.has_value());
    EXPECT_FALSE(std::filesystem::exists(job.install + "/a.dat_DiP_Staged"));
    EXPECT_FALSE(std::filesystem::exists(job.journals + "/downloadmap.quarncrc"));

    // A cancel reports it and still says cancelled; a pause touches nothing.
    EXPECT_EQ(stopIfCancelled(job.params, false, job.monitor), 1);
    EXPECT_TRUE(job.record.warnings().empty());
    EXPECT_EQ(stopIfCancelled(job.params, true, job.monitor), 2);
    EXPECT_TRUE(job.record.warnings().empty());  // the cancel's clean-up leaves the map alone
}

TEST(ScanAndDeleteSessionTempFiles, FindsTheJobJournalsAndLeavesOtherFiles) {
    UpdateJob job;
    WriteFile(job.journals + "/a_dat.quarnjrn", "j");
    WriteFile(job.journals + "/a_dat.quarnzstate", "z");
    WriteFile(job.journals + "/readme.txt", "keep");
    WriteFile(job.journals + "/remotePatchmap.quarncrc", "j");
    job.write("kvp_info/installerdata.kpp", "plan");

    const auto result = protocol::DownloadProtocol::scanAndDeleteSessionTempFiles(job.install, job.journals);
    EXPECT_EQ(result.found, (std::unordered_set<std::string>{"a_dat.quarnjrn", "a_dat.quarnzstate"}));
    EXPECT_TRUE(result.failed.empty());
    EXPECT_EQ(test::entriesOf(job.journals), std::vector<std::string>{"readme.txt"});
    EXPECT_TRUE(test::entriesOf(job.install).empty());

    // A missing journal folder is only logged.
    const auto none = protocol::DownloadProtocol::scanAndDeleteSessionTempFiles(job.install, job.dir / "none");
    EXPECT_TRUE(none.found.empty());
}

TEST(DeleteRemovedKvpFiles, RemovedFilesWithTheirMovedAsideCopiesAndEmptyFolders) {
    UpdateJob job;
    KvpInfo info;
    const auto file = [](const std::string& path) {
        kvp::patchplan::FileEntry e;
        e.path = path;
        return e;
    };
    info.plan.sourceFiles = {file("kept.dat"), file("old\\gone.dat"), file("emptied/x.dat")};
    info.plan.targetFiles = {file("kept.dat"), file("fresh.dat")};
    info.plan.sourceFolders = {"old", "emptied", "held"};
    job.write("kept.dat", "k");
    job.write("old/gone.dat", "g");
    job.write("old/gone.dat_KvP_ConflictSrc", "moved aside");
    job.write("emptied/x.dat", "x");
    job.write("held/other.dat", "still here");

    deleteRemovedKvpFiles(job.params, info);
    EXPECT_EQ(test::entriesOf(job.install), (std::vector<std::string>{"held/", "held/other.dat", "kept.dat"}));
}

// Nothing outside the install folder changes, whatever names the job carries.
TEST(UpdateContainment, NamesThatLeaveTheInstallFolderTouchNothingOutside) {
    UpdateJob job;
    const std::string canary = job.dir / "canary";
    std::filesystem::create_directories(canary);
    WriteFile(canary + "/x", "canary");
    WriteFile(canary + "/x_DiP_Staged", "canary staged");
    WriteFile(canary + "/x.quarnold", "canary backup");
    std::filesystem::create_directories(canary + "/empty");
    std::filesystem::create_symlink(canary, job.install + "/link");
    const auto before = test::treeOf(canary);
    const auto beforeEntries = test::entriesOf(canary);

    addRecord(job.params, "../canary/x");
    addRecord(job.params, "link/x");
    addRecord(job.params, "/canary/x");
    job.params.deleteList = {"../canary", "../../canary", "/canary", "../canary/x", "link", "link/x", "", ".", "/"};

    deleteFilesFromDeleteList(job.install, job.params.deleteList);
    ASSERT_TRUE(destageFiles(job.monitor, job.params, false, false).isOk());
    cleanupFileTemps(job.params);
    PruneEmptyParentDirectories(job.install, canary + "/empty/f");
    ASSERT_TRUE(cleanup(job.params, true).isOk());

    EXPECT_TRUE(test::treeOf(canary) == before);
    EXPECT_EQ(test::entriesOf(canary), beforeEntries);
    EXPECT_TRUE(std::filesystem::is_directory(job.install));
}

TEST(DeleteFilesFromDeleteList, FoldersFilesAndLinksInside) {
    UpdateJob job;
    job.write("olddir/a/b.txt", "b");
    job.write("old.txt", "o");
    job.write("top.txt", "t");
    job.write("target.txt", "kept");
    std::filesystem::create_symlink(job.install + "/target.txt", job.install + "/alias");
    deleteFilesFromDeleteList(job.install, {"olddir", "old.txt", "alias", "never-there", "olddir/a", "/top.txt"});
    EXPECT_EQ(test::entriesOf(job.install), std::vector<std::string>{"target.txt"});
}

}  // namespace
}  // namespace vel::services::downloader
