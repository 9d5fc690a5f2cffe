#include "KorvoTestSupport.h"

#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/foundation/testing/FixedClock.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Quarn::Test::RunShell;
using Quarn::Test::TempDir;
using vel::foundation::SpecialDirectory;
using vel::foundation::UserPathContext;
using namespace korvotest;
namespace PU = vel::PlatformUtils;

namespace {

constexpr const char kApp[] = "Quarnworks/Quarn app/";

// Every suite folder of the test under one temporary root, through the overrides.
class KorvoPaths : public ::testing::Test {
protected:
    void SetUp() override {
        PU::setSpecialPathOverrides({
                {SpecialDirectory::ApplicationSupport, mRoot / "user"},
                {SpecialDirectory::LocalApplicationSupport, mRoot / "common"},
                {SpecialDirectory::Shared, mRoot / "shared"},
                {SpecialDirectory::Home, mRoot / "home"},
        });
        vel::foundation::utils::Singleton<vel::ILogger>::createDerived<vel::foundation::testing::RecordingLogger>();
    }
    void TearDown() override {
        PU::setSpecialPathOverrides({});
        vel::foundation::utils::Singleton<vel::ILogger>::destroy();
    }
    vel::foundation::testing::RecordingLogger& log() {
        return static_cast<vel::foundation::testing::RecordingLogger&>(
                vel::foundation::utils::Singleton<vel::ILogger>::getMutable());
    }
    size_t logged(const std::string& message) {
        const auto lines = log().lines();
        return static_cast<size_t>(
                std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.message == message; }));
    }
    std::string user(const std::string& tail = "") { return mRoot / "user/" + std::string(kApp) + tail; }

    TempDir mRoot;
};

std::string ok(vel::Result<std::string, std::string> result) {
    return result.isOk() ? result.unwrapUnchecked() : "error: " + result.unwrapErrorUnchecked();
}

TEST_F(KorvoPaths, FoldersUnderTheOverriddenRoots) {
    const auto logs = PU::getSpecialPathVerbose(SpecialDirectory::ApplicationSupport, "Quarnworks/Quarn app/Logs/",
                                                "a.log", true, {}, true);
    EXPECT_EQ(ok(logs), user("Logs/a.log"));
    EXPECT_TRUE(isDirectory(user("Logs")));
    EXPECT_FALSE(existsAtAll(user("Logs/a.log")));

    EXPECT_EQ(PU::getMachineIniPath(), mRoot / "shared/Quarnworks/Quarn app/machine.ini");
    EXPECT_FALSE(existsAtAll(mRoot / "shared"));
    EXPECT_EQ(PU::getUsersKorvoFilePath("f.txt"), user("f.txt"));
    EXPECT_EQ(PU::getUserDataFilePath("cookie.ini"), user("cookie.ini"));
    EXPECT_EQ(PU::getCommonAppPath("Logs", "x", false), mRoot / "common/Quarnworks/Quarn app/Logs/x");
    EXPECT_EQ(PU::getCommonLogsPath(), mRoot / "common/Quarnworks/Quarn app/Logs/");
    EXPECT_EQ(ok(PU::getLauncherToolPathVerbose("s", nullptr, false, nullptr)),
              mRoot / "user/Quarnworks/Quarn Launcher Tool/s/");
    EXPECT_EQ(PU::getDevConfigFilePath("dev.ini"), mRoot / "shared/QuarnDesktopDev/dev.ini");
    EXPECT_EQ(ok(PU::getCefPath()), user("CEF/"));
    EXPECT_EQ(PU::getCloudSyncPath(false, nullptr), user("cloudsync/"));
    EXPECT_EQ(PU::getAmbrelCloudSavesPath(false, nullptr), mRoot / "user/Ambrel/Cloud Saves/");
    EXPECT_EQ(PU::getHomePath(), mRoot / "home/");
    EXPECT_EQ(PU::getUserProfilePath(), mRoot / "home/");
    EXPECT_EQ(PU::getXomPath(), user("XOM/"));
    EXPECT_TRUE(isDirectory(user("XOM")));
    EXPECT_EQ(ok(PU::getUicPath("u.bin")), user("UIC/u.bin"));
    EXPECT_EQ(ok(PU::getOfflineCachePath("", "l")), user("OfflineCache/l"));
    EXPECT_EQ(ok(PU::getOfflineCachePath("abc", "l")), user("OfflineCache/abc/l"));
    EXPECT_TRUE(isDirectory(user("OfflineCache/abc")));
    EXPECT_FALSE(existsAtAll(user("OfflineCache/abc/l")));

    // The install-data root is fixed by the first call.
    const std::string installData = mRoot / "common/Quarnworks/Quarn app/InstallData/";
    EXPECT_EQ(PU::getInstallDataPath("123", "x", false), installData + "123/base-x");
    PU::setSpecialPathOverrides({{SpecialDirectory::LocalApplicationSupport, mRoot / "elsewhere"}});
    EXPECT_EQ(PU::getInstallDataPath("123", "x", true), installData + "123");
}

