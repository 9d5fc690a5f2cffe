// The update target's paths, the search for a staged copy, the free-space headroom and the
// clean-up of old client contents, over real folders under the test's machine root, with copies
// of /bin/sleep running from them.

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/updater/UpdateTarget.h>
#include <vel/services/updater/UpdaterPaths.h>
#include <vel/services/updater/cleanup/OldClientCleanup.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace update = vel::domain::paths::update;
namespace stdfs = std::filesystem;
using vel::foundation::file::VersionInfo;
using vel::foundation::utils::Singleton;
using namespace vel::services::updater;
using Quarn::Test::WriteFile;

// A copy of /bin/sleep running from the folder until the object goes. The constructor returns
// once the child has replaced itself with the copy: the pipe's write end closes on exec.
class RunningCopy {
public:
    explicit RunningCopy(const std::string& folder) {
        stdfs::create_directories(folder);
        mPath = folder + "/sleep";
        stdfs::copy_file("/bin/sleep", mPath, stdfs::copy_options::overwrite_existing);
        ::chmod(mPath.c_str(), 0755);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        mPid = ::fork();
        if (mPid == 0) {
            ::close(fds[0]);
            ::execl(mPath.c_str(), "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char byte = 0;
        while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {}
        ::close(fds[0]);
    }
    ~RunningCopy() { stop(); }
    void stop() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

private:
    std::string mPath;
    pid_t mPid = -1;
};

void writeBundle(const std::string& folder, const std::string& version) {
    const std::string contents = folder + "/Contents";
    stdfs::create_directories(contents);
    WriteFile(contents + "/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleVersion</key><string>" +
                      version + "</string></dict></plist>\n");
}

class UpdaterFolders : public ::testing::Test {
protected:
    void SetUp() override {
        Singleton<vel::config::ConfigSystem>::create();
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        stdfs::create_directories(root / "opt/client");
        config = std::make_unique<bgs::Config>("en_US", root / "opt/client/");
        parent = vel::fs::normalizePathNoTrailingSeparator(config->mStagingParentPath);
        stdfs::create_directories(parent);
    }
    void TearDown() override { Singleton<vel::config::ConfigSystem>::destroy(); }

    size_t logged(vel::LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }
    std::vector<nlohmann::json> diagnostics(const std::string& act) const {
        std::vector<nlohmann::json> out;
        for (const auto& event : services.telemetry.events()) {
            if (event.getTaxonomy() == "updt.dbg.diag" && event.getParams().value("act", "") == act) {
                out.push_back(event.getParams());
            }
        }
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : stdfs::directory_iterator(parent)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    Quarn::Test::TempDir root{"quarn-updater-root"};
    Quarn::Test::ScopedEnv machineRoot{"QUARN_MACHINE_ROOT", root.path()};
    std::unique_ptr<bgs::Config> config;
    std::string parent;
};

TEST_F(UpdaterFolders, TargetPathsTurnStaleOnAnotherVersionOnly) {
    UpdateTarget target(*config);
    EXPECT_TRUE(target.areStagingPathsStale());
    EXPECT_EQ(target.stagingPaths().folderName, "StagedQuarnDesktop");
    EXPECT_EQ(asserts.count("not mAreStagingPathsStale"), 1u);

    target.generatePathsForFreshUpdateAttempt();  // no valid info yet
    EXPECT_EQ(asserts.count("Trying to generate target paths without valid update info"), 1u);
    EXPECT_TRUE(target.areStagingPathsStale());

    NewUpdateInfo info;
    info.version = VersionInfo(1, 2, 3, 4);
    info.updateType = vel::domain::messages::update::UpdateType::Minimum;
    info.receivedTime = vel::SystemTimePoint(std::chrono::seconds(1000));
    info.activationTime = info.receivedTime;
    info.downloadUrl = "https://127.0.0.1/a.zip";
    info.signatureUrl = "https://127.0.0.1/a.zip.sig";
    info.hash = "h";
    target.setUpdateInfo(info);
    ASSERT_TRUE(target.updateInfo.isValid());
    target.generatePathsForFreshUpdateAttempt();
    EXPECT_FALSE(target.areStagingPathsStale());
    const update::StagingPaths paths = target.stagingPaths();
    EXPECT_EQ(paths.folderName.rfind("1.2.3.4-", 0), 0u) << paths.folderName;
    EXPECT_EQ(paths.packagePath(), paths.stagedFolderPath() + ".zip");
    EXPECT_EQ(paths.signaturePath(), paths.stagedFolderPath() + ".zip.sig");
    // A flat client: the staged folder is the client, and it holds the destager.
    EXPECT_EQ(paths.clientBundlePath(), paths.stagedFolderPath());
    EXPECT_EQ(paths.executablesFolderPath(), paths.stagedFolderPath());
    const auto fromDestager = update::StagingPaths::fromExecutablesFolder(paths.executablesFolderPath() + "/");
    EXPECT_EQ(fromDestager.stagedFolderPath(), paths.stagedFolderPath());
    EXPECT_EQ(fromDestager.packagePath(), paths.packagePath());

    target.setUpdateInfo(info);
    EXPECT_FALSE(target.areStagingPathsStale());
    info.version = VersionInfo(1, 2, 3, 5);
    target.setUpdateInfo(info);
    EXPECT_TRUE(target.areStagingPathsStale());
    info.version = VersionInfo(1, 2, 3, 6);
    target.setUpdateInfo(info);
    size_t staleLines = 0;
    for (const auto& line : services.logger.lines()) staleLines += line.message.starts_with("New update discovered");
    EXPECT_EQ(staleLines, 1u);

    target.resumeStagedUpdate(paths);
    target.markPathsAsStale("download failed");
    EXPECT_EQ(target.stagingPaths().folderName, paths.folderName);
    EXPECT_EQ(logged(vel::LogSeverity::VERBOSE,
                     fmt::format("Marking staging paths as stale, reason[download failed], folderName[{}]",
                                 paths.folderName)),
              1u);
}

TEST_F(UpdaterFolders, FindStagedTakesTheLatestRealFolderOfTheVersion) {
    const VersionInfo version(1, 2, 3, 4);
    for (const char* name : {"1.2.3.4-100", "1.2.3.4-200", "1.2.3.4"}) writeBundle(parent + "/" + name, "1.2.3.4");
    writeBundle(parent + "/1.2.3.5-300", "1.2.3.5");
    stdfs::create_directory_symlink(parent + "/1.2.3.4-100", parent + "/1.2.3.4-999");
    WriteFile(parent + "/1.2.3.4-998", "not a folder");

    const auto found = findStaged(version, *config);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->folderName, "1.2.3.4-200");
    EXPECT_EQ(found->stagingParentPath, parent);
    EXPECT_EQ(logged(vel::LogSeverity::INFO,
                     fmt::format("Found staged update for version[1.2.3.4] at[{}/1.2.3.4-200]", parent)),
              1u);
    UpdateTarget target(*config);
    target.resumeStagedUpdate(*found);
    EXPECT_FALSE(target.areStagingPathsStale());
    EXPECT_EQ(target.stagingPaths(), *found);

    // A bundle of another version than its folder's name is not used.
    writeBundle(parent + "/1.2.3.4-200", "1.2.3.5");
    EXPECT_FALSE(findStaged(version, *config).has_value());
    EXPECT_EQ(logged(vel::LogSeverity::WARN,
                     fmt::format("Latest staged copy of version[1.2.3.4] not valid, ignoring it. path[{}/1.2.3.4-200]",
                                 parent)),
              1u);
    const auto mismatch = diagnostics("find_staged");
    if constexpr (vel::isConfigurableBuild) {
        EXPECT_TRUE(mismatch.empty());
    } else {
        ASSERT_EQ(mismatch.size(), 1u);
        EXPECT_EQ(mismatch[0], (nlohmann::json{{"act", "find_staged"},
                                               {"estr", "VersionMismatch"},
                                               {"tvers", "1.2.3.4"},
                                               {"actvers", "1.2.3.5"}}));
    }

    // A copy something runs from stays unused.
    writeBundle(parent + "/1.2.3.4-200", "1.2.3.4");
    {
        RunningCopy running(parent + "/1.2.3.4-200/bin");
        EXPECT_FALSE(findStaged(version, *config).has_value());
        EXPECT_EQ(logged(vel::LogSeverity::WARN,
                         fmt::format("Latest staged copy of version[1.2.3.4] is the active folder, ignoring it. "
                                     "path[{}/1.2.3.4-200]",
                                     parent)),
                  1u);
    }
    EXPECT_TRUE(findStaged(version, *config).has_value());
}

TEST_F(UpdaterFolders, FindStagedWithoutTimeAndWithNothingFound) {
    const VersionInfo version(1, 2, 3, 4);
    EXPECT_FALSE(findStaged(version, *config).has_value());
    EXPECT_FALSE(findStaged(version, *config).has_value());
    EXPECT_EQ(logged(vel::LogSeverity::WARN, "No staged copies of version[1.2.3.4] found"), 2u);
    EXPECT_EQ(
            diagnostics("find_staged"),
            (std::vector<nlohmann::json>{{{"act", "find_staged"}, {"estr", "NoStagedContent"}, {"tvers", "1.2.3.4"}}}));

    writeBundle(parent + "/1.2.3.4", "1.2.3.4");
    const auto found = findStaged(version, *config);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->folderName, "1.2.3.4");

    stdfs::remove_all(parent + "/1.2.3.4/Contents");
    EXPECT_FALSE(findStaged(version, *config).has_value());
    EXPECT_EQ(diagnostics("find_staged").back().value("estr", ""), "ContentInvalid");
}

TEST_F(UpdaterFolders, CleanupRemovesLeftoversButNothingInUseNorBehindLinks) {
    for (const char* file : {"a.ZIP", "b.zip.sig", "c.installer.exe", "d.zip.part", "installer.exe", "e.txt"}) {
        WriteFile(parent + "/" + file, "x");
    }
    for (const char* folder : {"2.0.0.0-5", "stagedquarndesktop", "outdatedQuarnDesktop-1", "StagedQuarnDesktopX",
                               "3.0.0.0-7", "5", "OutdatedQuarnDesktop-2", "1.0-abc"}) {
        stdfs::create_directories(parent + "/" + folder + "/inner");
    }
    stdfs::create_directories(root / "outside");
    WriteFile(root / "outside/keep", "keep");
    stdfs::create_directory_symlink(root / "outside", parent + "/9.9.9.9-1");
    stdfs::create_directory_symlink(parent + "/3.0.0.0-7", parent + "/4.0.0.0-1");

    CleanupManager manager;
    {
        RunningCopy a(parent + "/2.0.0.0-5/bin");
        RunningCopy b(parent + "/stagedquarndesktop/bin");
        RunningCopy c(parent + "/outdatedQuarnDesktop-1/bin");
        manager.cleanupNow(*config, "scheduled, no update required");
        EXPECT_EQ(names(), (std::vector<std::string>{"1.0-abc", "2.0.0.0-5", "4.0.0.0-1", "9.9.9.9-1",
                                                     "StagedQuarnDesktopX", "d.zip.part", "e.txt", "installer.exe",
                                                     "outdatedQuarnDesktop-1", "stagedquarndesktop"}));
        for (const char* name : {"2.0.0.0-5", "stagedquarndesktop", "outdatedQuarnDesktop-1"}) {
            EXPECT_EQ(logged(vel::LogSeverity::VERBOSE,
                             fmt::format("Found running process inside folder[{}], skipping for now", name)),
                      1u);
        }
    }
    EXPECT_EQ(Quarn::Test::ReadFile(root / "outside/keep"), "keep");
    EXPECT_TRUE(stdfs::is_symlink(parent + "/4.0.0.0-1"));  // its target is gone, the link stays

    manager.cleanupNow(*config, "staging failed");
    EXPECT_EQ(names(), (std::vector<std::string>{"1.0-abc", "4.0.0.0-1", "9.9.9.9-1", "StagedQuarnDesktopX",
                                                 "d.zip.part", "e.txt", "installer.exe"}));
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "Cleaning up old client contents/update files, reason[staging failed]"),
              1u);
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "Successfully cleaned up old staged content, stopping cleanup timer"),
              2u);

    // Finished: a scheduled run does nothing for the rest of the process.
    WriteFile(parent + "/late.zip", "x");
    manager.cleanupIfDue(*config, "scheduled, no update required");
    EXPECT_TRUE(stdfs::exists(parent + "/late.zip"));
}

