// The socket layer's control and status selectors.
#include <netsdk/core/SocketInternal.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using tolm::detail::CritGuard;

namespace {

using socketdetail::module;

// The array parameter takes exactly four characters and the terminator, so a selector of another
// length doesn't compile.
constexpr std::int32_t sel(const char (&code)[5]) { return TolmFourCc(code); }

// Also records the result as the socket's last error, which the 'serr' status reports.
std::int32_t store(SocketT* socket, std::int32_t result) {
    socket->lastError = result;
    return result;
}

std::int32_t option(SocketT* socket, int level, int name, int value) {
    return SocketTranslateError(setsockopt(socket->fd, level, name, &value, sizeof value), errno);
}

// Poll time-outs are 32-bit nanosecond counts; larger asks are cut to the
// largest one rather than wrapped.
std::uint32_t nanoseconds(std::int64_t value, std::int64_t unit) {
    // With a unit of 1000000, a value of 4294 gives 4294000000 and fits, while 4295 would exceed
    // 4294967295 and is cut to it. Zero and negative values mean no waiting.
    if (value <= 0) return 0;
    const std::int64_t ns = value * unit;
    return ns > 0xFFFFFFFFll || ns / unit != value ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ns);
}

// Feeds a packet into the queue as if it had been received. The push hook sees it first, outside
// "inet-recv", and a nonzero answer means the hook has taken the packet: nothing is queued and the
// result is 0.
std::int32_t pushPacket(SocketT* socket, std::int32_t length, const void* data, const void* source) {
    if (socket->pushHook != nullptr &&
        socket->pushHook(socket, data, length, static_cast<const sockaddr*>(source), socket->pushData) != 0)
        return 0;
    std::int32_t result;
    {
        const CritGuard hold(&socket->recvCrit);
        if (length > kSocketPacketMax) return -1;
        // The queue gets an IPv4 address structure, so a non-null source must have at least
        // sizeof(sockaddr_in) readable bytes, whatever its declared type.
        sockaddr_in from{};
        if (source != nullptr) std::memcpy(&from, source, sizeof from);
        result = SocketPacketQueueAdd(socket->queue, data, length, source != nullptr ? &from : nullptr);
        if (result > 0) socket->readIndicator = 1;
    }
    if (result > 0) {
        // Taken only after "inet-recv" has been released. The receive thread and connectionState
        // enter "lib-global" first and "inet-recv" second; nesting them the other way round here
        // could deadlock.
        const CritGuard global(nullptr);
        socketdetail::callDataCallback(socket);
    }
    return result;
}

