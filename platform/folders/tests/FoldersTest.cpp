#include <vel/platform/Folders.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace vel::platform;
using Quarn::Test::RunCommand;

namespace {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : mName(name) {
        if (const char* old = std::getenv(name)) mOld = old, mHad = true;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (mHad) setenv(mName.c_str(), mOld.c_str(), 1);
        else unsetenv(mName.c_str());
    }

private:
    std::string mName, mOld;
    bool mHad = false;
};

std::string Trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

TEST(Folders, UserFoldersMatchXdgUserDir) {
    QUARN_REQUIRE_TOOL("xdg-user-dir");
    QUARN_REQUIRE_TOOL("xdg-user-dirs-update");
    Quarn::Test::TempDir dir;
    std::string home = dir / "home";
    std::string config = dir / "config";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    ScopedEnv h("HOME", home.c_str());
    ScopedEnv c("XDG_CONFIG_HOME", config.c_str());
    auto env = [&](std::vector<std::string> argv) {
        std::vector<std::string> full = {"env", "-i", "HOME=" + home, "XDG_CONFIG_HOME=" + config, "LANG=C"};
        full.insert(full.end(), argv.begin(), argv.end());
        return RunCommand(full);
    };
    const std::pair<UserFolder, const char*> kinds[] = {
            {UserFolder::Desktop, "DESKTOP"}, {UserFolder::Documents, "DOCUMENTS"}, {UserFolder::Download, "DOWNLOAD"},
            {UserFolder::Music, "MUSIC"},     {UserFolder::Pictures, "PICTURES"},   {UserFolder::Videos, "VIDEOS"}};

    // The tool's own defaults, then a file of our own with both path forms and a stray line.
    ASSERT_TRUE(env({"xdg-user-dirs-update"}).ok());
    for (auto [kind, name] : kinds) EXPECT_EQ(userFolder(kind, home), Trimmed(env({"xdg-user-dir", name}).out)) << name;

    Quarn::Test::WriteFile(config + "/user-dirs.dirs",
                           "# written by hand\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\nXDG_MUSIC_DIR=\"/srv/music\"\n"
                           "  XDG_PICTURES_DIR=\"$HOME/First\"\nXDG_PICTURES_DIR=\"$HOME/Second\"\n"
                           "XDG_DESKTOP_DIR=\"$HOME\"\n");
    for (auto [kind, name] : {kinds[0], kinds[1], kinds[3], kinds[4]})
        EXPECT_EQ(userFolder(kind, home), Trimmed(env({"xdg-user-dir", name}).out)) << name;
    // Not in the file: the English default under home.
    EXPECT_EQ(userFolder(UserFolder::Videos, home), home + "/Videos");
    EXPECT_EQ(userFolder(UserFolder::Documents, ""), "");
}

TEST(Folders, HomeWithoutHomeVariableIsThePasswordDatabases) {
    QUARN_REQUIRE_TOOL("getent");
    auto entry = RunCommand({"getent", "passwd", std::to_string(getuid())});
    ASSERT_TRUE(entry.ok());
    std::string line = Trimmed(entry.out);
    // name:password:uid:gid:gecos:home:shell
    size_t end = line.rfind(':');
    size_t start = line.rfind(':', end - 1) + 1;
    std::string expected = line.substr(start, end - start);
    {
        ScopedEnv h("HOME", nullptr);
        EXPECT_EQ(homeFolder(), expected);
    }
    {
        ScopedEnv h("HOME", "");
        EXPECT_EQ(homeFolder(), expected);
    }
    ScopedEnv h("HOME", "/home/someone");
    EXPECT_EQ(homeFolder(), "/home/someone");
}

TEST(Folders, BaseFoldersAndMachineRoot) {
    ScopedEnv cache("XDG_CACHE_HOME", "/var/cache/me");
    ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv cfg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(xdgCacheHome("/h"), "/var/cache/me");
    EXPECT_EQ(xdgDataHome("/h"), "/h/.local/share");
    EXPECT_EQ(trashFolder("/h"), "/h/.local/share/Trash");
    EXPECT_EQ(xdgConfigHome("/h"), "/h/.config");
    EXPECT_EQ(xdgConfigHome(""), "");
    EXPECT_EQ(userApplicationsFolder("/h"), "/h/Applications");
    {
        ScopedEnv root("QUARN_MACHINE_ROOT", nullptr);
        EXPECT_EQ(sharedFolder(), std::string(kDefaultMachineRoot) + "/var/lib/shared");
    }
    ScopedEnv root("QUARN_MACHINE_ROOT", "/opt/root/");
    EXPECT_EQ(sharedFolder(), "/opt/root/var/lib/shared");
    EXPECT_EQ(applicationsFolder(), "/opt/root/opt");
    EXPECT_EQ(localApplicationSupportFolder(), "/opt/root/var/lib");
    EXPECT_EQ(localLibraryFolder(), "/opt/root/etc");
    EXPECT_EQ(operatingSystemFolder(), "/opt/root/System");
}

TEST(Folders, InstallFolderAndBundleExecutables) {
    {
        ScopedEnv unset("QUARN_INSTALL_DIR", nullptr);
        const std::string folder = installFolder();
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(folder.substr(folder.rfind('/')), "/bin");
        EXPECT_NE(folder.back(), '/');
    }
    {
        ScopedEnv relative("QUARN_INSTALL_DIR", "relative/bin");
        EXPECT_EQ(installFolder().substr(installFolder().rfind('/')), "/bin");
        EXPECT_EQ(installFolder()[0], '/');
    }
    ScopedEnv set("QUARN_INSTALL_DIR", "/opt/q/./bin/");
    EXPECT_EQ(installFolder(), "/opt/q/bin");
    const struct {
        const char* path;
        const char* expected;
    } rows[] = {
            {"QuarnDesktop.app", "/opt/q/bin/QuarnDesktop"},
            {"/Applications/QuarnDesktop.app/", "/opt/q/bin/QuarnDesktop"},
            {"QuarnCrashReporter.app/Contents/MacOS/QuarnCrashReporter", "/opt/q/bin/QuarnCrashReporter"},
            {"/x/Quarn.app/Contents/MacOS/QuarnDesktop", "/opt/q/bin/QuarnDesktop"},
            {"/usr/bin/QuarnCrashReporter", "/usr/bin/QuarnCrashReporter"},
            {"/x/Quarn.app/Contents/MacOS", "/x/Quarn.app/Contents/MacOS"},
            {".app", ".app"},
            {"", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(installedExecutable(row.path), row.expected) << row.path;
}
