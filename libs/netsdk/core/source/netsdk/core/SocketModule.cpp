/*
 * Sets up and tears down the one module state that the socket layer shares, and runs its periodic
 * work. SocketModuleCreate builds the state and publishes it through an atomic pointer, which
 * module() hands out, or null when there is none. The address helpers wrap the IPv6 map in its
 * critical section and convert between system and SDK forms. SocketIdle drives idlePass, which
 * calls due socket callbacks, frees killed sockets, expires cached names and purges lookup
 * records. SocketModuleDestroy goes in a set order: lookups, idle handler, receive thread,
 * sockets, then the state itself.
 */
#include <netsdk/core/SocketInternal.h>

#include <netsdk/core/TolmString.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <new>
#include <pthread.h>

using tolm::detail::CritGuard;
using tolm::detail::CritMode;

namespace {

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// fields written before it was stored.
std::atomic<SocketModuleT*> gModule{nullptr};

// 'ethr' interface; empty: the first up, non-loopback one.
char gLinkInterface[IF_NAMESIZE] = {};
// Guards the interface name and the cached hardware address. Created by the first
// SocketModuleCreate and left in place by SocketModuleDestroy, like the name it guards.
TolmCritT gLinkCrit = nullptr;

// Upper limit in milliseconds for the hint that an idle pass returns.
constexpr std::int32_t kIdleHintMaxMs = 1000;

std::int32_t idlePass(SocketModuleT* m, bool wait);

void destroyState(SocketModuleT* state) {
    // Group id and data are copied out first, because they live in the state that is about to be
    // destroyed and are needed to free it.
    const std::int32_t groupId = state->groupId;
    void* groupData = state->groupData;
    state->~SocketModuleT();
    vel::foundation::sdkMemFree(state, kTolmMemSocket, groupId, groupData);
}

// A second guard behind MSG_NOSIGNAL: a write to a closed stream must never
// end the process.
void ignoreSigpipe() {
    struct sigaction current {};
    // The disposition is process-wide, so it is changed only while it is still the default; a
    // handler installed by the application stays.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
}

}  // namespace

namespace socketdetail {

SocketModuleT* module() { return gModule.load(std::memory_order_acquire); }

std::uint32_t mapAdd(const sockaddr* address, std::int32_t length) {
    SocketModuleT* m = module();
    if (m == nullptr) return kSocketAddrMapFail;
    const CritGuard hold(&m->mapCrit);
    return SocketAddrMapAdd(&m->addrMap, address, length);
}

// For addresses met again and again, such as packet sources. A known host gives its virtual
// address without a new reference; only the first sighting adds an entry, so receiving from a host
// a thousand times leaves refs at 1, where mapAdd would have raised it each time.
std::uint32_t mapNote(const sockaddr* address, std::int32_t length) {
    SocketModuleT* m = module();
    if (m == nullptr) return kSocketAddrMapFail;
    const CritGuard hold(&m->mapCrit);
    sockaddr_in known{};
    known.sin_family = AF_INET;
    if (SocketAddrMapLookup(&m->addrMap, reinterpret_cast<sockaddr*>(&known), address) != nullptr)
        return ntohl(known.sin_addr.s_addr);
    return SocketAddrMapAdd(&m->addrMap, address, length);
}

const sockaddr* mapTranslate(sockaddr* out, const sockaddr* in, std::int32_t* length) {
    SocketModuleT* m = module();
    if (m == nullptr) {
        // Without a module an empty map still serves: wildcards and IPv4-mapped addresses need no
        // table, and virtual ones are simply not found.
        SocketAddrMapT empty{};
        return SocketAddrMapTranslate(&empty, out, in, length);
    }
    const CritGuard hold(&m->mapCrit);
    return SocketAddrMapTranslate(&m->addrMap, out, in, length);
}

// Gives the address to pass to a system call: the IPv6 form in out, or the caller's own pointer
// where nothing was translated. out has to live as long as the result is used.
const sockaddr* toSystem(const SocketT* socket, const sockaddr* address, std::int32_t length, sockaddr_storage& out,
                         socklen_t& outLength) {
    outLength = static_cast<socklen_t>(length);
    if (address == nullptr || socket->family == AF_UNIX || address->sa_family == AF_UNIX) return address;
    std::memset(&out, 0, sizeof out);
    // The family preset here is what tells the translation to produce IPv6.
    out.ss_family = AF_INET6;
    std::int32_t size = length;
    const sockaddr* result = mapTranslate(reinterpret_cast<sockaddr*>(&out), address, &size);
    if (result == nullptr) return address;
    // An untranslated address keeps the caller's length.
    outLength = static_cast<socklen_t>(result == address ? length : size);
    return result;
}

void toSdk(const sockaddr* source, socklen_t length, sockaddr_in& out) {
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    if (source == nullptr) return;
    if (source->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 six;
        std::memcpy(&six, source, sizeof six);
        out.sin_port = six.sin6_port;
        // Real IPv6 hosts go through mapNote, so that a new one gets an entry. Mapped and wildcard
        // addresses need none and are only translated.
        if (!IN6_IS_ADDR_V4MAPPED(&six.sin6_addr) && !IN6_IS_ADDR_UNSPECIFIED(&six.sin6_addr)) {
            const std::uint32_t virt = mapNote(source, sizeof six);
            if (virt != kSocketAddrMapFail) out.sin_addr.s_addr = htonl(virt);
            return;
        }
        sockaddr_in four{};
        four.sin_family = AF_INET;
        std::int32_t size = sizeof four;
        if (mapTranslate(reinterpret_cast<sockaddr*>(&four), source, &size) == reinterpret_cast<sockaddr*>(&four))
            out = four;
        return;
    }
    if (source->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        std::memcpy(&out, source, sizeof out);
        std::memset(out.sin_zero, 0, sizeof out.sin_zero);
    }
}

std::uint16_t portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    return 0;
}

