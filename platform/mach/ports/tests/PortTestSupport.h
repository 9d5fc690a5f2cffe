#pragma once

#include <quarn/test/TestKit.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace PortTest {

inline int OpenFdCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count - 1;  // the listing's own
}

// A private runtime folder and the services this process may claim.
class ServiceEnvironment {
public:
    explicit ServiceEnvironment(const std::string& declared = "quarn.test.a quarn.test.b quarn.ambrel.zel")
        : mDir("ports"), mRuntime(mDir / "run") {
        ::mkdir(mRuntime.c_str(), 0700);
        ::chmod(mRuntime.c_str(), 0700);
        mRuntimeEnv = std::make_unique<Quarn::Test::ScopedEnv>("XDG_RUNTIME_DIR", mRuntime);
        mServices = std::make_unique<Quarn::Test::ScopedEnv>("QUARN_MACH_SERVICES", declared);
    }
    std::string socketPath(const std::string& name) const { return mRuntime + "/quarn/" + name; }
    const std::string& runtime() const { return mRuntime; }
    const Quarn::Test::TempDir& dir() const { return mDir; }

private:
    Quarn::Test::TempDir mDir;
    std::string mRuntime;
    std::unique_ptr<Quarn::Test::ScopedEnv> mRuntimeEnv;
    std::unique_ptr<Quarn::Test::ScopedEnv> mServices;
};

// A helper process driven over its standard input and output, one line at a time. Killed and
// reaped when the object goes.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawn(&mPid, args[0], &actions, nullptr, args.data(), environ) != 0) mPid = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        mIn = in[1];
        mOut = out[0];
    }
    ~Peer() {
        kill();
        if (mIn >= 0) ::close(mIn);
        if (mOut >= 0) ::close(mOut);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    pid_t pid() const { return mPid; }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(mIn, text.data(), text.size()) < 0) return;
    }
    // The next line it prints; "(no line)" at its end or when none came in time. The first one
    // comes after its start.
    std::string readLine() {
        const auto bound = mRead ? std::chrono::milliseconds(Quarn::Test::kLineWait) : Quarn::Test::kEventWait;
        mRead = true;
        return Quarn::Test::ReadLine(mOut, bound).value_or("(no line)");
    }
    void kill() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mPid = 0;
    }

private:
    pid_t mPid = 0;
    int mIn = -1;
    int mOut = -1;
    bool mRead = false;  // a line was read
};

}  // namespace PortTest
