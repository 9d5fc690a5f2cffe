#pragma once

// What the tests of the stand-in host share: a private runtime folder for the port layer's
// sockets (XDG_RUNTIME_DIR, 0700) with the data and home folders beside it, and the host, the
// probe game and the relay as processes driven by lines on their standard input, whose output
// lines are collected as they come.

#include <config/ZelSharedConfig.h>

#include <quarn/test/RunningChild.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ZelHostTest {

using namespace std::chrono_literals;

inline constexpr auto kBound = 120s;

// The turn on the user's flags block in a build whose overlay reads no suffix (below), for one
// test of every run on the machine at a time: a lock on /dev/shm itself, root's folder, which no
// other user can make, swap for a file or leave behind. Any user may hold it, so the wait is
// bounded and a wait in vain names the process holding it.
class SharedFlagsTurn {
public:
    SharedFlagsTurn() = default;
    ~SharedFlagsTurn() {
        if (mFolder >= 0) ::close(mFolder);
    }
    SharedFlagsTurn(const SharedFlagsTurn&) = delete;
    SharedFlagsTurn& operator=(const SharedFlagsTurn&) = delete;

    // Empty once the turn is this object's, else what was awaited and why it did not come.
    std::string take(std::chrono::milliseconds bound = Quarn::Test::kEventWait) {
        if (mFolder < 0) mFolder = ::open("/dev/shm", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (mFolder < 0 || ::fstat(mFolder, &st) != 0) return std::string("/dev/shm: ") + std::strerror(errno);
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0) return "/dev/shm is not root's folder: no turn taken on it";
        if (Quarn::Test::WaitUntil([&] { return ::flock(mFolder, LOCK_EX | LOCK_NB) == 0; }, bound)) return "";
        return "the turn on the user's flags block (a lock on /dev/shm) did not come within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
               " s: held by process " + holderOf(st) + " (/proc/locks)";
    }

private:
    // The process /proc/locks names as holding a lock on the folder.
    static std::string holderOf(const struct stat& folder) {
        char file[64];
        std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(folder.st_dev), ::minor(folder.st_dev),
                      static_cast<unsigned long long>(folder.st_ino));
        std::string holders;
        for (const std::string& line : Quarn::Test::Lines(Quarn::Test::ReadFile("/proc/locks"))) {
            // "1: FLOCK  ADVISORY  WRITE <pid> <file> 0 EOF"; a waiter's line has "->" after the number.
            std::istringstream words(line);
            std::string number, kind, mode, access, pid, lockedFile;
            words >> number >> kind;
            if (kind != "FLOCK" || !(words >> mode >> access >> pid >> lockedFile) || lockedFile != file) continue;
            holders += holders.empty() ? pid : ", " + pid;
        }
        return holders.empty() ? "unknown" : holders;
    }

    int mFolder = -1;
};

// The overlay's flags block and its semaphore in /dev/shm (config/ZelSharedConfig.h), which the
// programs a test starts make (a setter, the demo's API mode) or read their log flag from. In a
// configurable build the names are the test's own: the outermost of these objects in a process
// sets a random suffix in the variable every program started inherits, whatever the variable held
// (a shell's, a parent test's), gives that back at its end and removes what was made under its
// names; those inside it share them. Elsewhere the overlay reads no suffix and the names are the
// user's, which every process of the user shares: with turns the tests of every run on the
// machine take turns on them (SharedFlagsTurn: one that does not come fails the test, naming it)
// and at the end the names that were not there at the start are removed; without, a test whose
// programs make no block leaves them alone.
class SharedFlagsNames {
public:
    static constexpr unsigned kOtherUser = 65534;  // whom the tests run as well

