/*
 * Checks the special folder lookups, the working directory calls and the volume queries against
 * system tools such as xdg-user-dir, getent, pwd and stat, or against fixed text. The lookups
 * depend on environment variables and the working directory, which the whole process shares, so
 * variables are restored by scope and the directory test switches back at its end. One test starts
 * this binary again as another user with a nearly empty environment, and its body then takes a
 * separate branch.
 */
#include <quarn/io/IOSetup.h>
#include <quarn/io/SpecialDirectory.h>
#include <quarn/io/TempFile.h>
#include <quarn/io/Volumes.h>
#include <quarn/stdc/StringConvert.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quarn::IO;
using Quarn::Test::RunCommand;

namespace {

// Sets a variable, or removes it when the value is null, and puts the earlier state back at scope
// end. Two objects for the same variable unwind correctly because the later one is destroyed
// first.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : mName(name) {
        // The old value is copied before setenv, which may invalidate the pointer from getenv.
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
    // Tells a variable that was unset from one that was set but empty, since mOld is empty for
    // both.
    bool mHad = false;
};

std::string Trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The prefilled buffer makes two failures distinguishable: "fail:untouched" when the output was
// left alone and "fail:" when it was cleared.
std::string Special(int32_t kind) {
    char path[1024] = "untouched";
    int32_t n = GetSpecialDirectory(kind, path, 0, sizeof path);
    if (n < 0) return std::string("fail:") + path;
    EXPECT_EQ(n, int32_t(std::strlen(path))) << kind;
    return path;
}

const char kChildVariable[] = "QUARN_IO_NO_HOME_CHILD";

}  // namespace

TEST(SpecialDirectory, EveryKindMatchesTheXdgMap) {
    QUARN_REQUIRE_TOOL("xdg-user-dirs-update");
    Quarn::Test::TempDir dir;
    std::string home = dir / "home", config = dir / "config", root = dir / "root";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    ScopedEnv h("HOME", home.c_str()), c("XDG_CONFIG_HOME", config.c_str()), r("QUARN_MACHINE_ROOT", root.c_str());
    // Without the cache and data variables the defaults below HOME apply, which the rows for kinds
    // 3 and 21 expect.
    ScopedEnv cache("XDG_CACHE_HOME", nullptr), data("XDG_DATA_HOME", nullptr), tmp("TMPDIR", "/var/tmp");
    // Has to come before the lookups: kinds 1 and 19 are expected to follow TMPDIR.
    SetTempDirectory("");
    // The tools start from an empty environment and get the same home and config folders as this
    // process. LANG=C keeps the created folder names from being translated.
    auto xdg = [&](std::vector<std::string> argv) {
        std::vector<std::string> full = {"env", "-i", "HOME=" + home, "XDG_CONFIG_HOME=" + config, "LANG=C"};
        full.insert(full.end(), argv.begin(), argv.end());
        return RunCommand(full);
    };
    // Writes the user folder configuration that the later xdg-user-dir calls and the lookups read,
    // so it must run first.
    ASSERT_TRUE(xdg({"xdg-user-dirs-update"}).ok());
    // Give documents a place of its own, so a fall-back to ~/Documents would show.
    ASSERT_TRUE(xdg({"xdg-user-dirs-update", "--set", "DOCUMENTS", home + "/Papers"}).ok());
    std::string documents = Trimmed(xdg({"xdg-user-dir", "DOCUMENTS"}).out) + "/";
    ASSERT_EQ(documents, home + "/Papers/");

    char recorded[1024];
    ASSERT_GT(GetAppDocumentsDirectory(recorded, sizeof recorded), 0);
    // The length check above guarantees a last character to look at. The '/' is added only if
    // missing, because the lookups return folders with one.
    std::string appData = std::string(recorded) + (recorded[std::strlen(recorded) - 1] == '/' ? "" : "/");
    // Uses this process's number because "/proc/self" would name the readlink process instead.
    std::string ownDir =
            Trimmed(RunCommand(
                            {"dirname",
                             Trimmed(RunCommand({"readlink", "-f", "/proc/" + std::to_string(getpid()) + "/exe"}).out)})
                            .out) +
            "/";
    const std::string shared = root + "/var/lib/shared";
    const std::pair<int32_t, std::string> expected[] = {
            {1, "/var/tmp/"},
            {2, root + "/System/"},
            {3, home + "/.local/share/Trash/"},
            {4, "/usr/share/fonts/"},
            {5, ownDir},
            {6, Trimmed(xdg({"xdg-user-dir", "DESKTOP"}).out) + "/"},
            {7, shared + "/Desktop/"},
            {8, appData},
            {9, shared + "/Library/"},
            {10, appData},
            {11, documents},
            {12, shared + "/Documents/"},
            {13, Trimmed(xdg({"xdg-user-dir", "MUSIC"}).out) + "/"},
            {14, shared + "/Music/"},
            {15, home + "/Applications/"},
            {16, root + "/opt/"},
            {17, Trimmed(xdg({"xdg-user-dir", "PICTURES"}).out) + "/"},
            {18, Trimmed(xdg({"xdg-user-dir", "VIDEOS"}).out) + "/"},
            {19, "/var/tmp/"},
            {20, documents},
            {21, home + "/.cache/"},
    };
    for (const auto& [kind, path] : expected) {
        EXPECT_EQ(Special(kind), path) << "kind " << kind;
        char16_t wide[1024];
        EXPECT_EQ(GetSpecialDirectory(kind, wide, 0, 1024), int32_t(path.size())) << "kind " << kind;
        char32_t wide32[1024];
        EXPECT_EQ(GetSpecialDirectory(kind, wide32, 0, 1024), int32_t(path.size())) << "kind " << kind;
        // Wide forms do not cut: one unit short is a failure with an empty output.
        EXPECT_EQ(GetSpecialDirectory(kind, wide, 0, int32_t(path.size())), -1) << "kind " << kind;
        // For "/var/tmp/" the capacity passed is 9, but its nine units need a tenth for the
        // terminator.
        EXPECT_EQ(wide[0], 0);
    }
    // Kinds just outside 1 to 21, and far outside, fail without writing to the buffer.
    for (int32_t kind : {0, 22, -1, 1000}) EXPECT_EQ(Special(kind), "fail:untouched") << kind;
    // The 8 is the length of "/.cache/".
    EXPECT_EQ(GetSpecialDirectory(SpecialDirectory::userCache, recorded, 0, sizeof recorded), int32_t(home.size() + 8));

    // Covers the outer object that removed the variable. The next lookup must see the new value,
    // so an answer from the loop above may not be reused.
    ScopedEnv cacheSet("XDG_CACHE_HOME", "/var/cache/someone");
    EXPECT_EQ(Special(21), "/var/cache/someone/");
    // The char form reports the length the whole path needs when it was cut.
    char small[8];
    // "/var/cache/someone/" has 19 characters, while the buffer holds seven and the terminator.
    EXPECT_EQ(GetSpecialDirectory(21, small, 0, sizeof small), 19);
    EXPECT_STREQ(small, "/var/ca");
}