TEST_F(KorvoPaths, ResolutionErrors) {
    PU::setSpecialPathOverrides({{SpecialDirectory::ApplicationSupport, mRoot / "user"}});
    UserPathContext someone{0u};
    const struct {
        SpecialDirectory directory;
        UserPathContext context;
        std::string error;
    } cases[] = {
            {SpecialDirectory::Home, someone, "Target user is only supported for ApplicationSupport"},
            {static_cast<SpecialDirectory>(29), {}, "invalid special directory: 29"},
            {SpecialDirectory::None, {}, "There was a problem getting the directory location for specialDirectory=0"},
            {static_cast<SpecialDirectory>(-2),
             {},
             "There was a problem getting the directory location for specialDirectory=fffffffe"},
    };
    for (const auto& c : cases) {
        log().clear();
        auto result = PU::getSpecialPathVerbose(c.directory, nullptr, nullptr, false, c.context, false);
        ASSERT_TRUE(result.isError()) << c.error;
        EXPECT_EQ(result.peekErrorUnchecked(), c.error);
        EXPECT_EQ(logged("Failed to get path, error[" + c.error + "]"), 1u);
    }
    // The plain form drops the target user; an override wins over it too.
    const std::string home = PU::getSpecialPath(SpecialDirectory::Home, nullptr, nullptr, false, {}, false);
    EXPECT_FALSE(home.empty());
    EXPECT_EQ(PU::getSpecialPath(SpecialDirectory::Home, nullptr, nullptr, false, someone, false), home);
    PU::setSpecialPathOverrides(
            {{SpecialDirectory::ApplicationSupport, mRoot / "user"}, {SpecialDirectory::Home, mRoot / "home"}});
    EXPECT_EQ(ok(PU::getSpecialPathVerbose(SpecialDirectory::Home, nullptr, nullptr, false, someone, false)),
              mRoot / "home/");

    // A folder that cannot be made: a file stands where it should go.
    std::filesystem::create_directories(mRoot / "user");
    Quarn::Test::WriteFile(mRoot / "user/Quarnworks", "x");
    EXPECT_EQ(ok(PU::getUsersKorvoSubdirPathVerbose("Logs", nullptr, true, {}, true)),
              "error: create folder error: type=[0] code=[17]");
    log().clear();
    EXPECT_EQ(PU::getUsersKorvoSubdirPath("Logs", nullptr, true, nullptr, true), "");
    EXPECT_EQ(logged("path construction failed: create folder error: type=[0] code=[17]"), 1u);
}

