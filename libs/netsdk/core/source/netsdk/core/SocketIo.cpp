/*
 * Runs the SDK's sockets on top of non-blocking system descriptors, from opening to retirement.
 * Records hang on the module's list, which changes under the global section; a killed record moves
 * to a second list and is not freed here. Addresses are translated on their way to and from the
 * system calls. Received data comes either from the record's packet queue, guarded by "inet-recv",
 * or straight from the descriptor. Code that needs both sections takes the global one first, and
 * that order must be kept to avoid a deadlock.
 */
#include <netsdk/core/SocketInternal.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

using tolm::detail::CritGuard;

namespace {

using socketdetail::module;

// Only compares the pointer and never reads through it, so it may be asked about a record that has
// since left the list. The caller holds the global section to keep the walk stable.
bool inList(const SocketModuleT* m, const SocketT* socket) {
    for (const SocketT* s = m->sockets; s != nullptr; s = s->next)
        if (s == socket) return true;
    return false;
}

std::int32_t store(SocketT* socket, std::int32_t result) {
    socket->lastError = result;
    return result;
}

// Reads errno on entry, so nothing that could change errno may run between the failing system call
// and this one.
std::int32_t translated(SocketT* socket, std::int32_t result) {
    return store(socket, SocketTranslateError(result, errno));
}

bool hasPort(const sockaddr_storage& address) { return socketdetail::portOf(address) != 0; }

bool isVirtualPort(const SocketModuleT* m, std::uint16_t port) {
    // An unbound socket has port 0; without this test it would match any zero slot in the table.
    if (port == 0) return false;
    for (std::uint16_t p : m->virtualPorts)
        if (p == port) return true;
    return false;
}

// The unused tail is cleared and a longer address is cut to the storage size. A null or empty
// address leaves all zeros.
void copyAddress(sockaddr_storage& to, const sockaddr* from, std::int32_t length) {
    std::memset(&to, 0, sizeof to);
    if (from == nullptr || length <= 0) return;
    std::memcpy(&to, from, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof to));
}

socklen_t lengthOf(const sockaddr_storage& address) {
    switch (address.ss_family) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    default: return sizeof address;
    }
}

// Opens a fresh descriptor for a datagram socket whose descriptor went bad,
// with its buffer sizes, local port and peer. Caller holds "lib-global" and
// "inet-recv".
bool recreate(SocketT* socket) {
    if (socket->fd >= 0) close(socket->fd);
    // If opening fails below, the record must not keep the old number, which the system may hand
    // out again for something else.
    socket->fd = -1;
    const std::int32_t fd = SocketOsOpen(socket->family, socket->type, socket->protocol);
    if (fd < 0) return false;
    // Stored before bind and connect are tried, so a descriptor that fails there still belongs to
    // the record and is closed with it or by the next attempt.
    socket->fd = fd;
    if (socket->recvBufferSize != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket->recvBufferSize, sizeof socket->recvBufferSize);
    if (socket->sendBufferSize != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket->sendBufferSize, sizeof socket->sendBufferSize);
    // The stored addresses are in the form the caller gave, so they are translated again here. An
    // address without a port was never set and is skipped.
    if (hasPort(socket->local)) {
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage system;
        socklen_t length;
        const sockaddr* address =
                socketdetail::toSystem(socket, reinterpret_cast<const sockaddr*>(&socket->local),
                                       static_cast<std::int32_t>(lengthOf(socket->local)), system, length);
        if (bind(fd, address, length) != 0) return false;
    }
    if (hasPort(socket->remote)) {
        sockaddr_storage system;
        socklen_t length;
        const sockaddr* address =
                socketdetail::toSystem(socket, reinterpret_cast<const sockaddr*>(&socket->remote),
                                       static_cast<std::int32_t>(lengthOf(socket->remote)), system, length);
        // A non-blocking connect that is still under way counts as success.
        if (connect(fd, address, length) != 0 && errno != EINPROGRESS) return false;
    }
    socket->invalidPolls = 0;
    return true;
}

}  // namespace

namespace socketdetail {

void callDataCallback(SocketT* socket) {
    if ((socket->callbackMask & kSocketCallbackOnData) == 0 || socket->callback == nullptr || socket->inCallback)
        return;
    // The flag stops recursion when the callback itself polls. SocketPoll makes this call while
    // holding the global section, so the callback runs inside it.
    socket->inCallback = true;
    socket->callback(socket, 0, socket->callbackData);
    socket->inCallback = false;
}

}  // namespace socketdetail

