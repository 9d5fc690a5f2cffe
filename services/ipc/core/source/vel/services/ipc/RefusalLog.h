#pragma once

// The ERROR lines of refused input, rate-limited per peer: a hostile peer that
// sends garbage as fast as it can gets one line per interval, the next line
// telling how many refusals went unlogged in between.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vel::services::ipc {

// One ERROR line per peer per interval for refused input.
inline constexpr std::chrono::milliseconds kRefusalLogInterval{10000};
// Peers remembered at once; past it the memory starts over.
inline constexpr std::size_t kRefusalLogMaxPeers = 4096;

class RefusalLog {
public:
    explicit RefusalLog(std::string prefix, std::chrono::milliseconds interval = kRefusalLogInterval)
        : mPrefix(std::move(prefix)), mInterval(interval) {}

    // Logs "<prefix>peer:[<peer>], refused:[<count>], reason:[<what>]" unless a
    // line for the peer went out within the interval; any thread. True when logged.
    bool refused(const std::string& peer, const std::string& what);

private:
    struct Entry {
        std::chrono::steady_clock::time_point loggedAt{};
        std::size_t unlogged = 0;
    };
    const std::string mPrefix;
    const std::chrono::milliseconds mInterval;
    std::mutex mMutex;
    std::unordered_map<std::string, Entry> mPeers;  // guarded by mMutex
};

}  // namespace vel::services::ipc