// Anyone can create entries in the shared folder: a link planted there must not carry the
// folders made below it elsewhere.
TEST_F(KorvoPaths, SharedFoldersRefusePlantedLinks) {
    TempDir elsewhere;
    std::filesystem::create_directories(mRoot / "shared");
    std::filesystem::create_directory_symlink(elsewhere.path(), mRoot / "shared/Quarnworks");
    const std::string link = mRoot / "shared/Quarnworks";
    const struct {
        const char* subFolder;
        bool create;
        std::string expected;
    } cases[] = {
            {"Logs", true, ""},
            {"", true, ""},
            {"Logs", false, mRoot / "shared/Quarnworks/Quarn app/Logs/x"},
    };
    for (const auto& c : cases) {
        log().clear();
        EXPECT_EQ(PU::getSharedPath(c.subFolder, "x", c.create), c.expected) << c.subFolder;
        if (c.create) {
            EXPECT_EQ(logged("path construction failed: Refusing a link in the shared folder: " + link), 1u);
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

    // A real folder in its place is fine.
    std::filesystem::remove(link);
    EXPECT_EQ(PU::getSharedPath("Logs", "x", true), mRoot / "shared/Quarnworks/Quarn app/Logs/x");
}

// A system folder with no answer (no home, say) is an error, never a path from the root.
class NoApplicationSupport : public vel::foundation::KorvoUtilsOsxImpl {
public:
    std::string getApplicationSupportPath() override { return {}; }
};

TEST_F(KorvoPaths, AnEmptySystemFolderIsAnError) {
    PU::setSpecialPathOverrides({});
    auto none = std::make_shared<NoApplicationSupport>();
    PU::setKorvoUtilsOsxImpl(none);
    auto result = PU::getUsersKorvoSubdirPathVerbose("Logs", nullptr, true, {}, true);
    PU::setKorvoUtilsOsxImpl(nullptr);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.peekErrorUnchecked(),
              "There was a problem getting the directory location for specialDirectory=16");
}

TEST_F(KorvoPaths, SecPathEndsInTheKeysSha256) {
    const auto digest = RunShell("printf k | sha256sum");
    ASSERT_TRUE(digest.ok()) << digest.err;
    const std::string hex = digest.out.substr(0, 64);
    const std::string path = ok(PU::getSecPath("k", "g"));
    EXPECT_EQ(path, user("SEC/g/" + hex + "/"));
    EXPECT_TRUE(isDirectory(path));
}

TEST_F(KorvoPaths, BrowserCookieFolders) {
    auto none = PU::getBrowserCookiesPaths();
    ASSERT_TRUE(none.isOk());
    EXPECT_TRUE(none.peekUnchecked().empty());

    const std::string profile = user("CEF/2/Profile 1");
    std::filesystem::create_directories(profile);
    Quarn::Test::WriteFile(user("CEF/2/LOCK"), "");
    auto found = PU::getBrowserCookiesPaths();
    ASSERT_TRUE(found.isOk()) << found.peekErrorUnchecked();
    const std::vector<std::string> expected = {profile + "/BrowserCache/Network", profile + "/BrowserCache",
                                               profile + "/Default/Network", profile + "/Default"};
    EXPECT_EQ(found.peekUnchecked(), expected);
    EXPECT_EQ(PU::getBrowserCacheFolderName(), "BrowserCache");
    EXPECT_EQ(PU::getCefCacheSubfolderName(), "2");
}

// The clock stands at kNow seconds.
constexpr int64_t kNow = 1'800'000'000;

TEST_F(KorvoPaths, CacheAgeLimitIsClamped) {
    vel::foundation::utils::Singleton<vel::IClock>::createDerived<vel::foundation::testing::FixedClock>(kNow *
                                                                                                        1'000'000);
    const struct {
        int64_t age;
        int maxAge;
        bool fresh;
        int limit;
    } cases[] = {
            {0, -5, false, 0},
            {100, -5, false, 0},
            {99, 100, true, 100},
            {100, 100, false, 100},
            {2591999, 10'000'000, true, 2592000},
            {2592000, 10'000'000, false, 2592000},
    };
    for (const auto& c : cases) {
        log().clear();
        const uint64_t stamp = static_cast<uint64_t>(kNow - c.age);
        EXPECT_EQ(PU::verifyCacheAge(stamp, c.maxAge, "Offline"), c.fresh) << c.age << " " << c.maxAge;
        const std::string warning = "Offline cache failed age check. age=[" + std::to_string(c.age) + "], max=[" +
                                    std::to_string(c.limit) + "]";
        EXPECT_EQ(logged(warning), c.fresh ? 0u : 1u) << warning;
    }
    vel::foundation::utils::Singleton<vel::IClock>::destroy();
}

TEST_F(KorvoPaths, LongProfileNameWarnsOnce) {
    PU::setLauncherOverrides(std::string(64, 'p'));
    PU::setLauncherOverrides(std::string(65, 'p'));
    EXPECT_EQ(logged("Profile name is too long: " + std::string(65, 'p') + " - max 64 characters allowed"), 1u);
    EXPECT_EQ(log().lines().size(), 1u);
}

// Root's processes write logs machine-wide; when that folder cannot be made they fall back to a
// folder of their own, never to the shared temporary folder.
class RootProcess : public vel::foundation::process::ProcessUtilsImpl {
public:
    bool isRunningAsRoot() override { return true; }
};

// What a user without a home of its own (user 65534's /nonexistent) logs into: a private folder in
// the temporary folder, never the temporary folder itself. 0 when it is one; first in the test,
// as the folder is made once per process.
int UsersFallbackIsPrivate() {
    PU::setSpecialPathOverrides({{SpecialDirectory::ApplicationSupport, "/nonexistent/quarn-home"}});
    const std::string folder = PU::getLogsFolderPath();
    PU::setSpecialPathOverrides({});
    struct stat st {};
    if (folder.empty() || ::lstat(folder.c_str(), &st) != 0) return 10;
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid()) return 11;
    const auto temp = std::filesystem::temp_directory_path();
    if (std::filesystem::path(folder).parent_path() != temp) return 12;
    std::filesystem::remove(folder);
    return 0;
}

