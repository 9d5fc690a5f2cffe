// The install folders of an attempt and the clean-up of a cancelled job: which markers each
// start leaves, what a cancel removes, and the reasons added to a folder that cannot be made.
// One test runs as root and runs itself again as user 65534, where folder modes hold. The
// clean-up of a staged download leaves a DLC inside the folder alone.

#include "FinalizeTestSupport.h"
#include "ZipTestSupport.h"

#include <vel/components/contentInstall/steps/GetArchiveInfo.h>
#include <vel/components/contentInstall/steps/InstallFolders.h>
#include <vel/services/downloader/ListJournal.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vel::components::contentInstall {
namespace {

namespace stdfs = std::filesystem;
using vel::foundation::directory::CreateErrorType;

// Serves as the value of QUARN_TEST_RERUN and as the gtest filter of the rerun, so it must match
// the suite and name of the last test below; otherwise the rerun selects no test and the check for
// one passed test fails.
constexpr const char* kTestName = "InstallFolders.AsRootAndAsAnotherUser";
constexpr const char* kRemoveFailed =
        "Cleanup of destination folder on cancel failed, directory not empty or cannot delete";

// Looks at the entry itself and doesn't follow links, so a dangling link still counts as present.
// The error code overload keeps a failed lookup from throwing; a path below a regular file gives
// false.
bool exists(const std::string& path) {
    std::error_code ignored;
    return stdfs::exists(stdfs::symlink_status(path, ignored));
}

// Builds the text expected in an error message for the current effective user: nothing for root,
// otherwise a sentence with a leading space, because it may follow other text. A uid without a
// passwd entry gives empty brackets, not a crash.
std::string userSentence() {
    if (::geteuid() == 0) return {};
    const passwd* user = ::getpwuid(::geteuid());
    return fmt::format(" The process is running under [{}] NON-ADMIN account.", user ? user->pw_name : "");
}

// Paths for one case under its own temporary folder. Only "file" is made; the cache and install
// folders are just names until a test or createInstallFolders makes them.
class Folders {
public:
    // Nothing can be created below a regular file, whatever the user's rights, so "file/..." paths
    // fail for root too.
    Folders() { Quarn::Test::WriteFile(mBase / "file", "not a folder"); }