// The selectors above the killed check only touch stored state, the queue or the poll call and are
// accepted for a killed socket as well. Those below it are refused with kSocketErrNoSocket once
// the socket is killed.
std::int32_t socketControl(SocketT* socket, std::int32_t selector, std::int32_t value, void* pointer1, void* pointer2) {
    if (selector == sel("arcv")) {
        // The receive thread reads the flag under "lib-global".
        const CritGuard global(nullptr);
        socket->asyncRecv = value != 0;
        return 0;
    }
    if (selector == sel("maxr")) {
        // Zero lifts the limit. A smaller nonzero value than kSocketRateUnit is raised to it by
        // the next throttled stream transfer, and the status then reports the raised value.
        socket->recvRate.limit = static_cast<std::uint32_t>(value);
        return 0;
    }
    if (selector == sel("maxs")) {
        socket->sendRate.limit = static_cast<std::uint32_t>(value);
        return 0;
    }
    if (selector == sel("nidl")) {
        {
            const CritGuard global(nullptr);
            socket->callbackCountdown = value;
        }
        TolmLibIdleWake();
        return 0;
    }
    if (selector == sel("push")) return pushPacket(socket, value, pointer1, pointer2);
    if (selector == sel("poll") || selector == sel("poln")) {
        // The list ends with a null pointer. For a single socket 'poll' counts microseconds and
        // 'poln' nanoseconds, a thousand times finer than the same selectors on the module: a
        // value of 5 waits 5 microseconds here and 5 milliseconds there.
        SocketT* list[2] = {socket, nullptr};
        return SocketPoll(nanoseconds(value, selector == sel("poll") ? 1000 : 1), list);
    }
    if (selector == sel("spam")) {
        socket->verbosity = value;
        return 0;
    }
    if (selector == sel("scbk")) {
        socket->sendCallbacks = value != 0;
        return 0;
    }

    if (socket->killed) return kSocketErrNoSocket;
    if (selector == sel("nbio") || selector == sel("ndly")) {
        if (socket->type != SOCK_STREAM) return kSocketErrSelector;
        if (selector == sel("ndly")) return option(socket, IPPROTO_TCP, TCP_NODELAY, value);
        // The current flags are read first so that only O_NONBLOCK changes and the others survive.
        const int flags = fcntl(socket->fd, F_GETFL);
        if (flags < 0) return SocketTranslateError(flags, errno);
        return SocketTranslateError(fcntl(socket->fd, F_SETFL, value != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK),
                                    errno);
    }
    if (selector == sel("pdev") || selector == sel("plat") || selector == sel("plos")) {
        const CritGuard hold(&socket->recvCrit);
        return SocketPacketQueueControl(socket->queue, selector, value);
    }
    if (selector == sel("pque")) {
        // Resizing may replace the queue, so the pointer is swapped in the section the receive
        // thread holds while it fills a slot. The result is 0 even if there is no queue or its
        // capacity did not change.
        const CritGuard hold(&socket->recvCrit);
        if (socket->queue != nullptr)
            socket->queue = SocketPacketQueueResize(socket->queue, value, socket->groupId, socket->groupData);
        return 0;
    }
    if (selector == sel("radr")) return option(socket, SOL_SOCKET, SO_REUSEADDR, value);
    if (selector == sel("rbuf") || selector == sel("sbuf")) {
        const bool receive = selector == sel("rbuf");
        const std::int32_t result = option(socket, SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, value);
        // Remembers the size asked for, and only when the system accepted it; the kernel may use a
        // different one.
        if (result == 0) (receive ? socket->recvBufferSize : socket->sendBufferSize) = value;
        return result;
    }
    if (selector == sel("soli")) {
        // Lingering is always switched on, with value as the time in seconds. A value of 0 makes
        // close drop unsent data and reset a TCP connection.
        linger setting{1, value};
        return SocketTranslateError(setsockopt(socket->fd, SOL_SOCKET, SO_LINGER, &setting, sizeof setting), errno);
    }
    return kSocketErrSelector;
}

