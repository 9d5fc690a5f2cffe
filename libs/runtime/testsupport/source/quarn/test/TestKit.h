// What tests of every module share: temporary folders, running outside tools
// (the oracles), tool checks and hex text.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quarn::Test {

// Debian's python3: only it sees Debian's python3-* packages.
inline constexpr const char* kPython = "/usr/bin/python3";

// A fresh folder under $TMPDIR (else /tmp), or under parent when one is named,
// removed with everything in it when the object goes, also after a failed
// assertion. Rights taken away by a test are given back first; links are
// removed, never followed.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "quarn-test", std::string_view parent = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    std::string operator/(std::string_view name) const;

private:
    std::string mPath;
};

struct CommandResult {
    // The exit status; -1 when the program could not be run, 128 + n when a
    // signal n ended it.
    int status = -1;
    std::string out;
    std::string err;

    bool ok() const { return status == 0; }
};

// Runs argv[0] (looked up on PATH) with the arguments, no shell in between;
// input is written to its standard input.
CommandResult RunCommand(const std::vector<std::string>& argv, std::string_view input = {});
// Runs a command line through /bin/sh -c.
CommandResult RunShell(const std::string& command, std::string_view input = {});
// Runs a python program (the text of a script) with Debian's python3.
CommandResult RunPython(const std::string& script, const std::vector<std::string>& args = {},
                        std::string_view input = {});

// Forks a child that runs body and exits with its answer (3 when it throws);
// returns the child's wait status.
int RunInChild(const std::function<int()>& body);

// How long a test waits for something it caused itself (an answer, a file, a thread's or a
// child's end) before it fails: far above the normal time, so that a loaded machine makes the
// test slower, never red. Below the ctest time-out, so a failure still names its wait.
inline constexpr std::chrono::minutes kEventWait{2};
// Polls the condition every 10 ms until it holds; false when the bound passed first.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = kEventWait);
// How long a read waits for a line a running peer owes (an answer, a report of what it just did),
// so that a lost line fails in seconds. A read that also waits for a program to start, which a
// loaded machine slows far more, names kEventWait.
inline constexpr std::chrono::seconds kLineWait{10};
// The next line (without its end) a peer writes on the descriptor (a pipe from a child, a
// socket), read a byte at a time so nothing after it is taken; nullopt when the bound passed (what
// came of the line by then is dropped) or the peer's end came first. A last line without its end
// is still a line.
std::optional<std::string> ReadLine(int fd, std::chrono::milliseconds bound = kLineWait);

// The full path of a program on PATH, else in /usr/sbin or /sbin (or of an absolute path that
// can be run), empty when there is none. RunCommand and the kit's peers start what it finds.
std::string FindTool(std::string_view name);

std::string ToHex(const void* data, size_t size);
inline std::string ToHex(std::string_view bytes) { return ToHex(bytes.data(), bytes.size()); }
inline std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }
// Reads hex text (either case, blanks ignored); fails the test on anything else.
std::vector<uint8_t> FromHex(std::string_view hex);
std::string FromHexString(std::string_view hex);

void WriteFile(const std::string& path, std::string_view data);
inline void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    WriteFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}
std::string ReadFile(const std::string& path);
// The lines of text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// A regular file below a folder, with its size.
struct FileBelow {
    std::string path;
    uint64_t size = 0;
};
// The regular files below the folder (in its subfolders too unless recursive is false; links are
// not followed), as a watcher sees them while another thread or process adds and removes files
// there: a file or folder gone between its listing and its size counts as none, and the walk goes
// on with the rest. None when the folder is not there.
std::vector<FileBelow> FilesBelow(const std::string& folder, bool recursive = true);
// The bytes of those files.
uint64_t BytesBelow(const std::string& folder, bool recursive = true);

// The running executable's path (/proc/self/exe), empty when it cannot be read.
std::string SelfPath();

// This user's processes (but this one) whose executable's file name is the name.
std::vector<pid_t> OwnProcessesNamed(std::string_view name);

// A loopback TCP port that was free a moment ago, for peers that cannot take port 0.
int FreeLoopbackPort();
// Whether something accepts TCP connections on 127.0.0.1:port now.
bool LoopbackPortOpen(int port);
// Whether the process holds a socket listening on 127.0.0.1:port (or on every address at that
// port). A peer given a port from FreeLoopbackPort checks with this that the listener is its own:
// another program may have taken the port in between.
bool ListensOnLoopback(int pid, int port);

// An openssl-made test root (P-256, CA) and a leaf for 127.0.0.1 (CN and IP SAN) it signed, valid
// two days, in the folder as root.pem, root.key, leaf.pem and leaf.key.
struct LoopbackPki {
    explicit LoopbackPki(const TempDir& dir);
    std::string rootFile, rootKey, leafFile, leafKey;
    bool ok = false;
};

// SHA-256 of the DER SubjectPublicKeyInfo of a PEM private key, as openssl computes it.
std::vector<uint8_t> SpkiSha256(const std::string& keyFile);

struct NginxOptions {
    // TLS when both are set.
    std::string certFile;
    std::string keyFile;
    // One access-log line per request.
    std::string logFormat = "$request $status";
    // Lines added inside http { } and inside server { }.
    std::string http;
    std::string server;
};

