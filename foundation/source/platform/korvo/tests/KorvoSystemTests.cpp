#include "KorvoTestSupport.h"

#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/platform/LaunchServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;
using namespace korvotest;
namespace PU = vel::PlatformUtils;

namespace {

// The home field of getent's passwd line; "" when the id has no account.
std::string getentHome(const std::string& key) {
    const auto r = RunCommand({"getent", "passwd", key});
    if (!r.ok()) return {};
    std::istringstream fields(trimmed(r.out));
    std::string field;
    for (int i = 0; i < 6; ++i) std::getline(fields, field, ':');
    return field;
}

TEST(KorvoUsers, ApplicationSupportOfAnAccountIsItsHomeDataFolder) {
    QUARN_REQUIRE_TOOL("getent");
    for (const uint32_t uid : {static_cast<uint32_t>(::getuid()), 0u, 65534u}) {
        const std::string home = getentHome(std::to_string(uid));
        if (home.empty()) continue;
        auto found = PU::getApplicationSupportPathForUser(uid);
        ASSERT_TRUE(found.isOk()) << found.peekErrorUnchecked();
        EXPECT_EQ(found.peekUnchecked(), vel::fs::joinPath(home, ".local/share")) << uid;
    }
    uint32_t unused = 3'999'999'000u;
    while (!getentHome(std::to_string(unused)).empty()) ++unused;
    auto missing = PU::getApplicationSupportPathForUser(unused);
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.peekErrorUnchecked(), "No absolute home directory for UID [" + std::to_string(unused) + "]");

    // Through the resolver, a target user reaches the same folder.
    const std::string mine = getentHome(std::to_string(::getuid()));
    auto resolved = PU::getSpecialPathVerbose(vel::foundation::SpecialDirectory::ApplicationSupport, "x", nullptr,
                                              false, {static_cast<uint32_t>(::getuid())}, false);
    ASSERT_TRUE(resolved.isOk());
    EXPECT_EQ(resolved.peekUnchecked(), vel::fs::joinPath(mine, ".local/share") + "/x/");
}

TEST(KorvoUsers, UserNameAndHomeOfTheProcess) {
    QUARN_REQUIRE_TOOL("id");
    const auto name = RunCommand({"id", "-un"});
    ASSERT_TRUE(name.ok());
    if (::getuid() != 0) {
        EXPECT_EQ(PU::getUserName(), trimmed(name.out));
    }
    EXPECT_EQ(PU::getHomeDirectory(), getentHome(std::to_string(::geteuid())));
    EXPECT_EQ(PU::getUserHomePath(), getentHome(PU::getUserName()));
}

TEST(KorvoUsersChild, PrintsTheUserName) {
    if (std::getenv("QUARN_KORVO_CHILD") == nullptr) GTEST_SKIP() << "run by KorvoUsers.UserNameOfAnotherUser";
    std::printf("user=[%s]\n", PU::getUserName().c_str());
}

TEST(KorvoUsers, UserNameOfAnotherUser) {
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    const auto expected = nobody.Run({"id", "-un"});
    ASSERT_TRUE(expected.ok()) << expected.err;
    const auto child = nobody.Run(
            {"env", "QUARN_KORVO_CHILD=1", nobody.program(), "--gtest_filter=KorvoUsersChild.PrintsTheUserName"});
    ASSERT_TRUE(child.ok()) << child.out << child.err;
    EXPECT_NE(child.out.find("user=[" + trimmed(expected.out) + "]"), std::string::npos) << child.out;
}

