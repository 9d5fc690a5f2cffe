/*
 * Checks process paths, environment variables, child processes and the opening of files against
 * what the system itself reports. Expected values come from commands such as readlink and ps, from
 * getenv, and from files that child processes write. The environment is shared by the whole test
 * process, so tests that change it hold a ScopedEnv, which restores the variable on exit. Where a
 * child is not waited for, the result is polled with Eventually.
 */
#include <quarn/stdc/Process.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

using namespace Quarn::StdC;
using Quarn::Test::RunCommand;

namespace {

// Command output ends in a line break that the paths compared with it do not have.
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Sets a variable for one test and puts the old value back.
class ScopedEnv {
public:
    // The old value is copied before the variable changes, because the pointer from getenv may not
    // survive setenv. A null value removes the variable for the duration of the test.
    ScopedEnv(const char* name, const char* value) : mName(name) {
        if (const char* old = std::getenv(name)) mOld = old, mHad = true;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Objects for the same name are destroyed in reverse order, so nested changes unwind to the
    // first value.
    ~ScopedEnv() {
        if (mHad) setenv(mName.c_str(), mOld.c_str(), 1);
        else unsetenv(mName.c_str());
    }

private:
    std::string mName, mOld;
    // Tells a variable that was empty from one that was not set, which mOld alone cannot.
    bool mHad = false;
};

// Polls until the condition holds or five seconds passed.
template <typename F>
bool Eventually(F condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check, for a condition that came true during the final sleep.
    return condition();
}

}  // namespace

TEST(Process, PathIsTheResolvedExecutable) {
    // The path is built with this process's id because /proc/self would lead readlink to its own
    // executable.
    auto expected = RunCommand({"readlink", "-f", "/proc/" + std::to_string(getpid()) + "/exe"});
    ASSERT_TRUE(expected.ok());
    std::string exe = Trimmed(expected.out);
    char path[1024];
    EXPECT_EQ(GetCurrentProcessPath(path, sizeof path, 0), int32_t(exe.size()));
    EXPECT_EQ(path, exe);
    EXPECT_EQ(GetCurrentProcessPath(path, sizeof path, kProcessPathFlagBundle), int32_t(exe.size()));
    EXPECT_EQ(path, exe);

    // The directory keeps its trailing slash: /a/b/test gives /a/b/.
    std::string dir = exe.substr(0, exe.rfind('/') + 1);
    EXPECT_EQ(GetCurrentProcessDirectory(path, sizeof path, 0), int32_t(dir.size()));
    EXPECT_EQ(path, dir);

    char16_t wide[1024];
    // The count is in UTF-16 units and equals the byte count only while the path is ASCII.
    EXPECT_EQ(GetCurrentProcessDirectory(wide, 1024, 0), int32_t(dir.size()));
    EXPECT_EQ(wide[dir.size() - 1], u'/');
    char32_t wide32[1024];
    EXPECT_EQ(GetCurrentProcessPath(wide32, 1024, 0), int32_t(exe.size()));

    // Too small: empty and 0, never a cut path.
    EXPECT_EQ(GetCurrentProcessPath(path, int32_t(exe.size()), 0), 0);
    // A capacity equal to the length is already too small, since the terminator needs one more
    // unit.
    EXPECT_STREQ(path, "");
    EXPECT_EQ(GetCurrentProcessDirectory(wide, int32_t(dir.size()), 0), 0);
    EXPECT_EQ(wide[0], 0);
}

TEST(Process, BundlePaths) {
    // The suffix matches in any letter case, but only at the end of the whole path and with its
    // dot: "/x.app/y" and "app" do not count.
    struct Case {
        const char* path;
        bool bundle;
    } cases[] = {{"/x/Y.APP", true}, {"/x/y.Plugin", true}, {"/a/b.bundle", true}, {"/x/app", false},
                 {"app", false},     {"", false},           {"/x.app/y", false}};
    for (const Case& c : cases) EXPECT_EQ(IsBundlePath(c.path), c.bundle) << c.path;
}

TEST(Process, EnvironmentVariables) {
    ScopedEnv ten("QUARN_TEST_VALUE", "0123456789");
    ScopedEnv unset("QUARN_TEST_UNSET", nullptr);
    // Filled without a terminator, so the comparison below also shows that one was written.
    char value[4] = {'x', 'x', 'x', 'x'};
    // The return value is the full length, 10, although only three characters fit.
    EXPECT_EQ(GetEnvironmentVariable("QUARN_TEST_VALUE", value, 4), 10u);
    EXPECT_STREQ(value, "012");
    char untouched[4] = {'x', 'x', 'x', 0};
    EXPECT_EQ(GetEnvironmentVariable("QUARN_TEST_UNSET", untouched, 4), size_t(-1));
    EXPECT_STREQ(untouched, "xxx");

    char16_t wide[4];
    EXPECT_EQ(GetEnvironmentVariable(u"QUARN_TEST_VALUE", wide, 4), 10u);
    EXPECT_EQ(std::u16string(wide), u"012");

    // A value far beyond the conversion buffers still comes out, cut only by the capacity.
    std::string longValue(1000, 'v');
    longValue += "\u00e9";
    ASSERT_TRUE(SetEnvironmentVariable("QUARN_TEST_UNSET", longValue.c_str()));
    char32_t wide32[2000];
    // The value is 1002 bytes, but its last character takes two of them and becomes one unit,
    // hence 1001.
    EXPECT_EQ(GetEnvironmentVariable(U"QUARN_TEST_UNSET", wide32, 2000), 1001u);
    EXPECT_EQ(wide32[1000], U'\u00e9');
    EXPECT_STREQ(std::getenv("QUARN_TEST_UNSET"), longValue.c_str());
    // Wide text too long for the 260-byte buffers fails instead of being cut.
    std::u16string longName(300, u'N');
    EXPECT_FALSE(SetEnvironmentVariable(longName.c_str(), u"x"));
    EXPECT_EQ(GetEnvironmentVariable(longName.c_str(), wide, 4), size_t(-1));
    EXPECT_FALSE(SetEnvironmentVariable(U"QUARN_TEST_UNSET", std::u32string(300, U'v').c_str()));
    // The refused call must leave the earlier value in place.
    EXPECT_STREQ(std::getenv("QUARN_TEST_UNSET"), longValue.c_str());

    // A null value removes the variable.
    EXPECT_TRUE(SetEnvironmentVariable(L"QUARN_TEST_UNSET", nullptr));
    EXPECT_EQ(std::getenv("QUARN_TEST_UNSET"), nullptr);
}

TEST(Process, SpawnedProgramSeesSetVariableAndExitStatus) {
    Quarn::Test::TempDir dir;
    ScopedEnv unset("QUARN_TEST_SPAWN", nullptr);
    ASSERT_TRUE(SetEnvironmentVariable("QUARN_TEST_SPAWN", "seen here"));
    std::string out = dir / "env.txt";
    std::string script = "/usr/bin/env > '" + out + "'";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
    // Waiting is needed here, because the file is read straight afterwards.
    EXPECT_EQ(Spawn("/bin/sh", argv, true), 0);
    // The line breaks on both sides make the match cover a whole line, not part of another
    // variable.
    EXPECT_NE(Quarn::Test::ReadFile(out).find("\nQUARN_TEST_SPAWN=seen here\n"), std::string::npos);

    // A normal exit gives the exit code, and death by a signal gives -1.
    struct Case {
        const char* script;
        int result;
    } cases[] = {{"exit 3", 3}, {"exit 0", 0}, {"kill -9 $$", -1}, {"kill -TERM $$", -1}};
    for (const Case& c : cases) {
        char* args[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(c.script), nullptr};
        EXPECT_EQ(Spawn("/bin/sh", args, true), c.result) << c.script;
    }
    const char16_t* wide[] = {u"sh", u"-c", u"exit 5", nullptr};
    EXPECT_EQ(Spawn(u"/bin/sh", wide, true), 5);
    const wchar_t* wideW[] = {L"sh", L"-c", L"exit 6", nullptr};
    EXPECT_EQ(Spawn(L"/bin/sh", wideW, true), 6);
    // Unlike Spawn, System returns the raw wait status, which holds the exit code in its second
    // byte: 4 << 8 is 1024.
    EXPECT_EQ(System("exit 4"), 4 << 8);
    EXPECT_EQ(System(U"exit 4"), 4 << 8);
}

TEST(Process, MissingProgramIsAFailureEvenWithoutWaiting) {
    char* argv[] = {const_cast<char*>("none"), nullptr};
    EXPECT_EQ(Spawn("/nonexistent/program", argv, true), -1);
    // Even when it does not wait for the program to finish, Spawn must learn that it could not be
    // started before it returns.
    EXPECT_EQ(Spawn("/nonexistent/program", argv, false), -1);
    const char32_t* wide[] = {U"none", nullptr};
    EXPECT_EQ(Spawn(U"/nonexistent/program", wide, false), -1);
}

TEST(Process, UnwaitedChildrenLeaveNoZombies) {
    QUARN_REQUIRE_TOOL("ps");
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("0.1"), nullptr};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Spawn("/bin/sleep", argv, false), 0);
    std::string last;
    bool gone = Eventually([&] {
        // ps lists finished children that were not reaped, still under their name, so "sleep"
        // disappears only once they are both done and collected.
        last = RunCommand({"ps", "--ppid", std::to_string(getpid()), "-o", "stat=,comm="}).out;
        return last.find("sleep") == std::string::npos;
    });
    EXPECT_TRUE(gone) << last;
}

