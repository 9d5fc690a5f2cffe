/*
 * Turns changes of the mount table into callbacks and, for the process-wide watcher, into
 * notifications. The constructor takes a first set of mount ids and then starts the thread, which
 * sleeps in poll on the table and on an eventfd. Each wake-up for the table reads it whole,
 * compares its ids with the last set and reports the difference. The destructor writes the eventfd
 * and joins before it closes either descriptor, so the thread does not poll a closed one.
 */
#include <vel/platform/MountTableWatcher.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vel::platform::appkit {

namespace {

std::atomic<bool> gWatching{false};

}  // namespace

std::set<unsigned long> mountIdsOfTable(const std::string& mountinfo) {
    std::set<unsigned long> ids;
    size_t start = 0;
    while (start < mountinfo.size()) {
        size_t end = mountinfo.find('\n', start);
        if (end == std::string::npos) end = mountinfo.size();
        const std::string line = mountinfo.substr(start, end - start);
        char* after = nullptr;
        const unsigned long id = std::strtoul(line.c_str(), &after, 10);
        // Accepts a number only when a space or the line's end follows it: "22 1 8:1" and "7" give
        // ids, while "x 1", "22:1" and an empty line are skipped.
        if (after != line.c_str() && (*after == ' ' || *after == '\0')) ids.insert(id);
        start = end + 1;
    }
    return ids;
}

MountTableChange compareMountTables(const std::set<unsigned long>& before, const std::set<unsigned long>& after) {
    MountTableChange change;
    // Each comparison adds 0 or 1. From {22, 25} to {22, 26}, id 26 counts as mounted here and id
    // 25 as unmounted below.
    for (unsigned long id : after) change.mounted += before.count(id) == 0;
    for (unsigned long id : before) change.unmounted += after.count(id) == 0;
    return change;
}

MountTableWatcher::MountTableWatcher(Callback callback, std::string path) : mCallback(std::move(callback)) {
    // The kernel flags changes made after this open, read or not.
    mTableFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mTableFd < 0) return;
    mStopFd = ::eventfd(0, EFD_CLOEXEC);
    // Leaving early starts no thread, so watching() stays false; the destructor still closes
    // whatever was opened.
    if (mStopFd < 0 || !readTable(mLast)) return;
    mThread = std::thread([this] { run(); });
}

MountTableWatcher::~MountTableWatcher() {
    if (mThread.joinable()) {
        const uint64_t one = 1;
        while (::write(mStopFd, &one, sizeof one) < 0 && errno == EINTR) {}
        mThread.join();
    }
    if (mStopFd >= 0) ::close(mStopFd);
    if (mTableFd >= 0) ::close(mTableFd);
}

bool MountTableWatcher::readTable(std::set<unsigned long>& ids) const {
    std::string text;
    char buffer[8192];
    off_t offset = 0;
    for (;;) {
        // The explicit offset starts each reading at the top of the table without moving the
        // descriptor's file position.
        const ssize_t n = ::pread(mTableFd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    ids = mountIdsOfTable(text);
    return true;
}

void MountTableWatcher::run() {
    ::pthread_setname_np(::pthread_self(), "MountTableWatch");
    for (;;) {
        pollfd fds[2] = {{mTableFd, POLLPRI, 0}, {mStopFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // Stop is tested before the table, so a change flagged together with the stop is not
        // reported.
        if (ready < 0 || (fds[1].revents & POLLIN) != 0 || ((fds[0].revents | fds[1].revents) & POLLNVAL) != 0) return;
        if ((fds[0].revents & (POLLPRI | POLLERR)) == 0) continue;
        std::set<unsigned long> now;
        if (!readTable(now)) return;
        const MountTableChange change = compareMountTables(mLast, now);
        mLast.swap(now);
        // Several changes between two readings arrive as one callback; an entry that came and went
        // in between is not seen.
        if ((change.mounted != 0 || change.unmounted != 0) && mCallback) mCallback(change);
    }
}

NotificationCenter& startMountNotifications() {
    // The centre is made first, so it outlives the watcher at exit.
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // The static is built by the first call alone, even when threads race. Within one change the
    // unmounts are posted before the mounts.
    static MountTableWatcher watcher([&center](const MountTableChange& change) {
        for (size_t i = 0; i < change.unmounted; ++i)
            center.post(kNSWorkspaceDidUnmountNotification, sharedWorkspace());
        for (size_t i = 0; i < change.mounted; ++i) center.post(kNSWorkspaceDidMountNotification, sharedWorkspace());
    });
    gWatching = watcher.watching();
    return center;
}

bool mountNotificationsWatching() { return gWatching; }

}  // namespace vel::platform::appkit