std::int32_t moduleControl(SocketModuleT* m, std::int32_t selector, std::int32_t value, void* pointer1,
                           void* pointer2) {
    if (selector == sel("+ip6"))
        return static_cast<std::int32_t>(socketdetail::mapAdd(static_cast<sockaddr*>(pointer1), value));
    if (selector == sel("-ip6") || selector == sel("~ip6")) {
        const CritGuard hold(&m->mapCrit);
        if (selector == sel("-ip6")) return SocketAddrMapRelease(&m->addrMap, static_cast<sockaddr*>(pointer1), value);
        return static_cast<std::int32_t>(SocketAddrMapRemap(&m->addrMap, static_cast<sockaddr*>(pointer1),
                                                            static_cast<sockaddr*>(pointer2), value));
    }
    if (selector == sel("conn")) {
        m->netStatus = sel("+onl");
        return 0;
    }
    if (selector == sel("disc")) {
        m->netStatus = sel("-off");
        return 0;
    }
    if (selector == sel("idle")) {
        // Only a single-threaded module does its idle work from this call; otherwise the selector
        // does nothing and still returns 0.
        if (m->singleThreaded) TolmLibIdleUpdate(0);
        return 0;
    }
    if (selector == sel("ipvp")) {
        m->ipv6Preference = value != 0 ? 1 : 0;
        return 0;
    }
    if (selector == sel("maxp")) {
        m->maxPacket = value;
        return 0;
    }
    // Here pointer1 is the caller's socket list, and the units are milliseconds for 'poll' and
    // microseconds for 'poln'.
    if (selector == sel("poll") || selector == sel("poln"))
        return SocketPoll(nanoseconds(value, selector == sel("poll") ? 1000000 : 1000),
                          static_cast<SocketT**>(pointer1));
    if (selector == sel("sdcb")) {
        auto function = reinterpret_cast<SocketSendCallbackT>(pointer1);
        // A nonzero value registers the pair of function and user data, zero removes it, so a
        // removal has to pass both pointers again.
        return value != 0 ? SocketSendCallbackAdd(&m->sendCallbacks, function, pointer2)
                          : SocketSendCallbackDel(&m->sendCallbacks, function, pointer2);
    }
    if (selector == sel("siga")) {
        // Signals collect in the module's set from call to call. A number outside 1 to 32 adds
        // nothing, but the set gathered so far is still applied. The mask belongs to the calling
        // thread and is inherited by threads it creates later.
        if (value >= 1 && value <= 32) sigaddset(&m->blocked, value);
        return pthread_sigmask(SIG_BLOCK, &m->blocked, nullptr) == 0 ? 0 : -1;
    }
    if (selector == sel("sigc")) {
        // Unblocks the whole collected set for the calling thread, then empties it so that the
        // next 'siga' starts afresh.
        const int result = pthread_sigmask(SIG_UNBLOCK, &m->blocked, nullptr);
        sigemptyset(&m->blocked);
        return result == 0 ? 0 : -1;
    }
    if (selector == sel("spam")) {
        m->verbosity = value;
        return 0;
    }
    if (selector == sel("vadd") || selector == sel("vdel")) {
        const bool add = selector == sel("vadd");
        const std::uint16_t port = static_cast<std::uint16_t>(value);
        // Zero marks a free entry in the port table, so it can't be added as a port. The cast
        // keeps the low 16 bits, which means 65536 is refused as well.
        if (add && port == 0) return kSocketErrSelector;
        for (std::uint16_t& slot : m->virtualPorts) {
            // Adding looks for a free entry and deleting for the port itself. A port added twice
            // takes two entries and needs two deletions; a full table or an unknown port ends in
            // kSocketErrSelector.
            if (slot == (add ? 0 : port)) {
                slot = add ? port : 0;
                return 0;
            }
        }
        return kSocketErrSelector;
    }
    return kSocketErrSelector;
}

// Reports the local address in IPv4 form whatever the socket really uses. A virtual socket has
// only its port to show, so its address stays zero; a real one is asked through getsockname, and a
// failure there is also kept as the last error.
std::int32_t bindStatus(SocketT* socket, void* buffer, std::int32_t length) {
    sockaddr_in sdk{};
    sdk.sin_family = AF_INET;
    if (socket->isVirtual) {
        sdk.sin_port = htons(socket->virtualPort);
    } else {
        sockaddr_storage local{};
        socklen_t size = sizeof local;
        if (getsockname(socket->fd, reinterpret_cast<sockaddr*>(&local), &size) != 0)
            return store(socket, SocketTranslateError(-1, errno));
        sdk.sin_port = htons(socketdetail::portOf(local));
        if (local.ss_family == AF_INET6 || local.ss_family == AF_INET) {
            const std::uint32_t address =
                    socketdetail::mapAdd(reinterpret_cast<sockaddr*>(&local), static_cast<std::int32_t>(size));
            if (address != kSocketAddrMapFail) sdk.sin_addr.s_addr = htonl(address);
        }
    }
    // A short buffer receives only the first bytes of the structure, and the result is still 0.
    if (buffer != nullptr && length > 0)
        std::memcpy(buffer, &sdk, std::min<std::size_t>(sizeof sdk, static_cast<std::size_t>(length)));
    return 0;
}

