// The "SocketRecv" thread: polls every socket served by asynchronous receive
// and reads one packet per ready socket per cycle into its packet queue.
#include <netsdk/core/SocketInternal.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

using tolm::detail::CritGuard;

namespace {

// As an index this is never below a set's count, so a socket carrying it counts as not polled.
constexpr std::uint32_t kNotInSet = 0xFFFFFFFF;
constexpr int kCycleMs = 50;

// A poll set that grows with the number of sockets; it keeps its room
// between cycles, so a steady set of sockets allocates nothing.
struct PollSet {
    pollfd* fds = nullptr;
    SocketT** sockets = nullptr;
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;
};

// Doubles the room, starting at 64 entries. Both new arrays must exist before the old ones are
// freed, so a failed allocation leaves the set as it was and the socket that needed the room
// merely sits out this cycle.
bool grow(PollSet& set, const SocketModuleT* m) {
    const std::uint32_t capacity = set.capacity == 0 ? 64 : set.capacity * 2;
    auto* fds = static_cast<pollfd*>(vel::foundation::sdkMemAlloc(static_cast<std::int32_t>(capacity * sizeof(pollfd)),
                                                                  kTolmMemSocket, m->groupId, m->groupData));
    auto* sockets = static_cast<SocketT**>(vel::foundation::sdkMemAlloc(
            static_cast<std::int32_t>(capacity * sizeof(SocketT*)), kTolmMemSocket, m->groupId, m->groupData));
    if (fds == nullptr || sockets == nullptr) {
        vel::foundation::sdkMemFree(fds, kTolmMemSocket, m->groupId, m->groupData);
        vel::foundation::sdkMemFree(sockets, kTolmMemSocket, m->groupId, m->groupData);
        return false;
    }
    if (set.count != 0) {
        std::memcpy(fds, set.fds, set.count * sizeof(pollfd));
        std::memcpy(sockets, set.sockets, set.count * sizeof(SocketT*));
    }
    vel::foundation::sdkMemFree(set.fds, kTolmMemSocket, m->groupId, m->groupData);
    vel::foundation::sdkMemFree(set.sockets, kTolmMemSocket, m->groupId, m->groupData);
    set.fds = fds;
    set.sockets = sockets;
    set.capacity = capacity;
    return true;
}

void release(PollSet& set, const SocketModuleT* m) {
    vel::foundation::sdkMemFree(set.fds, kTolmMemSocket, m->groupId, m->groupData);
    vel::foundation::sdkMemFree(set.sockets, kTolmMemSocket, m->groupId, m->groupData);
    set = PollSet{};
}

// One read into a reserved slot. Caller holds "lib-global" and "inet-recv".
void readInto(SocketT* socket) {
    SocketPacketT* slot = SocketPacketQueueAlloc(socket->queue);
    socket->fillSlot = slot;
    std::int32_t received;
    int error = 0;
    if (socket->type == SOCK_STREAM) {
        iovec vector{slot->data, sizeof slot->data};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        received = static_cast<std::int32_t>(recvmsg(socket->fd, &message, MSG_DONTWAIT));
        // Saved at once, because later calls may overwrite errno before the result is judged.
        error = errno;
    } else {
        std::int32_t length = sizeof socket->lastSource;
        received = SocketRecvRaw(socket, slot->data, kSocketPacketMax, reinterpret_cast<sockaddr*>(&socket->lastSource),
                                 &length);
        error = errno;
    }
    socket->fillSlot = nullptr;
    if (received > 0) {
        slot->length = received;
        slot->tick = TolmGetTickMs();
        slot->source = socket->lastSource;
        socketdetail::callDataCallback(socket);
        return;
    }
    // End of stream, or a failure other than "nothing there after all".
    if (socket->type == SOCK_STREAM && (received == 0 || (error != EAGAIN && error != EINTR))) socket->state = -1;
    // Nothing was received, so the reserved slot goes back; left in place it would stay pending at
    // length -1 and block the packets behind it.
    SocketPacketQueueAllocUndo(socket->queue);
}

// A full queue keeps its socket out of the set, so unread data waits in the kernel instead of
// pushing out queued packets. A stream must be connected (state 1), and a descriptor that poll has
// twice called invalid is no longer tried.
bool wantsPoll(const SocketT* socket) {
    return socket->queue != nullptr && socket->queue->count < socket->queue->capacity && socket->fd >= 0 &&
           socket->invalidPolls <= 1 && !(socket->type == SOCK_STREAM && socket->state != 1);
}

// Alternates between two sets: one holds the results of the last poll while the other is built for
// the next. Each pass over the socket list therefore both reads the sockets that were ready and
// registers those to wait for. recvState is 1 while the loop runs, 2 once a stop is requested and
// 0 when the thread is done.
void recvThread(void* userData) {
    auto* m = static_cast<SocketModuleT*>(userData);
    char id[32];
    TolmThreadIdText(id, sizeof id);
    PollSet sets[2];
    int current = 0;
    m->recvState.store(1);
    while (m->recvState.load() == 1) {
        PollSet& previous = sets[current];
        current ^= 1;
        PollSet& next = sets[current];
        next.count = 0;

        {
            // Held for the walk over the list but not during poll, so other threads can use the
            // socket list while this one waits.
            const CritGuard global(nullptr);
            for (SocketT* socket = m->sockets; socket != nullptr; socket = socket->next) {
                if (socket->isVirtual || socket->fd < 0 || !socket->asyncRecv) continue;
                const CritGuard hold(&socket->recvCrit);
                const std::uint32_t index = socket->recvIndex;
                // The list may have changed during the poll, so a result counts only if index,
                // socket pointer and descriptor all still match; otherwise it could belong to a
                // socket that has since been closed or replaced.
                const bool wasPolled = index < previous.count && previous.sockets[index] == socket &&
                                       previous.fds[index].fd == socket->fd;
                const short events = wasPolled ? previous.fds[index].revents : 0;
                // An error or hang-up is read too: the read takes a pending error
                // off the socket or finds the end of the stream, where leaving it
                // would make every poll return at once.
                if ((events & (POLLIN | POLLERR | POLLHUP)) != 0 && socket->queue != nullptr &&
                    socket->queue->count < socket->queue->capacity) {
                    readInto(socket);
                } else if ((events & POLLNVAL) != 0 && socket->invalidPolls < 255) {
                    ++socket->invalidPolls;
                }
                socket->recvIndex = kNotInSet;
                // The set grows only when a socket really needs the room. If that fails, recvIndex
                // stays kNotInSet and the next cycle tries again.
                if (wantsPoll(socket) && (next.count < next.capacity || grow(next, m))) {
                    socket->recvIndex = next.count;
                    next.sockets[next.count] = socket;
                    next.fds[next.count] = {socket->fd, POLLIN, 0};
                    ++next.count;
                }
            }
        }

        if (next.count == 0) {
            // The wait is bounded in both branches, so new sockets and a stop request are noticed
            // within about one cycle. Sleeping after a failed poll keeps the loop from spinning.
            TolmSleepMs(kCycleMs);
        } else if (poll(next.fds, next.count, kCycleMs) < 0) {
            TolmSleepMs(kCycleMs);
        }
    }
    release(sets[0], m);
    release(sets[1], m);
    // Stored last, because stopRecvThread returns as soon as it sees 0; by then both sets have
    // been freed.
    m->recvState.store(0);
}

}  // namespace

namespace socketdetail {

// Returns only after the thread has set recvState to 1, so a stop that follows directly finds it
// running. If the thread can't be created, the state stays 0 and a later stop returns at once.
void startRecvThread(SocketModuleT* m) {
    m->recvState.store(0);
    const TolmThreadConfig config{m->priority, m->affinity, "SocketRecv", m->verbosity};
    if (TolmThreadCreate(recvThread, m, &config) != 0) return;
    while (m->recvState.load() == 0) TolmSleepUs(100);
}

// Only the caller that changes 1 to 2 waits for the thread to end; with no thread running the
// exchange fails and nothing happens. Don't call it while holding "lib-global": the thread takes
// that section in each cycle and could not finish.
void stopRecvThread(SocketModuleT* m) {
    std::int32_t running = 1;
    if (!m->recvState.compare_exchange_strong(running, 2)) return;
    while (m->recvState.load() > 0) TolmSleepMs(1);
}

}  // namespace socketdetail