    std::string operator/(const std::string& name) const { return mBase / name; }
    std::string cache() const { return mBase / "cache"; }
    std::string install() const { return mBase / "install"; }
    std::string marker(const char* name) const { return cache() + "/" + name; }

private:
    Quarn::Test::TempDir mBase{"quarn-folders"};
};

// The starts and cancels that any user can run.
void markersAndCancels() {
    struct Case {
        const char* name;
        bool cacheExists;
        bool installExists;
        // When false, both folders stay but the markers and the directory cache file must still
        // go, as the last row expects.
        bool removeCreatedFolders;
        bool cacheKept;
        bool installKept;
    };
    // The cache folder goes even if it was there before the start, while the install folder goes
    // only if the start made it. In the first row both exist beforehand: the cache is removed and
    // the install folder kept.
    const std::vector<Case> cases = {
            {"both exist", true, true, true, false, true},
            {"install folder missing", true, false, true, false, false},
            {"neither exists", false, false, true, false, false},
            {"nothing removed when asked not to", false, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folders folders;
        if (c.cacheExists) stdfs::create_directory(folders.cache());
        if (c.installExists) stdfs::create_directory(folders.install());

        auto created = createInstallFolders(folders.cache(), folders.install());
        ASSERT_TRUE(created.isOk()) << created.peekErrorUnchecked().message;
        EXPECT_TRUE(exists(folders.cache()) && exists(folders.install()));
        // The cache marker is expected in each row, even where the cache folder already existed;
        // the destination marker on the next line appears only when the install folder was
        // missing.
        EXPECT_TRUE(exists(folders.marker(kCacheCreatedMarker)));
        EXPECT_EQ(exists(folders.marker(kDestCreatedMarker)), !c.installExists);
        // Gives the clean-up real content: the rows that remove the folders prove that non-empty
        // ones go, and the last row proves that this file goes although its folder stays.
        Quarn::Test::WriteFile(folders.marker(kCdCacheFileName), "directory");
        Quarn::Test::WriteFile(folders.install() + "/game.bin", "data");

        ModifyContentMonitor monitor;
        cleanupOnCancel(folders.cache(), folders.install(), c.removeCreatedFolders, monitor);
        EXPECT_TRUE(monitor.takeWarnings().empty());
        EXPECT_EQ(exists(folders.cache()), c.cacheKept);
        EXPECT_EQ(exists(folders.install()), c.installKept);
        // These three checks say something new only in the last row, since elsewhere the whole
        // cache folder is gone.
        EXPECT_FALSE(exists(folders.marker(kCacheCreatedMarker)));
        EXPECT_FALSE(exists(folders.marker(kDestCreatedMarker)));
        EXPECT_FALSE(exists(folders.marker(kCdCacheFileName)));
    }
}

// Folders that cannot be made below a regular file, whoever runs.
void troubleshooting() {
    Folders folders;
    test::RecordedLog log;
    const std::string user = userSentence();
    struct Case {
        const char* name;
        std::string path;
        bool isCache;
        std::string details;
    };
    // The bytes ff and fe never occur in UTF-8, so conversion stops right after "bad". The
    // expected destLength is the length of the part before them: for a base of "/tmp/x" that is
    // "/tmp/x/file/bad", 15.
    const std::string invalid = folders / "file/bad\xff\xfe";
    const std::string invalidPrefix = folders / "file/bad";
    // The accented and Japanese name is valid UTF-8 and must add nothing beyond the user sentence,
    // just like the ASCII names.
    const std::vector<Case> cases = {
            {"ascii cache folder", folders / "file/cache", true, user},
            {"ascii install folder", folders / "file/install", false, user},
            {"non-ascii utf-8", folders / "file/Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", true, user},
            {"not utf-8", invalid, true,
             fmt::format("Folder [{}] is NOT a valid UTF-8 path.{} ConvertPath function failed to convert utf8 "
                         "path=[{}] to path16 (destLength=[{}]).",
                         invalid, user, invalid, invalidPrefix.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the ALERT count would add up over the cases, and the install folder case
        // would see the line logged for the cache case before it.
        log.logger.clear();
        // Only one of the two folders is impossible in each case, so the error can be pinned to
        // c.path.
        auto created = c.isCache ? createInstallFolders(c.path, folders.install())
                                 : createInstallFolders(folders.cache(), c.path);
        ASSERT_TRUE(created.isError());
        const auto& error = created.peekErrorUnchecked();
        EXPECT_EQ(error.path, c.path);
        EXPECT_NE(error.code, 0);
        // The obstacle is a file in the way, not a refused permission, so the type differs from
        // the AccessDenied expected in asAnotherUser.
        EXPECT_EQ(error.type, CreateErrorType::Other);
        EXPECT_EQ(error.message, c.details);
        EXPECT_EQ(log.count(vel::LogSeverity::INFO,
                            fmt::format("Troubleshooting why did we fail to create folder [{}]", c.path)),
                  1u);
        // The machine root of this process has no "InstallData".
        EXPECT_EQ(log.count(vel::LogSeverity::WARN, "ALERT: Cache base directory ["), c.isCache ? 1u : 0u);
        // The cache folder and its marker are made before the install folder and are not rolled
        // back when the install folder fails. In the cache cases folders.cache() is never passed
        // in, so no marker can be there.
        EXPECT_EQ(exists(folders.marker(kCacheCreatedMarker)), !c.isCache);
        // The install folder case leaves a cache with its marker; the next case expects none and
        // would fail if it stayed. Removing a folder that was never made is not an error.
        stdfs::remove_all(folders.cache());
    }
}

// What only a user without root's rights meets: modes that refuse.
void asAnotherUser() {
    {
        SCOPED_TRACE("a parent without write access");
        Folders folders;
        stdfs::create_directory(folders / "ro");
        // Mode 0555 lets the user list and enter the folder but not add or remove entries. Root is
        // not held by it, hence the separate user.
        ASSERT_EQ(::chmod((folders / "ro").c_str(), 0555), 0);
        auto created = createInstallFolders(folders / "ro/cache", folders.install());
        ASSERT_TRUE(created.isError());
        const auto& error = created.peekErrorUnchecked();
        EXPECT_EQ(error.type, CreateErrorType::AccessDenied);
        EXPECT_EQ(error.code, EACCES);
        EXPECT_EQ(error.message, userSentence());
        // Guards the comparison above, which would also pass if both strings were empty.
        EXPECT_NE(error.message.find(" NON-ADMIN account."), std::string::npos) << error.message;
    }
    {
        SCOPED_TRACE("an install folder that cannot be removed");
        Folders folders;
        stdfs::create_directory(folders / "ro");
        const std::string install = folders / "ro/install";
        ASSERT_TRUE(createInstallFolders(folders.cache(), install).isOk());
        Quarn::Test::WriteFile(install + "/game.bin", "data");
        // The mode is changed only after the folders are made. From here the entry "install" can't
        // be removed from "ro", but the files inside it can, because "install" itself is still
        // writable.
        ASSERT_EQ(::chmod((folders / "ro").c_str(), 0555), 0);

        ModifyContentMonitor monitor;
        cleanupOnCancel(folders.cache(), install, true, monitor);
        ModifyContentFlowError expected;
        expected.category = InstallFlowErrorCategory::Download;
        expected.errorCode = static_cast<uint32_t>(DownloadErrorCode::CleanupFailed);
        expected.message = kRemoveFailed;
        // The warning carries only the last part of the path, not the full path.
        expected.extraContext = fmt::format("Folder: [install]. Error code:{} ({})", EACCES, std::strerror(EACCES));
        // Exactly one warning is expected: the failure on the install folder must not stop the
        // cache folder from being removed.
        EXPECT_EQ(monitor.takeWarnings(), std::vector<ModifyContentFlowError>{expected});
        EXPECT_TRUE(exists(install));
        EXPECT_FALSE(exists(install + "/game.bin"));
        EXPECT_FALSE(exists(folders.cache()));
    }
    {
        SCOPED_TRACE("neither folder can be removed: the install folder is tried first");
        Folders folders;
        stdfs::create_directory(folders / "ro");
        const std::string cache = folders / "ro/cache";
        const std::string install = folders / "ro/install";
        ASSERT_TRUE(createInstallFolders(cache, install).isOk());
        ASSERT_EQ(::chmod((folders / "ro").c_str(), 0555), 0);

        ModifyContentMonitor monitor;
        // The trailing slash checks that the folder name in the warning is still "install" and not
        // empty.
        cleanupOnCancel(cache, install + "/", true, monitor);
        const auto warnings = monitor.takeWarnings();
        // An assertion rather than an expectation, because the lines below index both entries.
        ASSERT_EQ(warnings.size(), 2u);
        // rfind with position 0 can match only at the start, so this is a prefix test. 13 is
        // EACCES on Linux.
        EXPECT_EQ(warnings[0].extraContext.rfind("Folder: [install]. Error code:13 (", 0), 0u)
                << warnings[0].extraContext;
        EXPECT_EQ(warnings[1].extraContext.rfind("Folder: [cache]. Error code:13 (", 0), 0u)
                << warnings[1].extraContext;
        // The cache folder stays because its parent refuses, yet the markers in it are deleted.
        EXPECT_FALSE(exists(cache + "/" + kCacheCreatedMarker));
        EXPECT_FALSE(exists(cache + "/" + kDestCreatedMarker));
    }
}

// A base game's folder holds a DLC's folder, each download with its staged copies and, in its
// own cache folder, its journals. The clean-up of the base game's download (its failure, or its
// archive changed at the source) removes the staged copies the base game's archive directory and
// download journal name, and the base game's journals; the DLC's files, journals and cache stay
// as they were, as does a staged copy of a name the base game never had.
TEST(DlcStagedCleanUp, RemovesOnlyTheBaseGamesOwnStagedCopiesAndJournals) {
    enum class Way { Failure, FailureWithoutDirectory, ArchiveChanged };
    const struct {
        const char* name;
        Way way;
    } rows[] = {{"a failed download", Way::Failure},
                {"a failed download whose directory cache is gone: the journal names its files",
                 Way::FailureWithoutDirectory},
                {"the archive changed at its source", Way::ArchiveChanged}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Quarn::Test::TempDir dir{"quarn-dlc-staged"};
        const std::string base = dir / "Game.app";
        const std::string baseCache = dir / "InstallData/Game/base-sw-1";
        const std::string dlcCache = dir / "InstallData/Game/dlc-sw-2";
        stdfs::create_directories(baseCache);
        stdfs::create_directories(dlcCache);
        const auto staged = [](const std::string& path) { return path + "_DiP_Staged"; };
        // Makes the parent folders first, since paths such as "Extra/docs" don't exist yet.
        const auto write = [](const std::string& path, const std::string& bytes) {
            stdfs::create_directories(stdfs::path(path).parent_path());
            Quarn::Test::WriteFile(path, bytes);
        };

        // The base game's archive and its directory in the cache, as its download left it.
        const std::string archive = test::makeZip(dir, "base.zip",
                                                  {{"game.bin", std::string(3000, 'g')},
                                                   {"docs/readme.txt", "readme"},
                                                   {"Extra/shared.txt", "the base game's own"}});
        ModifyContentMonitor monitor;
        // This run leaves the archive's directory in baseCache. The clean-up gets no list of
        // names, only the folder and the cache folder, so it depends on what is stored there.
        ASSERT_TRUE(GetArchiveInfo::Run({archive, stdfs::file_size(archive), 16384, baseCache, true}, monitor).isOk());
        for (const char* name : {"game.bin", "docs/readme.txt", "Extra/shared.txt", "late.bin"})
            write(staged(base + "/" + name), "base staged");
        // The installed file beside its staged copy; the clean-up may take the copy but not this
        // one.
        write(base + "/docs/readme.txt", "installed");
        write(staged(base + "/stray.bin"), "a name the base game never had");
        write(staged(dir / "outside.bin"), "outside the folder");
        {
            // The download journal names one file the directory does not, and one outside.
            vel::services::downloader::ListJournal journal(baseCache, "download");
            // Entries are relative to the base folder and already carry the staged suffix.
            // "late.bin" is in no archive, so only this entry can get it removed. The second entry
            // resolves to the staged "outside.bin" beside the base folder, which must survive
            // although it is named.
            journal.add(staged("late.bin"), 1, false);
            journal.add(staged("../outside.bin"), 2, false);
            ASSERT_TRUE(journal.save().isOk());
        }
        Quarn::Test::WriteFile(baseCache + "/game.bin_DiP_Staged.quarnjrn", "job journal");
        Quarn::Test::WriteFile(baseCache + "/game.bin_DiP_Staged.quarnzstate", "stream state");

        // The DLC's download, paused: names like the base game's, inside the base game's folder.
        const std::vector<std::string> dlcStaged = {staged(base + "/Extra/game.bin"),
                                                    staged(base + "/Extra/docs/readme.txt"),
                                                    staged(base + "/Extra/dlc.bin")};
        // Each file holds its own path, so the later comparison notices a changed or swapped file
        // as well as a missing one. "Extra/game.bin" shares its file name with the base game's
        // "game.bin", so a sweep by file name alone would be caught.
        for (const std::string& path : dlcStaged) write(path, "dlc staged " + path);
        Quarn::Test::WriteFile(dlcCache + "/dlc.bin_DiP_Staged.quarnjrn", "dlc job journal");
        Quarn::Test::WriteFile(dlcCache + "/downloadmap.quarncrc", "dlc download journal");
        Quarn::Test::WriteFile(dlcCache + "/" + kCdCacheFileName, "dlc directory");
        // Maps each regular file's path to its bytes, so comparing two maps shows added, removed
        // and altered files. Empty folders are not noticed.
        const auto contents = [](const std::string& folder) {
            std::map<std::string, std::string> files;
            for (const auto& entry : stdfs::recursive_directory_iterator(folder))
                if (entry.is_regular_file()) files[entry.path()] = Quarn::Test::ReadFile(entry.path());
            return files;
        };
        const auto dlcCacheBefore = contents(dlcCache);

        switch (row.way) {
        case Way::Failure: removeStagedFiles(base, baseCache); break;
        case Way::FailureWithoutDirectory:
            // Dropping the directory first leaves the download journal as the only source of
            // names.
            deleteCdCache(baseCache);
            removeStagedFiles(base, baseCache);
            break;
        case Way::ArchiveChanged: {
            // The new archive holds only "game.bin", now 4000 bytes instead of 3000. The staged
            // copies of "docs/readme.txt" and "Extra/shared.txt" must still go, so the names have
            // to come from the old directory, not the new one.
            const std::string changed = test::makeZip(dir, "changed.zip", {{"game.bin", std::string(4000, 'h')}});
            // Unlike the first run, this one is given the base folder, which is where the staged
            // copies to remove lie.
            ASSERT_TRUE(GetArchiveInfo::Run({changed, stdfs::file_size(changed), 16384, baseCache, true, false, base},
                                            monitor)
                                .isOk());
            break;
        }
        }
        EXPECT_TRUE(monitor.takeWarnings().empty());

        const bool directoryKnown = row.way != Way::FailureWithoutDirectory;
        // Without the directory these three stay, because the journal names none of them;
        // "late.bin", which it does name, goes in every row.
        for (const char* name : {"game.bin", "docs/readme.txt", "Extra/shared.txt"})
            EXPECT_EQ(exists(staged(base + "/" + name)), !directoryKnown) << name;
        EXPECT_FALSE(exists(staged(base + "/late.bin")));
        EXPECT_TRUE(exists(base + "/docs/readme.txt"));
        EXPECT_TRUE(exists(staged(base + "/stray.bin")));
        EXPECT_TRUE(exists(staged(dir / "outside.bin")));
        for (const char* name :
             {"downloadmap.quarncrc", "game.bin_DiP_Staged.quarnjrn", "game.bin_DiP_Staged.quarnzstate"})
            EXPECT_FALSE(exists(baseCache + "/" + name)) << name;
        for (const std::string& path : dlcStaged) EXPECT_EQ(Quarn::Test::ReadFile(path), "dlc staged " + path);
        EXPECT_EQ(contents(dlcCache), dlcCacheBefore);
    }
}

TEST(InstallFolders, AsRootAndAsAnotherUser) {
    const char* rerun = std::getenv("QUARN_TEST_RERUN");
    // The rerun is recognised by the variable's exact value, so an unrelated value doesn't count.
    const bool child = rerun != nullptr && std::string(rerun) == kTestName;
    // Read once per process: this one's machine root has no "InstallData".
    Quarn::Test::TempDir machine{"quarn-machine"};
    // Has to be set before the first createInstallFolders call of this test, because the value is
    // read once. The rerun is a new process and sets its own.
    Quarn::Test::ScopedEnv root("QUARN_MACHINE_ROOT", machine.path());

    markersAndCancels();
    troubleshooting();
    // Someone running the tests without root's rights gets every check here directly and needs no
    // rerun.
    if (::geteuid() != 0) {
        asAnotherUser();
        return;
    }
    // A rerun that is still root would start itself again without end; this stops it.
    ASSERT_FALSE(child);
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    // The rerun is limited to this one test. "/tmp" is normally open to all users, which a TMPDIR
    // inherited from root need not be.
    const auto result = nobody.Run({"env", fmt::format("QUARN_TEST_RERUN={}", kTestName), "TMPDIR=/tmp",
                                    nobody.program(), fmt::format("--gtest_filter={}", kTestName)});
    EXPECT_TRUE(result.ok()) << result.out << result.err;
    // A good exit status is not enough: gtest also succeeds when the filter matches nothing or the
    // test is skipped, and then reports 0 passed tests.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace vel::components::contentInstall
