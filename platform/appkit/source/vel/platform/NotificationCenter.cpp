/*
 * Keeps observers in a list in the order they were added and delivers postings to them
 * synchronously. A posting picks its blocks under the lock and calls them after releasing it. The
 * workspace's sleep source posts into the same process-wide centre as everyone else.
 */
#include <vel/platform/NotificationCenter.h>

#include <vel/platform/Logind.h>

namespace vel::platform::appkit {

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, const void* object, Block block) {
    std::lock_guard lock(mMutex);
    // Counting up first makes the first token 1, which leaves 0 free to mean none.
    const Token token = ++mLastToken;
    mObservers.push_back(Observer{token, name, object, std::move(block)});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    Block dropped;  // destroyed after the lock is released
    std::lock_guard lock(mMutex);
    for (auto it = mObservers.begin(); it != mObservers.end(); ++it) {
        if (it->token == token) {
            // Destroying a block can run destructors of what it captured; if those called the
            // centre with the lock held, they would deadlock.
            dropped = std::move(it->block);
            mObservers.erase(it);
            return;
        }
    }
}

void NotificationCenter::post(const std::string& name, const void* object) {
    std::vector<Block> blocks;
    {
        std::lock_guard lock(mMutex);
        for (const Observer& observer : mObservers) {
            if (observer.name == name && (observer.object == nullptr || observer.object == object)) {
                // The copy keeps a block alive if its observer is removed meanwhile, so that
                // observer may still get this posting.
                blocks.push_back(observer.block);
            }
        }
    }
    const Notification notification{name, object};
    for (const Block& block : blocks) block(notification);
}

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

const void* sharedWorkspace() {
    // Only the address matters: it identifies the sender.
    static const char workspace = 0;
    return &workspace;
}

NotificationCenter& workspaceNotificationCenter() {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Lives as long as the process, as the system's workspace does.
    static logind::SleepSignal* const sleepSource = new logind::SleepSignal([&center](bool start) {
        center.post(start ? kNSWorkspaceWillSleepNotification : kNSWorkspaceDidWakeNotification, sharedWorkspace());
    });
    (void)sleepSource;
    return center;
}

}  // namespace vel::platform::appkit