TEST_F(KorvoPaths, LogsFolders) {
    // In a child for every user: it keeps the fallback it made, and the overrides it cleared, to itself.
    const int status = Quarn::Test::RunInChild([] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 9;
        return UsersFallbackIsPrivate();
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    const std::string logs = ::geteuid() == 0 ? mRoot / "common/Quarnworks/Quarn app/Logs/" : user("Logs/");
    EXPECT_EQ(PU::getLogsPath("sub/a.log", false), logs + "sub/a.log");
    EXPECT_TRUE(isDirectory(logs));
    EXPECT_FALSE(existsAtAll(logs + "sub"));

    auto root = std::make_shared<RootProcess>();
    vel::foundation::process::setProcessUtilsImpl(root);
    EXPECT_EQ(PU::getLogsPath("a.log", false), mRoot / "common/Quarnworks/Quarn app/Logs/a.log");

    Quarn::Test::WriteFile(mRoot / "blocked", "x");
    PU::setSpecialPathOverrides({{SpecialDirectory::LocalApplicationSupport, mRoot / "blocked"}});
    const std::string fallback = PU::getLogsPath("a.log", false);
    vel::foundation::process::setProcessUtilsImpl(nullptr);
    ASSERT_FALSE(fallback.empty());
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0) << fallback;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_NE(fallback, std::filesystem::temp_directory_path().string());
    // Once per process: the same folder again.
    vel::foundation::process::setProcessUtilsImpl(root);
    EXPECT_EQ(PU::getLogsFolderPath(), fallback);
    vel::foundation::process::setProcessUtilsImpl(nullptr);
    std::filesystem::remove(fallback);
}

// The nested queries go through the facade, so an installed override reaches them.
class MovedApplicationSupport : public vel::foundation::KorvoUtilsOsxImpl {
public:
    explicit MovedApplicationSupport(std::string folder) : mFolder(std::move(folder)) {}
    std::string getApplicationSupportPath() override { return mFolder; }

private:
    std::string mFolder;
};

TEST_F(KorvoPaths, OverridesReachTheNestedQueries) {
    PU::setSpecialPathOverrides({});
    auto moved = std::make_shared<MovedApplicationSupport>(mRoot / "moved");
    PU::setKorvoUtilsOsxImpl(moved);
    EXPECT_EQ(PU::getUsersKorvoFilePath("f"), mRoot / "moved/Quarnworks/Quarn app/f");
    moved.reset();
    EXPECT_NE(PU::getUsersKorvoFilePath("f"), mRoot / "moved/Quarnworks/Quarn app/f");
    EXPECT_NE(PU::getKorvoUtilsOsxImpl(), nullptr);
}

}  // namespace
