#pragma once

// The workspace's did-mount and did-unmount notifications on Linux: a thread waits for the
// kernel to flag a change of /proc/self/mountinfo (POLLPRI), reads the table again and compares
// it with its last copy. It sees the process's own mount namespace.

#include <vel/platform/NotificationCenter.h>

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace vel::platform::appkit {

inline constexpr const char kNSWorkspaceDidMountNotification[] = "NSWorkspaceDidMountNotification";
inline constexpr const char kNSWorkspaceDidUnmountNotification[] = "NSWorkspaceDidUnmountNotification";

struct MountTableChange {
    size_t mounted = 0;    // entries new since the last copy
    size_t unmounted = 0;  // entries gone since the last copy
};

// The mount ids (the first field) of a mountinfo text. A remount keeps its id, so changed
// options are neither a mount nor an unmount.
std::set<unsigned long> mountIdsOfTable(const std::string& mountinfo);
MountTableChange compareMountTables(const std::set<unsigned long>& before, const std::set<unsigned long>& after);

class MountTableWatcher {
public:
    using Callback = std::function<void(const MountTableChange&)>;

    // Reads the first copy before it returns, so any later change is reported. The callback
    // runs on the watcher's thread, once for every change that mounted or unmounted something.
    explicit MountTableWatcher(Callback callback, std::string path = "/proc/self/mountinfo");
    // Stops and joins the thread.
    ~MountTableWatcher();
    MountTableWatcher(const MountTableWatcher&) = delete;
    MountTableWatcher& operator=(const MountTableWatcher&) = delete;

    // False when the table could not be opened or the thread not started: nothing is reported.
    bool watching() const { return mThread.joinable(); }

private:
    void run();
    bool readTable(std::set<unsigned long>& ids) const;

    Callback mCallback;
    int mTableFd = -1;
    int mStopFd = -1;               // an eventfd: written once to end the thread
    std::set<unsigned long> mLast;  // watcher thread only (after the constructor)
    std::thread mThread;
};

// Starts, once per process, the watcher that posts kNSWorkspaceDidMountNotification and
// kNSWorkspaceDidUnmountNotification (sender sharedWorkspace(), one posting for each entry)
// into the process-wide centre, and returns that centre. Any thread may call it; unlike
// workspaceNotificationCenter() it starts no sleep and wake postings. The watcher stops at exit.
NotificationCenter& startMountNotifications();
// Whether the process-wide watcher runs (false before startMountNotifications).
bool mountNotificationsWatching();

}  // namespace vel::platform::appkit
