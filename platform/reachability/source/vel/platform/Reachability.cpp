/*
 * Decides whether a host can be reached by questioning the kernel over a route netlink socket. A
 * host name becomes addresses through a cached look-up, and each address is put to the kernel as a
 * route query until one passes. The devices on the returned route are then checked with link
 * queries on the same socket. With an empty host the main table's default routes are dumped and
 * their devices checked in the same way. A failure of a look-up or query counts as not reachable.
 */
#include <vel/platform/Reachability.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vel::platform::reachability {

namespace {

// The kernel answers a route or link query at once; a second is plenty.
constexpr int kReplyTimeoutSeconds = 1;
// Room for one datagram. A dump may arrive as several, each with many messages, and recv cuts off
// what does not fit.
constexpr size_t kReceiveBuffer = 32 * 1024;

// One netlink socket with its own sequence numbers. If it cannot be opened or bound, mFd stays -1
// and request answers false, so callers need no check after construction. Requests must not
// overlap, since they share the socket and mSequence.
class Netlink {
public:
    Netlink() {
        mFd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (mFd < 0) return;
        timeval timeout{kReplyTimeoutSeconds, 0};
        ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // nl_pid stays zero, so the kernel assigns an id of its own choice and several of these
        // sockets can exist in one process.
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(mFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(mFd);
            mFd = -1;
        }
    }
    ~Netlink() {
        if (mFd >= 0) ::close(mFd);
    }
    // A copy would close the same descriptor twice.
    Netlink(const Netlink&) = delete;
    Netlink& operator=(const Netlink&) = delete;

    // Sends the request and hands every answer message to onMessage until the answer ends (the
    // single reply, NLMSG_DONE of a dump, or an error). False when no complete answer came or
    // the kernel answered with an error.
    template <class F>
    bool request(nlmsghdr* message, F&& onMessage) {
        if (mFd < 0) return false;
        // Replies repeat the number of their request. A fresh one each time lets the loop below
        // pass over late answers to an earlier request that timed out on this socket.
        message->nlmsg_seq = ++mSequence;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ssize_t sent;
        do {
            sent = ::sendto(mFd, message, message->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        } while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(message->nlmsg_len)) return false;
        const bool dump = (message->nlmsg_flags & NLM_F_DUMP) != 0;
        std::vector<char> buffer(kReceiveBuffer);
        for (;;) {
            const ssize_t n = ::recv(mFd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            // A timeout arrives here as -1 with EAGAIN. The limit holds for each recv, not for the
            // whole answer, so a long dump may take more than a second.
            if (n <= 0) return false;
            int remaining = static_cast<int>(n);
            // NLMSG_NEXT also lowers remaining by the aligned message length, which is what ends
            // the loop at the end of the datagram.
            for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(reply, remaining);
                 reply = NLMSG_NEXT(reply, remaining)) {
                if (reply->nlmsg_seq != mSequence) continue;
                if (reply->nlmsg_type == NLMSG_DONE) return true;
                if (reply->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
                    // Error 0 is an acknowledgement and counts as success; a refusal carries a
                    // negative errno. The length is checked before the error field is read.
                    return reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == 0;
                }
                onMessage(reply);
                // A single reply is not followed by NLMSG_DONE, so reading on would just run into
                // the timeout.
                if (!dump) return true;
            }
        }
    }

private:
    int mFd = -1;
    uint32_t mSequence = 0;
};

// Appends one attribute at the aligned end of the message and grows nlmsg_len over it. capacity
// counts from the start of the header. With an IPv4 destination the attribute takes 4 + 4 bytes,
// so a route request of 28 bytes becomes 36; with IPv6 it becomes 48. An attribute that does not
// fit leaves the message as it was.
void addAttribute(nlmsghdr* message, size_t capacity, uint16_t type, const void* data, size_t size) {
    const size_t length = RTA_LENGTH(size);
    if (NLMSG_ALIGN(message->nlmsg_len) + RTA_ALIGN(length) > capacity) return;
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(message) + NLMSG_ALIGN(message->nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<uint16_t>(length);
    std::memcpy(RTA_DATA(attribute), data, size);
    message->nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(message->nlmsg_len) + RTA_ALIGN(length));
}

// The output devices of one route message: RTA_OIF, or those of its multipath next hops.
std::vector<int> routeDevices(const nlmsghdr* message) {
    std::vector<int> devices;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
    // RTA_NEXT lowers this count as it steps, and RTA_OK uses it to stop before an attribute that
    // would run past the message.
    int length = static_cast<int>(RTM_PAYLOAD(message));
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
            int index;
            std::memcpy(&index, RTA_DATA(attribute), sizeof index);
            devices.push_back(index);
        } else if (attribute->rta_type == RTA_MULTIPATH) {
            int hopsLength = static_cast<int>(RTA_PAYLOAD(attribute));
            auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
            while (RTNH_OK(hop, hopsLength)) {
                devices.push_back(hop->rtnh_ifindex);
                // RTNH_NEXT does not adjust the remaining length as RTA_NEXT does. The subtraction
                // has to come before the step, because it needs the length of the current hop.
                hopsLength -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
                hop = RTNH_NEXT(hop);
            }
        }
    }
    return devices;
}

// The table field in the message header is one byte wide, so an id such as 1000 does not fit
// there. RTA_TABLE carries the full 32 bits and overrides the header when present.
uint32_t routeTable(const nlmsghdr* message) {
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
    uint32_t table = route->rtm_table;
    int length = static_cast<int>(RTM_PAYLOAD(message));
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
            std::memcpy(&table, RTA_DATA(attribute), sizeof table);
        }
    }
    return table;
}

