#pragma once

// Threads of this process by name, as /proc/self/task shows them.

#include <quarn/test/TestKit.h>

#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>

namespace downloader_test {

inline int threadsNamed(const std::string& name) {
    int n = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::string comm = Quarn::Test::ReadFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        n += comm == name;
    }
    ::closedir(tasks);
    return n;
}

// A joined thread can linger in /proc for a moment after its join returns: polls until none of
// that name is left, for at most the kit's bound for an event.
inline bool threadsGone(const std::string& name) {
    return Quarn::Test::WaitUntil([&] { return threadsNamed(name) == 0; });
}

}  // namespace downloader_test