// The first group comes from stored settings and works for a killed socket too, apart from 'bind',
// which asks the system unless the socket is virtual.
std::int32_t socketStatus(SocketT* socket, std::int32_t selector, void* buffer, std::int32_t length) {
    if (selector == sel("bind")) return bindStatus(socket, buffer, length);
    if (selector == sel("fami")) return socket->family;
    if (selector == sel("maxr")) return static_cast<std::int32_t>(socket->recvRate.limit);
    if (selector == sel("maxs")) return static_cast<std::int32_t>(socket->sendRate.limit);
    if (selector == sel("virt")) return socket->isVirtual ? 1 : 0;

    if (socket->killed) return kSocketErrNoSocket;
    if (selector == sel("conn") || selector == sel("peer")) {
        // Smaller buffers are left zeroed. The outcome of getpeername is not passed on: an
        // unconnected socket also gives 0, with the zeros that SocketStatus wrote beforehand, so
        // the caller has to look at the address family.
        if (buffer != nullptr && length >= 128) {
            socklen_t size = static_cast<socklen_t>(length);
            getpeername(socket->fd, static_cast<sockaddr*>(buffer), &size);
        }
        return 0;
    }
    if (selector == sel("pdrp") || selector == sel("pmax") || selector == sel("pnum") || selector == sel("psiz")) {
        const CritGuard hold(&socket->recvCrit);
        return SocketPacketQueueStatus(socket->queue, selector);
    }
    // The rate is the one computed at the last accounted transfer or refused request; it does not
    // fall by itself while the socket is idle.
    if (selector == sel("ratr")) return static_cast<std::int32_t>(socket->recvRate.rate);
    if (selector == sel("rats")) return static_cast<std::int32_t>(socket->sendRate.rate);
    if (selector == sel("read")) return socket->readIndicator;
    if (selector == sel("serr")) return socket->lastError;
    if (selector == sel("sock")) return socket->fd;
    if (selector == sel("stat")) return socketdetail::connectionState(socket);
    return kSocketErrSelector;
}

// For several selectors value is the key: the address for '?ip6', the port for 'bind' and 'bndu',
// the entry index for 'sdcf' and 'sdcu'.
std::int32_t moduleStatus(SocketModuleT* m, std::int32_t selector, std::int32_t value, void* buffer,
                          std::int32_t length) {
    if (selector == sel("?ip6")) {
        sockaddr_in known{};
        known.sin_family = AF_INET;
        known.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(value));
        sockaddr_in6 six{};
        six.sin6_family = AF_INET6;
        bool found;
        {
            const CritGuard hold(&m->mapCrit);
            // Only addresses in the virtual range are looked up. The IPv6 form is written to a
            // local structure under the map section, so the copy to the caller can happen after it
            // is released.
            found = SocketAddrIsVirtual(static_cast<std::uint32_t>(value)) &&
                    SocketAddrMapLookup(&m->addrMap, reinterpret_cast<sockaddr*>(&six),
                                        reinterpret_cast<sockaddr*>(&known)) != nullptr;
        }
        if (found && buffer != nullptr && length >= static_cast<std::int32_t>(sizeof six))
            std::memcpy(buffer, &six, sizeof six);
        // Tells whether the address is known even when the buffer is absent or too small for the
        // IPv6 form.
        return found ? 1 : 0;
    }
    if (selector == sel("addr")) return -1;
    if (selector == sel("bind") || selector == sel("bndu")) {
        // The buffer receives the socket pointer itself, not an address.
        if (buffer == nullptr || length < static_cast<std::int32_t>(sizeof(SocketT*))) return -1;
        SocketT* found = nullptr;
        {
            const CritGuard global(nullptr);
            for (SocketT* socket = m->sockets; socket != nullptr && found == nullptr; socket = socket->next) {
                if (selector == sel("bndu") && socket->type != SOCK_DGRAM) continue;
                const std::uint16_t port =
                        socket->isVirtual ? socket->virtualPort : socketdetail::portOf(socket->local);
                // Port 0 means not bound and never matches. If several sockets share a port, the
                // first in the list wins; 'bndu' considers datagram sockets only.
                if (port != 0 && port == static_cast<std::uint16_t>(value)) found = socket;
            }
        }
        if (found == nullptr) return -1;
        std::memcpy(buffer, &found, sizeof found);
        return 0;
    }
    if (selector == sel("conn")) return m->netStatus;
    if (selector == sel("ethr") || selector == sel("macx")) {
        if (buffer == nullptr || length < 6) return -1;
        return socketdetail::macAddress(m, static_cast<unsigned char*>(buffer));
    }
    if (selector == sel("maxp")) return m->maxPacket;
    if (selector == sel("sdcf") || selector == sel("sdcu")) {
        // The caller must pass exactly 8 bytes, the size of the pointer copied out in a 64-bit
        // build, and an index within the table. Asking 'sdcf' and 'sdcu' with the same index gives
        // the two halves of one entry.
        if (buffer == nullptr || length != 8 || value < 0 || value >= kSocketSendCallbackMax) return -1;
        const SocketSendCallbackEntryT& entry = m->sendCallbacks.entries[value];
        if (selector == sel("sdcf")) {
            std::memcpy(buffer, &entry.function, sizeof entry.function);
        } else {
            std::memcpy(buffer, &entry.userData, sizeof entry.userData);
        }
        return 0;
    }
    if (selector == sel("spam")) return m->verbosity;
    return kSocketErrSelector;
}

}  // namespace