// Fetches the link's flags by index. The device must be enabled (IFF_UP) and operational
// (IFF_RUNNING), and the loopback is refused, so a route that leads through it does not count as
// reachable.
bool deviceUsable(Netlink& netlink, int index) {
    if (index <= 0) return false;
    struct {
        nlmsghdr header;
        ifinfomsg link;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.link.ifi_family = AF_UNSPEC;
    request.link.ifi_index = index;
    unsigned flags = 0;
    bool answered = false;
    const bool ok = netlink.request(&request.header, [&](const nlmsghdr* reply) {
        if (reply->nlmsg_type != RTM_NEWLINK || reply->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
        flags = static_cast<const ifinfomsg*>(NLMSG_DATA(reply))->ifi_flags;
        // Needed beside the result of request, which is also true when the answer was an
        // acknowledgement or a message of another type; flags would then be unset.
        answered = true;
    });
    return ok && answered && (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 && (flags & IFF_LOOPBACK) == 0;
}

// One working device is enough, so a multipath route passes with a single live hop. An empty list
// gives false.
bool anyDeviceUsable(Netlink& netlink, const std::vector<int>& devices) {
    for (const int device : devices) {
        if (deviceUsable(netlink, device)) return true;
    }
    return false;
}

}  // namespace

bool hasRouteTo(const Address& address) {
    // An unknown family, such as the 0 of a default Address, gets size 0 and is refused before a
    // socket is opened.
    const size_t size = address.family == AF_INET ? 4 : address.family == AF_INET6 ? 16 : 0;
    if (size == 0) return false;
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.route.rtm_family = static_cast<unsigned char>(address.family);
    // A full-length prefix, 32 or 128 bits, asks about this one address.
    request.route.rtm_dst_len = static_cast<unsigned char>(size * 8);
    // Must follow the setting of nlmsg_len, which tells addAttribute where to write.
    addAttribute(&request.header, sizeof request, RTA_DST, address.bytes.data(), size);

    Netlink netlink;
    bool unicast = false;
    std::vector<int> devices;
    // A destination without a route is an error answer (ENETUNREACH).
    const bool ok = netlink.request(&request.header, [&](const nlmsghdr* reply) {
        if (reply->nlmsg_type != RTM_NEWROUTE || reply->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
        // Other route types, such as local, broadcast or blackhole, do not lead to another host.
        unicast = static_cast<const rtmsg*>(NLMSG_DATA(reply))->rtm_type == RTN_UNICAST;
        devices = routeDevices(reply);
    });
    return ok && unicast && anyDeviceUsable(netlink, devices);
}

bool hasDefaultRoute() {
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.route.rtm_family = AF_UNSPEC;

    Netlink netlink;
    // Devices are collected during the dump and checked after it. A link request made from inside
    // the callback would raise mSequence and read from the same socket, and the rest of the dump
    // would be skipped as stale.
    std::vector<std::vector<int>> candidates;
    const bool ok = netlink.request(&request.header, [&](const nlmsghdr* reply) {
        if (reply->nlmsg_type != RTM_NEWROUTE || reply->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(reply));
        // A destination length of 0 marks a default route. The dump covers both families and may
        // include other tables, whose default routes are left out here.
        if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST || routeTable(reply) != RT_TABLE_MAIN) return;
        candidates.push_back(routeDevices(reply));
    });
    if (!ok) return false;
    for (const auto& devices : candidates) {
        if (anyDeviceUsable(netlink, devices)) return true;
    }
    return false;
}

std::optional<std::vector<Address>> resolveHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo lists an address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    std::vector<Address> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // Starts zeroed, so an IPv4 address has twelve zero bytes after its four, and the
        // comparison of whole arrays below finds duplicates.
        Address address;
        address.family = entry->ai_family;
        if (entry->ai_family == AF_INET) {
            std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
        } else if (entry->ai_family == AF_INET6) {
            std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        bool seen = false;
        for (const Address& known : addresses) seen = seen || known == address;
        if (!seen) addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    if (addresses.empty()) return std::nullopt;
    return addresses;
}

HostResolver::HostResolver() : HostResolver(&resolveHost, [] { return std::chrono::steady_clock::now(); }) {}

HostResolver::HostResolver(Resolve resolve, Clock clock) : mResolve(std::move(resolve)), mClock(std::move(clock)) {}

std::vector<Address> HostResolver::addresses(const std::string& host) {
    // Taken before the look-up, so an entry's lifetime runs from the start of the call, however
    // long the look-up takes.
    const auto now = mClock();
    {
        // The lock ends with this block, so a slow look-up does not hold up callers asking for
        // other names.
        std::lock_guard lock(mMutex);
        const auto it = mCache.find(host);
        // An entry has expired at the very moment of until: a failure stored at second 0 still
        // answers at second 59 and is looked up again at second 60.
        if (it != mCache.end() && now < it->second.until) return it->second.addresses;
    }
    // Two callers may both look the name up after it expired; the later answer stays.
    std::optional<std::vector<Address>> resolved = mResolve(host);
    Entry entry;
    if (resolved) {
        entry.addresses = std::move(*resolved);
        entry.until = now + kResolvedFor;
    } else {
        // A failure is stored with an empty list, which also replaces addresses that had expired.
        entry.until = now + kFailedFor;
    }
    std::lock_guard lock(mMutex);
    // The returned list is copied out of the cache before the lock is released, so later updates
    // cannot touch it.
    return (mCache[host] = std::move(entry)).addresses;
}

bool isReachable(const std::string& host) {
    if (host.empty()) return hasDefaultRoute();
    // Created once, on first use, and kept for the life of the process; a resolver made per call
    // would start with an empty cache.
    static HostResolver resolver;
    for (const Address& address : resolver.addresses(host)) {
        if (hasRouteTo(address)) return true;
    }
    return false;
}

}  // namespace vel::platform::reachability
