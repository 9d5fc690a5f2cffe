#pragma once

// A notification centre: observers name a notification and optionally a sender; a posting
// calls the block of every matching observer, on the posting thread, outside the centre's lock
// (a block may add or remove observers). Any thread may use it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vel::platform::appkit {

inline constexpr const char kNSWorkspaceWillSleepNotification[] = "NSWorkspaceWillSleepNotification";
inline constexpr const char kNSWorkspaceDidWakeNotification[] = "NSWorkspaceDidWakeNotification";

struct Notification {
    std::string name;
    const void* object = nullptr;  // the sender
};

class NotificationCenter {
public:
    using Block = std::function<void(const Notification&)>;
    // 0 is never a token.
    using Token = uint64_t;

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // object null: postings of the name by every sender.
    Token addObserver(const std::string& name, const void* object, Block block);
    // Unknown tokens are ignored. A block already running elsewhere may still finish.
    void removeObserver(Token token);
    void post(const std::string& name, const void* object);

    // The process-wide centre.
    static NotificationCenter& defaultCenter();

private:
    struct Observer {
        Token token;
        std::string name;
        const void* object;
        Block block;
    };

    std::mutex mMutex;  // guards the two below
    std::vector<Observer> mObservers;
    Token mLastToken = 0;
};

// The sender of the workspace's notifications.
const void* sharedWorkspace();
// The shared workspace's centre (the process-wide centre). The first call starts the
// workspace's sleep and wake postings; make it on the thread that runs the Qt event loop.
NotificationCenter& workspaceNotificationCenter();

}  // namespace vel::platform::appkit
