#pragma once

// A child process a test runs until it ends the child, the program a process runs and the
// members of a process group.

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace Quarn::Test {

// Whether the command runs its program kept (KeptCommand).
inline bool IsKeptCommand(const std::vector<std::string>& command) {
    return command.size() >= 3 && command[1] == "--quarn-keep";
}

// Ends a keeper: it is asked first (SIGTERM), so it ends what is below it, and killed only when it
// has not exited within the bound (the program's grace and the keeper's sweep fit well in it).
// True when it was reaped.
inline bool EndKeeper(pid_t keeper, int boundMs = 15000) {
    if (::kill(keeper, SIGTERM) != 0) return false;
    for (int waited = 0; waited < boundMs; waited += 10) {
        const pid_t got = ::waitpid(keeper, nullptr, WNOHANG);
        if (got == keeper) return true;
        if (got < 0 && errno != EINTR) return false;
        ::usleep(10000);
    }
    return false;
}

// Runs the command (an absolute program path first) until the object goes, then kills it; a kept
// command's keeper is asked to end first.
class RunningChild {
public:
    explicit RunningChild(const std::vector<std::string>& command) : mKept(IsKeptCommand(command)) {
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
        if (mKept && EndKeeper(mPid)) return;
        ::kill(mPid, SIGKILL);
        int status = 0;
        ::waitpid(mPid, &status, 0);
    }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;
    pid_t pid() const { return mPid; }

private:
    const bool mKept = false;
    pid_t mPid = -1;
};

// The command run kept by this test binary (its main's --quarn-keep): everything the program
// starts ends with it, also what left its process group or session, within seconds of the
// program's end, of a SIGTERM to the keeper (passed on to the program, which gets two seconds)
// or of the test process's end. The keeper's pid stands for the program's.
inline std::vector<std::string> KeptCommand(const std::vector<std::string>& command) {
    std::error_code error;
    std::vector<std::string> kept{std::filesystem::read_symlink("/proc/self/exe", error).string(), "--quarn-keep",
                                  std::to_string(::getpid())};
    kept.insert(kept.end(), command.begin(), command.end());
    return kept;
}

// The program the process runs, as /proc names it; empty when it cannot be read.
inline std::string executableOf(pid_t pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// What an open file still gives, never an exception: a /proc file of a process reaped since its
// open fails the read (ESRCH), which gives nothing.
inline std::string wholeFile(std::ifstream& file) {
    std::stringstream read;
    read << file.rdbuf();
    return read.str();
}

// The processes whose process group is pgid, as /proc names them; one that ended and waits to be
// reaped (a zombie) is none.
inline std::vector<pid_t> processGroupMembers(pid_t pgid) {
    std::vector<pid_t> members;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid pgrp ...": the name may hold blanks and parentheses.
        std::ifstream file(entry.path() / "stat");
        const std::string stat = wholeFile(file);
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(paren + 1));
        char state = 0;
        long parent = 0;
        long group = 0;
        if (fields >> state >> parent >> group && group == pgid && state != 'Z' && state != 'X')
            members.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return members;
}

}  // namespace Quarn::Test