// Any family but AF_UNIX becomes AF_INET6. On failure the negative result is returned at once,
// with errno still describing it.
std::int32_t SocketOsOpen(std::int32_t family, std::int32_t type, std::int32_t protocol) {
    if (family != AF_UNIX) family = AF_INET6;
    // Born non-blocking: setting the flag afterwards would replace the descriptor's status flags.
    const int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) return fd;
    const int on = 1;
    const int off = 0;
#ifdef IPV6_HDRINCL
    if (type == SOCK_RAW && family != AF_UNIX) setsockopt(fd, IPPROTO_IPV6, IPV6_HDRINCL, &on, sizeof on);
#endif
    if (type == SOCK_DGRAM) {
        // Without this option the system refuses datagrams sent to a broadcast address.
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    }
    // With the IPv6-only option off, one socket also serves IPv4 peers, whose addresses appear in
    // IPv4-mapped form.
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    return fd;
}

SocketT* SocketOpen(std::int32_t descriptor, std::int32_t family, std::int32_t type, std::int32_t protocol,
                    std::int32_t state) {
    SocketModuleT* m = module();
    if (m == nullptr) return nullptr;
    if (family != AF_UNIX) family = AF_INET6;
    void* memory = vel::foundation::sdkMemAlloc(static_cast<std::int32_t>(sizeof(SocketT)), kTolmMemSocket, m->groupId,
                                                m->groupData);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, sizeof(SocketT));
    auto* socket = static_cast<SocketT*>(memory);
    socket->groupId = m->groupId;
    socket->groupData = m->groupData;
    socket->family = family;
    socket->type = type;
    socket->protocol = protocol;
    socket->state = static_cast<std::int8_t>(state);
    socket->fd = descriptor;
    socket->pollIndex = kSocketNotPolled;
    // No place in a poll set yet; 0 would be a real index.
    socket->recvIndex = 0xFFFFFFFF;
    // A failed open does not fail the call: the record is still returned with a negative
    // descriptor, and later operations such as SocketBind answer kSocketErrNoSocket.
    if (socket->fd < 0) socket->fd = SocketOsOpen(family, type, protocol);
    // Streams start with a queue size of 8, other types with 1; SocketBind raises the latter to 4
    // for a virtual port.
    socket->queue = SocketPacketQueueCreate(type == SOCK_STREAM ? 8 : 1, m->groupId, m->groupData);
    if (socket->queue == nullptr || TolmCritInit(&socket->recvCrit, "inet-recv") != 0) {
        if (socket->fd >= 0) close(socket->fd);
        SocketPacketQueueDestroy(socket->queue);
        vel::foundation::sdkMemFree(socket, kTolmMemSocket, m->groupId, m->groupData);
        return nullptr;
    }
    // Decides where SocketRecvfrom looks: the packet queue when set, the descriptor itself when
    // not. Streams and single-threaded modules read directly.
    socket->asyncRecv = (type == SOCK_DGRAM || type == SOCK_RAW) && !m->singleThreaded;
    socket->sendCallbacks = true;
    socket->verbosity = 1;
    socket->callbackTick = TolmGetTickMs();
    // Linking comes last, so that a thread walking the list under this section meets only fully
    // built records.
    const CritGuard global(nullptr);
    socket->next = m->sockets;
    m->sockets = socket;
    return socket;
}

SocketT* SocketCreate(std::int32_t family, std::int32_t type, std::int32_t protocol) {
    return SocketOpen(-1, family, type, protocol, 0);
}

SocketT* SocketImport(std::int32_t descriptor) {
    int type = 0;
    socklen_t size = sizeof type;
    // Doubles as a check of the descriptor: a number that is no open socket fails here, before a
    // record is allocated.
    if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return nullptr;
    SocketT* socket = SocketOpen(descriptor, AF_INET6, type, 0, 0);
    if (socket == nullptr) return nullptr;
    sockaddr_in local{};
    if (SocketStatus(socket, TolmFourCc("bind"), 0, &local, sizeof local) >= 0)
        copyAddress(socket->local, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof socket->remote;
    // An unconnected socket has no peer. The address is cleared so that a later recreate does not
    // try to connect to leftovers.
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&socket->remote), &length) != 0)
        std::memset(&socket->remote, 0, sizeof socket->remote);
    socket->imported = true;
    return socket;
}

