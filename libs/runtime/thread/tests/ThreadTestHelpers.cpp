/*
 * Runs programs as child processes, registers tests that exist in those child runs, captures
 * assertion texts and counts threads inside their bodies. A parent test builds its command with
 * ChildTestArguments and ChildEnvironment, hands both to RunChild and checks the result with
 * ExpectChildPassed. In the child, the variable set by ChildEnvironment makes the static
 * ChildTestRegistration objects add their tests before main runs. The counting wrappers share two
 * process-wide atomics, so their figures cover the whole process and not a single test.
 */
#include "ThreadTestHelpers.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace QuarnThreadTest {

namespace {
constexpr const char* kChildVariable = "QUARN_THREAD_TEST_CHILD";
}

AssertionCapture::AssertionCapture() { Quarn::Thread::SetAssertionFailureFunction(&AssertionCapture::Hook, this); }

// The destructor body runs before the members are destroyed, so the hook is unset while the mutex
// and the vector still exist.
AssertionCapture::~AssertionCapture() { Quarn::Thread::SetAssertionFailureFunction(nullptr, nullptr); }

std::vector<std::string> AssertionCapture::Texts() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTexts;
}

void AssertionCapture::Hook(const char* text, void* context) {
    auto* self = static_cast<AssertionCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mMutex);
    self->mTexts.emplace_back(text ? text : "");
}

ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    ChildResult result;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    for (const std::string& extra : environment) {
        // The key keeps its '=', so that an extra entry "A=1" replaces an inherited "A=0" but
        // leaves "AB=2" alone.
        std::string key = extra.substr(0, extra.find('=') + 1);
        std::erase_if(envStrings, [&](const std::string& s) { return s.compare(0, key.size(), key) == 0; });
        envStrings.push_back(extra);
    }
    std::vector<char*> env;
    // Pointers are taken once the vector has its final content; a later push_back could move the
    // strings and leave them dangling.
    for (std::string& s : envStrings) env.push_back(s.data());
    env.push_back(nullptr);

    int fds[2];
    // Close-on-exec drops the pipe's own descriptors in the child; the copies that dup2 puts on 1
    // and 2 do not carry the flag and stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end before reading, or the read loop would never see end
    // of file.
    close(fds[1]);
    // posix_spawn returns the error number itself instead of setting errno. The exit code stays -1
    // here.
    if (spawned != 0) {
        close(fds[0]);
        result.output = std::string("spawn failed: ") + std::strerror(spawned);
        return result;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n > 0) {
            result.output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // Reached at end of file or on a real error; a read interrupted by a signal goes round
            // the loop again.
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    // The child is reaped after its output is drained: waiting first could block both sides once
    // the pipe is full.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

std::string SelfPath() {
    char path[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return {};
    path[n] = 0;
    return path;
}

std::vector<std::string> ChildTestArguments(const std::string& name) {
    return {SelfPath(), "--gtest_filter=Child." + name};
}

std::string ChildEnvironment() { return std::string(kChildVariable) + "=1"; }

ChildTestRegistration::ChildTestRegistration(const char* name, std::function<void()> body) {
    // Without the variable nothing is registered, so a normal run of the binary neither lists nor
    // runs the child tests.
    if (!std::getenv(kChildVariable)) return;
    class ChildTest : public ::testing::Test {
    public:
        explicit ChildTest(std::function<void()> f) : mBody(std::move(f)) {}
        void TestBody() override { mBody(); }

    private:
        std::function<void()> mBody;
    };
    ::testing::RegisterTest("Child", name, nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> ::testing::Test* { return new ChildTest(body); });
}

void ExpectChildPassed(const ChildResult& result) {
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // A filter that matched nothing also exits 0.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

}  // namespace QuarnThreadTest

#include <quarn/thread/Thread.h>

#include <atomic>

namespace QuarnThreadTest {

namespace {
std::atomic<int> sLive{0};
std::atomic<int> sMost{0};

void Enter() {
    int now = sLive.fetch_add(1) + 1;
    int most = sMost.load();
    // A failed exchange reloads most, so the loop ends once another thread has stored a value at
    // least as high: with now 3, it stops when most becomes 4.
    while (now > most && !sMost.compare_exchange_weak(most, now)) {}
}

intptr_t CountingClassWrapper(Quarn::Thread::IRunnable* runnable, void* context) {
    Enter();
    intptr_t result = runnable->Run(context);
    sLive.fetch_sub(1);
    return result;
}
}  // namespace

intptr_t CountingFunctionWrapper(Quarn::Thread::RunnableFunction function, void* context) {
    Enter();
    intptr_t result = function(context);
    sLive.fetch_sub(1);
    return result;
}

void InstallCountingWrappers() {
    Quarn::Thread::Thread::SetGlobalRunnableFunctionUserWrapper(&CountingFunctionWrapper);
    Quarn::Thread::Thread::SetGlobalRunnableClassUserWrapper(&CountingClassWrapper);
}

int LiveWrappedThreads() { return sLive.load(); }
int MostWrappedThreads() { return sMost.load(); }
// Restarts from the live count and not from zero, because threads still in their bodies belong to
// the new maximum.
void ResetMostWrappedThreads() { sMost.store(sLive.load()); }

Quarn::Thread::SysThreadId KernelTid() { return static_cast<Quarn::Thread::SysThreadId>(syscall(SYS_gettid)); }

std::string ReadComm(Quarn::Thread::SysThreadId tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
}

}  // namespace QuarnThreadTest