TEST(SpecialDirectory, WithoutHomeVariableThePasswordDatabaseGivesTheHome) {
    QUARN_REQUIRE_TOOL("getent");
    auto entry = RunCommand({"getent", "passwd", std::to_string(getuid())});
    ASSERT_TRUE(entry.ok());
    std::string line = Trimmed(entry.out);
    // The home is the second last field of a passwd line, between the last two colons:
    // "u:x:1:1::/home/u:/bin/sh" gives "/home/u".
    size_t end = line.rfind(':');
    size_t start = line.rfind(':', end - 1) + 1;
    ScopedEnv h("HOME", nullptr);
    EXPECT_EQ(Special(15), line.substr(start, end - start) + "/Applications/");
}

// Runs in a child under a user the password database does not know, with no HOME.
TEST(SpecialDirectory, WithoutAnyHomePerUserKindsFail) {
    // The variable marks the child run. It must return before the code below, which would start
    // yet another child.
    if (std::getenv(kChildVariable)) {
        // These kinds need a home and clear the output when there is none. The two checks after
        // the loop show that kinds without that need still work.
        for (int32_t kind : {3, 6, 11, 13, 15, 17, 18, 20, 21}) EXPECT_EQ(Special(kind), "fail:") << kind;
        EXPECT_NE(Special(12).rfind("/var/lib/shared/Documents/"), std::string::npos);
        EXPECT_EQ(Special(1), "/tmp/");
        return;
    }
    Quarn::Test::AnotherUser unknown(Quarn::Test::SelfPath(), 54321, 54321);
    QUARN_REQUIRE_ANOTHER_USER(unknown);
    // The test means something only if the password database has no entry for this number;
    // otherwise a home would be found.
    ASSERT_FALSE(RunCommand({"getent", "passwd", "54321"}).ok()) << "uid 54321 is known here";
    // QUARN_TEST_FOLDERS empty: the test kit leaves the child's empty environment as it is.
    auto child = unknown.Run({"env", "-i", std::string(kChildVariable) + "=1", "QUARN_TEST_FOLDERS=", unknown.program(),
                              "--gtest_filter=SpecialDirectory.WithoutAnyHomePerUserKindsFail"});
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    // A filter that matches no test also exits with 0, so the output must confirm that one test
    // passed.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

TEST(SpecialDirectory, CurrentDirectoryIsThePhysicalWorkingDirectory) {
    Quarn::Test::TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    char old[1024];
    ASSERT_TRUE(getcwd(old, sizeof old));
    ASSERT_TRUE(SetCurrentDirectory((dir / "link").c_str()));
    // The shell inherits the working directory, so this must follow the switch; -P prints the path
    // with links resolved.
    std::string pwd = Trimmed(RunCommand({"sh", "-c", "pwd -P"}).out) + "/";
    char path[1024];
    EXPECT_EQ(GetCurrentDirectory(path, sizeof path), int32_t(pwd.size()));
    EXPECT_EQ(path, pwd);
    char16_t wide[1024];
    EXPECT_EQ(GetCurrentDirectory(wide, 1024), int32_t(pwd.size()));
    char32_t wide32[1024];
    EXPECT_EQ(GetCurrentDirectory(wide32, 1024), int32_t(pwd.size()));
    // No room for the extra '/': the path without it.
    EXPECT_EQ(GetCurrentDirectory(path, int32_t(pwd.size())), int32_t(pwd.size() - 1));
    EXPECT_EQ(path + std::string("/"), pwd);
    // Unlike the char form of GetSpecialDirectory, a path that does not fit is not cut: the result
    // is 0 and the text empty.
    EXPECT_EQ(GetCurrentDirectory(path, 4), 0);
    EXPECT_STREQ(path, "");

    EXPECT_FALSE(SetCurrentDirectory(u""));
    EXPECT_FALSE(SetCurrentDirectory((dir / "missing").c_str()));
    std::u32string back(old, old + std::strlen(old));
    // Later tests in this process get the original working directory back.
    EXPECT_TRUE(SetCurrentDirectory(back.c_str()));
}

TEST(SpecialDirectory, VolumeFreeSpaceMatchesStat) {
    Quarn::Test::TempDir dir;
    // Free blocks times the fundamental block size, as statvfs's f_bfree * f_frsize.
    auto r = RunCommand({"stat", "-f", "-c", "%f %S", dir.path()});
    ASSERT_TRUE(r.ok());
    long long blocks = 0, size = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "%lld %lld", &blocks, &size), 2);
    // Other writers on the machine move the figure a little between the two reads.
    int64_t ours = GetVolumeFreeSpace(dir.path().c_str());
    EXPECT_NEAR(double(ours), double(blocks * size), 64.0 * 1024 * 1024);
    EXPECT_EQ(GetVolumeFreeSpace((dir / "missing").c_str()), -1);
}