// Gives up the record but leaves the descriptor open, as it belongs to whoever imported it.
// Sockets opened by the SDK are ignored and answer 0.
std::int32_t SocketRelease(SocketT* socket) {
    if (socket == nullptr || !socket->imported) return 0;
    return SocketKill(socket);
}

std::int32_t SocketClose(SocketT* socket) {
    if (socket == nullptr) return -1;
    // Remembered now because SocketKill sets the record's descriptor to -1.
    const std::int32_t fd = socket->fd;
    if (socket->type == SOCK_STREAM && fd >= 0) store(socket, SocketTranslateError(shutdown(fd, SHUT_WR), errno));
    if (SocketKill(socket) < 0) return -1;
    // Closed only after the record has let go of it; earlier, another thread could use the number
    // after the system had reused it.
    if (fd >= 0) close(fd);
    return 0;
}

// Retires a record in three steps: unlink it so no new walk finds it, empty it under "inet-recv",
// then put it on the killed list. The memory stays valid here, and the killed flag makes
// SocketRecvfrom refuse it.
std::int32_t SocketKill(SocketT* socket) {
    SocketModuleT* m = module();
    if (m == nullptr || socket == nullptr) return -1;
    {
        const CritGuard global(nullptr);
        SocketT** link = &m->sockets;
        while (*link != nullptr && *link != socket) link = &(*link)->next;
        // A record that is not listed, such as one already killed, is turned away, so it cannot
        // enter the killed list twice.
        if (*link == nullptr) return -1;
        // The record keeps its own link so that a walk standing on it can go on.
        *link = socket->next;
    }
    TolmLibIdleSync();
    {
        // SocketRecvfrom tests the queue pointer under this same section, so it sees either a
        // whole queue or null.
        const CritGuard hold(&socket->recvCrit);
        socket->fd = -1;
        socket->state = 0;
        SocketPacketQueueDestroy(socket->queue);
        socket->queue = nullptr;
        socket->fillSlot = nullptr;
    }
    const CritGuard global(nullptr);
    socket->killed = true;
    socket->nextKilled = m->killed;
    m->killed = socket;
    return 0;
}

std::int32_t SocketShutdown(SocketT* socket, std::int32_t how) {
    if (socket->type != SOCK_STREAM || socket->fd < 0) return store(socket, kSocketErrNoSocket);
    // The SDK counts from 1 where the system counts from 0: 1, 2 and 3 become SHUT_RD, SHUT_WR and
    // SHUT_RDWR. Other values pass through unchanged.
    int mode = how;
    if (how == 1) mode = SHUT_RD;
    else if (how == 2) mode = SHUT_WR;
    else if (how == 3) mode = SHUT_RDWR;
    return translated(socket, shutdown(socket->fd, mode));
}

std::int32_t SocketBind(SocketT* socket, const sockaddr* address, std::int32_t length) {
    SocketModuleT* m = module();
    if (socket->fd < 0 || m == nullptr) return store(socket, kSocketErrNoSocket);
    if (address == nullptr || length <= 0) return store(socket, kSocketErrOther);
    copyAddress(socket->local, address, length);
    const std::uint16_t port = socketdetail::portOf(socket->local);
    // A datagram socket bound to a virtual port gives up its descriptor. From then on it receives
    // from its queue, and its sends succeed only if a send callback takes them, since SocketSendto
    // finds no descriptor.
    if (socket->type == SOCK_DGRAM && isVirtualPort(m, port)) {
        // The receive thread and the list walks read the descriptor and the
        // flag under "lib-global".
        const CritGuard global(nullptr);
        const CritGuard hold(&socket->recvCrit);
        // Tested again under the sections, because another thread may have made the socket virtual
        // since the descriptor was checked above.
        if (socket->isVirtual && socket->virtualPort != 0) return store(socket, kSocketErrNoSocket);
        const std::int32_t fd = socket->fd;
        shutdown(fd, SHUT_RDWR);
        socket->fd = -1;
        close(fd);
        socket->queue = SocketPacketQueueResize(socket->queue, 4, socket->groupId, socket->groupData);
        socket->virtualPort = port;
        socket->isVirtual = true;
        return store(socket, 0);
    }
    sockaddr_storage system;
    socklen_t systemLength;
    const sockaddr* target = socketdetail::toSystem(socket, address, length, system, systemLength);
    const int result = bind(socket->fd, target, systemLength);
    // Port 0 lets the system choose, so the chosen address is read back; recreate needs the port
    // to bind to it again. This runs only after success, which leaves the errno of a failed bind
    // intact.
    if (result == 0 && socket->family != AF_UNIX && port == 0) {
        socklen_t size = sizeof socket->local;
        getsockname(socket->fd, reinterpret_cast<sockaddr*>(&socket->local), &size);
    }
    return translated(socket, result);
}

