#pragma once
// The socket module's IPv6 address map. The SDK speaks of hosts through
// 32-bit IPv4 addresses; every IPv6 host it meets gets a 24-bit virtual
// address (first octet 0, not 0.0.0.0) that stands for it, and addresses are
// translated between the two forms at the system-call boundary.
//
// The map takes no lock of its own; the socket layer serialises its use.
#include <netinet/in.h>

#include <cstdint>

struct sockaddr;

constexpr std::uint32_t kSocketAddrMapFail = 0xFFFFFFFF;  // -1
constexpr std::int32_t kSocketAddrMapGrowth = 8;

struct SocketAddrMapEntryT {
    std::int32_t refs;   // 0: free entry (all zero)
    std::uint32_t virt;  // virtual address, host order
    sockaddr_in6 address;
};

struct SocketAddrMapT {
    std::int32_t count;  // entries in the table
    std::uint32_t next;  // next virtual address (24 bits)
    std::int32_t groupId;
    void* groupData;
    SocketAddrMapEntryT* table;
};

// True for 0.x.y.z other than 0.0.0.0 (host order).
constexpr bool SocketAddrIsVirtual(std::uint32_t address) { return address != 0 && (address & 0xFF000000u) == 0; }

void SocketAddrMapInit(SocketAddrMapT* map, std::int32_t groupId, void* groupData);
void SocketAddrMapFree(SocketAddrMapT* map);
// The 32-bit address (host order) that stands for a socket address: an IPv4
// address itself, the last 32 bits of an IPv4-mapped or all-zero IPv6
// address, else the virtual address of the IPv6 host's entry (one more
// reference, or a new entry). kSocketAddrMapFail for another family, a short
// address or a table that cannot grow.
std::uint32_t SocketAddrMapAdd(SocketAddrMapT* map, const sockaddr* address, std::int32_t length);
// Re-points the entry found by the known address (an SDK address: by virtual
// address; an IPv6 address: by its bytes) at a new IPv6 address and returns
// its virtual address; adds the new address when nothing matches.
std::uint32_t SocketAddrMapRemap(SocketAddrMapT* map, const sockaddr* known, const sockaddr* address,
                                 std::int32_t length);
// One reference less; the entry is freed at 0. 0, -1 for another family or a
// short address, -2 when no entry holds it.
std::int32_t SocketAddrMapRelease(SocketAddrMapT* map, const sockaddr* address, std::int32_t length);
// Finds the entry of the known address; the output's family chooses the
// form written: IPv6 the entry's whole address, IPv4 family and virtual
// address. Null when none, or for another output family.
sockaddr* SocketAddrMapLookup(SocketAddrMapT* map, sockaddr* out, const sockaddr* known);
// Translates in to the family preset in out (IPv4 in, IPv6 out or the other
// way; same family copies). Returns the address to use, out or in when
// nothing was translated, and sets *length to its size; null for local
// (AF_UNIX) addresses. The IPv4 wildcard 0.0.0.0 and the IPv6 wildcard ::
// stand for each other, so that a socket bound to 0.0.0.0 hears both
// families.
const sockaddr* SocketAddrMapTranslate(SocketAddrMapT* map, sockaddr* out, const sockaddr* in, std::int32_t* length);
