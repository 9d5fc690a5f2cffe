#include <quarn/test/CrashService.h>
#include <quarn/test/RemoveTree.h>
#include <quarn/test/RunningChild.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/UnservedDisplay.h>
#include <quarn/test/Xvfb.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace Quarn::Test;

TEST(TestKit, TempDirIsRemovedWithFoldersWhoseRightsWereTaken) {
    std::string path;
    {
        TempDir dir("kit");
        path = dir.path();
        ASSERT_EQ(mkdir((dir / "locked").c_str(), 0700), 0);
        WriteFile(dir / "locked/file", "x");
        ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(TestKit, CommandsReportStatusOutputAndTakeInput) {
    const auto r = RunShell("cat; echo oops >&2; exit 3", "hello");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(RunShell("kill -9 $$").status, 128 + 9);
    EXPECT_EQ(RunCommand({"no-such-program-here"}).status, -1);
    const auto big = RunPython("import sys; sys.stdout.write(sys.stdin.read() * 2)", {}, std::string(1 << 20, 'a'));
    EXPECT_EQ(big.out.size(), size_t(2) << 20);
    // A child that answers while it reads, with more than a pipe holds either way.
    EXPECT_EQ(RunCommand({"cat"}, std::string(1 << 20, 'b')).out.size(), size_t(1) << 20);
}

// A line at a time, nothing after it taken; a silent peer costs the bound, an ended one nothing.
TEST(TestKit, ReadLineIsBounded) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "one\ntwo\n", 8), 8);
    EXPECT_EQ(ReadLine(ends[0]), "one");
    char next = 0;
    ASSERT_EQ(::read(ends[0], &next, 1), 1);
    EXPECT_EQ(next, 't');
    EXPECT_EQ(ReadLine(ends[0]), "wo");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadLine(ends[0], std::chrono::milliseconds(50)), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    ASSERT_EQ(::write(ends[1], "last", 4), 4);
    ::close(ends[1]);
    EXPECT_EQ(ReadLine(ends[0]), "last");
    EXPECT_EQ(ReadLine(ends[0]), std::nullopt);
    ::close(ends[0]);
    EXPECT_EQ(ReadLine(-1), std::nullopt);
}

// A line a peer never writes costs seconds by default, not the wait for what a test caused.
TEST(TestKit, ReadLineGivesUpALostLineInSeconds) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadLine(ends[0]), std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, kLineWait);
    EXPECT_LT(waited, std::chrono::seconds(30));
    ::close(ends[0]);
    ::close(ends[1]);
}

