// The install folders of an attempt and the clean-up of a cancelled job: which markers each
// start leaves, what a cancel removes, and the reasons added to a folder that cannot be made.
// One test runs as root and runs itself again as user 65534, where folder modes hold.

#include "FinalizeTestSupport.h"

#include <vel/components/contentInstall/steps/GetArchiveInfo.h>
#include <vel/components/contentInstall/steps/InstallFolders.h>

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
#include <string>
#include <vector>

namespace vel::components::contentInstall {
namespace {

namespace stdfs = std::filesystem;
using vel::foundation::directory::CreateErrorType;

constexpr const char* kTestName = "InstallFolders.AsRootAndAsAnotherUser";
constexpr const char* kRemoveFailed =
        "Cleanup of destination folder on cancel failed, directory not empty or cannot delete";

bool exists(const std::string& path) {
    std::error_code ignored;
    return stdfs::exists(stdfs::symlink_status(path, ignored));
}

std::string userSentence() {
    if (::geteuid() == 0) return {};
    const passwd* user = ::getpwuid(::geteuid());
    return fmt::format(" The process is running under [{}] NON-ADMIN account.", user ? user->pw_name : "");
}

class Folders {
public:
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
        bool removeCreatedFolders;
        bool cacheKept;
        bool installKept;
    };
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
        EXPECT_TRUE(exists(folders.marker(kCacheCreatedMarker)));
        EXPECT_EQ(exists(folders.marker(kDestCreatedMarker)), !c.installExists);
        Quarn::Test::WriteFile(folders.marker(kCdCacheFileName), "directory");
        Quarn::Test::WriteFile(folders.install() + "/game.bin", "data");

        ModifyContentMonitor monitor;
        cleanupOnCancel(folders.cache(), folders.install(), c.removeCreatedFolders, monitor);
        EXPECT_TRUE(monitor.takeWarnings().empty());
        EXPECT_EQ(exists(folders.cache()), c.cacheKept);
        EXPECT_EQ(exists(folders.install()), c.installKept);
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
    const std::string invalid = folders / "file/bad\xff\xfe";
    const std::string invalidPrefix = folders / "file/bad";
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
        log.logger.clear();
        auto created = c.isCache ? createInstallFolders(c.path, folders.install())
                                 : createInstallFolders(folders.cache(), c.path);
        ASSERT_TRUE(created.isError());
        const auto& error = created.peekErrorUnchecked();
        EXPECT_EQ(error.path, c.path);
        EXPECT_NE(error.code, 0);
        EXPECT_EQ(error.type, CreateErrorType::Other);
        EXPECT_EQ(error.message, c.details);
        EXPECT_EQ(log.count(vel::LogSeverity::INFO,
                            fmt::format("Troubleshooting why did we fail to create folder [{}]", c.path)),
                  1u);
        // The machine root of this process has no "InstallData".
        EXPECT_EQ(log.count(vel::LogSeverity::WARN, "ALERT: Cache base directory ["), c.isCache ? 1u : 0u);
        EXPECT_EQ(exists(folders.marker(kCacheCreatedMarker)), !c.isCache);
        stdfs::remove_all(folders.cache());
    }
}

// What only a user without root's rights meets: modes that refuse.
void asAnotherUser() {
    {
        SCOPED_TRACE("a parent without write access");
        Folders folders;
        stdfs::create_directory(folders / "ro");
        ASSERT_EQ(::chmod((folders / "ro").c_str(), 0555), 0);
        auto created = createInstallFolders(folders / "ro/cache", folders.install());
        ASSERT_TRUE(created.isError());
        const auto& error = created.peekErrorUnchecked();
        EXPECT_EQ(error.type, CreateErrorType::AccessDenied);
        EXPECT_EQ(error.code, EACCES);
        EXPECT_EQ(error.message, userSentence());
        EXPECT_NE(error.message.find(" The process is running under [nobody] NON-ADMIN account."), std::string::npos);
    }
    {
        SCOPED_TRACE("an install folder that cannot be removed");
        Folders folders;
        stdfs::create_directory(folders / "ro");
        const std::string install = folders / "ro/install";
        ASSERT_TRUE(createInstallFolders(folders.cache(), install).isOk());
        Quarn::Test::WriteFile(install + "/game.bin", "data");
        ASSERT_EQ(::chmod((folders / "ro").c_str(), 0555), 0);

        ModifyContentMonitor monitor;
        cleanupOnCancel(folders.cache(), install, true, monitor);
        ModifyContentFlowError expected;
        expected.category = InstallFlowErrorCategory::Download;
        expected.errorCode = static_cast<uint32_t>(DownloadErrorCode::CleanupFailed);
        expected.message = kRemoveFailed;
        expected.extraContext = fmt::format("Folder: [install]. Error code:{} ({})", EACCES, std::strerror(EACCES));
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
        cleanupOnCancel(cache, install + "/", true, monitor);
        const auto warnings = monitor.takeWarnings();
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_EQ(warnings[0].extraContext.rfind("Folder: [install]. Error code:13 (", 0), 0u)
                << warnings[0].extraContext;
        EXPECT_EQ(warnings[1].extraContext.rfind("Folder: [cache]. Error code:13 (", 0), 0u)
                << warnings[1].extraContext;
        EXPECT_FALSE(exists(cache + "/" + kCacheCreatedMarker));
        EXPECT_FALSE(exists(cache + "/" + kDestCreatedMarker));
    }
}

TEST(InstallFolders, AsRootAndAsAnotherUser) {
    const char* rerun = std::getenv("QUARN_TEST_RERUN");
    const bool child = rerun != nullptr && std::string(rerun) == kTestName;
    // Read once per process: this one's machine root has no "InstallData".
    Quarn::Test::TempDir machine{"quarn-machine"};
    Quarn::Test::ScopedEnv root("QUARN_MACHINE_ROOT", machine.path());

    markersAndCancels();
    troubleshooting();
    if (::geteuid() != 0) {
        asAnotherUser();
        return;
    }
    ASSERT_FALSE(child);
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    const auto result = nobody.Run({"env", fmt::format("QUARN_TEST_RERUN={}", kTestName), "TMPDIR=/tmp",
                                    nobody.program(), fmt::format("--gtest_filter={}", kTestName)});
    EXPECT_TRUE(result.ok()) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace vel::components::contentInstall