TEST_F(UpdaterFolders, CleanupScheduleAfterAFailure) {
    stdfs::remove_all(parent);
    CleanupManager manager;
    manager.cleanupIfDue(*config, "scheduled, no update required");  // due at start
    const std::string failed =
            "Failed to cleanup old staged content, error[Failed to determine paths to remove], next scheduled "
            "attempt in 7200s";
    EXPECT_EQ(logged(vel::LogSeverity::WARN, failed), 1u);
    const auto diag = diagnostics("cleanup");
    ASSERT_EQ(diag.size(), 1u);
    EXPECT_EQ(diag[0].value("estr", ""), "IterateFailed");
    EXPECT_FALSE(diag[0].value("fs_err", "").empty());

    manager.cleanupIfDue(*config, "scheduled, no update required");  // waiting
    EXPECT_EQ(logged(vel::LogSeverity::WARN, failed), 1u);
    manager.cleanupNow(*config, "download failed");
    EXPECT_EQ(logged(vel::LogSeverity::WARN, failed), 2u);

    Singleton<vel::config::ConfigSystem>::getMutable().set("updater.cleanupTimerPeriodInSeconds", "0",
                                                           vel::config::ConfigScope::App);
    manager.cleanupNow(*config, "download failed");
    manager.cleanupIfDue(*config, "scheduled, no update required");  // due at once
    EXPECT_EQ(logged(vel::LogSeverity::INFO,
                     "Cleaning up old client contents/update files, reason[scheduled, no update required]"),
              2u);
    EXPECT_EQ(diagnostics("cleanup").size(), 1u);  // each name once per process
}

