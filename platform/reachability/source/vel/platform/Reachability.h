#pragma once

// Whether the machine can reach a host, decided from the kernel's routing table alone: no packet
// goes to the host. Any thread may call; each call opens its own netlink socket.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vel::platform::reachability {

struct Address {
    int family = 0;  // AF_INET or AF_INET6
    std::array<uint8_t, 16> bytes{};

    friend bool operator==(const Address&, const Address&) = default;
};

// The route the kernel would take to address ends on a unicast route through a device that is
// up, running and not the loopback. False when the lookup cannot be made.
bool hasRouteTo(const Address& address);
// A unicast default route (IPv4 or IPv6, main table) through such a device exists.
bool hasDefaultRoute();

// Name look-ups with a cache: a resolved name is kept for kResolvedFor, a failure for
// kFailedFor, so a name that does not resolve is looked up again at most once a minute.
class HostResolver {
public:
    using Resolve = std::function<std::optional<std::vector<Address>>(const std::string& host)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::minutes kResolvedFor{10};
    static constexpr std::chrono::minutes kFailedFor{1};

    // By default getaddrinfo and the steady clock.
    HostResolver();
    HostResolver(Resolve resolve, Clock clock);

    // The host's addresses; empty when it does not resolve (now or within kFailedFor).
    std::vector<Address> addresses(const std::string& host);

private:
    struct Entry {
        std::vector<Address> addresses;
        std::chrono::steady_clock::time_point until;
    };

    Resolve mResolve;
    Clock mClock;
    std::mutex mMutex;  // guards mCache; look-ups run outside it
    std::unordered_map<std::string, Entry> mCache;
};

// getaddrinfo of host; nullopt when it fails or gives no address.
std::optional<std::vector<Address>> resolveHost(const std::string& host);

// With a host: one of its addresses (through the process-wide resolver) has a route; with an
// empty host: hasDefaultRoute().
bool isReachable(const std::string& host);

}  // namespace vel::platform::reachability