TEST(KorvoBundles, WalkFindsTheEnclosingClientBundle) {
    TempDir dir;
    const std::string outer = dir / "Quarn app.app";
    const std::string tool = outer + "/Contents/MacOS/Tool.app";
    makeBundle(outer, vel::foundation::kClientBundleIdentifier, "binary");
    makeBundle(tool, "com.quarn.tool", "xml");
    const std::string loud = dir / "Loud.APP";
    makeBundle(loud, vel::foundation::kClientBundleIdentifier, "binary");
    makeBundle(dir / "Other.app", "com.example.other", "binary");

    const struct {
        std::string start;
        std::string suffix;
        std::string expected;
    } cases[] = {
            {tool + "/Contents/Resources", "Contents/Resources", outer + "/Contents/Resources"},
            {tool, "", outer + "/"},
            {tool + "/./Contents/../Contents/PlugIns", "Contents/PlugIns", outer + "/Contents/PlugIns"},
            {outer + "/Contents/MacOS", "/abs", "/abs"},
            {loud + "/Contents/Resources", "Contents/Resources", loud + "/Contents/Resources"},
            {dir / "Other.app/Contents/Resources", "Contents/Resources", dir / "Other.app/Contents/Resources"},
            {"relative/Tool.app", "Contents/Resources", "relative/Tool.app"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vel::foundation::findEnclosingClientBundle(c.start, c.suffix), c.expected) << c.start;

    EXPECT_TRUE(PU::isAppBundlePath(loud));
    EXPECT_TRUE(PU::isAppBundlePath("x.App"));
    EXPECT_FALSE(PU::isAppBundlePath(".ap"));
    EXPECT_FALSE(PU::isAppBundlePath("/a/app"));
}

TEST(KorvoBundles, TheRunningProgramsOwnFolders) {
    const std::string exe = PU::getExecutablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe, std::filesystem::canonical("/proc/self/exe").string());
    const std::string folder = exe.substr(0, exe.rfind('/'));
    EXPECT_EQ(PU::getBundlePath(), folder);
    EXPECT_EQ(PU::getResourcePath(), folder);
    EXPECT_EQ(PU::getFrameworksPath(), folder);
    EXPECT_EQ(PU::getPlugInsPath(), folder);
    EXPECT_EQ(PU::getMainBundlePath(), folder);
    const struct {
        const char* exe;
        const char* bundle;
    } cases[] = {{"/opt/Game.app/Contents/MacOS/Game", "/opt/Game.app"},
                 {"/opt/Game.app/Contents/Game", "/opt/Game.app/Contents"},
                 {"/usr/bin/tool", "/usr/bin"}};
    for (const auto& c : cases) EXPECT_EQ(vel::platform::bundleFolderOf(c.exe), c.bundle);
}

TEST(KorvoBundles, ApplicationsFoldersByIdentifier) {
    TempDir home;
    TempDir root;
    const std::string user = home / "Applications";
    const std::string machine = root / "opt";
    makeBundle(user + "/Game.app", "com.example.game", "binary");
    makeBundle(user + "/Old.Trash.app", "com.example.old", "xml");
    makeBundle(machine + "/Game Copy.app", "com.example.game", "xml");
    makeBundle(machine + "/Old.app", "com.example.old", "binary");
    std::filesystem::create_directories(machine + "/Empty.app/Contents");
    std::filesystem::create_directories(machine + "/Broken.app/Contents");
    WriteFile(machine + "/Broken.app/Contents/Info.plist", "not a list");
    WriteFile(machine + "/file.app", "x");

    const std::vector<std::string> folders = {user, machine, root / "missing"};
    using V = std::vector<std::string>;
    const struct {
        const char* id;
        const char* excluded;
        V found;
    } cases[] = {
            {"com.example.game", "", {user + "/Game.app", machine + "/Game Copy.app"}},
            {"com.example.game", "Copy", {user + "/Game.app"}},
            {"com.example.old", "", {user + "/Old.Trash.app", machine + "/Old.app"}},
            {"com.example.GAME", "", {}},
            {"", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vel::foundation::searchAppsByBundleIdInPaths(folders, c.id, c.excluded), c.found) << c.id;

    ScopedEnv rootVariable("QUARN_MACHINE_ROOT", root.path());
    EXPECT_EQ(PU::findAppsInApplicationsFolders("com.example.game", ""), V{machine + "/Game Copy.app"});
}

TEST(KorvoBundles, RegistryLookupsLeaveOutTrashAndBackups) {
    TempDir data;
    TempDir root;
    ScopedEnv dataVariable("XDG_DATA_HOME", data.path());
    ScopedEnv rootVariable("QUARN_MACHINE_ROOT", root.path());
    const std::string id = "com.example.game";
    const std::vector<std::string> bundles = {root / "Users/me/.Trash/Game.app", root / "Volumes/TM.BackupDB/Game.app",
                                              root / "img.SparseBundle/Game.app", root / "opt/Game.app",
                                              root / "opt/Other.app"};
    for (size_t i = 0; i < bundles.size(); ++i)
        ASSERT_EQ(vel::platform::registerBundle(bundles[i], i == 4 ? "com.example.other" : id), 0);

    EXPECT_EQ(PU::findAppsByBundleId(id, {}), std::vector<std::string>(bundles.begin(), bundles.begin() + 4));
    EXPECT_EQ(PU::findAppsByBundleId(id, {"/OPT/"}), std::vector<std::string>(bundles.begin(), bundles.begin() + 3));
    auto first = PU::findAppByBundleId(id);
    ASSERT_TRUE(first.isOk());
    EXPECT_EQ(first.peekUnchecked(), root / "opt/Game.app");
    auto missing = PU::findAppByBundleId("com.example.none");
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.peekErrorUnchecked(), "unable to locate bundle with id=[com.example.none]");

    // A registry path resolves through its bracketed id; the sub folder plays no part.
    EXPECT_TRUE(PU::queryRegistryKey("[" + id + "]Contents/MacOS").isOk());
    auto unknown = PU::queryRegistryKey("[com.example.none]Game.app");
    ASSERT_TRUE(unknown.isError());
    EXPECT_EQ(unknown.peekErrorUnchecked(), "unable to locate bundle with id=[com.example.none]");
    auto bare = PU::queryRegistryKey(id);
    ASSERT_TRUE(bare.isError());
    EXPECT_EQ(bare.peekErrorUnchecked(), "unable to locate bundle with id=[]");
}