    explicit SharedFlagsNames(bool turns = true) {
        ProcessState& process = ofProcess();
        if (process.objects++ == 0) {
            unsigned char bytes[8] = {};
            EXPECT_EQ(::getrandom(bytes, sizeof bytes, 0), ssize_t(sizeof bytes));
            process.suffix = "t" + Quarn::Test::ToHex(bytes, sizeof bytes);
            mSetting = std::make_unique<Quarn::Test::ScopedEnv>(AmbrelZel::kZelSharedSuffixVariable, process.suffix);
        }
        mSuffix = process.suffix;
        const std::string name = AmbrelZel::ZelSharedMemName().text;
        mOwn = name.size() > mSuffix.size() && name.compare(name.size() - mSuffix.size(), mSuffix.size(), mSuffix) == 0;
        if (mOwn || !turns) return;
        // One turn for the process: an object inside another with turns has it already.
        mTakesPart = true;
        if (process.turns++ == 0) {
            process.turn = std::make_unique<SharedFlagsTurn>();
            const std::string failed = process.turn->take();
            if (!failed.empty()) {
                ADD_FAILURE() << failed;
                process.turn.reset();
            }
        }
        mTurn = process.turn != nullptr;
        if (!mTurn) return;
        mHadBlock = exists(blockOf(::geteuid()));
        mHadSemaphore = exists(semaphoreOf(::geteuid()));
    }
    ~SharedFlagsNames() {
        ProcessState& process = ofProcess();
        if (mOwn && mSetting) {
            remove();
        } else if (mTurn) {
            if (!mHadBlock) ::shm_unlink(AmbrelZel::ZelSharedMemName().text);
            if (!mHadSemaphore) ::sem_unlink(AmbrelZel::ZelSharedMutexName().text);
        }
        if (mTakesPart && --process.turns == 0) process.turn.reset();
        mSetting.reset();
        --process.objects;
    }
    SharedFlagsNames(const SharedFlagsNames&) = delete;
    SharedFlagsNames& operator=(const SharedFlagsNames&) = delete;

    // Whether the names are the test's own (a configurable build).
    bool own() const { return mOwn; }
    // Whether what is under the names is the test's to change: its own, or the user's on its turn.
    bool usable() const { return mOwn || mTurn; }
    // The files a process of the user makes under the names.
    std::string blockOf(unsigned uid) const { return "/dev/shm" + nameOf(AmbrelZel::kZelSharedMemName, uid); }
    std::string semaphoreOf(unsigned uid) const {
        return "/dev/shm/sem." + nameOf(AmbrelZel::kZelSharedMutexName, uid).substr(1);
    }
    // Removes the block and the semaphore of this user and, as root, of user 65534: from now on
    // what is under the names is the test's.
    void remove() {
        if (!usable()) return;
        ::shm_unlink(AmbrelZel::ZelSharedMemName().text);
        ::sem_unlink(AmbrelZel::ZelSharedMutexName().text);
        removeOtherUser();
        mHadBlock = mHadSemaphore = false;
    }
    void removeOtherUser() const {
        if (::geteuid() != 0 || !usable()) return;
        ::unlink(blockOf(kOtherUser).c_str());
        ::unlink(semaphoreOf(kOtherUser).c_str());
    }

private:
    // The objects alive in this process, outermost first: the suffix the outermost set, and the
    // turn of those that take turns.
    struct ProcessState {
        int objects = 0;
        std::string suffix;
        int turns = 0;
        std::unique_ptr<SharedFlagsTurn> turn;
    };
    static ProcessState& ofProcess() {
        static ProcessState process;
        return process;
    }
    std::string nameOf(const char* stem, unsigned uid) const {
        return std::string(stem) + "." + std::to_string(uid) + (mOwn ? "." + mSuffix : "");
    }
    static bool exists(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }

    std::string mSuffix;
    std::unique_ptr<Quarn::Test::ScopedEnv> mSetting;  // when this object set the suffix
    bool mOwn = false;
    bool mTakesPart = false;  // in the process's turn
    bool mTurn = false;       // the process has it
    bool mHadBlock = true, mHadSemaphore = true;
};

class Environment {
public:
    explicit Environment(const std::string& services = "")
        : mDir("zelhost"), mRuntime(mDir / "run"), mData(mDir / "data"), mHome(mDir / "home") {
        ::mkdir(mRuntime.c_str(), 0700);
        ::chmod(mRuntime.c_str(), 0700);
        ::mkdir(mHome.c_str(), 0700);
        mSettings.push_back(std::make_unique<Quarn::Test::ScopedEnv>("XDG_RUNTIME_DIR", mRuntime));
        mSettings.push_back(std::make_unique<Quarn::Test::ScopedEnv>("XDG_DATA_HOME", mData));
        mSettings.push_back(std::make_unique<Quarn::Test::ScopedEnv>("HOME", mHome));
        mSettings.push_back(std::make_unique<Quarn::Test::ScopedEnv>("QUARN_MACH_SERVICES",
                                                                     services.empty() ? nullptr : services.c_str()));
    }
    void set(const char* name, const std::string& value) {
        mSettings.push_back(std::make_unique<Quarn::Test::ScopedEnv>(name, value));
    }
    const Quarn::Test::TempDir& dir() const { return mDir; }
    const std::string& runtime() const { return mRuntime; }
    // The overlay logs of every process: $XDG_DATA_HOME/Ambrel/Logs.
    std::string logs() const { return mData + "/Ambrel/Logs"; }
    // The text of the log files whose names start with the prefix.
    std::string log(const std::string& prefix) const {
        std::string text;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(logs(), error)) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0) text += Quarn::Test::ReadFile(entry.path());
        }
        return text;
    }

