#include <vel/platform/kqueue/Kqueue.h>

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vel::platform {
namespace {

// What one descriptor has in the epoll set. The generation tells a registration apart from an
// earlier one under the same number: a descriptor closed while a forked child still holds it
// stays in the epoll set, and its events must not be taken for those of the number's new file.
struct Registration {
    bool read = false;
    bool write = false;
    void* readData = nullptr;
    void* writeData = nullptr;
    uint32_t mask = 0;  // 0: not in the epoll set
    uint32_t generation = 0;
};

struct Queue {
    // Held while the table changes, never across the wait.
    std::mutex mutex;
    std::unordered_map<int, Registration> fds;  // guarded by mutex
    uint32_t nextGeneration = 1;                // guarded by mutex
    // Used by the one thread that waits on the queue.
    std::vector<epoll_event> ready;
};

// Every queue by its descriptor. Never destroyed: a detached loop thread may still close its
// queue while the process runs its exit handlers.
struct Queues {
    std::mutex mutex;
    std::unordered_map<int, std::shared_ptr<Queue>> byFd;  // guarded by mutex
};

Queues& queues() {
    static Queues* const all = new Queues;
    return *all;
}

std::shared_ptr<Queue> findQueue(int kq) {
    Queues& all = queues();
    std::lock_guard lock(all.mutex);
    auto it = all.byFd.find(kq);
    return it == all.byFd.end() ? nullptr : it->second;
}

struct Wanted {
    bool read = false;
    bool write = false;
    void* readData = nullptr;
    void* writeData = nullptr;
    // Indexes of the changes naming the descriptor, for their error events.
    std::vector<size_t> changes;
};

uint64_t epollData(uint32_t generation, int fd) { return (uint64_t(generation) << 32) | uint32_t(fd); }

int control(int epfd, int op, int fd, uint32_t mask, uint64_t data) {
    epoll_event event{};
    event.events = mask;
    event.data.u64 = data;
    return epoll_ctl(epfd, op, fd, &event) == 0 ? 0 : errno;
}

int timeoutMs(const struct timespec* timeout) {
    if (timeout == nullptr) return -1;
    if (timeout->tv_sec < 0 || timeout->tv_nsec < 0) return 0;
    // Rounded up: a loop woken early would only go round again.
    const long long ms = (long long)timeout->tv_sec * 1000 + (timeout->tv_nsec + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

}  // namespace

int kqueue() {
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return -1;
    Queues& all = queues();
    std::lock_guard lock(all.mutex);
    all.byFd[fd] = std::make_shared<Queue>();
    return fd;
}

int closeKqueue(int kq) {
    {
        Queues& all = queues();
        std::lock_guard lock(all.mutex);
        all.byFd.erase(kq);
    }
    return ::close(kq);
}

int closeDescriptor(int fd) {
    {
        Queues& all = queues();
        std::lock_guard lock(all.mutex);
        for (auto& [kq, queue] : all.byFd) {
            std::lock_guard queueLock(queue->mutex);
            auto it = queue->fds.find(fd);
            if (it == queue->fds.end()) continue;
            if (it->second.mask != 0) (void)control(kq, EPOLL_CTL_DEL, fd, 0, 0);
            queue->fds.erase(it);
        }
    }
    return ::close(fd);
}

int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist, int nevents,
           const struct timespec* timeout) {
    const std::shared_ptr<Queue> queue = findQueue(kq);
    if (!queue || nchanges < 0 || nevents < 0) {
        errno = queue ? EINVAL : EBADF;
        return -1;
    }
    std::unique_lock lock(queue->mutex);

    // The interest the change list states, in the order descriptors first appear.
    std::unordered_map<int, Wanted> wanted;
    std::vector<int> order;
    std::vector<std::pair<size_t, int>> refused;  // change index, errno
    for (int i = 0; i < nchanges; ++i) {
        const struct kevent& change = changelist[i];
        if (change.filter != EVFILT_READ && change.filter != EVFILT_WRITE) {
            refused.emplace_back(i, EINVAL);
            continue;
        }
        const int fd = static_cast<int>(change.ident);
        auto [it, added] = wanted.try_emplace(fd);
        if (added) order.push_back(fd);
        Wanted& w = it->second;
        const bool on = (change.flags & EV_DELETE) == 0 && (change.flags & EV_DISABLE) == 0;
        if (change.filter == EVFILT_READ) {
            w.read = on;
            w.readData = change.udata;
        } else {
            w.write = on;
            w.writeData = change.udata;
        }
        w.changes.push_back(i);
    }

    for (auto it = queue->fds.begin(); it != queue->fds.end();) {
        if (wanted.count(it->first) == 0) {
            // A closed descriptor is gone from the set already (EBADF) or its number now names
            // another file (ENOENT); either way nothing is left to remove.
            if (it->second.mask != 0) (void)control(kq, EPOLL_CTL_DEL, it->first, 0, 0);
            it = queue->fds.erase(it);
        } else {
            ++it;
        }
    }

    for (int fd : order) {
        const Wanted& w = wanted[fd];
        const uint32_t mask = (w.read ? EPOLLIN | EPOLLRDHUP : 0u) | (w.write ? EPOLLOUT : 0u);
        auto existing = queue->fds.find(fd);
        if (mask == 0) {
            if (existing != queue->fds.end()) {
                if (existing->second.mask != 0) (void)control(kq, EPOLL_CTL_DEL, fd, 0, 0);
                queue->fds.erase(existing);
            }
            continue;
        }
        Registration reg = existing != queue->fds.end() ? existing->second : Registration{};
        int error = 0;
        if (reg.mask == 0) {
            reg.generation = queue->nextGeneration++;
            error = control(kq, EPOLL_CTL_ADD, fd, mask, epollData(reg.generation, fd));
            if (error == EEXIST) error = control(kq, EPOLL_CTL_MOD, fd, mask, epollData(reg.generation, fd));
        } else {
            // Modified every call: the number may name a new file since the last one.
            error = control(kq, EPOLL_CTL_MOD, fd, mask, epollData(reg.generation, fd));
            if (error == ENOENT) {
                reg.generation = queue->nextGeneration++;
                error = control(kq, EPOLL_CTL_ADD, fd, mask, epollData(reg.generation, fd));
            }
        }
        if (error != 0) {
            for (size_t i : w.changes) refused.emplace_back(i, error);
            if (existing != queue->fds.end()) queue->fds.erase(existing);
            continue;
        }
        reg.read = w.read;
        reg.write = w.write;
        reg.readData = w.readData;
        reg.writeData = w.writeData;
        reg.mask = mask;
        queue->fds[fd] = reg;
    }

    if (!refused.empty()) {
        // As kqueue: refused changes are reported at once, without waiting for events.
        if (nevents == 0) {
            errno = refused.front().second;
            return -1;
        }
        int stored = 0;
        for (const auto& [index, error] : refused) {
            if (stored == nevents) break;
            struct kevent& out = eventlist[stored++];
            out = changelist[index];
            out.flags = EV_ERROR;
            out.data = error;
        }
        return stored;
    }
    if (nevents == 0) return 0;

    queue->ready.resize(static_cast<size_t>(nevents));
    lock.unlock();
    const int n = epoll_wait(kq, queue->ready.data(), nevents, timeoutMs(timeout));
    if (n < 0) return -1;
    // Descriptors closed meanwhile are gone from the table: their events are dropped.
    lock.lock();

    int stored = 0;
    auto store = [&](int fd, int16_t filter, uint16_t flags, void* data) {
        if (stored == nevents) return;
        struct kevent& out = eventlist[stored++];
        out = {};
        out.ident = static_cast<uintptr_t>(fd);
        out.filter = filter;
        out.flags = flags;
        out.udata = data;
    };
    for (int i = 0; i < n; ++i) {
        const uint64_t data = queue->ready[i].data.u64;
        const int fd = static_cast<int>(uint32_t(data));
        auto it = queue->fds.find(fd);
        if (it == queue->fds.end() || it->second.generation != uint32_t(data >> 32)) continue;
        const Registration& reg = it->second;
        const uint32_t m = queue->ready[i].events;
        // An error is readable and writable with end of file: read or SO_ERROR names it.
        const uint16_t eof = (m & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) ? EV_EOF : 0;
        if (reg.read && (m & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR))) {
            store(fd, EVFILT_READ, eof, reg.readData);
        }
        if (reg.write && (m & (EPOLLOUT | EPOLLHUP | EPOLLERR))) store(fd, EVFILT_WRITE, eof, reg.writeData);
    }
    return stored;
}

}  // namespace vel::platform