// Stores the tick in the first four bytes of sin_zero, highest byte first: 0x01020304 becomes 1,
// 2, 3, 4 whatever the machine's byte order.
void stampTick(sockaddr_in& address, std::uint32_t tick) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(tick >> 24), static_cast<unsigned char>(tick >> 16),
                                    static_cast<unsigned char>(tick >> 8), static_cast<unsigned char>(tick)};
    std::memcpy(address.sin_zero, bytes, sizeof bytes);
}

std::int32_t macAddress(SocketModuleT* m, unsigned char* out) {
    const CritGuard hold(&gLinkCrit);
    if (!m->macCached) {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
                // On Linux the AF_PACKET entries are the ones that carry a hardware address; the
                // same interface is listed again for its IP addresses, and those are passed over.
                if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
                const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
                if (link->sll_halen != 6) continue;
                // A chosen name has to match exactly and is taken even if the interface is down;
                // the up and non-loopback tests apply only when no name is set.
                const bool wanted = gLinkInterface[0] != 0 ? std::strcmp(entry->ifa_name, gLinkInterface) == 0
                                                           : (entry->ifa_flags & IFF_UP) != 0 &&
                                                                     (entry->ifa_flags & IFF_LOOPBACK) == 0;
                if (!wanted) continue;
                std::memcpy(m->mac, link->sll_addr, 6);
                m->macCached = true;
                break;
            }
            freeifaddrs(list);
        }
    }
    // A failed search is not cached, so the next call looks again, which finds an interface that
    // has come up since.
    if (!m->macCached) return -1;
    std::memcpy(out, m->mac, 6);
    return 0;
}

}  // namespace socketdetail

void SocketLinkInterface(const char* name) {
    const CritGuard hold(&gLinkCrit);
    TolmStrCopy(gLinkInterface, name != nullptr ? name : "", sizeof gLinkInterface);
    // Drops the cached address, so that the next macAddress() call searches with the new name.
    if (SocketModuleT* m = socketdetail::module()) m->macCached = false;
}

