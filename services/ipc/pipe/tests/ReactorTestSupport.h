#pragma once

// What the reactor tests share: a recorder that threads wait on, a reactor started for one
// test, and a background process whose output lines can be awaited.

#include <vel/net/PipeReactorOsx.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace vel::net::test {

// Generous: only a broken reactor waits this long.
inline constexpr std::chrono::seconds kWaitLimit{30};

// Event texts in arrival order, from any thread.
class Recorder {
public:
    void add(std::string event) {
        std::lock_guard lock(mMutex);
        mEvents.push_back(std::move(event));
        mChanged.notify_all();
    }
    // Until at least count events arrived; false after the wait limit.
    bool waitFor(size_t count) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, kWaitLimit, [&] { return mEvents.size() >= count; });
    }
    bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, kWaitLimit, [&] { return done(mEvents); });
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mMutex);
        return mEvents;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
};

inline std::shared_ptr<PipeReactorOsx> startedReactor(const std::string& url = "pipe:/") {
    auto reactor = std::static_pointer_cast<PipeReactorOsx>(PipeReactor::create(url));
    reactor->start();
    return reactor;
}

inline std::string urlOf(const std::string& path) { return "pipe:" + path; }

// A program run in the background; its standard output is read line by line.
class BackgroundProcess {
public:
    explicit BackgroundProcess(const std::vector<std::string>& argv) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&mPid, args[0], &actions, nullptr, args.data(), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        mOut = out[0];
    }
    ~BackgroundProcess() {
        kill(SIGKILL);
        wait();
        if (mOut >= 0) ::close(mOut);
    }
    static BackgroundProcess python(const std::string& script, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {Quarn::Test::kPython, "-u", "-c", script};
        argv.insert(argv.end(), args.begin(), args.end());
        return BackgroundProcess(argv);
    }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return mPid; }
    // The next line of output without its newline; empty at end of output or after the limit.
    std::string readLine() {
        const auto until = std::chrono::steady_clock::now() + kWaitLimit;
        for (;;) {
            if (size_t nl = mBuffer.find('\n'); nl != std::string::npos) {
                std::string line = mBuffer.substr(0, nl);
                mBuffer.erase(0, nl + 1);
                return line;
            }
            const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (mOut < 0 || left.count() <= 0) return {};
            pollfd p{mOut, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(mOut, chunk, sizeof chunk);
            if (n <= 0) return {};
            mBuffer.append(chunk, size_t(n));
        }
    }
    void kill(int signal) {
        if (mPid > 0 && !mExited) ::kill(mPid, signal);
    }
    // The wait status.
    int wait() {
        if (mPid > 0 && !mExited) {
            while (waitpid(mPid, &mStatus, 0) < 0 && errno == EINTR) {}
            mExited = true;
        }
        return mStatus;
    }

private:
    pid_t mPid = -1;
    int mOut = -1;
    std::string mBuffer;
    bool mExited = false;
    int mStatus = -1;
};

}  // namespace vel::net::test