std::int32_t SocketConnect(SocketT* socket, const sockaddr* address, std::int32_t length) {
    if (socket->fd < 0) return store(socket, kSocketErrNoSocket);
    if (address == nullptr || length <= 0) return store(socket, kSocketErrOther);
    sockaddr_storage system;
    socklen_t systemLength;
    const sockaddr* target = socketdetail::toSystem(socket, address, length, system, systemLength);
    {
        const CritGuard global(nullptr);  // the receive thread reads the state under it
        socket->state = 0;
    }
    const int result = connect(socket->fd, target, systemLength);
    // Saved at once, as the calls below may overwrite errno before it is translated.
    const int error = errno;
    // EINPROGRESS is the usual answer of a non-blocking connect, so the peer is recorded then as
    // well and recreate can connect to it again.
    if (result == 0 || error == EINPROGRESS) copyAddress(socket->remote, address, length);
    if (result != 0 && error == EHOSTUNREACH && address->sa_family == AF_INET) {
        SocketModuleT* m = module();
        sockaddr_in four;
        std::memcpy(&four, address, sizeof four);
        // The null name matches by address alone, so the first cached name with the unreachable
        // address is dropped and its next lookup is not answered from that entry. The cache holds
        // host order, hence the ntohl.
        if (m != nullptr) HostnameCacheDel(m->cache, nullptr, ntohl(four.sin_addr.s_addr), m->verbosity);
    }
    return store(socket, SocketTranslateError(result, error));
}

std::int32_t SocketListen(SocketT* socket, std::int32_t backlog) {
    if (socket->fd < 0) return store(socket, kSocketErrNoSocket);
    return translated(socket, listen(socket->fd, backlog));
}