TEST(Process, OpenFilePassesExactlyOneArgumentToTheOpener) {
    Quarn::Test::TempDir dir;
    std::string record = dir / "record.txt";
    // The fake opener writes its argument count and arguments, then renames into place.
    Quarn::Test::WriteFile(dir / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record + ".part'\nmv '" +
                                                     record + ".part' '" + record + "'\n");
    // Without execute permission the script could not be started as a program.
    ASSERT_EQ(chmod((dir / "xdg-open").c_str(), 0755), 0);
    const char* oldPath = std::getenv("PATH");
    // The fake opener's directory comes first, so it is found before an installed one. The rest of
    // PATH stays because the script needs mv.
    ScopedEnv path("PATH", (dir.path() + ":" + (oldPath ? oldPath : "/usr/bin:/bin")).c_str());

    // A shell would split this at the spaces and the semicolon and run the part in $(). A recorded
    // count of 1 with the text unchanged shows that no shell read it.
    const char* argument = "/tmp/a b; $(touch x) 'q'";
    ASSERT_TRUE(OpenFile(argument));
    // OpenFile may return before the opener has finished. Because of the rename, the record is
    // complete as soon as it exists.
    ASSERT_TRUE(Eventually([&] { return access(record.c_str(), F_OK) == 0; }));
    EXPECT_EQ(Quarn::Test::ReadFile(record), std::string("1\n") + argument + "\n");

    // An argument the opener would read as an option is refused, and nothing starts.
    unlink(record.c_str());
    EXPECT_FALSE(OpenFile("--help"));
    EXPECT_FALSE(OpenFile(u"-x"));
    EXPECT_FALSE(OpenFile(""));
    // The 16-bit text must reach the opener as UTF-8. The old record was deleted, so finding one
    // means a new run.
    ASSERT_TRUE(OpenFile(u"https://example.invalid/\u00e9"));
    ASSERT_TRUE(Eventually([&] { return access(record.c_str(), F_OK) == 0; }));
    EXPECT_EQ(Quarn::Test::ReadFile(record), "1\nhttps://example.invalid/\u00e9\n");

    // PATH now holds only the test directory, and the opener is deleted from it, so the lookup has
    // to fail.
    ScopedEnv noOpener("PATH", dir.path().c_str());
    unlink((dir / "xdg-open").c_str());
    EXPECT_FALSE(OpenFile("/tmp/x"));
}