TEST(SpecialDirectory, DriveQueriesHaveFixedAnswers) {
    // The rows fit one rule: the drive ends before the first '/' found after the first character.
    // "//server" therefore gives "/", and "abc", without any, is returned whole.
    struct Case {
        const char* path;
        const char* drive;
    } cases[] = {{"C:/x", "C:"}, {"/Volumes/Disk/x", "/Volumes"}, {"//server", "/"}, {"/", "/"}, {"", ""},
                 {"abc", "abc"}};
    for (const Case& c : cases) {
        char out[64];
        EXPECT_EQ(GetPathDrive(c.path, out, sizeof out), int32_t(std::strlen(c.drive))) << c.path;
        EXPECT_STREQ(out, c.drive);
    }
    char16_t wide[4];
    // The result is the full length of "/Volumes", although only three units and the terminator
    // fit.
    EXPECT_EQ(GetPathDrive(u"/Volumes/x", wide, 4), 8);
    EXPECT_EQ(std::u16string(wide), u"/Vo");
    char text[8] = "x";
    EXPECT_EQ(GetDriveText("/a", text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    char32_t text32[8];
    // The result is 0 in both forms, but the narrow one empties the output while this one copies
    // the path, so the result does not tell the text's length.
    EXPECT_EQ(GetDriveText(U"/a", text32, 8), 0);
    EXPECT_EQ(std::u32string(text32), U"/a");
    EXPECT_TRUE(CheckDrive("/nowhere"));
    EXPECT_EQ(ListDrives(), 0);
}