// Run as user 65534 by UpdaterFolders.CleanupByAnotherUserOverRootsEntry.
TEST(UpdaterFoldersChild, CleanupTwice) {
    const char* parent = std::getenv("QUARN_CLEANUP_PARENT");
    if (parent == nullptr) GTEST_SKIP() << "run by UpdaterFolders.CleanupByAnotherUserOverRootsEntry";
    vel::foundation::testing::RecordingServices services;
    Singleton<vel::config::ConfigSystem>::create();
    bgs::Config config("en_US", std::getenv("QUARN_CLEANUP_CLIENT"));
    config.mStagingParentPath = parent;
    for (int i = 0; i < 2; ++i) {
        auto result = cleanupOldClientContents(config, vel::foundation::NoRetry{});
        std::printf("result=%s\n", result.isOk() ? "ok" : result.peekErrorUnchecked().c_str());
    }
    for (const auto& event : services.telemetry.events()) std::printf("event=%s\n", event.getParams().dump().c_str());
    Singleton<vel::config::ConfigSystem>::destroy();
}

TEST_F(UpdaterFolders, CleanupByAnotherUserOverRootsEntry) {
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    ::chmod(parent.c_str(), 0755);
    for (std::string p = parent; p != root.path() && p.size() > root.path().size(); p = stdfs::path(p).parent_path()) {
        ::chmod(p.c_str(), 0755);
    }
    stdfs::create_directories(parent + "/1.0.0.0-1");
    WriteFile(parent + "/1.0.0.0-1/file", "x");
    const auto child =
            nobody.Run({"env", "QUARN_CLEANUP_PARENT=" + parent, "QUARN_CLEANUP_CLIENT=" + config->mClientFolderPath,
                        nobody.program(), "--gtest_filter=UpdaterFoldersChild.CleanupTwice"});
    EXPECT_TRUE(child.ok()) << child.out << child.err;
    EXPECT_NE(child.out.find("result=Removal failed\nresult=Removal failed\n"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find(R"(event={"act":"cleanup","estr":"RemovePaths","remaining":1})"), std::string::npos)
            << child.out;
    size_t events = 0;
    for (size_t at = child.out.find("event="); at != std::string::npos; at = child.out.find("event=", at + 1)) ++events;
    EXPECT_EQ(events, 1u) << child.out;
    EXPECT_TRUE(stdfs::exists(parent + "/1.0.0.0-1/file"));
}

TEST_F(UpdaterFolders, FreeSpaceHeadroomFollowsTheVolumes) {
    EXPECT_EQ(getRequiredFreeSpace(parent, config->mClientFolderPath), 3221225472u);
    EXPECT_EQ(getRequiredFreeSpace(parent + "/not/yet/made", config->mClientFolderPath), 3221225472u);
    EXPECT_EQ(getRequiredFreeSpace(parent, root / "no such client"), 1610612736u);
    auto same = isSameVolume(parent, root / "no such client");
    ASSERT_TRUE(same.isError());
    EXPECT_EQ(same.peekErrorUnchecked().rfind(
                      fmt::format("Could not retrieve vol info for path=[{}/no such client]. ", root.path()), 0),
              0u);
}

// Runs in its own mount namespace (started by UpdaterFolders.FreeSpaceOnATmpfsParent).
TEST(UpdaterFoldersChild, TmpfsParent) {
    const char* base = std::getenv("QUARN_TMPFS_BASE");
    if (base == nullptr) GTEST_SKIP() << "run by UpdaterFolders.FreeSpaceOnATmpfsParent";
    const std::string parent = std::string(base) + "/tmpfs";
    stdfs::create_directories(parent);
    ASSERT_EQ(::mount("quarn-staging", parent.c_str(), "tmpfs", 0, "size=1m"), 0) << errno;
    EXPECT_EQ(getRequiredFreeSpace(parent, std::string(base) + "/client"), 1610612736u);
    EXPECT_EQ(getRequiredFreeSpace(parent + "/.temp", parent), 3221225472u);
}

TEST_F(UpdaterFolders, FreeSpaceOnATmpfsParent) {
    QUARN_REQUIRE_TOOL("unshare");
    if (::getuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (!Quarn::Test::RunCommand({"unshare", "--mount", "true"}).ok()) GTEST_SKIP() << "no mount namespaces here";
    stdfs::create_directories(root / "client");
    const auto child = Quarn::Test::RunCommand({"unshare", "--mount", "--propagation", "private", "env",
                                                "QUARN_TMPFS_BASE=" + root.path(), Quarn::Test::SelfPath(),
                                                "--gtest_filter=UpdaterFoldersChild.TmpfsParent"});
    EXPECT_TRUE(child.ok()) << child.out << child.err;
    EXPECT_EQ(child.out.find("SKIPPED"), std::string::npos) << child.out;
}

// The install folder is flat: the executable folder is the installed client, its parent holds
// it, and the staged copy keeps its executables at its top.
TEST_F(UpdaterFolders, UpdaterPathsFromTheExecutableFolder) {
    struct Row {
        std::string folder;
        std::string install;
        std::string installParent;
    };
    const std::string client = vel::fs::normalizePathNoTrailingSeparator(config->mClientFolderPath);
    const Row rows[] = {
            {client, client, vel::fs::normalizePathNoTrailingSeparator(std::string(root / "opt"))},
            {client + "//", client, vel::fs::normalizePathNoTrailingSeparator(std::string(root / "opt"))},
            {"/a", "", ""},
            {"/a/", "", ""},
            {"/", "", ""},
            {"", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder);
        const vel::services::updater::backup::UpdaterPaths paths(row.folder);
        EXPECT_EQ(paths.installPath, row.install);
        EXPECT_EQ(paths.installParentPath, row.installParent);
        EXPECT_EQ(vel::fs::normalizePathNoTrailingSeparator(paths.stagingRootPath), parent);
        EXPECT_EQ(paths.stagedPath, parent + "/StagedQuarnDesktop");
        EXPECT_EQ(paths.packagePath, parent + "/StagedQuarnDesktop.zip");
        EXPECT_EQ(paths.signaturePath, parent + "/StagedQuarnDesktop.zip.sig");
        EXPECT_EQ(paths.stagedExecutablePath, paths.stagedPath);
    }
    using vel::services::updater::isExistingDirectory;
    EXPECT_TRUE(isExistingDirectory(client));
    EXPECT_FALSE(isExistingDirectory(client + "/missing"));
    Quarn::Test::WriteFile(root / "opt/file", "x");
    EXPECT_FALSE(isExistingDirectory(std::string(root / "opt/file")));
    EXPECT_FALSE(isExistingDirectory(""));
}

}  // namespace
