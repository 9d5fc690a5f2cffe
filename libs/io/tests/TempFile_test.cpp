/*
 * Tests how the temporary directory is chosen and how files are created in it, for narrow, 16-bit
 * and 32-bit character callers. An explicit setting comes first; when it is empty TMPDIR decides,
 * and /tmp/ stands in when that is unset or empty too. Setting and variable are process-wide, so
 * guard objects on the stack clear the one and restore the other when a test ends, even after a
 * failed assertion. Files are made in a scratch directory, where they can be counted.
 */
#include <quarn/io/TempFile.h>
#include <quarn/stdc/StringConvert.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>

using namespace Quarn::IO;

namespace {

// Changes an environment variable for one scope; a null value removes it. mHad tells a variable
// that was absent from one that was empty, so an absent one is removed again instead of being set
// to an empty text.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : mName(name) {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer getenv returned.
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

// Leaves no configured directory behind for the next test.
struct ResetTempDirectory {
    ~ResetTempDirectory() { SetTempDirectory(""); }
};

// A directory that cannot be opened gives an empty set, just like one without entries.
std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

std::string Utf8(const std::u16string& s) {
    char out[1024];
    Quarn::StdC::Strlcpy(out, s.c_str(), sizeof out);
    return out;
}

}  // namespace

TEST(TempFile, DirectoryFollowsTmpdir) {
    ResetTempDirectory reset;
    SetTempDirectory("");
    struct Case {
        const char* tmpdir;
        const char* expected;
    } cases[] = {{nullptr, "/tmp/"}, {"", "/tmp/"}, {"/var/x", "/var/x/"}, {"/var/y/", "/var/y/"}};
    // The slash is added only where it is missing: "/var/x" gains one, "/var/y/" does not.
    for (const Case& c : cases) {
        ScopedEnv tmp("TMPDIR", c.tmpdir);
        char path[64];
        EXPECT_EQ(GetTempDirectory(path, sizeof path), int32_t(std::strlen(c.expected))) << c.expected;
        EXPECT_STREQ(path, c.expected);
        char16_t wide[64];
        EXPECT_EQ(GetTempDirectory(wide, 64), int32_t(std::strlen(c.expected)));
        // The length leaves out the terminator, so a capacity equal to it is one too small:
        // "/tmp/" needs 6, and 5 gives -1.
        EXPECT_EQ(GetTempDirectory(wide, int32_t(std::strlen(c.expected))), -1);
    }
    // No room for the '/': the text as it is.
    ScopedEnv tmp("TMPDIR", "/var/x");
    // Six characters and the terminator fill the seven places. The narrow form then drops the
    // slash and returns 6, where the wide form above gave -1 at the same capacity.
    char small[7];
    EXPECT_EQ(GetTempDirectory(small, sizeof small), 6);
    EXPECT_STREQ(small, "/var/x");
}

TEST(TempFile, SetTempDirectoryMakesMissingLevelsAndKeepsTheOldOneOnFailure) {
    ResetTempDirectory reset;
    Quarn::Test::TempDir dir;
    std::string deep = dir / "one/two/three";
    ASSERT_TRUE(SetTempDirectory(deep.c_str()));
    struct stat st {};
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    char path[1024];
    // One more than the path that was set, for the added slash.
    EXPECT_EQ(GetTempDirectory(path, sizeof path), int32_t(deep.size() + 1));
    EXPECT_EQ(path, deep + "/");

    // Below a regular file nothing can be made: the setting stays.
    Quarn::Test::WriteFile(dir / "file", "x");
    EXPECT_FALSE(SetTempDirectory((dir / "file/below").c_str()));
    EXPECT_FALSE(SetTempDirectory(std::u16string(1024, u'a').c_str()));
    GetTempDirectory(path, sizeof path);
    EXPECT_EQ(path, deep + "/");

    // Copying byte by byte into 16-bit units is right for an ASCII scratch path; the accented
    // letter is added as one unit and must come back as one.
    std::u16string wide = std::u16string(dir.path().begin(), dir.path().end()) + u"/w\u00e9";
    ASSERT_TRUE(SetTempDirectory(wide.c_str()));
    char16_t back[1024];
    EXPECT_EQ(GetTempDirectory(back, 1024), int32_t(wide.size() + 1));
    EXPECT_EQ(std::u16string(back), wide + u"/");

    // With TMPDIR set, an empty setting visibly hands the choice back to the variable.
    ScopedEnv tmp("TMPDIR", "/var/z");
    ASSERT_TRUE(SetTempDirectory(""));
    GetTempDirectory(path, sizeof path);
    EXPECT_STREQ(path, "/var/z/");
}