// Returns -1 if a module exists, -2 without memory and -3 when a part cannot be set up. A negative
// priority selects single-threaded use, in which no receive thread is started.
std::int32_t SocketModuleCreate(std::int32_t priority, std::int32_t, std::int32_t affinity) {
    if (socketdetail::module() != nullptr) return -1;
    std::int32_t groupId;
    void* groupData;
    TolmMemGroupGet(&groupId, &groupData);
    void* memory = vel::foundation::sdkMemAlloc(static_cast<std::int32_t>(sizeof(SocketModuleT)), kTolmMemSocket,
                                                groupId, groupData);
    if (memory == nullptr) return -2;
    std::memset(memory, 0, sizeof(SocketModuleT));
    auto* m = new (memory) SocketModuleT();
    m->groupId = groupId;
    m->groupData = groupData;
    m->maxPacket = kSocketPacketMax;
    m->verbosity = 1;
    // With a null set this changes nothing and only reads the calling thread's current signal
    // mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &m->initialMask);
    sigemptyset(&m->blocked);
    m->ipv6Preference = 1;
    m->singleThreaded = priority < 0;
    m->priority = priority;
    m->affinity = affinity;

    // The module's priority decides whether the library runs single-threaded.
    if (priority >= 0) TolmLibControl(kTolmLibSingleThreaded, 0);
    TolmLibThreadStart(priority, 0, affinity);
    if (gLinkCrit == nullptr) TolmCritInitEx(&gLinkCrit, "SocketLink", kTolmCritAlways);
    // The chain stops at the first failure, so the cache may not exist yet in the branch below,
    // hence its null check. The idle handler is added last: if that fails, there is no handler to
    // take off again.
    if (TolmCritInitEx(&m->dnsCrit, "SocketDns", kTolmCritAlways) != 0 ||
        TolmCritInitEx(&m->mapCrit, "SocketAddrMap", kTolmCritAlways) != 0 ||
        (m->cache = HostnameCacheCreate(groupId, groupData)) == nullptr || TolmLibIdleAdd(SocketIdle, nullptr) != 0) {
        if (m->cache != nullptr) HostnameCacheDestroy(m->cache);
        TolmCritKill(&m->mapCrit);
        TolmCritKill(&m->dnsCrit);
        TolmLibThreadStop();
        destroyState(m);
        return -3;
    }
    SocketAddrMapInit(&m->addrMap, groupId, groupData);
    if (!m->singleThreaded) socketdetail::startRecvThread(m);
    // Until this store SocketIdle finds no module and only returns its wait time, so the handler
    // added above cannot work on a half-built state.
    gModule.store(m, std::memory_order_release);
    ignoreSigpipe();
    return 0;
}

// Blocks until the running lookups have ended, however long getaddrinfo() takes.
std::int32_t SocketModuleDestroy() {
    SocketModuleT* m = socketdetail::module();
    if (m == nullptr) return -1;
    // Lookup threads use the module without a null check, so it must outlive them. The sleep is
    // outside the critical section, because finish() needs that section to set the flag.
    for (;;) {
        bool running = false;
        {
            const CritGuard hold(&m->dnsCrit);
            for (const SocketLookupT* record = m->lookups; record != nullptr; record = record->next)
                if (!record->finished) running = true;
        }
        if (!running) break;
        TolmSleepMs(1);
    }
    TolmLibIdleDel(SocketIdle, nullptr);
    TolmLibIdleSync();
    socketdetail::stopRecvThread(m);

    // Closed one at a time, "lib-global" taken only to pick the next: a
    // close waits for the idle section.
    for (;;) {
        SocketT* socket;
        {
            const CritGuard global(nullptr);
            socket = m->sockets;
        }
        // A failed close ends the loop; going on would pick the same list head again and never
        // finish.
        if (socket == nullptr || SocketClose(socket) < 0) break;
    }
    // The handler is off, so there is no next pass to leave work to: this one waits for the list
    // and frees the sockets just closed.
    idlePass(m, true);
    {
        const CritGuard hold(&m->mapCrit);
        SocketAddrMapFree(&m->addrMap);
    }

    // Withdrawn before the cache and the critical sections go, so that later calls find no module
    // instead of a dismantled one.
    gModule.store(nullptr, std::memory_order_release);
    HostnameCacheDestroy(m->cache);
    TolmCritKill(&m->mapCrit);
    TolmCritKill(&m->dnsCrit);
    TolmLibThreadStop();
    destroyState(m);
    return 0;
}

