// The main of every test binary: before the first test, the process gets folders of its own for
// everything a program of the suite or a tool writes by default (home, XDG folders, the machine
// root, the runtime and temporary folders) and a session bus address in its runtime folder, where
// no bus listens unless a test starts one, and every program a test starts inherits them. ctest
// runs one test a process, so each test has its own; a test binary started by a test (a child
// run) keeps its parent's. The folders go when the process that made them exits. A child run
// given QUARN_TEST_FOLDERS empty (after env -i, say) keeps the environment it was given.
//
// "<test binary> --quarn-keep <pid> <program> <arguments>" makes no folders and runs no test: it keeps
// the program (Quarn::Test::KeptCommand) and ends with it everything the program started.

#include <quarn/test/RemoveTree.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

extern char** environ;

namespace {

// Names the process's folder; set while it exists.
constexpr const char kFoldersVariable[] = "QUARN_TEST_FOLDERS";

std::string gFolders;
pid_t gOwner = 0;

bool IsFolder(const char* path) {
    struct stat info {};
    return path != nullptr && path[0] == '/' && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool MakeFolder(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "test main: cannot make %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // The umask takes bits off mkdir's mode; these are exact.
    return ::chmod(path.c_str(), mode) == 0;
}

// Rights a test took away are given back first, through descriptors: links are removed, never
// followed.
void RemoveFolders() {
    if (gFolders.empty() || ::getpid() != gOwner) return;
    Quarn::Test::RemoveTree(gFolders);
    gFolders.clear();
}

// The folder is the test's temporary folder, sticky and world-writable like /tmp (programs that
// tests run as user 65534 make theirs there and reach the machine root in it); the home and
// runtime folders are the process user's own, as a real one's are. Its name is short: the test
// folders made in it hold sockets, whose paths have little room.
bool MakeFolders() {
    const char* given = std::getenv("TMPDIR");
    const std::string base = IsFolder(given) ? given : "/tmp";
    std::string folders = base + (base.back() == '/' ? "" : "/") + "quarn-t-XXXXXX";
    if (::mkdtemp(folders.data()) == nullptr) {
        std::fprintf(stderr, "test main: cannot make a folder in %s: %s\n", base.c_str(), std::strerror(errno));
        return false;
    }
    gFolders = folders;
    gOwner = ::getpid();
    std::atexit(RemoveFolders);
    const std::string home = folders + "/home";
    const struct {
        std::string path;
        mode_t mode;
        const char* variable;
    } kFolders[] = {
            {home, 0700, "HOME"},
            {home + "/.config", 0700, "XDG_CONFIG_HOME"},
            {home + "/.local", 0700, nullptr},
            {home + "/.local/share", 0700, "XDG_DATA_HOME"},
            {home + "/.local/state", 0700, "XDG_STATE_HOME"},
            {home + "/.cache", 0700, "XDG_CACHE_HOME"},
            {folders + "/runtime", 0700, "XDG_RUNTIME_DIR"},
            {folders + "/machine", 0755, "QUARN_MACHINE_ROOT"},
            // Opened to every user last: until then no one else may make a name in it.
            {folders, 01777, kFoldersVariable},
    };
    for (const auto& folder : kFolders) {
        if (!MakeFolder(folder.path, folder.mode)) return false;
        if (folder.variable != nullptr) ::setenv(folder.variable, folder.path.c_str(), 1);
    }
    ::setenv("TMPDIR", folders.c_str(), 1);
    // Given no address, libdbus starts a bus of its own for the X display a program runs on
    // (dbus-launch's autolaunch): it outlives the test, its socket stays in /tmp and it makes its
    // folders in this one again. The caller's own bus is no test's either.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folders + "/runtime/bus").c_str(), 1);
    // With a cache folder of its own, every GL program a test runs would fill Mesa's shader cache
    // anew, on Mesa's queue threads, which ThreadSanitizer cannot see into.
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
    return true;
}

// The keeper. The program runs as its child and everything the program starts stays below it:
// the keeper is a child subreaper, so an orphan comes back to it, also one that left its process
// group and session (a window manager's dialog, a daemon of a bus). When the program ends, when
// the keeper gets SIGTERM, SIGINT or SIGHUP (passed on to the program, which has kGrace to end),
// or when the process that started it (the pid given) is gone, what is left below it gets SIGTERM, then SIGKILL
// after kLeftoverGrace, and is reaped, all within a bound; the keeper exits with the program's
// status. Its standard input and output are the program's alone: a pipe the caller reads ends
// with the last of the program's processes.
constexpr auto kGrace = 2000;          // ms
constexpr auto kLeftoverGrace = 1000;  // ms
constexpr auto kKillBound = 5000;      // ms

long NowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return long(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The parent of a process from /proc, 0 when it is gone.
pid_t ParentOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[1024];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    text[got] = 0;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const char* paren = std::strrchr(text, ')');
    char state = 0;
    int parent = 0;
    if (paren == nullptr || std::sscanf(paren + 1, " %c %d", &state, &parent) != 2) return 0;
    return pid_t(parent);
}

// The processes below this one, each with its parent.
std::map<pid_t, pid_t> Below() {
    std::map<pid_t, pid_t> parents;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != 0) continue;
            if (const pid_t parent = ParentOf(pid_t(pid)); parent > 0) parents[pid_t(pid)] = parent;
        }
        ::closedir(proc);
    }
    std::map<pid_t, pid_t> below;
    const pid_t self = ::getpid();
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents) {
            if (below.count(pid) == 0 && (parent == self || below.count(parent) != 0)) {
                below[pid] = parent;
                grew = true;
            }
        }
    }
    return below;
}

