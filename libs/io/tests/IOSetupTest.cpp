/*
 * Checks the process-wide setup of the IO library: the table of application directories, the
 * getters that copy from it, and the choice of allocator. The directory tests change the
 * environment through ScopedEnv and build a table of their own with InitAppDirectories. The
 * allocator tests replace global pointers, so each has to put them back before the next test runs.
 */
#include <quarn/io/IOSetup.h>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/io/PathString.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Quarn::IO;

namespace {

// Keeps the low byte of each unit, so a character outside ASCII would come out wrong.
std::string Utf8(const char16_t* s) {
    std::string r;
    for (; *s; ++s) r.push_back(static_cast<char>(*s));  // ASCII in these tests
    return r;
}

// Sets or clears environment variables for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : mName(name) {
        // The old value is copied before setenv, which may invalidate the pointer from getenv.
        if (const char* old = std::getenv(name)) mOld = old, mHad = true;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Objects in one scope are undone in reverse order, so nested changes to the same name unwind
    // correctly.
    ~ScopedEnv() {
        if (mHad) setenv(mName.c_str(), mOld.c_str(), 1);
        else unsetenv(mName.c_str());
    }

private:
    std::string mName, mOld;
    // Tells a variable that was unset from one that was set to an empty string.
    bool mHad = false;
};

}  // namespace

