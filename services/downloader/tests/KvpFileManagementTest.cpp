// Staged files of a patch-plan update over real files: the installed file moved aside with a
// stub left behind (copied for the installer data file), grown with its blocks reserved, and
// every step run again as a resumed update would.

#include <vel/services/downloader/KvpFileManagement.h>
#include <vel/services/downloader/ListJournal.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

// Only the size is filled in. The path under test goes through the registry item, not through this
// entry.
kvp::patchplan::FileEntry target(uint64_t size) {
    kvp::patchplan::FileEntry f;
    f.size = size;
    return f;
}

// Does not follow symlinks, so a link left at the path counts as existing whatever it points to.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// st_blocks counts units of 512 bytes whatever block size the file system uses. A sparse file
// therefore gives less than its length, which is how the tests tell reserved space from a mere
// change of size. A file that cannot be read gives 0.
uint64_t allocatedBytes(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

struct Staging {
    TempDir install{"quarn-stage-install"};
    TempDir journals{"quarn-stage-journals"};
    protocol::Monitor monitor;
    std::mutex mutex;
    std::vector<DownloadError> warnings;

    Staging() {
        // The listener holds this, so a Staging object must stay where it was built; its mutex
        // already makes it impossible to copy. The lock allows warnings to arrive from another
        // thread.
        monitor.onWarning.addListener({[this](const DownloadError& e) {
                                           std::lock_guard lock(mutex);
                                           warnings.push_back(e);
                                       },
                                       foundation::Event<const DownloadError&>::nextId(),
                                       {}});
    }
    // A fresh registry each time, as a resumed update builds it from the disk.
    Result<ResizeInstruction, DownloadError> allocate(const std::string& planPath, uint64_t size) {
        KvpFileManagement files(install.path());
        return allocateInPlace(monitor, files.item(planPath), target(size), install.path(), journals.path());
    }
    std::string at(const std::string& name) const { return install / name; }
    // With its folders.
    void write(const std::string& name, const std::string& content) const {
        std::filesystem::create_directories(std::filesystem::path(at(name)).parent_path());
        WriteFile(at(name), content);
    }
};

TEST(InPlaceStaging, AllocationOverRealFiles) {
    // 10 + 990 = 1000 bytes. The first byte is zero, so content handled as a C string would come
    // out wrong.
    const std::string old = Quarn::Test::FromHexString("00112233445566778899") + std::string(990, 'o');
    // A null stub means that no file may exist at the plan path, which is different from an empty
    // stub, where the file must exist and hold nothing.
    struct Case {
        const char* name;
        const char* planPath;
        std::function<void(Staging&)> setUp;
        uint64_t targetSize;
        ResizeInstruction outcome;
        const char* stub;    // what the installed path holds after
        std::string staged;  // the staged file's content after
    };
    // With 1000 old bytes, a target of 70000 adds 69000 zero bytes and one of 2000 adds 1000. A
    // target of 100 only returns Shrink and leaves all 1000 bytes, and a target of exactly 1000 or
    // 4000 that is already met returns None.
    const std::vector<Case> cases = {
            {"an ordinary file grows", "data/a.bin", [&](Staging& s) { s.write("data/a.bin", old); }, 70000,
             ResizeInstruction::Grown, "", old + std::string(70000 - old.size(), '\0')},
            {"a second run moves nothing", "data/a.bin",
             [&](Staging& s) {
                 // An empty stub and a full-size staged file are what a completed earlier run
                 // leaves behind.
                 s.write("data/a.bin", "");
                 s.write("data/a.bin_DiP_Staged", old + std::string(3000, '\0'));
             },
             4000, ResizeInstruction::None, "", old + std::string(3000, '\0')},
            {"a smaller target is cut later", "a.bin", [&](Staging& s) { s.write("a.bin", old); }, 100,
             ResizeInstruction::Shrink, "", old},
            {"a conflict copy stands in for the source", "x", [&](Staging& s) { s.write("x_KvP_ConflictSrc", old); },
             1000, ResizeInstruction::None, nullptr, old},
            {"stopped after the rename: the stub is missing", "b.bin",
             [&](Staging& s) { s.write("b.bin_DiP_Staged", old); }, 2000, ResizeInstruction::Grown, "",
             old + std::string(1000, '\0')},
            {"a target with no installed file", "new/c.bin", [](Staging&) {}, 10, ResizeInstruction::Grown, "",
             std::string(10, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own folders, so no stub or staged file carries over from the case
        // before.
        Staging s;
        c.setUp(s);
        auto r = s.allocate(c.planPath, c.targetSize);
        ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
        EXPECT_EQ(r.peekUnchecked(), c.outcome);
        // The staged name comes from the plan path, also when the source was a conflict copy with
        // a suffix of its own.
        const std::string staged = s.at(std::string(c.planPath) + "_DiP_Staged");
        EXPECT_EQ(ReadFile(staged), c.staged);
        // Growing by a plain truncate would leave a hole and fail here: 70000 bytes need at least
        // 137 units of 512.
        EXPECT_GE(allocatedBytes(staged), c.staged.size()) << "the grown bytes have blocks";
        if (c.stub) {
            // The file must really exist and be empty; checking the content alone would not tell a
            // stub from a missing file as clearly.
            EXPECT_TRUE(exists(s.at(c.planPath)));
            EXPECT_EQ(ReadFile(s.at(c.planPath)), c.stub);
        } else {
            // The conflict copy's place holds the stub; nothing appears at the plan path.
            EXPECT_FALSE(exists(s.at(c.planPath)));
            EXPECT_EQ(ReadFile(s.at(std::string(c.planPath) + "_KvP_ConflictSrc")), "");
        }
        EXPECT_TRUE(s.warnings.empty());
    }
}

TEST(InPlaceStaging, TheRegistryReadsTheDisk) {
    Staging s;
    // Only the conflict copy exists for "a", while "b" has both an installed and a staged file, so
    // the two entries cover different finds on the disk.
    s.write("a_KvP_ConflictSrc", "old");
    s.write("b", "old");
    s.write("b_DiP_Staged", "");
    KvpFileManagement files(s.install.path());
    const KvpFileItem& a = files.item("a");
    EXPECT_TRUE(a.sourcePresent);
    EXPECT_FALSE(a.stagedPresent);
    // The source name takes over the conflict suffix, but the staged name is still built from the
    // plan path.
    EXPECT_EQ(a.name, "a_KvP_ConflictSrc");
    EXPECT_EQ(a.stagedName, "a_DiP_Staged");
    EXPECT_EQ(a.sourcePath, s.at("a_KvP_ConflictSrc"));
    // "dir" does not exist in the folder, so the path must be normalised as text before it is
    // looked up; otherwise this would find nothing.
    const KvpFileItem& b = files.item("dir/../b/");
    EXPECT_TRUE(b.sourcePresent);
    EXPECT_TRUE(b.stagedPresent);
    EXPECT_EQ(b.name, "b");
    EXPECT_EQ(b.stagedPath, s.at("b_DiP_Staged"));
    const KvpFileItem& c = files.item("c");
    EXPECT_FALSE(c.sourcePresent || c.stagedPresent);
    // The same entry on the second use, whatever the disk says now.
    s.write("c", "new");
    // Comparing addresses shows that the registry hands out one entry per path and not a new one
    // each time. References from item() also have to survive later calls, as a, b and c do here.
    EXPECT_EQ(&files.item("c"), &c);
    EXPECT_FALSE(files.item("c").sourcePresent);
}

TEST(InPlaceStaging, TheInstallerDataFileIsCopiedOnceAndKeepsItsInstalledCopy) {
    Staging s;
    const std::string installed = "<installerdata version=\"1\"/>";
    s.write("__Installer/installerdata.xml", installed);
    auto r = s.allocate("__Installer/installerdata.xml", 100);
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(r.peekUnchecked(), ResizeInstruction::Grown);
    const std::string staged = s.at("__Installer/installerdata.xml_DiP_Staged");
    // The installed text is 28 bytes, so 72 zero bytes follow it up to the size of 100.
    EXPECT_EQ(ReadFile(staged), installed + std::string(100 - installed.size(), '\0'));
    // An ordinary file would now be an empty stub; this one stays readable under its own name
    // throughout the update.
    EXPECT_EQ(ReadFile(s.at("__Installer/installerdata.xml")), installed);
    // Opened as a separate journal on the same folder, so it shows what allocation wrote to disk.
    // The entries have to be read before contains and size can answer.
    ListJournal journal(s.journals.path(), "specialFileCopied");
    journal.readEntries({});
    EXPECT_TRUE(journal.contains("__Installer/installerdata.xml", 0));
    EXPECT_EQ(journal.size(), 1u);

    // Journaled: the staged copy, rebuilt meanwhile, is not copied over again.
    WriteFile(staged, std::string(100, 'n'));
    r = s.allocate("__Installer/installerdata.xml", 100);
    ASSERT_TRUE(r.isOk());
    // The staged file already has 100 bytes, so no resize is due. Without the journal entry the
    // installed text would be copied over the 'n' bytes again, which the next check rules out.
    EXPECT_EQ(r.peekUnchecked(), ResizeInstruction::None);
    EXPECT_EQ(ReadFile(staged), std::string(100, 'n'));
    EXPECT_EQ(ReadFile(s.at("__Installer/installerdata.xml")), installed);
    EXPECT_TRUE(s.warnings.empty());
}

TEST(InPlaceStaging, AResizeThatFailsOtherwiseIsAWarning) {
    Staging s;
    s.write("a.bin", "old");
    // 2^64 - 2, far beyond a signed 64-bit file offset, so the resize fails for a reason other
    // than a full disk. Such a failure is only a warning and the outcome is None; the full-volume
    // test below gets an error instead.
    auto r = s.allocate("a.bin", std::numeric_limits<uint64_t>::max() - 1);
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(r.peekUnchecked(), ResizeInstruction::None);
    ASSERT_EQ(s.warnings.size(), 1u);
    const DownloadError& e = s.warnings[0];
    EXPECT_EQ(e.type, DownloadErrorCode::FileError);
    // Only the start is compared, because the text after "error: [" comes from the failure itself.
    EXPECT_EQ(e.errorDetails.rfind("failed to resize file [" + s.at("a.bin_DiP_Staged") +
                                           "] to [18446744073709551614] "
                                           "bytes, error: [",
                                   0),
              0u)
            << e.errorDetails;
    EXPECT_FALSE(e.externalCode.has_value());
    EXPECT_TRUE(e.isRunningKvp);
    EXPECT_TRUE(e.isInPlaceUpdate);
    // The file had already been moved to its staged name when the resize failed, and its content
    // is unchanged.
    EXPECT_EQ(ReadFile(s.at("a.bin_DiP_Staged")), "old");
}

TEST(InPlaceStaging, PathsThatLeaveTheInstallFolderAreRefused) {
    TempDir outside("quarn-stage-outside");
    WriteFile(outside / "a.bin", "theirs");
    // Climbs out of the install folder and into the other temporary folder, provided both lie
    // under the same parent.
    const std::string sibling = "../" + std::filesystem::path(outside.path()).filename().string() + "/a.bin";
    // Two ways out: ".." in the path itself, and a plain-looking path that goes through a symlink
    // inside the install folder. The second cannot be recognised from the text of the path.
    for (const std::string& path : {sibling, std::string("link/a.bin")}) {
        SCOPED_TRACE(path);
        Staging s;
        ASSERT_EQ(::symlink(outside.path().c_str(), s.at("link").c_str()), 0);
        auto r = s.allocate(path, 100);
        ASSERT_TRUE(r.isError());
        // The refusal is an error of the plan's data and is returned, not sent as a warning, so
        // the update cannot go on with such a target.
        EXPECT_EQ(r.peekErrorUnchecked().type, DownloadErrorCode::DataExpectation);
        EXPECT_EQ(ReadFile(outside / "a.bin"), "theirs");
        // Leaving the outside file alone is not enough: no staged file may appear beside it
        // either.
        EXPECT_FALSE(exists(outside / "a.bin_DiP_Staged"));
        EXPECT_TRUE(s.warnings.empty());
    }
}

TEST(InPlaceStaging, AStagedFileForANewTargetIsPreallocated) {
    Staging s;
    s.write("d.bin", "");
    KvpFileManagement files(s.install.path());
    KvpFileItem& item = files.item("d.bin");
    // The registry counts the empty file as a source at first. It is allocateStagedFile that
    // treats it as a stub and clears the flag, on the same entry that the caller holds.
    ASSERT_TRUE(item.sourcePresent);
    auto r = allocateStagedFile(item, s.install.path(), target(5000));
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().message;
    EXPECT_FALSE(item.sourcePresent) << "an empty source is an earlier stub";
    EXPECT_TRUE(item.stagedPresent);
    EXPECT_EQ(ReadFile(s.at("d.bin_DiP_Staged")), std::string(5000, '\0'));
    // The zero bytes could also come from a hole, so the reserved blocks are checked separately.
    EXPECT_GE(allocatedBytes(s.at("d.bin_DiP_Staged")), 5000u);
}

// The install folder is a 1 MiB tmpfs in a mount namespace of the child's own.
TEST(InPlaceStaging, GrowthOnAFullVolumeIsDiskFull) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs in its own mount namespace";
    TempDir dir("quarn-stage-full");
    const std::string small = dir / "small";
    const std::string journals = dir / "journals";
    const std::string report = dir / "report";
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(journals.c_str(), 0755), 0);
    // The mount is made in a child process, so the test process keeps its own view of the file
    // system and the tmpfs disappears when the child ends.
    const int status = Quarn::Test::RunInChild([&] {
        // Codes 10 to 12 mark a set-up step that failed. The parent turns them into a skip, since
        // they say nothing about the code under test.
        if (::unshare(CLONE_NEWNS) != 0) return 10;
        // Makes the mounts private first; with shared propagation the tmpfs would show up outside
        // the child's namespace as well.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        if (::mount("quarn-test", small.c_str(), "tmpfs", 0, "size=1m") != 0) return 12;
        WriteFile(small + "/a.bin", std::string(100000, 'o'));
        protocol::Monitor monitor;
        KvpFileManagement files(small);
        // 4 << 20 is 4194304 bytes, four times the volume. The journal folder lies outside the
        // tmpfs, so only the growth of the staged file runs out of space.
        auto r = allocateInPlace(monitor, files.item("a.bin"), target(4 << 20), small, journals);
        // The result travels through a file outside the tmpfs, which is full and vanishes with the
        // child. Checks made in the child would not reach the parent's test result.
        std::FILE* out = std::fopen(report.c_str(), "w");
        // Three lines: the error type or -1 for success, the in-place flag as 1 or 0, and the
        // length of the staged file.
        std::fprintf(out, "%d\n%d\n%llu\n", r.isError() ? static_cast<int>(r.peekErrorUnchecked().type) : -1,
                     r.isError() && r.peekErrorUnchecked().isInPlaceUpdate,
                     static_cast<unsigned long long>(ReadFile(small + "/a.bin_DiP_Staged").size()));
        std::fclose(out);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Must come before the check for 0, or a machine that does not allow the mount would fail the
    // test when it should skip it.
    if (WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) <= 12) GTEST_SKIP() << "no tmpfs here: " << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // A disk-full error, and the staged file keeps its old length for the next run.
    EXPECT_EQ(Quarn::Test::Lines(ReadFile(report)), (std::vector<std::string>{"6", "1", "100000"}));
}

}  // namespace
}  // namespace vel::services::downloader
