/*
 * Compares the host queries with what uname, nproc and free print, and checks the thread and
 * process queries against a helper thread and this process's own ids and path. The tools must be
 * installed, and the expected values come from the running machine rather than from constants. The
 * helper thread and the test body coordinate through two atomics, one publishing the thread id and
 * one ending the thread.
 */
#include <vel/platform/hostinfo/HostInfo.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

namespace host = vel::platform::hostinfo;

namespace {

// The tools end their output with a newline, which the queries do not return.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

TEST(HostInfoOracle, HostValuesMatchTheTools) {
    char buffer[512];
    struct Case {
        bool (*query)(char*, size_t);
        const char* flag;
    };
    for (const Case& c : {Case{host::osType, "-s"}, Case{host::osRelease, "-r"}, Case{host::machine, "-m"}}) {
        ASSERT_TRUE(c.query(buffer, sizeof buffer));
        EXPECT_EQ(buffer, Trimmed(Quarn::Test::RunCommand({"uname", c.flag}).out)) << c.flag;
    }
    // --all counts the configured processors, as cpuCount does; plain nproc would heed the
    // process's affinity.
    EXPECT_EQ(std::to_string(host::cpuCount()), Trimmed(Quarn::Test::RunCommand({"nproc", "--all"}).out));
    // free -b: "Mem:  <total> ..."
    std::istringstream free(Quarn::Test::RunCommand({"free", "-b"}).out);
    std::string line;
    // The first line read holds the column headings; the second overwrites it with the "Mem:"
    // line.
    std::getline(free, line);
    std::getline(free, line);
    std::istringstream fields(line);
    std::string label;
    unsigned long long total = 0;
    fields >> label >> total;
    EXPECT_EQ(host::physicalMemory(), total);
    // A small buffer keeps a terminated prefix.
    char small[3];
    ASSERT_TRUE(host::osType(small, sizeof small));
    // Three bytes hold two characters and the terminator, hence the prefix of length 2.
    EXPECT_EQ(std::string(small), Trimmed(Quarn::Test::RunCommand({"uname", "-s"}).out).substr(0, 2));
}

TEST(HostInfo, ThreadsOfThisProcessWithNameAndState) {
    std::atomic<bool> release{false};
    std::atomic<pid_t> tid{0};
    std::thread sleeper([&] {
        // Linux allows 15 characters; this name has 14, with an inner ')' that a search for the
        // first one would stop at.
        pthread_setname_np(pthread_self(), "hostinfo (x) 1");
        // Stored after the name is set, so once the id is seen, the name is in place.
        tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        while (!release.load()) {
            timespec t{0, 1000000};
            nanosleep(&t, nullptr);
        }
    });
    while (tid.load() == 0) std::this_thread::yield();
    pid_t threads[256];
    const size_t count = host::listThreads(threads, 256);
    ASSERT_GE(count, 2u);
    // The main thread's id equals the process id, so getpid() must be among the thread ids.
    EXPECT_NE(std::find(threads, threads + std::min<size_t>(count, 256), getpid()), threads + count);
    EXPECT_NE(std::find(threads, threads + std::min<size_t>(count, 256), tid.load()), threads + count);
    EXPECT_EQ(host::listThreads(threads, 1), count) << "the count goes past the capacity";

    host::ThreadInfo info;
    bool sleeping = false;
    // It sleeps in 1 ms naps; on a loaded machine it may wait for a processor a while.
    for (int i = 0; i < 10000 && !sleeping; ++i) {
        ASSERT_TRUE(host::readThreadInfo(tid.load(), info));
        sleeping = info.state == 'S';
        if (!sleeping) {
            timespec t{0, 1000000};
            nanosleep(&t, nullptr);
        }
    }
    EXPECT_TRUE(sleeping);
    EXPECT_STREQ(info.name, "hostinfo (x) 1") << "a name with blanks and parentheses";
    EXPECT_STREQ(info.stateText(), "waiting");
    // A thread that reads its own entry is running at that moment, so this needs no retry.
    ASSERT_TRUE(host::readThreadInfo(static_cast<pid_t>(syscall(SYS_gettid)), info));
    EXPECT_STREQ(info.stateText(), "running");
    release.store(true);
    sleeper.join();
    // The kernel drops the thread's entry shortly after the join returns.
    bool gone = false;
    // Up to 10000 tries with 1 ms between them allow at least 10 seconds before the test fails.
    for (int i = 0; i < 10000 && !gone; ++i) {
        gone = !host::readThreadInfo(tid.load(), info);
        if (!gone) {
            timespec t{0, 1000000};
            nanosleep(&t, nullptr);
        }
    }
    EXPECT_TRUE(gone);
}

TEST(HostInfo, ProcessPathsAndTheDebuggerFlag) {
    char path[1024];
    char self[1024] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(host::processPath(getpid(), path, sizeof path), std::string(self).size());
    EXPECT_STREQ(path, self);
    // A capacity of 4 leaves room for 3 bytes of the path, and the cut length is returned.
    EXPECT_EQ(host::processPath(getpid(), path, 4), 3u);
    // No folder in /proc has a negative number, so the link cannot be read and the length is 0.
    EXPECT_EQ(host::processPath(-5, path, sizeof path), 0u);
    pid_t processes[8];
    // Needs at least eight processes visible in /proc.
    EXPECT_EQ(host::listProcesses(processes, 8), 8u) << "at most the capacity";
    // Holds as long as the test itself is not run under a debugger or another tracer.
    EXPECT_FALSE(host::isDebuggerPresent());
}

}  // namespace