SocketT* SocketAccept(SocketT* socket, sockaddr* address, std::int32_t* length) {
    // Set in advance so that the early exits below report an error without storing one themselves;
    // success clears it at the end.
    socket->lastError = kSocketErrNoSocket;
    if (socket->fd < 0) return nullptr;
    // The peer address is optional, but a caller who wants it must pass a length that leaves room
    // for a whole sockaddr_in.
    if (address != nullptr && (length == nullptr || *length < static_cast<std::int32_t>(sizeof(sockaddr_in))))
        return nullptr;
    socket->readIndicator = 0;
    int fd;
    sockaddr_in6 peer{};
    socklen_t peerLength = sizeof peer;
    if (socket->family == AF_UNIX) {
        fd = accept4(socket->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } else if (socket->family == AF_INET6) {
        // On Linux an accepted descriptor does not inherit the listener's non-blocking flag, so it
        // is requested here.
        fd = accept4(socket->fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } else {
        return nullptr;
    }
    if (fd < 0) {
        translated(socket, fd);
        return nullptr;
    }
    // State 1, because an accepted connection is already established.
    SocketT* accepted = SocketOpen(fd, socket->family, socket->type, socket->protocol, 1);
    if (accepted == nullptr) {
        close(fd);
        return nullptr;
    }
    if (socket->family == AF_INET6) {
        copyAddress(accepted->remote, reinterpret_cast<const sockaddr*>(&peer), static_cast<std::int32_t>(peerLength));
        // Done even when the caller wants no address, so the map learns of the peer either way.
        socketdetail::mapAdd(reinterpret_cast<const sockaddr*>(&peer), static_cast<std::int32_t>(peerLength));
        if (address != nullptr) {
            sockaddr_in sdk;
            socketdetail::toSdk(reinterpret_cast<const sockaddr*>(&peer), peerLength, sdk);
            std::memcpy(address, &sdk, sizeof sdk);
            *length = sizeof sdk;
        }
    }
    socket->lastError = 0;
    return accepted;
}

std::int32_t SocketSendto(SocketT* socket, const void* data, std::int32_t length, std::int32_t flags,
                          const sockaddr* destination, std::int32_t destinationLength) {
    SocketModuleT* m = module();
    // A negative length would reach the system as a huge unsigned count and
    // send whatever memory follows the data.
    if (length < 0) return store(socket, kSocketErrOther);
    // Runs at most twice; the second round happens only after the descriptor has been replaced.
    // Send callbacks and throttling are then consulted again.
    for (int attempt = 0;; ++attempt) {
        if (socket->sendCallbacks && m != nullptr) {
            // A positive answer means a callback took the data and is returned as the sent count,
            // a negative one fails the send, and 0 lets it go on to the system.
            const std::int32_t taken =
                    SocketSendCallbackCall(&m->sendCallbacks, socket, socket->type, data, length, destination);
            if (taken < 0) return store(socket, kSocketErrOther);
            if (taken > 0) return store(socket, taken);
        }
        if (socket->fd < 0) return store(socket, kSocketErrNoSocket);
        const std::int32_t allowed = SocketRateThrottle(&socket->sendRate, socket->type, length, "send");
        // With 1200 bytes asked and 0 allowed, nothing is sent and the caller gets 0. An empty
        // datagram also has 0 allowed but must still go out, hence the length test.
        if (allowed == 0 && length != 0) return store(socket, 0);
        ssize_t sent;
        if (destination != nullptr) {
            sockaddr_storage system;
            socklen_t systemLength;
            const sockaddr* target =
                    socketdetail::toSystem(socket, destination, destinationLength, system, systemLength);
            // MSG_NOSIGNAL turns a broken pipe into an error result instead of a SIGPIPE, which by
            // default would end the process.
            sent = sendto(socket->fd, data, static_cast<std::size_t>(allowed), flags | MSG_NOSIGNAL, target,
                          systemLength);
        } else {
            sent = send(socket->fd, data, static_cast<std::size_t>(allowed), flags | MSG_NOSIGNAL);
        }
        const std::int32_t result = SocketTranslateError(static_cast<std::int32_t>(sent), errno);
        // Datagram and raw sockets can go on with a fresh descriptor. A stream would lose its
        // connection and a virtual socket has no descriptor, so neither is retried.
        if (result == kSocketErrPipe && attempt == 0 && socket->type != SOCK_STREAM && !socket->isVirtual) {
            bool ok;
            {
                const CritGuard global(nullptr);
                const CritGuard hold(&socket->recvCrit);
                ok = recreate(socket);
            }
            if (ok) continue;
        }
        SocketRateUpdate(&socket->sendRate, result, "send");
        return store(socket, result);
    }
}

// Returns what recvmsg returned: a byte count, 0, or -1 with errno left for the caller to
// translate. The source is written only when data arrived.
std::int32_t SocketRecvRaw(SocketT* socket, void* buffer, std::int32_t length, sockaddr* source,
                           std::int32_t* sourceLength) {
    if (socket->fd < 0) return store(socket, kSocketErrNoSocket);
    sockaddr_in6 name{};
    alignas(cmsghdr) unsigned char control[512];
    // A negative length becomes 0 instead of turning into a huge unsigned size.
    iovec vector{buffer, static_cast<std::size_t>(std::max(length, 0))};
    msghdr message{};
    message.msg_name = &name;
    message.msg_namelen = sizeof name;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // An imported descriptor may be in blocking mode; MSG_DONTWAIT keeps the read from waiting
    // there too.
    const ssize_t received = recvmsg(socket->fd, &message, MSG_DONTWAIT);
    if (received > 0 && source != nullptr) {
        sockaddr_in sdk;
        socketdetail::toSdk(reinterpret_cast<const sockaddr*>(&name), message.msg_namelen, sdk);
        socketdetail::stampTick(sdk, TolmGetTickMs());
        std::memcpy(source, &sdk, sizeof sdk);
        if (sourceLength != nullptr) *sourceLength = sizeof sdk;
    }
    return static_cast<std::int32_t>(received);
}

std::int32_t SocketRecvfrom(SocketT* socket, void* buffer, std::int32_t length, std::int32_t, sockaddr* source,
                            std::int32_t* sourceLength) {
    // Also clears the error bit, which lets SocketPoll include the socket in its set again.
    socket->readIndicator = 0;
    const std::int32_t allowed = SocketRateThrottle(&socket->recvRate, socket->type, length, "recv");
    if (allowed == 0 && length != 0) return store(socket, 0);
    if (socket->killed) return store(socket, kSocketErrNoSocket);
    std::int32_t result;
    if (socket->asyncRecv || socket->isVirtual) {
        const CritGuard hold(&socket->recvCrit);
        // The queue is gone when SocketKill ran after the killed test above.
        if (socket->queue == nullptr) {
            result = kSocketErrNoSocket;
        } else if (socket->type == SOCK_STREAM) {
            result = SocketPacketQueueRemStream(socket->queue, buffer, allowed);
        } else {
            // Each datagram brings its own sender, so taking one also updates the last source that
            // is copied out below.
            result = SocketPacketQueueRem(socket->queue, buffer, allowed, &socket->lastSource);
        }
        if (result > 0 && source != nullptr) {
            std::memcpy(source, &socket->lastSource, sizeof socket->lastSource);
            if (sourceLength != nullptr) *sourceLength = sizeof socket->lastSource;
        }
    } else if (socket->fd < 0) {
        // Not a system result: errno has nothing to say about it.
        result = kSocketErrNoSocket;
    } else {
        result = SocketRecvRaw(socket, buffer, allowed, source, sourceLength);
        // A plain 0 from the system is reported as kSocketErrClosed, which keeps it apart from the
        // 0 returned above for a throttled read.
        if (result < 0) result = SocketTranslateError(result, errno);
        else if (result == 0) result = kSocketErrClosed;
    }
    SocketRateUpdate(&socket->recvRate, result, "recv");
    return store(socket, result);
}

void SocketCallback(SocketT* socket, std::int32_t eventMask, std::int32_t periodMs, void* userData,
                    SocketCallbackT function) {
    // SocketPoll runs callbacks under the same section, so it never pairs a new function with old
    // user data.
    const CritGuard global(nullptr);
    socket->callbackMask = eventMask;
    socket->callbackPeriod = periodMs;
    socket->callbackCountdown = periodMs;
    // Dated back by one period, so a whole period appears to have passed already: at tick 5000
    // with a period of 1000 this gives 4000. Unsigned arithmetic keeps the difference right below
    // tick 1000 too.
    socket->callbackTick = TolmGetTickMs() - static_cast<std::uint32_t>(periodMs);
    socket->callbackData = userData;
    socket->callback = function;
}

void SocketPushHook(SocketT* socket, void* userData, SocketPushHookT function) {
    const CritGuard global(nullptr);
    socket->pushData = userData;
    socket->pushHook = function;
}

// Gathers descriptors under the global section, waits without it, then takes it again to mark
// sockets and run callbacks. With a list, only those sockets are polled, and the caller must keep
// them alive throughout.
std::int32_t SocketPoll(std::uint32_t timeoutNs, SocketT** list) {
    SocketModuleT* m = module();
    if (m == nullptr) return -1;
    pollfd fds[kSocketPollMax];
    SocketT* polled[kSocketPollMax];
    nfds_t count = 0;
    {
        const CritGuard global(nullptr);
        if (list != nullptr) {
            for (; list[count] != nullptr && count < static_cast<nfds_t>(kSocketPollMax); ++count) {
                polled[count] = list[count];
                fds[count] = {list[count]->fd, POLLIN, 0};
            }
        } else {
            for (SocketT* socket = m->sockets; socket != nullptr; socket = socket->next) {
                // Reset first, so that a socket skipped below does not keep its index from an
                // earlier poll.
                socket->pollIndex = kSocketNotPolled;
                // A socket with its error bit set would make poll return at once every time, so it
                // stays out until a read or accept clears the bit.
                if (socket->fd < 0 || (socket->readIndicator & kSocketReadError) != 0 ||
                    count >= static_cast<nfds_t>(kSocketPollMax))
                    continue;
                socket->pollIndex = static_cast<std::uint16_t>(count);
                polled[count] = socket;
                fds[count] = {socket->fd, POLLIN, 0};
                ++count;
            }
        }
    }
    // Whole milliseconds only: 1500000 ns waits 1 ms, and anything below 1000000 ns returns
    // without waiting.
    const int result = poll(fds, count, static_cast<int>(timeoutNs / 1000000));
    if (result > 0) {
        const CritGuard global(nullptr);
        for (nfds_t i = 0; i < count; ++i) {
            SocketT* socket = polled[i];
            // A socket may have been killed during the wait or by a callback earlier in this loop,
            // so membership is checked anew for each one.
            if (list == nullptr && !inList(m, socket)) continue;
            // Counting stops at 0x7F, because one more step would reach 0x80, the error bit.
            if ((fds[i].revents & POLLIN) != 0 && socket->readIndicator < 0x7F) ++socket->readIndicator;
            if ((fds[i].revents & (POLLERR | POLLHUP)) != 0) socket->readIndicator |= kSocketReadError;
            // The indicator outlasts a single poll, so unread data from an earlier round triggers
            // the callback again even if this socket had no new event.
            if (socket->readIndicator != 0) socketdetail::callDataCallback(socket);
        }
    }
    return result;
}
