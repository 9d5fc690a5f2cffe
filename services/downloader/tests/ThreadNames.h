#pragma once

// Threads of this process by name, as /proc/self/task shows them.

#include <quarn/test/TestKit.h>

#include <dirent.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace downloader_test {

inline std::set<long> threadIdsNamed(const std::string& name) {
    std::set<long> ids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return ids;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::string comm = Quarn::Test::ReadFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) ids.insert(std::stol(entry->d_name));
    }
    ::closedir(tasks);
    return ids;
}

inline int threadsNamed(const std::string& name) { return static_cast<int>(threadIdsNamed(name).size()); }

// A joined thread can linger in /proc for a moment after its join returns: polls until none of
// that name is left, for at most the kit's bound for an event.
inline bool threadsGone(const std::string& name) {
    return Quarn::Test::WaitUntil([&] { return threadsNamed(name) == 0; });
}

}  // namespace downloader_test
