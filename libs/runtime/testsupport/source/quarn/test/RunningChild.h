#pragma once

// A child process a test runs until it ends the child, and the program a process runs.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace Quarn::Test {

// Runs the command (an absolute program path first) until the object goes, then kills it.
class RunningChild {
public:
    explicit RunningChild(const std::vector<std::string>& command) {
        std::vector<char*> argv;
        for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
        argv.push_back(nullptr);
        mPid = ::fork();
        if (mPid == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~RunningChild() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        int status = 0;
        ::waitpid(mPid, &status, 0);
    }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;
    pid_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
};

// The program the process runs, as /proc names it; empty when it cannot be read.
inline std::string executableOf(pid_t pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

}  // namespace Quarn::Test