// While another thread makes and removes files and folders below it, every walk finds the files
// that stay and sizes only files that are there: one gone between its listing and its size, or a
// folder gone before it was read, counts as none. Links are not followed.
TEST(TestKit, FilesBelowCountsWhatWentDuringTheWalkAsNone) {
    TempDir dir("kit-below");
    const std::string root = dir / "root";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/deep").c_str(), 0700), 0);
    WriteFile(root + "/kept", "1234567");
    WriteFile(root + "/deep/inner", "12345");
    WriteFile(dir / "outside", std::string(1000, 'x'));
    ASSERT_EQ(symlink((dir / "outside").c_str(), (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink(dir.path().c_str(), (root + "/folder-link").c_str()), 0);
    constexpr size_t kChurned = 100;  // the bytes of each file the other thread makes

    std::atomic<bool> done{false};
    std::thread churn([&] {
        const std::string data(kChurned, 'c');
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (int round = 0; round < 3000 && std::chrono::steady_clock::now() < end; ++round) {
            const std::string folder = root + "/churn" + std::to_string(round % 3);
            ::mkdir(folder.c_str(), 0700);
            for (int i = 0; i < 4; ++i) WriteFile(folder + "/f" + std::to_string(i), data);
            WriteFile(root + "/top" + std::to_string(round % 3), data);
            for (int i = 0; i < 4; ++i) ::unlink((folder + "/f" + std::to_string(i)).c_str());
            ::rmdir(folder.c_str());
            ::unlink((root + "/top" + std::to_string(round % 3)).c_str());
        }
        done = true;
    });
    int walks = 0;
    while (!done) {
        ++walks;
        std::map<std::string, uint64_t> found;
        for (const FileBelow& file : FilesBelow(root)) found[file.path] = file.size;
        ASSERT_EQ(found.count(root + "/kept"), 1u) << "walk " << walks;
        ASSERT_EQ(found.count(root + "/deep/inner"), 1u) << "walk " << walks;
        for (const auto& [path, size] : found) {
            ASSERT_EQ(path.rfind(root + "/", 0), 0u) << path;
            ASSERT_LE(size, kChurned) << path;
        }
        EXPECT_EQ(found.count(root + "/link"), 0u);
        ASSERT_LE(BytesBelow(root), 7 + 5 + 15 * kChurned) << "walk " << walks;
    }
    churn.join();
    EXPECT_GT(walks, 0);
    EXPECT_EQ(BytesBelow(root), 12u);
    EXPECT_EQ(BytesBelow(root, false), 7u);
    ASSERT_EQ(FilesBelow(root, false).size(), 1u);
    EXPECT_EQ(FilesBelow(root, false)[0].path, root + "/kept");
    EXPECT_EQ(FilesBelow(dir / "none").size(), 0u);
}

// A program in a folder only root may enter, of a mode only root may run, still runs as the user.
TEST(TestKit, AnotherUserRunsAProgramFromAClosedFolder) {
    TempDir closed("kit-closed");
    ASSERT_EQ(chmod(closed.path().c_str(), 0700), 0);
    const std::string id = closed / "id";
    ASSERT_FALSE(FindTool("id").empty());
    ASSERT_EQ(RunCommand({"cp", FindTool("id"), id}).status, 0);
    ASSERT_EQ(chmod(id.c_str(), 0700), 0);
    AnotherUser user(id);
    if (geteuid() != 0) {
        EXPECT_EQ(user.reason(), "needs root to run as user 65534");
        GTEST_SKIP() << user.reason();
    }
    QUARN_REQUIRE_ANOTHER_USER(user);
    EXPECT_EQ(user.program().rfind(closed.path(), 0), std::string::npos);
    EXPECT_EQ(user.program().substr(user.program().rfind('/')), "/id");
    const auto r = user.Run({user.program(), "-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "65534\n");
    EXPECT_EQ(user.Run({"id", "-G"}).out, "65534\n");

    AnotherUser unknown(id, 54321, 54321);
    QUARN_REQUIRE_ANOTHER_USER(unknown);
    EXPECT_EQ(unknown.Run({unknown.program(), "-u"}).out, "54321\n");
    EXPECT_FALSE(AnotherUser(closed / "missing").reason().empty());
}

// The sanitizer variable this build reads its suppressions through, empty without a sanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kSanitizerOptions = "LSAN_OPTIONS";
#elif defined(__SANITIZE_THREAD__)
constexpr const char* kSanitizerOptions = "TSAN_OPTIONS";
#else
constexpr const char* kSanitizerOptions = "";
#endif

// What the runner throws for the command, empty when it let the command start.
std::string refusal(const AnotherUser& user, const std::vector<std::string>& command) {
    try {
        (void)user.Run(command);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

// A path the child could not reach fails before the child starts, naming the path, and so does one
// in the build or source tree, which a clone in a closed folder hides; a file made unreadable on
// purpose in a folder the user can enter is the child's own business.
TEST(TestKit, AnotherUserRefusesAtOnceAPathTheChildCannotReach) {
    TempDir closed("kit-closed");
    ASSERT_EQ(chmod(closed.path().c_str(), 0700), 0);
    TempDir open("kit-open");
    ASSERT_EQ(chmod(open.path().c_str(), 0777), 0);
    const std::string supp = closed / "leaks.supp", marker = open / "started";
    WriteFile(supp, "leak:nothing-of-ours\n");
    AnotherUser user(FindTool("touch"));
    QUARN_REQUIRE_ANOTHER_USER(user);

    std::string why = refusal(user, {"/usr/bin/env", "LSAN_OPTIONS=suppressions=" + supp, user.program(), marker});
    EXPECT_NE(why.find(supp + " (LSAN_OPTIONS suppressions=): it cannot read the file"), std::string::npos) << why;
    EXPECT_THROW((void)user.Command(
                         {"env", "TSAN_OPTIONS=halt_on_error=1:suppressions='" + supp + "'", user.program(), marker}),
                 std::runtime_error);
    why = refusal(user, {user.program(), closed / "fixture.txt"});
    EXPECT_NE(why.find(closed / "fixture.txt (argument): it cannot enter " + closed.path()), std::string::npos) << why;
    why = refusal(user, {user.program(), "--config=" + closed / "x.toml", marker});
    EXPECT_NE(why.find(closed / "x.toml (--config)"), std::string::npos) << why;
    // This test binary lies in the build tree: wherever the clone is, it is never handed over.
    const std::string built = SelfPath();
    why = refusal(user, {"/usr/bin/env", "QUARN_KIT_FIXTURE=" + built, user.program(), marker});
    EXPECT_NE(why.find(built + " (QUARN_KIT_FIXTURE): it lies in the build tree "), std::string::npos) << why;
    {
        ScopedEnv inherited("QUARN_KIT_FIXTURE", built);
        why = refusal(user, {user.program(), marker});
        EXPECT_NE(why.find(built + " (QUARN_KIT_FIXTURE): it lies in the build tree "), std::string::npos) << why;
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a refused command started";
    {
        // An inherited variable the child may set again for itself is left where it cannot reach it.
        ScopedEnv inherited("QUARN_KIT_MACHINE", closed.path());
        EXPECT_EQ(refusal(user, {user.program(), marker}), "");
        EXPECT_EQ(access(marker.c_str(), F_OK), 0);
        ASSERT_EQ(unlink(marker.c_str()), 0);
        ScopedEnv inTree("QUARN_KIT_FIXTURE", built);
        // env -i hands over nothing of the environment.
        EXPECT_EQ(refusal(user, {"/usr/bin/env", "-i", user.program(), marker}), "");
        EXPECT_EQ(access(marker.c_str(), F_OK), 0);
    }

    const std::string locked = open / "locked";
    WriteFile(locked, "secret");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    const auto r = user.Run({"/bin/cat", locked});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

// The suppressions the environment's sanitizer options name, and the fixtures a test places,
// reach the child as copies it can read; a sanitized child then starts and ends as it does here.
TEST(TestKit, AnotherUserGetsCopiesOfSuppressionsAndFixtures) {
    TempDir closed("kit-closed");
    ASSERT_EQ(chmod(closed.path().c_str(), 0700), 0);
    const std::string supp = closed / "leaks.supp";
    WriteFile(supp, "leak:nothing-of-ours\n");
    ASSERT_EQ(mkdir((closed / "fixture").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((closed / "fixture/sub").c_str(), 0700), 0);
    WriteFile(closed / "fixture/sub/b.txt", "fixture bytes");
    ASSERT_EQ(chmod((closed / "fixture/sub/b.txt").c_str(), 0600), 0);
    AnotherUser user;
    QUARN_REQUIRE_ANOTHER_USER(user);

    {
        ScopedEnv options("LSAN_OPTIONS", "detect_leaks=1:suppressions=" + supp);
        const auto r =
                user.Run({"/bin/sh", "-c", "printf '%s\\n' \"$LSAN_OPTIONS\"; cat \"${LSAN_OPTIONS#*suppressions=}\""});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[0].rfind("detect_leaks=1:suppressions=/", 0), 0u) << lines[0];
        EXPECT_EQ(lines[0].find(closed.path()), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1], "leak:nothing-of-ours");
    }

    const std::string placed = user.Place(closed / "fixture");
    EXPECT_EQ(placed.rfind(closed.path(), 0), std::string::npos);
    EXPECT_EQ(placed.substr(placed.rfind('/')), "/fixture");
    EXPECT_EQ(user.Place(closed / "fixture"), placed);
    EXPECT_EQ(user.Run({"/bin/cat", placed + "/sub/b.txt"}).out, "fixture bytes");

    // A sanitized child reads them: it fails at its start or end on a file it cannot read, and
    // LeakSanitizer reports the child's leak unless the suppressions say otherwise.
    if (std::string(kSanitizerOptions).empty()) GTEST_SKIP() << "no sanitizer reads suppressions in this build";
    const std::string covers = closed / "covers.supp", misses = closed / "misses.supp";
    const bool leaks = std::string(kSanitizerOptions) == "LSAN_OPTIONS";
    WriteFile(covers, leaks ? "leak:KitLeakForSuppressions\n" : "race:KitNoSuchFunction\n");
    WriteFile(misses, leaks ? "leak:KitNoSuchFunction\n" : "race:KitNoSuchFunction\n");
    const char* old = std::getenv(kSanitizerOptions);
    for (const std::string& file : {covers, misses}) {
        SCOPED_TRACE(file);
        ScopedEnv options(kSanitizerOptions, std::string(old ? old : "") + ":suppressions=" + file);
        const auto r = RunChildSuite(user, "TestKitChild");
        EXPECT_EQ(r.err.find("failed to read suppressions"), std::string::npos) << r.err;
        const bool reported = r.err.find("detected memory leaks") != std::string::npos;
        if (leaks) {
            EXPECT_EQ(reported, file == misses) << r.err;
            EXPECT_EQ(r.status == 0, file == covers) << r.out << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
    }
}

// Leaks on purpose, for the suppressions a child run is given.
void* volatile gKitLeak = nullptr;
__attribute__((noinline)) void KitLeakForSuppressions() {
    gKitLeak = std::malloc(64);
    gKitLeak = nullptr;
}

QUARN_CHILD_RUN_TEST(TestKitChild, LeaksWhatItsSuppressionsCover) { KitLeakForSuppressions(); }

// The variables the kit's main points into the test's own folder, with the mode each folder has.
constexpr struct {
    const char* variable;
    const char* tail;
    mode_t mode;
} kTestFolders[] = {
        {"HOME", "/home", 0700},
        {"XDG_CONFIG_HOME", "/home/.config", 0700},
        {"XDG_DATA_HOME", "/home/.local/share", 0700},
        {"XDG_STATE_HOME", "/home/.local/state", 0700},
        {"XDG_CACHE_HOME", "/home/.cache", 0700},
        {"XDG_RUNTIME_DIR", "/runtime", 0700},
        {"QUARN_MACHINE_ROOT", "/machine", 0755},
        {"TMPDIR", "", 01777},
};

// Says where each variable points, as a program this test starts sees it, and the folder's mode.
QUARN_CHILD_RUN_TEST(TestKitFolders, SaysWhereItsFoldersAre) {
    std::string script = "printf 'FOLDERS %s\\n' \"$QUARN_TEST_FOLDERS\"";
    for (const auto& folder : kTestFolders) {
        script += std::string("; printf '") + folder.variable + " %s %s\\n' \"$" + folder.variable +
                  "\" \"$(stat -c %a \"$" + folder.variable + "\")\"";
    }
    std::printf("%s", RunShell(script).out.c_str());
}

// Each test process gets folders of its own, in the temporary folder it was given, and every
// program it starts sees them; they go when it ends. A test binary a test starts keeps them.
TEST(TestKit, EachTestHasFoldersOfItsOwnThatItsProgramsInherit) {
    const char* mine = std::getenv("QUARN_TEST_FOLDERS");
    ASSERT_NE(mine, nullptr);
    for (const auto& folder : kTestFolders) {
        const char* value = std::getenv(folder.variable);
        ASSERT_NE(value, nullptr) << folder.variable;
        EXPECT_EQ(std::string(value), std::string(mine) + folder.tail);
    }

    TempDir given("kit-tmp");
    const auto run = RunCommand({"env", "-u", "QUARN_TEST_FOLDERS", "TMPDIR=" + given.path(),
                                 std::string(kChildRunVariable) + "=1", SelfPath(),
                                 "--gtest_filter=TestKitFolders.SaysWhereItsFoldersAre"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::string folders;
    std::map<std::string, std::pair<std::string, std::string>> seen;
    for (const std::string& line : Lines(run.out)) {
        std::istringstream words(line);
        std::string name, path, mode;
        words >> name >> path >> mode;
        if (name == "FOLDERS") folders = path;
        else seen[name] = {path, mode};
    }
    ASSERT_EQ(folders.rfind(given.path() + "/quarn-t-", 0), 0u) << run.out;
    for (const auto& folder : kTestFolders) {
        SCOPED_TRACE(folder.variable);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(folder.mode));
        EXPECT_EQ(seen[folder.variable], std::make_pair(folders + folder.tail, std::string(mode)));
    }
    EXPECT_NE(access(folders.c_str(), F_OK), 0) << "the test's folders outlived it";

    // Started with them, it keeps this test's.
    const auto nested = RunCommand({"env", std::string(kChildRunVariable) + "=1", SelfPath(),
                                    "--gtest_filter=TestKitFolders.SaysWhereItsFoldersAre"});
    EXPECT_NE(nested.out.find("FOLDERS " + std::string(mine) + "\n"), std::string::npos) << nested.out;
    EXPECT_EQ(access(mine, F_OK), 0);

    // Given the variable empty, it keeps the environment it was given.
    const auto bare = RunCommand({"env", "-i", "QUARN_TEST_FOLDERS=", "HOME=/nonexistent/kit-home",
                                  std::string(kChildRunVariable) + "=1", SelfPath(),
                                  "--gtest_filter=TestKitFolders.SaysWhereItsFoldersAre"});
    EXPECT_NE(bare.out.find("FOLDERS \nHOME /nonexistent/kit-home \n"), std::string::npos) << bare.out;
    EXPECT_NE(bare.out.find("TMPDIR  \n"), std::string::npos) << bare.out;
}

// Another user's folder planted in a test's folder, seized the moment a clean-up changes its mode:
// just then it is moved aside and its name made a link to a folder outside (the mark says it was).
// A child run arms the swaps; this binary's own chmod and fchmod, below, come before libc's.
struct Swap {
    std::string path, outside, mark;
    dev_t device = 0;
    ino_t inode = 0;
    bool done = false;
};
std::vector<Swap> gSwaps;

void SwapForALink(Swap& swap) {
    swap.done = true;
    if (::rename(swap.path.c_str(), (swap.path + ".aside").c_str()) != 0 ||
        ::symlink(swap.outside.c_str(), swap.path.c_str()) != 0)
        return;
    ::close(::open(swap.mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

void PlantForASwap(const std::string& path, const std::string& outside, const std::string& mark) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    gSwaps.push_back({path, outside, mark, info.st_dev, info.st_ino});
}

// Plants a folder in its own test folder, which the kit's main removes at exit, and one in a
// TempDir given to user 65534 (as root), which goes at the end of the test.
QUARN_CHILD_RUN_TEST(TestKitSwaps, PlantsFoldersThatASwapMakesLinks) {
    const char* named = std::getenv("QUARN_TEST_OUTSIDE");
    ASSERT_NE(named, nullptr);
    const std::string outside = named;
    PlantForASwap(std::string(std::getenv("QUARN_TEST_FOLDERS")) + "/planted", outside + "/main",
                  outside + "/main.swapped");
    TempDir given("kit-given");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(given.path().c_str(), 65534, 65534), 0);
    }
    PlantForASwap(given / "planted", outside + "/kit", outside + "/kit.swapped");
}

}  // namespace

// Given QUARN_TEST_PLANT_OUTSIDE, the first folder opened to every user's writes gets at once,
// as another user would plant it, a link "home" to that folder (the mark says it was tried).
extern "C" int chmod(const char* path, mode_t mode) noexcept {
    for (Swap& swap : gSwaps)
        if (!swap.done && swap.path == path) SwapForALink(swap);
    const int changed = int(::syscall(SYS_fchmodat, AT_FDCWD, path, mode));
    static bool planted = false;
    const char* outside = std::getenv("QUARN_TEST_PLANT_OUTSIDE");
    if (changed == 0 && outside != nullptr && (mode & S_IWOTH) != 0 && !planted) {
        planted = true;
        const bool made = ::symlink(outside, (std::string(path) + "/home").c_str()) == 0;
        ::close(::open((std::string(outside) + (made ? ".planted" : ".refused")).c_str(),
                       O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    return changed;
}

extern "C" int fchmod(int fd, mode_t mode) noexcept {
    struct stat info {};
    for (Swap& swap : gSwaps)
        if (!swap.done && ::fstat(fd, &info) == 0 && info.st_dev == swap.device && info.st_ino == swap.inode)
            SwapForALink(swap);
    return int(::syscall(SYS_fchmod, fd, mode));
}

namespace {

// The clean-ups of the kit's main and of TempDir, in a sticky temporary folder: a folder another
// user planted there and swapped for a link just as its mode is changed leaves the folder the
// link names as it was, and the test's folders are removed all the same.
TEST(TestKit, ACleanUpChangesNoModeThroughAFolderSwappedForALink) {
    TempDir outside("kit-outside");
    for (const char* name : {"main", "kit"}) {
        ASSERT_EQ(::mkdir((outside / name).c_str(), 0755), 0);
        ASSERT_EQ(::chmod((outside / name).c_str(), 0755), 0);
        WriteFile(outside / name + "/kept", "x");
    }
    TempDir sticky("kit-sticky");
    ASSERT_EQ(::chmod(sticky.path().c_str(), 01777), 0);
    const auto run = RunCommand({"env", "-u", "QUARN_TEST_FOLDERS", "TMPDIR=" + sticky.path(),
                                 "QUARN_TEST_OUTSIDE=" + outside.path(), std::string(kChildRunVariable) + "=1",
                                 SelfPath(), "--gtest_filter=TestKitSwaps.PlantsFoldersThatASwapMakesLinks"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* name : {"main", "kit"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(access((outside / name + ".swapped").c_str(), F_OK), 0) << "no swap was made";
        struct stat info {};
        ASSERT_EQ(::lstat((outside / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        EXPECT_EQ(ReadFile(outside / name + "/kept"), "x");
    }
    EXPECT_EQ(RunCommand({"ls", "-A", sticky.path()}).out, "") << "the test's folders outlived it";
}

// A chain of folders deeper than a clean-up walks, none of which it can remove: each folder it
// reaches is walked into once (a walk again into each at every level would grow fourfold a level),
// and the part within its reach, moved up, goes in a second clean-up.
TEST(TestKit, ACleanUpWalksIntoEachFolderOnceWhereItCannotRemoveThem) {
    TempDir deep("kit-deep");
    const std::string top = deep / "top";
    constexpr int kLevels = 210;
    ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 1; level <= kLevels && at >= 0; ++level) {
        const bool made = ::mkdirat(at, "d", 0700) == 0;
        const int next = made ? ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(at);
        at = next;
    }
    ASSERT_GE(at, 0) << "the chain was not made";
    ::close(at);
    const std::size_t opened = RemoveTree(top);
    EXPECT_GE(opened, 100u);
    EXPECT_LE(opened, std::size_t(kLevels + 1));
    ASSERT_EQ(access(top.c_str(), F_OK), 0);

    // Levels 100 and below, moved up beside the top, lie within reach.
    at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 1; level < 100 && at >= 0; ++level) {
        const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    ASSERT_GE(at, 0);
    const bool moved = ::renameat(at, "d", AT_FDCWD, (deep / "rest").c_str()) == 0;
    ::close(at);
    ASSERT_TRUE(moved);
    EXPECT_LE(RemoveTree(top), 100u);
    EXPECT_LE(RemoveTree(deep / "rest"), std::size_t(kLevels - 98));
    EXPECT_EQ(RunCommand({"ls", "-A", deep.path()}).out, "");
}

// The test's folder is opened to every user once its own folders are in it: a link planted there
// the moment it is open takes none of their names, and no mode changes through it.
TEST(TestKit, TheTestsFoldersAreMadeBeforeOtherUsersMayWriteBesideThem) {
    TempDir outside("kit-outside");
    ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
    TempDir sticky("kit-sticky");
    ASSERT_EQ(::chmod(sticky.path().c_str(), 01777), 0);
    const auto run = RunCommand({"env", "-u", "QUARN_TEST_FOLDERS", "TMPDIR=" + sticky.path(),
                                 "QUARN_TEST_PLANT_OUTSIDE=" + outside.path(), std::string(kChildRunVariable) + "=1",
                                 SelfPath(), "--gtest_filter=TestKitFolders.SaysWhereItsFoldersAre"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(access((outside.path() + ".refused").c_str(), F_OK), 0) << "the link was made, or never tried";
    EXPECT_NE(run.out.find(" 700\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("HOME " + outside.path()), std::string::npos) << run.out;
    struct stat info {};
    ASSERT_EQ(::stat(outside.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ::unlink((outside.path() + ".refused").c_str());
    ::unlink((outside.path() + ".planted").c_str());
}

// A held display number: a client of it is refused at once, as where nothing serves it, and no X
// server can take it meanwhile (nor another test's listener, which would hear this test's clients).
TEST(TestKit, AnUnservedDisplayIsRefusedToClientsAndKeptFromServers) {
    QUARN_REQUIRE_TOOL("Xvfb");
    QUARN_REQUIRE_TOOL("xdotool");
    std::string number;
    {
        const UnservedDisplay held(400 + ::getpid() % 400);
        ASSERT_FALSE(held.display().empty());
        number = held.display().substr(1);
        const auto client =
                RunCommand({"env", "DISPLAY=" + held.display(), "timeout", "20", "xdotool", "getdisplaygeometry"});
        EXPECT_EQ(client.status, 1) << client.err;
        // Listening on every socket, or on the socket file alone (which a client tries after the
        // abstract one).
        for (const std::vector<std::string>& listens :
             {std::vector<std::string>{}, std::vector<std::string>{"-nolisten", "local"}}) {
            std::vector<std::string> command{"timeout", "20", "Xvfb", held.display(), "-nolisten", "tcp"};
            command.insert(command.end(), listens.begin(), listens.end());
            const auto server = RunCommand(command);
            EXPECT_EQ(server.status, 1) << listens.size() << server.err;
        }
    }
    // Nothing of the hold is left.
    struct stat info {};
    EXPECT_NE(::lstat(("/tmp/.X" + number + "-lock").c_str(), &info), 0);
    EXPECT_NE(::lstat(("/tmp/.X11-unix/X" + number).c_str(), &info), 0);
}

// A program a test starts on an X display finds no session bus but one in the test's runtime
// folder: given none, dbus-send would start a bus for the display, which outlives the test.
TEST(TestKit, AProgramOnADisplayFindsNoSessionBusButTheTestsOwn) {
    QUARN_REQUIRE_TOOL("xvfb-run");
    QUARN_REQUIRE_TOOL("dbus-send");
    std::vector<std::string> command = xvfbWrapper();
    command.insert(command.end(), {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                   "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"});
    const auto sent = RunCommand(command);
    EXPECT_NE(sent.status, 0) << sent.out;
    const std::string bus = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/bus";
    EXPECT_NE(sent.err.find(bus), std::string::npos) << sent.err;
}

// Whether a process holds the lock on the file (flock(1) of a process a kept program started).
bool LockHeld(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// A kept program's processes end with it, also one that left its process group and session:
// nothing of it is left once the keeper has exited with the program's status.
TEST(TestKit, AKeptProgramTakesWhatItStartedWithItWhenItEnds) {
    TempDir dir("kit-keep");
    const std::string lock = dir / "lock";
    const auto run = RunCommand(KeptCommand(
            {"/bin/sh", "-c", "setsid flock \"$1\" sleep 300 >/dev/null 2>&1 & sleep 0.5; exit 3", "sh", lock}));
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_FALSE(LockHeld(lock)) << "a process the kept program started outlived the keeper";
}

// Told to end, or left by the process that started it, the keeper ends the program (one that
// ignores SIGTERM is killed after its grace) and what left its group and session, within seconds.
TEST(TestKit, AKeptProgramEndsWithWhatItStartedWhenItsKeeperIsToldOrLeft) {
    for (const bool left : {false, true}) {
        SCOPED_TRACE(left ? "the starter killed" : "SIGTERM to the keeper");
        TempDir dir("kit-keep");
        const std::string lock = dir / "lock";
        const std::string program = "trap '' TERM; setsid flock \"$1\" sleep 300 >/dev/null 2>&1 & sleep 300";
        std::vector<std::string> keeper = KeptCommand({"/bin/sh", "-c", program, "sh", lock});
        // A shell started first is the keeper's starter.
        if (left) {
            keeper.erase(keeper.begin() + 1, keeper.begin() + 3);
            keeper.insert(keeper.begin(), {"/bin/sh", "-c", "\"$0\" --quarn-keep $$ \"$@\" & wait"});
        }
        RunningChild child(keeper);
        ASSERT_GT(child.pid(), 0);
        ASSERT_TRUE(WaitUntil([&] { return LockHeld(lock); })) << "the kept program's process did not start";
        ASSERT_EQ(::kill(child.pid(), left ? SIGKILL : SIGTERM), 0);
        // (Left unreaped: the child's end reaps it.)
        siginfo_t ended{};
        EXPECT_TRUE(WaitUntil([&] {
            return ::waitid(P_PID, id_t(child.pid()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0;
        })) << (left ? "the starter did not end" : "the keeper did not end");
        EXPECT_TRUE(WaitUntil([&] { return !LockHeld(lock); })) << "a process the kept program started lives on";
    }
}

// A kept child's end asks its keeper to end, which ends what the program started.
TEST(TestKit, AKeptChildTakesWhatItsProgramStartedWithIt) {
    TempDir dir("kit-keep");
    const std::string lock = dir / "lock";
    {
        RunningChild child(KeptCommand(
                {"/bin/sh", "-c", "setsid flock \"$1\" sleep 300 >/dev/null 2>&1 & sleep 300", "sh", lock}));
        ASSERT_GT(child.pid(), 0);
        ASSERT_TRUE(WaitUntil([&] { return LockHeld(lock); })) << "the kept program's process did not start";
    }
    EXPECT_FALSE(LockHeld(lock)) << "a process the kept program started outlived the child";
}

// A process group's walk opens each process's stat, and the process may be reaped before the
// read: the read fails (ESRCH) and the process counts as none, with no exception.
TEST(TestKit, AStatFileOfAProcessReapedAfterItsOpenReadsAsNothing) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    ASSERT_TRUE(stat.is_open());
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(Quarn::Test::wholeFile(stat), "");
    EXPECT_TRUE(Quarn::Test::processGroupMembers(child).empty());
}

TEST(TestKit, ToolsAndHex) {
    EXPECT_FALSE(FindTool("sh").empty());
    EXPECT_TRUE(FindTool("no-such-program-here").empty());
    EXPECT_EQ(ToHex(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(FromHexString("00 FF 10"), std::string("\x00\xff\x10", 3));
}

// A plain user's PATH (su - user) holds no /usr/sbin, where nginx lies: the kit finds and starts it
// all the same.
TEST(TestKit, APeerInSbinIsFoundAndStartedWithAPathWithoutIt) {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "tool required: /usr/sbin/nginx";
    QUARN_REQUIRE_TOOL("curl");
    ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(FindTool("nginx"), "/usr/sbin/nginx");
    EXPECT_EQ(RunCommand({"nginx", "-v"}).status, 0);
    TempDir www("kit-www");
    WriteFile(www / "a", "served");
    Nginx nginx(www.path());
    ASSERT_GT(nginx.port(), 0) << "nginx did not start";
    EXPECT_EQ(RunCommand({"curl", "-sS", nginx.url("/a")}).out, "served");
}

// A program of a name this user runs is found by its executable's full name (longer than the 15
// characters /proc's comm keeps), until it ends.
TEST(TestKit, OwnProcessesAreFoundByTheirExecutablesName) {
    TempDir dir("kit-own");
    // The folder's random end makes the name this test's alone, beside other copies of it.
    const std::string name = "QuarnKitLongProgram-" + dir.path().substr(dir.path().size() - 6);
    const std::string program = dir / name;
    WriteFile(program, ReadFile("/bin/sleep"));
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    EXPECT_TRUE(OwnProcessesNamed(name).empty());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(program.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    EXPECT_TRUE(WaitUntil([&] { return OwnProcessesNamed(name) == std::vector<pid_t>{pid}; }));
    EXPECT_TRUE(OwnProcessesNamed(name.substr(0, 15)).empty());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(OwnProcessesNamed(name).empty());
}

// curl is the client: it keeps its connection between the two requests of one run.
TEST(CrashServiceStandIn, RecordsRequestsByteForByteAndAnswersAsTold) {
    QUARN_REQUIRE_TOOL("curl");
    CrashService service;
    ASSERT_GT(service.port(), 0);
    TempDir dir("kit");
    WriteFile(dir / "body", std::string("a\0b\r\n", 5));
    const auto first =
            RunCommand({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} ", "-H", "X-Odd:  two  ", "--data-binary",
                        "@" + dir / "body", service.url("/submit/"), "--next", "-o", "/dev/null", "-w", "%{http_code}",
                        "--data-binary", "second", service.url("/session/")});
    EXPECT_EQ(first.out, "200 200") << first.err;
    ASSERT_TRUE(service.WaitForRequests(2));
    auto requests = service.Requests();
    EXPECT_EQ(service.Connections(), 1);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/submit/");
    EXPECT_EQ(requests[0].body, std::string("a\0b\r\n", 5));
    EXPECT_EQ(requests[0].header.rfind("POST /submit/ HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u);
    EXPECT_NE(requests[0].header.find("\r\nX-Odd:  two  \r\n"), std::string::npos);
    EXPECT_EQ(requests[0].header.substr(requests[0].header.size() - 4), "\r\n\r\n");
    EXPECT_EQ(requests[0].Field("x-odd"), "two");
    EXPECT_EQ(requests[0].Field("content-length"), "5");
    EXPECT_EQ(requests[1].path, "/session/");
    EXPECT_EQ(requests[1].connection, 1);

    ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kServerError));
    EXPECT_EQ(RunCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-d", "x", service.url("/")}).out,
              "500");
    ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kDrop));
    // curl's "empty reply from server".
    EXPECT_EQ(RunCommand({"curl", "-s", "-o", "/dev/null", "-d", "x", service.url("/")}).status, 52);
    ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kDelay, 30));
    EXPECT_EQ(RunCommand({"curl", "-s", "-m", "1", "-o", "/dev/null", "-d", "x", service.url("/")}).status, 28);
    ASSERT_TRUE(service.WaitForRequests(5));
    EXPECT_EQ(service.Connections(), 4);
}

}  // namespace