// Sends the signal to each process below; a pid is signalled through a pidfd taken while its
// parent is still one of ours, so a pid freed and given to another process is never hit. Where
// pidfds are not to be had, kill(2) follows the same check.
void SignalBelow(int signal) {
    const std::map<pid_t, pid_t> below = Below();
    for (const auto& [pid, parent] : below) {
        // (Debian 12's <sys/pidfd.h> declares these without C linkage.)
        const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0 && errno == ESRCH) continue;
        const pid_t now = ParentOf(pid);
        const bool ours = now == ::getpid() || below.count(now) != 0;
        if (fd < 0) {
            if (ours) ::kill(pid, signal);
            continue;
        }
        if (ours) ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
        ::close(fd);
    }
}

// Reaps every child that ended, noting the program's status; false once it has no child left.
bool ReapChildren(pid_t program, int& status, bool& ended) {
    for (;;) {
        int got = 0;
        const pid_t pid = ::waitpid(-1, &got, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) return false;
        if (pid == 0) return true;
        if (pid == program) {
            ended = true;
            status = WIFEXITED(got) ? WEXITSTATUS(got) : 128 + WTERMSIG(got);
        }
    }
}

// Waits up to the time (ms) for a child's end or a signal; the signal or 0.
int AwaitSignal(const sigset_t& signals, long ms) {
    const timespec wait{ms / 1000, (ms % 1000) * 1000000};
    siginfo_t info{};
    const int signal = ::sigtimedwait(&signals, &info, &wait);
    return signal > 0 ? signal : 0;
}

int Keep(const char* starterPid, char** program) {
    char* end = nullptr;
    const long starter = starterPid != nullptr ? std::strtol(starterPid, &end, 10) : 0;
    if (starter <= 0 || *end != 0 || program[0] == nullptr) {
        std::fprintf(stderr, "test keeper: usage: --quarn-keep <pid of the starter> <program> <arguments>\n");
        return 127;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::fprintf(stderr, "test keeper: cannot become a subreaper: %s\n", std::strerror(errno));
        return 127;
    }
    sigset_t signals, previous;
    sigemptyset(&signals);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signal);
    ::sigprocmask(SIG_BLOCK, &signals, &previous);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setsigmask(&attributes, &previous);
    pid_t child = 0;
    const int failed = ::posix_spawnp(&child, program[0], nullptr, &attributes, program, environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        std::fprintf(stderr, "test keeper: cannot run %s: %s\n", program[0], std::strerror(failed));
        return 127;
    }
    if (const int none = ::open("/dev/null", O_RDWR | O_CLOEXEC); none >= 0) {
        ::dup2(none, 0);
        ::dup2(none, 1);
        ::close(none);
    }

    int status = 127;
    bool ended = false;
    long giveUpAt = -1;  // once told to end: when the program's grace is over
    while (!ended) {
        ReapChildren(child, status, ended);
        if (ended) break;
        const long now = NowMs();
        if (giveUpAt >= 0 && now >= giveUpAt) break;
        const int signal = AwaitSignal(signals, giveUpAt >= 0 ? std::min(100L, giveUpAt - now) : 100);
        const bool told = signal == SIGTERM || signal == SIGINT || signal == SIGHUP;
        // A starter gone, also before the keeper started, has left it to another parent.
        if (giveUpAt < 0 && (told || ::getppid() != pid_t(starter))) {
            ::kill(child, told ? signal : SIGTERM);
            giveUpAt = NowMs() + kGrace;
        }
    }

    SignalBelow(SIGTERM);
    const long killAt = NowMs() + kLeftoverGrace, boundAt = killAt + kKillBound;
    while (ReapChildren(child, status, ended)) {
        const long now = NowMs();
        if (now >= boundAt) {
            std::fprintf(stderr, "test keeper: %zu processes below it did not end\n", Below().size());
            break;
        }
        if (now >= killAt) SignalBelow(SIGKILL);
        AwaitSignal(signals, 10);
    }
    return ended ? status : 128 + SIGKILL;
}

bool ListsTests(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--gtest_list_tests") return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--quarn-keep") return Keep(argv[2], argv + 3);
    const char* given = std::getenv(kFoldersVariable);
    const bool kept = given != nullptr && (given[0] == 0 || IsFolder(given));
    // Listing the tests runs none.
    if (!kept && !ListsTests(argc, argv) && !MakeFolders()) {
        RemoveFolders();
        return 1;
    }
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