namespace {

// One idle pass. The idle thread only tries "lib-global": it holds
// "lib-idle" here, and a socket callback that closes its socket while
// holding "lib-global" waits for "lib-idle" (SocketKill), so waiting here
// could deadlock. A busy list is served on the next pass.
std::int32_t idlePass(SocketModuleT* m, bool wait) {
    constexpr std::int32_t kBusyRetryMs = 5;
    std::int32_t hint = kIdleHintMaxMs;
    CritGuard global(nullptr, wait ? CritMode::kWait : CritMode::kTry);
    if (!global.held()) return kBusyRetryMs;
    const std::uint32_t now = TolmGetTickMs();
    for (SocketT* socket = m->sockets; socket != nullptr; socket = socket->next) {
        if (socket->killed || socket->callbackPeriod <= 0 || socket->callback == nullptr || socket->inCallback)
            continue;
        // The signed difference holds when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
        // 32. Strictly greater means that a countdown of 100 fires from 101 ms on.
        if (static_cast<std::int32_t>(now - socket->callbackTick) > socket->callbackCountdown) {
            // Keeps a nested pass from entering the same callback again while it runs.
            socket->inCallback = true;
            const std::int32_t next = socket->callback(socket, 0, socket->callbackData);
            socket->inCallback = false;
            // A positive return value sets the wait until the next call, just for that once; 0 or
            // less falls back to the socket's regular period.
            socket->callbackCountdown = next > 0 ? next : socket->callbackPeriod;
            socket->callbackTick = now;
        }
        // The hint ends as the shortest countdown met, between 1 and 1000: countdowns of 50 and
        // 200 give 50.
        if (socket->callbackCountdown < hint) hint = std::max<std::int32_t>(socket->callbackCountdown, 1);
    }
    // Killed sockets are freed only after the walk above, which still reads a socket's fields and
    // next link once its callback has returned.
    while (SocketT* dead = m->killed) {
        m->killed = dead->nextKilled;
        TolmCritKill(&dead->recvCrit);
        vel::foundation::sdkMemFree(dead, kTolmMemSocket, m->groupId, m->groupData);
    }
    HostnameCacheExpire(m->cache, m->verbosity);
    // Left before the purge, so that the lookup section is not taken while "lib-global" is held by
    // this pass.
    global.leave();
    SocketLookupListPurge(&m->lookups, m->groupId, m->groupData, &m->dnsCrit);
    return hint;
}

}  // namespace

std::int32_t SocketIdle(void*) {
    SocketModuleT* m = socketdetail::module();
    return m != nullptr ? idlePass(m, false) : kTolmIdleWaitMs;
}

// The error number counts only when the result is negative. A call that would block, or a connect
// still under way, becomes 0, meaning nothing done yet and not a failure.
std::int32_t SocketTranslateError(std::int32_t result, std::int32_t error) {
    if (result >= 0) return result;
    switch (error) {
    case EBADF:
    case EPIPE: return kSocketErrPipe;
    case EAGAIN:
    case EINPROGRESS: return 0;
    case ECONNRESET: return kSocketErrReset;
    case ENOTCONN: return kSocketErrNotConnected;
    case ECONNREFUSED: return kSocketErrRefused;
    case EHOSTUNREACH: return kSocketErrUnreachable;
    default: return kSocketErrOther;
    }
}

std::int32_t SocketQueryNone() { return -1; }

std::int32_t SocketQueryTake() {
    SocketModuleT* m = socketdetail::module();
    if (m == nullptr) return -1;
    const std::int32_t value = m->query;
    // A 0 is handed out once and then replaced by -1; other values stay and are returned again.
    if (value == 0) m->query = -1;
    return value;
}
