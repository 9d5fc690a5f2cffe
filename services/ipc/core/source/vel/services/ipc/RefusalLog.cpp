/*
 * Counts refusals per peer under a mutex and writes the log line after releasing it, so logging
 * does not hold up other callers.
 */
#include <vel/services/ipc/RefusalLog.h>
#include <vel/services/logging/Log.h>

namespace vel::services::ipc {

bool RefusalLog::refused(const std::string& peer, const std::string& what) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t count = 0;
    {
        std::lock_guard lock(mMutex);
        if (mPeers.size() >= kRefusalLogMaxPeers && mPeers.count(peer) == 0) mPeers.clear();
        Entry& entry = mPeers[peer];
        // A default loggedAt marks a peer with no line yet, so its first refusal is logged at
        // once.
        if (entry.loggedAt != std::chrono::steady_clock::time_point{} && now - entry.loggedAt < mInterval) {
            ++entry.unlogged;
            return false;
        }
        // Nine silent refusals and this one are logged as 10.
        count = entry.unlogged + 1;
        entry.unlogged = 0;
        entry.loggedAt = now;
    }
    VEL_LOG(ERROR, "{}peer:[{}], refused:[{}], reason:[{}]", mPrefix, peer, count, what);
    return true;
}

}  // namespace vel::services::ipc