namespace socketdetail {

// Brings a stream's state up to date without waiting and returns it: 0 while connecting, 1 when
// connected, -1 when closed or failed. Other socket types always count as connected.
std::int32_t connectionState(SocketT* socket) {
    if (socket->type != SOCK_STREAM) return 1;
    const CritGuard global(nullptr);
    if (socket->state == 0 && socket->fd >= 0) {
        pollfd check{socket->fd, POLLOUT, 0};
        if (poll(&check, 1, 0) > 0) {
            // A failed connect can report writable together with an error, so the error is tested
            // first. The change to 1 matters beyond the answer, since the receive thread leaves
            // streams in any other state out of its poll set.
            if ((check.revents & (POLLERR | POLLHUP)) != 0) socket->state = -1;
            else if ((check.revents & POLLOUT) != 0) socket->state = 1;
        }
    }
    // With asynchronous receive this probe is skipped, because the receive thread finds the end of
    // the stream by reading.
    if (socket->state == 1 && socket->fd >= 0 && !socket->asyncRecv) {
        pollfd check{socket->fd, POLLIN, 0};
        if (poll(&check, 1, 0) > 0) {
            int available = 0;
            if ((check.revents & (POLLERR | POLLHUP)) != 0) {
                // Readable with no bytes available is how an orderly close by the peer shows up,
                // so the end is detected without consuming any data.
                socket->state = -1;
            } else if ((check.revents & POLLIN) != 0 && ioctl(socket->fd, FIONREAD, &available) == 0 &&
                       available == 0) {
                socket->state = -1;
                socket->lastError = kSocketErrClosed;
            }
        }
    }
    std::int32_t answer = socket->state;
    // Packets received before the close must still reach the reader. While any are queued the
    // answer is 1, although the stored state remains -1; once the queue is empty the caller sees
    // the close.
    if (answer == -1 && socket->asyncRecv) {
        const CritGuard hold(&socket->recvCrit);
        if (socket->queue != nullptr && socket->queue->count > 0) answer = 1;
    }
    return answer;
}

}  // namespace socketdetail

// A null socket addresses the module, where the same selector may have another meaning or unit.
// Without a module the result is -1.
std::int32_t SocketControl(SocketT* socket, std::int32_t selector, std::int32_t value, void* pointer1, void* pointer2) {
    if (socket == nullptr) {
        SocketModuleT* m = module();
        return m != nullptr ? moduleControl(m, selector, value, pointer1, pointer2) : -1;
    }
    return socketControl(socket, selector, value, pointer1, pointer2);
}

std::int32_t SocketStatus(SocketT* socket, std::int32_t selector, std::int32_t value, void* buffer,
                          std::int32_t length) {
    // Clears the whole buffer before any selector runs, so a failed or unknown one leaves zeros
    // instead of old contents. All length bytes must therefore be writable even if the selector
    // fills fewer.
    if (buffer != nullptr && length > 0) std::memset(buffer, 0, static_cast<std::size_t>(length));
    if (socket == nullptr) {
        SocketModuleT* m = module();
        return m != nullptr ? moduleStatus(m, selector, value, buffer, length) : -1;
    }
    return socketStatus(socket, selector, buffer, length);
}