TEST(TempFile, CreatesPrivateUniquelyNamedFiles) {
    ResetTempDirectory reset;
    Quarn::Test::TempDir dir;
    ScopedEnv tmp("TMPDIR", dir.path().c_str());
    // With no explicit setting, a null directory argument below resolves to TMPDIR, the scratch
    // directory.
    SetTempDirectory("");
    const std::string base = dir.path() + "/";

    char name[1024];
    ASSERT_TRUE(CreateTempFile(name, nullptr, nullptr, nullptr, sizeof name));
    std::string made = name;
    // Four characters for the default prefix "temp" and six that make the name unique.
    ASSERT_EQ(made.size(), base.size() + 4 + 6);
    EXPECT_EQ(made.substr(0, base.size() + 4), base + "temp");
    // Mode 600 lets only the owner read and write.
    auto mode = Quarn::Test::RunCommand({"stat", "-c", "%a", made});
    EXPECT_EQ(mode.out, "600\n");

    // The extension stays after the six characters, also outside ASCII, in every width.
    ASSERT_TRUE(CreateTempFile(name, base.c_str(), "crash-", ".d\u00fcmp", sizeof name));
    made = name;
    EXPECT_EQ(made.substr(0, base.size() + 6), base + "crash-");
    EXPECT_EQ(made.substr(made.size() - 6), ".d\u00fcmp");
    EXPECT_EQ(made.size(), base.size() + 6 + 6 + 6);

    char16_t wide[1024];
    ASSERT_TRUE(CreateTempFile(wide, nullptr, nullptr, u".\u00e9", 1024));
    std::string wideName = Utf8(wide);
    // The 16-bit form defaults to the prefix "tmp", while the narrow and 32-bit forms use "temp".
    EXPECT_EQ(wideName.substr(0, base.size() + 3), base + "tmp");
    EXPECT_EQ(wideName.substr(wideName.size() - 3), ".\u00e9");
    EXPECT_EQ(wideName.size(), base.size() + 3 + 6 + 3);
    char32_t wide32[1024];
    ASSERT_TRUE(CreateTempFile(wide32, nullptr, nullptr, nullptr, 1024));
    EXPECT_EQ(std::u32string(wide32).substr(base.size(), 4), U"temp");

    std::set<std::string> names;
    // The files stay in place during the loop, and a name handed out twice would make the set
    // smaller than 300.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(CreateTempFile(name, nullptr, "many", ".x", sizeof name));
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 300u);
}

TEST(TempFile, NameThatDoesNotFitLeavesNoFile) {
    ResetTempDirectory reset;
    Quarn::Test::TempDir dir;
    const std::string base = dir.path() + "/";
    const size_t needed = base.size() + 4 + 6 + 4;  // "temp", six characters, ".txt"
    char name[1024];
    // needed leaves out the terminator, so this capacity is one short; needed + 1 is the smallest
    // that works.
    EXPECT_FALSE(CreateTempFile(name, base.c_str(), nullptr, ".txt", int32_t(needed)));
    char16_t wide[1024];
    std::u16string wideBase(base.begin(), base.end());
    EXPECT_FALSE(CreateTempFile(wide, wideBase.c_str(), u"temp", u".txt", int32_t(needed)));
    char32_t wide32[1024];
    std::u32string wideBase32(base.begin(), base.end());
    EXPECT_FALSE(CreateTempFile(wide32, wideBase32.c_str(), nullptr, U".txt", int32_t(needed)));
    // The three refused calls, one for each character width, must not leave a file whose name the
    // caller never received.
    EXPECT_TRUE(Entries(dir.path()).empty());
    EXPECT_TRUE(CreateTempFile(name, base.c_str(), nullptr, ".txt", int32_t(needed + 1)));
    EXPECT_EQ(Entries(dir.path()).size(), 1u);

    // A directory that does not exist: false.
    EXPECT_FALSE(CreateTempFile(name, (dir / "missing/").c_str(), nullptr, nullptr, sizeof name));
}