TEST(KorvoSerial, ReadOnceAndTheSameForEveryCall) {
    std::string id;
    if (::access("/etc/machine-id", R_OK) == 0) {
        id = Quarn::Test::ReadFile("/etc/machine-id");
        id.resize(std::min(id.size(), id.find_first_of("\r\n")));
    }
    const std::string& first = PU::getMachineSerialNumber();
    EXPECT_EQ(first, id);
    EXPECT_EQ(&PU::getMachineSerialNumber(), &first);
}

// logind's state files in a mount namespace of a child, so that the seat says what the case
// needs. sd-login reads /run/systemd/seats/<seat> and /run/systemd/sessions/<id>.
int consoleUserWith(const char* seat, const char* session, const std::string& expected) {
    return Quarn::Test::RunInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 10;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return 12;
        std::filesystem::create_directories("/run/systemd/seats");
        std::filesystem::create_directories("/run/systemd/sessions");
        if (seat) WriteFile("/run/systemd/seats/seat0", seat);
        if (session) WriteFile("/run/systemd/sessions/c7", session);
        auto name = PU::getConsoleUserName();
        auto uid = PU::getConsoleUserId();
        const std::string got = name.isOk()
                                        ? "name=" + name.peekUnchecked() + " uid=" + std::to_string(uid.peekUnchecked())
                                        : "error=" + name.peekErrorUnchecked();
        if (got != expected) {
            std::fprintf(stderr, "got [%s], expected [%s]\n", got.c_str(), expected.c_str());
            return 1;
        }
        return 0;
    });
}

TEST(KorvoConsoleUser, FromTheActiveSessionOfSeat0) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    const std::string nobody =
            RunCommand({"id", "-un", "65534"}).ok() ? trimmed(RunCommand({"id", "-un", "65534"}).out) : std::string();
    ASSERT_FALSE(nobody.empty());
    const struct {
        const char* seat;
        const char* session;
        std::string expected;
    } cases[] = {
            {nullptr, nullptr, "error=Failed to retrieve user info"},
            {"IS_SEAT0=1\n", nullptr, "error=Failed to retrieve user info"},
            {"ACTIVE=c7\nACTIVE_UID=65534\n", "UID=65534\nCLASS=greeter\n",
             "error=Current console user is loginwindow"},
            {"ACTIVE=c7\nACTIVE_UID=65534\n", "UID=65534\nCLASS=user\n", "name=" + nobody + " uid=65534"},
    };
    for (const auto& c : cases) EXPECT_EQ(consoleUserWith(c.seat, c.session, c.expected), 0) << c.expected;
}

}  // namespace