TEST(AppDirectories, FollowTheEnvironment) {
    const Quarn::Test::TempDir dir("quarn-appdirs");
    const std::string& base = dir.path();
    std::string config = base + "/config";
    ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    std::ofstream(config + "/user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                 "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
    {
        // The variables must be in place before InitAppDirectories, which reads them. $HOME in the
        // user-dirs file then expands to this value, giving /home/someone/Papers.
        ScopedEnv home("HOME", "/home/someone");
        ScopedEnv tmp("TMPDIR", "/var/tmp/mine/");
        ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
        AppDirectoryTable table;
        InitAppDirectories(table);
        EXPECT_EQ(Utf8(table[kAppDirTemp]), "/var/tmp/mine/");
        EXPECT_EQ(Utf8(table[kAppDirHome]), "/home/someone");
        EXPECT_EQ(Utf8(table[kAppDirDocuments]), "/home/someone/Papers");
        EXPECT_EQ(Utf8(table[kAppDirExecutableName]), "quarn_io_tests");
        std::string resources = Utf8(table[kAppDirResources]);
        EXPECT_FALSE(resources.empty());
        EXPECT_EQ(resources.back(), '/');
        // The resource folder is the one that holds the test program, and its trailing slash lets
        // a name be appended directly. Renaming the program breaks this check and the name checks.
        EXPECT_EQ(access((resources + "quarn_io_tests").c_str(), X_OK), 0);
    }
    {
        // Empty TMPDIR counts as unset; without user-dirs the documents folder is ~/Documents.
        ScopedEnv home("HOME", "/home/other");
        ScopedEnv tmp("TMPDIR", "");
        ScopedEnv xdg("XDG_CONFIG_HOME", (base + "/none").c_str());
        AppDirectoryTable table;
        InitAppDirectories(table);
        EXPECT_EQ(Utf8(table[kAppDirTemp]), "/tmp/");
        EXPECT_EQ(Utf8(table[kAppDirDocuments]), "/home/other/Documents");
    }
    {
        // Without HOME the password database gives the home folder; an over-long value is left
        // empty rather than cut.
        ScopedEnv home("HOME", nullptr);
        ScopedEnv tmp("TMPDIR", ("/" + std::string(300, 't')).c_str());
        AppDirectoryTable table;
        InitAppDirectories(table);
        EXPECT_FALSE(Utf8(table[kAppDirHome]).empty());
        EXPECT_EQ(table[kAppDirTemp][0], 0);
    }
}

TEST(AppDirectories, GettersCopyAndConvert) {
    char16_t wide[256];
    int32_t n = GetAppExecutableName(wide, 256);
    EXPECT_EQ(n, int32_t(std::char_traits<char16_t>::length(wide)));
    EXPECT_EQ(Utf8(wide), "quarn_io_tests");
    // Room for one unit holds only the terminator, so the length is 0. With room for none, the
    // buffer is not touched at all.
    EXPECT_EQ(GetAppExecutableName(wide, 1), 0);
    EXPECT_EQ(wide[0], 0);
    wide[0] = u'q';
    EXPECT_EQ(GetAppExecutableName(wide, 0), 0);
    EXPECT_EQ(wide[0], u'q');
    // The name has 14 units, so 14 places hold 13 and the terminator. The 16-bit form returns what
    // it wrote, while the char form below returns the full 14 though only 7 fit.
    EXPECT_EQ(GetAppExecutableName(wide, 14), 13);  // cut by one unit
    EXPECT_EQ(Utf8(wide), "quarn_io_test");
    char narrow[8];
    EXPECT_EQ(GetAppExecutableName(narrow, 8), 14);  // the size the whole text needs
    EXPECT_STREQ(narrow, "quarn_i");
    char temp[256];
    EXPECT_GT(GetAppTempDirectory(temp, 256), 0);
    char16_t home[256];
    // Home and documents may be empty on a machine without them, so 0 is accepted; the temporary
    // and resource folders must have text.
    EXPECT_GE(GetAppHomeDirectory(home, 256), 0);
    EXPECT_GE(GetAppDocumentsDirectory(home, 256), 0);
    EXPECT_GT(GetAppResourceDirectory(home, 256), 0);
}

TEST(IOAllocator, DefaultsToTheProcessAllocator) {
    Quarn::Test::TestAllocator mine;
    Quarn::Test::TestAllocator& def = Quarn::Test::InstallDefaultTestAllocator();
    SetAllocator(nullptr);
    EXPECT_EQ(GetAllocator(), &def);
    SetAllocator(&mine);
    EXPECT_EQ(GetAllocator(), &mine);
    // Null drops the explicit choice, and the next GetAllocator takes the process default again.
    // It also keeps mine from being used after its scope ends.
    SetAllocator(nullptr);
    EXPECT_EQ(GetAllocator(), &def);
}

// A program that installs no default allocator (one that does not start through the application
// core): the first uses, on several threads at once, all take one allocator and keep it, and a
// path past the inline buffer is joined from it.
TEST(IOAllocator, WithoutADefaultAllocatorTheFirstUsesAllTakeOneAndKeepIt) {
    // A destructor does the cleanup so that it also runs when an ASSERT leaves the test early.
    struct Restore {
        ~Restore() {
            SetAllocator(nullptr);
            Quarn::Test::InstallDefaultTestAllocator();
        }
    } restore;
    // Both pointers are cleared, so the first GetAllocator finds neither an explicit allocator nor
    // a default.
    Quarn::Allocator::SetDefaultAllocator(nullptr);
    SetAllocator(nullptr);

    constexpr int kThreads = 8;
    std::vector<Quarn::Allocator::ICoreAllocator*> taken(kThreads, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Each thread counts itself in and waits for all eight, so that the first calls
            // overlap as closely as possible. Each writes only its own element of taken, which
            // needs no lock.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            taken[i] = GetAllocator();
        });
    }
    for (auto& thread : threads) thread.join();
    Quarn::Allocator::ICoreAllocator* const first = taken[0];
    ASSERT_NE(first, nullptr);
    for (auto* each : taken) EXPECT_EQ(each, first);
    // A default installed afterwards does not replace it: its blocks go back where they came from.
    Quarn::Test::TestAllocator later;
    Quarn::Allocator::SetDefaultAllocator(&later);
    EXPECT_EQ(GetAllocator(), first);
    {
        // Normalize drops "./" and lets ".." cancel "x", leaving the long folder and "port.ini".
        const std::string deep = "/" + std::string(300, 'd') + "/./x/../port.ini";
        Path::PathBuffer8 path;
        Path::Join(path, deep.data(), deep.data() + deep.size());
        Path::Normalize(path);
        EXPECT_EQ(std::string(path.begin(), path.end()), "/" + std::string(300, 'd') + "/port.ini");
    }
    for (const unsigned align : {1u, 16u, 64u, 4096u}) {
        for (const unsigned offset : {0u, 8u, 24u}) {
            auto* block = static_cast<char*>(first->Alloc(100, "QuarnIO/Test", 0, align, offset));
            ASSERT_NE(block, nullptr);
            // The address that must be aligned is block + offset, not block. With alignment 64 and
            // offset 24 the block itself starts 40 bytes past a multiple of 64.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block + offset) % align, 0u) << align << " " << offset;
            std::memset(block, 0x5a, 100);
            first->Free(block, 0);
        }
    }
    // Neither the long path nor the blocks above came from the default installed later.
    EXPECT_EQ(later.Allocations(), 0);
    // Set again, it is the default's.
    SetAllocator(nullptr);
    EXPECT_EQ(GetAllocator(), &later);
}