private:
    // Its programs' flags block, when they make one, goes with it (in a configurable build).
    SharedFlagsNames mFlags{false};
    Quarn::Test::TempDir mDir;
    std::string mRuntime, mData, mHome;
    std::vector<std::unique_ptr<Quarn::Test::ScopedEnv>> mSettings;
};

// A program driven by lines; killed and reaped when the object goes. With a pid the child gets
// exactly that process id (clone3 with set_tid, which needs root); pid() is 0 when it could not.
// With ownGroup it leads a process group of its own, which is killed whole. Its output is read
// until kDrain after its end at most: a process it started may hold the pipe on.
class Process {
public:
    static constexpr auto kDrain = std::chrono::seconds(2);

    explicit Process(const std::vector<std::string>& argv, pid_t wanted = 0, bool ownGroup = false)
        : mOwnGroup(ownGroup), mKept(Quarn::Test::IsKeptCommand(argv)) {
        int in[2], out[2];
        mStop = ::eventfd(0, EFD_CLOEXEC);
        if (mStop < 0) return;
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        for (const std::string& a : argv) mName += (mName.empty() ? "" : " ") + a;
        if (mName.size() > 160) mName = mName.substr(0, 160) + "...";
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (wanted == 0) {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            if (ownGroup) {
                posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
                posix_spawnattr_setpgroup(&attributes, 0);
            }
            if (::posix_spawn(&mPid, args[0], &actions, &attributes, args.data(), environ) != 0) mPid = 0;
            posix_spawnattr_destroy(&attributes);
            posix_spawn_file_actions_destroy(&actions);
        } else {
            mPid = spawnAs(wanted, args.data(), in[0], out[1]);
        }
        ::close(in[0]);
        ::close(out[1]);
        mIn = in[1];
        mOut = out[0];
        mReader = std::thread([this] { readLines(); });
    }
    ~Process() {
        kill();
        if (mIn >= 0) ::close(mIn);
        if (mReader.joinable()) {
            // What still holds the output after the program's end was started by it and would
            // outlive the test: the test fails, naming it, and it is ended.
            if (!waitForEnd(kDrain)) {
                const std::string holders = endHolders();
                ADD_FAILURE() << "the output of " << mName << " is still held after its end by: " << holders;
            }
            if (!waitForEnd(kDrain)) {
                const uint64_t one = 1;
                if (::write(mStop, &one, sizeof one) < 0) {}
            }
            mReader.join();
        }
        if (mOut >= 0) ::close(mOut);
        if (mStop >= 0) ::close(mStop);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return mPid; }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (mIn >= 0 && ::write(mIn, text.data(), text.size()) < 0) return;
    }
    // The first line from index from on that matches, waiting up to the bound; its index goes to
    // *at. Empty when none came.
    std::optional<std::string> waitFor(const std::string& pattern, size_t from = 0, size_t* at = nullptr,
                                       std::chrono::seconds bound = kBound) {
        const std::regex wanted(pattern);
        std::unique_lock lock(mMutex);
        const auto end = std::chrono::steady_clock::now() + bound;
        for (size_t i = from;;) {
            for (; i < mLines.size(); ++i) {
                if (std::regex_search(mLines[i], wanted)) {
                    if (at != nullptr) *at = i;
                    return mLines[i];
                }
            }
            if (mEnded || mChanged.wait_until(lock, end) == std::cv_status::timeout) {
                for (; i < mLines.size(); ++i) {
                    if (std::regex_search(mLines[i], wanted)) {
                        if (at != nullptr) *at = i;
                        return mLines[i];
                    }
                }
                return std::nullopt;
            }
        }
    }
    // Sends the line and waits for the answer that matches.
    std::optional<std::string> ask(const std::string& line, const std::string& answer,
                                   std::chrono::seconds bound = kBound) {
        const size_t from = count();
        send(line);
        return waitFor(answer, from, nullptr, bound);
    }
    size_t count() {
        std::lock_guard lock(mMutex);
        return mLines.size();
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mMutex);
        return mLines;
    }
    size_t countMatching(const std::string& pattern) {
        const std::regex wanted(pattern);
        size_t n = 0;
        for (const std::string& line : lines()) n += std::regex_search(line, wanted) ? 1 : 0;
        return n;
    }
    std::string said() {
        std::string text;
        for (const std::string& line : lines()) text += line + "\n";
        return text;
    }
    // Kills it; a keeper is asked to end first, so that it ends what is below it.
    void kill() {
        if (mPid <= 0) return;
        if (mKept && Quarn::Test::EndKeeper(mPid)) {
            mPid = 0;
            return;
        }
        if (mOwnGroup) ::kill(-mPid, SIGKILL);
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
        mPid = 0;
    }
    // SIGTERM to it alone, then kill() when it has not exited within the bound; reaped.
    void end(std::chrono::milliseconds bound) {
        if (mPid <= 0) return;
        ::kill(mPid, SIGTERM);
        if (Quarn::Test::WaitUntil([&] { return ::waitpid(mPid, nullptr, WNOHANG) == mPid; }, bound)) {
            mPid = 0;
            return;
        }
        kill();
    }
    // Waits up to the bound for the end of its output (it exited or closed it).
    bool waitForEnd(std::chrono::seconds bound = kBound) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, bound, [&] { return mEnded; });
    }
    // Closes its standard input and waits for its exit status.
    int finish() {
        if (mIn >= 0) ::close(mIn);
        mIn = -1;
        int status = 0;
        if (mPid <= 0 || ::waitpid(mPid, &status, 0) != mPid) return -1;
        mPid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    static pid_t spawnAs(pid_t wanted, char** args, int in, int out) {
        pid_t tid = wanted;
        clone_args clone{};
        clone.exit_signal = SIGCHLD;
        clone.set_tid = reinterpret_cast<uint64_t>(&tid);
        clone.set_tid_size = 1;
        const long child = ::syscall(SYS_clone3, &clone, sizeof clone);
        if (child == 0) {
            // Only what is safe after a raw clone of a threaded process.
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::execve(args[0], args, environ);
            ::_exit(127);
        }
        return child > 0 ? pid_t(child) : 0;
    }
    // The processes holding the output pipe (its writing end, all but this one's reading end),
    // named; each is killed, through a pidfd taken while it still holds the pipe.
    std::string endHolders() {
        struct stat pipe {};
        if (mOut < 0 || ::fstat(mOut, &pipe) != 0) return "(the pipe cannot be read)";
        const std::string link = "pipe:[" + std::to_string(pipe.st_ino) + "]";
        const auto holds = [&](pid_t pid) {
            std::error_code error;
            const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
            for (const auto& fd : std::filesystem::directory_iterator(fds, error))
                if (std::filesystem::read_symlink(fd.path(), error).string() == link) return true;
            return false;
        };
        std::string named;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = pid_t(std::stol(name));
            if (pid == ::getpid() || !holds(pid)) continue;
            std::ifstream file(entry.path() / "cmdline");
            std::string command = Quarn::Test::wholeFile(file);
            std::replace(command.begin(), command.end(), '\0', ' ');
            named += (named.empty() ? "" : ", ") + name + " (" + command.substr(0, 120) + ")";
            const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
            if (fd < 0) continue;
            if (holds(pid)) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
            ::close(fd);
        }
        return named.empty() ? "(none found)" : named;
    }
    void readLines() {
        std::string pending;
        char chunk[65536];
        for (;;) {
            pollfd ready[2] = {{mOut, POLLIN, 0}, {mStop, POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (ready[1].revents != 0) break;
            const ssize_t got = ::read(mOut, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            pending.append(chunk, size_t(got));
            std::vector<std::string> complete;
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                complete.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            if (complete.empty()) continue;
            {
                std::lock_guard lock(mMutex);
                for (std::string& line : complete) mLines.push_back(std::move(line));
            }
            mChanged.notify_all();
        }
        {
            std::lock_guard lock(mMutex);
            mEnded = true;
        }
        mChanged.notify_all();
    }

    const bool mOwnGroup = false;
    const bool mKept = false;
    std::string mName;
    pid_t mPid = 0;
    int mIn = -1;
    int mOut = -1;
    int mStop = -1;  // the reader's end, once its output is not to be awaited any more
    std::thread mReader;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;  // guarded by mMutex
    bool mEnded = false;              // guarded by mMutex
};

inline std::vector<std::string> HostCommand(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {QUARN_ZEL_HOST, "--commands"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

inline std::vector<std::string> GameCommand() { return {QUARN_ZEL_HOST, "--game", "--commands"}; }

// The value of "key=<value>" in a line ("" when absent).
inline std::string FieldOf(const std::string& line, const std::string& key) {
    const std::regex field("(^| )" + key + "=([^ ]*)");
    std::smatch match;
    return std::regex_search(line, match, field) ? match[2].str() : "";
}

// The pid a host or game printed first ("host: pid <n>" or "game: pid <n> ...").
inline pid_t PidOf(Process& process, const std::string& side) {
    const auto line = process.waitFor("^" + side + ": pid [0-9]+");
    if (!line) return 0;
    return pid_t(std::stol(line->substr(side.size() + 6)));
}

// The sanitizer runtime this process runs with (libasan or libtsan, from /proc/self/maps), or "".
// A sanitizer-built library preloaded into another program needs it loaded before itself.
inline std::string SanitizerRuntime() {
    for (const std::string& line : Quarn::Test::Lines(Quarn::Test::ReadFile("/proc/self/maps"))) {
        const size_t path = line.find('/');
        if (path == std::string::npos) continue;
        const std::string file = line.substr(path);
        const std::string name = file.substr(file.rfind('/') + 1);
        if (name.rfind("libasan.so", 0) == 0 || name.rfind("libtsan.so", 0) == 0) return file;
    }
    return "";
}

// "LD_PRELOAD=..." for the library, after the sanitizer runtime when there is one.
inline std::string PreloadOf(const std::string& library) {
    const std::string runtime = SanitizerRuntime();
    return "LD_PRELOAD=" + (runtime.empty() ? "" : runtime + ":") + library;
}

// A game run with the library preloaded, its errors beside its lines; Mesa's rendering threads off
// (not built for the sanitizers), and Mesa's leaks are not the overlay's.
inline std::vector<std::string> PreloadedGameCommand(const std::string& library, const std::vector<std::string>& game) {
    std::vector<std::string> command = {"/bin/sh",
                                        "-c",
                                        "exec \"$0\" \"$@\" 2>&1",
                                        "/usr/bin/env",
                                        "LP_NUM_THREADS=0",
                                        Quarn::Test::lenientAsanOptions() + ":detect_leaks=0",
                                        PreloadOf(library)};
    command.insert(command.end(), game.begin(), game.end());
    return command;
}

// The benchmarks' own Xvfb (1280x800x24, a free display it names), DISPLAY set to it while the
// object lives; ended with SIGTERM, since a killed server leaves its lock and socket in /tmp.
// error() says why there is none.
class OwnXvfb {
public:
    OwnXvfb() {
        if (Quarn::Test::RunCommand({"/bin/sh", "-c", "command -v Xvfb"}).out.empty()) {
            mError = "Xvfb is missing (scripts/install-deps installs it)";
            return;
        }
        mServer.emplace(std::vector<std::string>{
                "/bin/sh", "-c", "exec Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null"});
        const auto number = mServer->waitFor("^[0-9]+$");
        if (!number) {
            mError = "Xvfb did not start";
            return;
        }
        mDisplay.emplace("DISPLAY", ":" + *number);
    }
    ~OwnXvfb() {
        if (!mServer) return;
        ::kill(mServer->pid(), SIGTERM);
        mServer->finish();
    }
    OwnXvfb(const OwnXvfb&) = delete;
    OwnXvfb& operator=(const OwnXvfb&) = delete;

    const char* error() const { return mError.empty() ? nullptr : mError.c_str(); }
    pid_t pid() { return mServer ? mServer->pid() : 0; }

private:
    std::string mError;
    std::optional<Process> mServer;
    std::optional<Quarn::Test::ScopedEnv> mDisplay;
};

// The shared memory objects whose names start with the prefix, as ls lists them.
inline std::vector<std::string> SharedMemory(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& name : Quarn::Test::Lines(Quarn::Test::RunCommand({"ls", "/dev/shm"}).out)) {
        if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
}

// golly's and ScummVM's settings in the environment's home: windowed at a size above the
// overlay's, golly's bars hidden (its pattern paused), ScummVM's launcher drawn by GL.
inline void WriteChangeDrawnPrefs(Environment& env) {
    const Quarn::Test::TempDir& dir = env.dir();
    ::mkdir((dir / "home/.golly").c_str(), 0700);
    Quarn::Test::WriteFile(dir / "home/.golly/GollyPrefs",
                           "prefs_version=1\nmain_window=0,0,1280,800\nmaximize=0\nshow_patterns=0\nshow_scripts=0\n"
                           "show_tool=0\nshow_layer=0\nshow_edit=0\nshow_states=0\nshow_status=0\nshow_exact=0\n"
                           "show_tips=0\n");
    ::mkdir((dir / "home/.config").c_str(), 0700);
    ::mkdir((dir / "home/.config/scummvm").c_str(), 0700);
    Quarn::Test::WriteFile(dir / "home/.config/scummvm/scummvm.ini",
                           "[scummvm]\ngfx_mode=opengl\nlast_window_width=1100\nlast_window_height=760\n");
    env.set("XDG_CONFIG_HOME", dir / "home/.config");
}

}  // namespace ZelHostTest