// nginx in the foreground (one process) on 127.0.0.1 serving root, stopped when the object goes.
// port() is 0 when it never listened.
class Nginx {
public:
    explicit Nginx(const std::string& root, const NginxOptions& options = {});
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    int port() const { return mPort; }
    // "http(s)://127.0.0.1:<port><path>".
    std::string url(const std::string& path) const;
    std::string log() const { return mDir / "access.log"; }
    std::string accessLog() const { return ReadFile(log()); }

private:
    TempDir mDir{"quarn-nginx"};
    int mPid = 0;
    int mPort = 0;
    bool mTls = false;
};

// Runs a program as another user (65534 unless named) wherever the build lies: the program is
// placed, under its own name, in a fresh folder of mode 0755 that every user can enter (linked
// when it can be, else copied), so a build in a folder only its owner may enter still runs. So
// are the files the sanitizers' *_OPTIONS variables of the environment name (suppressions=,
// include=): the child gets those options naming the placed copies. Other files it reads
// (fixtures, configuration) go through Place(), or lie in a folder it can enter (a TempDir made
// 0755). reason() is empty when it can run here, else why not: a test skips with it
// (QUARN_REQUIRE_ANOTHER_USER).
//
// Before a command starts, Command() and Run() check every path they hand over (absolute arguments,
// NAME=/path and -option=/path ones, the files *_OPTIONS variables name, QUARN_* variables): one in
// the source or build tree fails even where the user reaches it now (a clone in a closed folder
// hides it); of the others, one the user cannot reach (cannot enter a folder above it, or the folder
// itself) or an options file it cannot read fails, except an inherited QUARN_* one the child may set
// again itself. It throws std::runtime_error naming the path: the test fails at once, also where it
// is written. A file made unreadable on purpose, in a folder the user can enter, is the child's.
class AnotherUser {
public:
    explicit AnotherUser(const std::string& program = SelfPath(), unsigned uid = 65534, unsigned gid = 65534);
    ~AnotherUser();
    AnotherUser(const AnotherUser&) = delete;
    AnotherUser& operator=(const AnotherUser&) = delete;

    const std::string& reason() const { return mReason; }
    // The placed program, to name in a command.
    const std::string& program() const { return mProgram; }
    // A copy of the file or folder (with what it holds) that the user can read, in a folder of its
    // own beside the program, under the same name; a path placed before gives the same copy.
    // Throws std::runtime_error when it cannot be copied.
    std::string Place(const std::string& path) const;
    // The switch to the user, then the command ("env", "X=1", program(), ...).
    std::vector<std::string> Command(const std::vector<std::string>& command) const;
    CommandResult Run(const std::vector<std::string>& command, std::string_view input = {}) const;

private:
    std::vector<std::string> Switch() const;
    std::vector<std::string> PlacedOptions() const;
    void CheckHandedPaths(const std::vector<std::string>& command) const;

    unsigned mUid;
    unsigned mGid;
    std::string mSetpriv;
    std::string mReason;
    std::string mProgram;
    std::unique_ptr<TempDir> mDir;
    mutable std::mutex mPlacedMutex;
    mutable std::map<std::string, std::string> mPlaced;  // guarded by mPlacedMutex
};

// A child run of a test binary: the binary started again with kChildRunVariable set, for the
// tests registered with QUARN_CHILD_RUN_TEST, which the ordinary run neither lists nor runs.
inline constexpr const char kChildRunVariable[] = "QUARN_CHILD_TEST_RUN";
bool IsChildRun();
struct ChildTest {
    ChildTest(const char* suite, const char* name, void (*body)());
};
// Runs the child tests of the suite (gtest's filter "<suite>.*") as another user, with the
// variable and TMPDIR=/tmp set, then the extra "NAME=value" settings.
CommandResult RunChildSuite(const AnotherUser& user, const std::string& suite,
                            const std::vector<std::string>& settings = {});

// Sets (or, with null, removes) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string mName;
    std::optional<std::string> mOld;
};

}  // namespace Quarn::Test

// Skips the test with the reason when the user cannot run the program here.
#define QUARN_REQUIRE_ANOTHER_USER(user)                               \
    do {                                                               \
        if (!(user).reason().empty()) GTEST_SKIP() << (user).reason(); \
    } while (0)

// Skips the test, naming the tool, when it is not installed.
#define QUARN_REQUIRE_TOOL(name)                                                                \
    do {                                                                                        \
        if (::Quarn::Test::FindTool(name).empty()) GTEST_SKIP() << "tool required: " << (name); \
    } while (0)

// Skips the test, naming the process, when not root and a program of the name runs as this user
// already: the user's own, another run's. Ended by its bare name, which reaches every program of
// that name the user runs, it would end too.
#define QUARN_REQUIRE_NO_OWN_PROGRAM_NAMED(name)                                                  \
    do {                                                                                          \
        if (::geteuid() != 0) {                                                                   \
            const auto quarnOwn = ::Quarn::Test::OwnProcessesNamed(name);                         \
            if (!quarnOwn.empty())                                                                \
                GTEST_SKIP() << "process " << quarnOwn[0] << " of this user is a " << (name)      \
                             << ", which the test would end by that name: run it when none runs"; \
        }                                                                                         \
    } while (0)

#define QUARN_CHILD_RUN_TEST(suite, name)                                                                              \
    static void QuarnChildTest_##suite##_##name();                                                                     \
    static ::Quarn::Test::ChildTest sQuarnChildTest_##suite##_##name(#suite, #name, &QuarnChildTest_##suite##_##name); \
    static void QuarnChildTest_##suite##_##name()
