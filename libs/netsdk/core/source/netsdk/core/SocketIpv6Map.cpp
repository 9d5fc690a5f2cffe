#include <netsdk/core/SocketIpv6Map.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmInternal.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace {

using tolm::detail::familyOf;

// Families other than the two internet ones count as IPv4.
bool isSix(const sockaddr* address) { return familyOf(address) == AF_INET6; }

// Copied out by bytes, so that the generic pointer is never dereferenced as a different structure
// type.
sockaddr_in readFour(const sockaddr* address) {
    sockaddr_in four;
    std::memcpy(&four, address, sizeof four);
    return four;
}

sockaddr_in6 readSix(const sockaddr* address) {
    sockaddr_in6 six;
    std::memcpy(&six, address, sizeof six);
    return six;
}

bool isMapped(const in6_addr& address) { return IN6_IS_ADDR_V4MAPPED(&address); }
bool isZero(const in6_addr& address) { return IN6_IS_ADDR_UNSPECIFIED(&address); }

// Reads the last four of the sixteen bytes in host order: a mapped address ending in bytes 1, 2,
// 3, 4 gives 0x01020304, and the all-zero address gives 0.
std::uint32_t lastWord(const in6_addr& address) {
    std::uint32_t word;
    std::memcpy(&word, address.s6_addr + 12, sizeof word);
    return ntohl(word);
}

SocketAddrMapEntryT* findByBytes(SocketAddrMapT* map, const in6_addr& address) {
    for (std::int32_t i = 0; i < map->count; ++i) {
        SocketAddrMapEntryT& entry = map->table[i];
        // Free slots are all zero, so the refs test must come first to keep them from matching.
        // Only the 16 address bytes are compared; port and scope are left out.
        if (entry.refs > 0 && std::memcmp(&entry.address.sin6_addr, &address, sizeof address) == 0) return &entry;
    }
    return nullptr;
}

SocketAddrMapEntryT* findByVirtual(SocketAddrMapT* map, std::uint32_t virt) {
    if (!SocketAddrIsVirtual(virt)) return nullptr;
    for (std::int32_t i = 0; i < map->count; ++i) {
        SocketAddrMapEntryT& entry = map->table[i];
        if (entry.refs > 0 && entry.virt == virt) return &entry;
    }
    return nullptr;
}

SocketAddrMapEntryT* findKnown(SocketAddrMapT* map, const sockaddr* known) {
    if (known == nullptr) return nullptr;
    if (isSix(known)) return findByBytes(map, readSix(known).sin6_addr);
    return findByVirtual(map, ntohl(readFour(known).sin_addr.s_addr));
}

// Hands out a slot with refs 0, which stays free until the caller sets refs. With all 8 slots of a
// table in use, a block of 16 replaces it and slot 8 is returned; an empty map starts with 8 and
// returns slot 0.
SocketAddrMapEntryT* freeEntry(SocketAddrMapT* map) {
    for (std::int32_t i = 0; i < map->count; ++i)
        if (map->table[i].refs == 0) return &map->table[i];
    const std::int32_t count = map->count + kSocketAddrMapGrowth;
    const std::size_t size = static_cast<std::size_t>(count) * sizeof(SocketAddrMapEntryT);
    auto* table = static_cast<SocketAddrMapEntryT*>(vel::foundation::sdkMemAlloc(
            static_cast<std::int32_t>(size), kTolmMemSocket, map->groupId, map->groupData));
    // The old table has not been touched yet, so a failed allocation leaves the map as it was.
    if (table == nullptr) return nullptr;
    // Zeroing is what marks the added slots as free, since refs 0 means free.
    std::memset(table, 0, size);
    if (map->table != nullptr) {
        std::memcpy(table, map->table, static_cast<std::size_t>(map->count) * sizeof(SocketAddrMapEntryT));
        vel::foundation::sdkMemFree(map->table, kTolmMemSocket, map->groupId, map->groupData);
    }
    SocketAddrMapEntryT* entry = &table[map->count];
    map->table = table;
    map->count = count;
    return entry;
}

// The counter wraps within 24 bits and skips 0, which is no virtual address.
std::uint32_t nextVirtual(SocketAddrMapT* map) {
    // With next at 0xFFFFFF this returns 0xFFFFFF and stores 0; the following call turns that 0
    // into 1 and stores 2. The table is not searched for a number still in use.
    std::uint32_t virt = map->next & 0xFFFFFF;
    if (virt == 0) virt = 1;
    map->next = (virt + 1) & 0xFFFFFF;
    return virt;
}

bool validSix(const sockaddr* address, std::int32_t length) {
    return address != nullptr && familyOf(address) == AF_INET6 &&
           length >= static_cast<std::int32_t>(sizeof(sockaddr_in6));
}

}  // namespace

void SocketAddrMapInit(SocketAddrMapT* map, std::int32_t groupId, void* groupData) {
    std::memset(map, 0, sizeof *map);
    map->groupId = groupId;
    map->groupData = groupData;
    // Numbering starts from the low 24 bits of the tick clock, so a virtual address has no fixed
    // value from one run to the next. A start of 0 is handled by nextVirtual.
    map->next = TolmGetTickMs() & 0xFFFFFF;
}

void SocketAddrMapFree(SocketAddrMapT* map) {
    if (map->table != nullptr) vel::foundation::sdkMemFree(map->table, kTolmMemSocket, map->groupId, map->groupData);
    // Null table and zero count together are the empty state, from which freeEntry can build a new
    // table.
    map->table = nullptr;
    map->count = 0;
}

std::uint32_t SocketAddrMapAdd(SocketAddrMapT* map, const sockaddr* address, std::int32_t length) {
    if (address == nullptr) return kSocketAddrMapFail;
    const sa_family_t family = familyOf(address);
    if (family == AF_INET) return ntohl(readFour(address).sin_addr.s_addr);
    if (!validSix(address, length)) return kSocketAddrMapFail;
    const sockaddr_in6 six = readSix(address);
    if (isMapped(six.sin6_addr) || isZero(six.sin6_addr)) return lastWord(six.sin6_addr);
    // A known host gains a reference and keeps its virtual address, so each successful add of such
    // a host needs its own release.
    if (SocketAddrMapEntryT* entry = findByBytes(map, six.sin6_addr)) {
        ++entry->refs;
        return entry->virt;
    }
    SocketAddrMapEntryT* entry = freeEntry(map);
    if (entry == nullptr) return kSocketAddrMapFail;
    entry->refs = 1;
    entry->virt = nextVirtual(map);
    // The whole structure is kept, so a later lookup also gives back the port and scope seen on
    // this first add.
    entry->address = six;
    return entry->virt;
}

std::uint32_t SocketAddrMapRemap(SocketAddrMapT* map, const sockaddr* known, const sockaddr* address,
                                 std::int32_t length) {
    if (address == nullptr) return kSocketAddrMapFail;
    if (familyOf(address) == AF_INET) return ntohl(readFour(address).sin_addr.s_addr);
    if (!validSix(address, length)) return kSocketAddrMapFail;
    if (SocketAddrMapEntryT* entry = findKnown(map, known)) {
        // Only the stored address changes: virt and refs stay, so holders of the old virtual
        // address now reach the new host.
        entry->address = readSix(address);
        return entry->virt;
    }
    return SocketAddrMapAdd(map, address, length);
}

std::int32_t SocketAddrMapRelease(SocketAddrMapT* map, const sockaddr* address, std::int32_t length) {
    if (!validSix(address, length)) return -1;
    SocketAddrMapEntryT* entry = findByBytes(map, readSix(address).sin6_addr);
    if (entry == nullptr) return -2;
    // Clearing the whole entry makes refs 0 and returns the slot to freeEntry. The table itself
    // does not shrink, so count still covers the slot.
    if (--entry->refs <= 0) std::memset(entry, 0, sizeof *entry);
    return 0;
}

sockaddr* SocketAddrMapLookup(SocketAddrMapT* map, sockaddr* out, const sockaddr* known) {
    if (out == nullptr) return nullptr;
    const SocketAddrMapEntryT* entry = findKnown(map, known);
    if (entry == nullptr) return nullptr;
    const sa_family_t family = familyOf(out);
    if (family == AF_INET6) {
        std::memcpy(out, &entry->address, sizeof entry->address);
        return out;
    }
    if (family == AF_INET) {
        // Starting from the caller's structure keeps the port already in it; only family and
        // address are replaced.
        sockaddr_in four = readFour(out);
        four.sin_family = AF_INET;
        four.sin_addr.s_addr = htonl(entry->virt);
        std::memcpy(out, &four, sizeof four);
        return out;
    }
    return nullptr;
}

// The caller presets the family in out, and with AF_INET6 there, out must have room for a full
// sockaddr_in6. The result starts as in and changes to out only once something has been written
// there.
const sockaddr* SocketAddrMapTranslate(SocketAddrMapT* map, sockaddr* out, const sockaddr* in, std::int32_t* length) {
    if (out == nullptr || in == nullptr) return nullptr;
    if (familyOf(in) == AF_UNIX || familyOf(out) == AF_UNIX) return nullptr;
    const bool inSix = isSix(in);
    const bool outSix = isSix(out);
    std::int32_t size = sizeof(sockaddr_in);
    const sockaddr* result = in;

    if (inSix && !outSix) {
        const sockaddr_in6 six = readSix(in);
        sockaddr_in four{};
        four.sin_family = AF_INET;
        four.sin_port = six.sin6_port;
        const SocketAddrMapEntryT* entry = findByBytes(map, six.sin6_addr);
        if (entry != nullptr || isMapped(six.sin6_addr) || isZero(six.sin6_addr)) {
            // A table entry goes first; without one, the last word serves both remaining cases:
            // the embedded IPv4 address of a mapped one, or 0 for the wildcard.
            four.sin_addr.s_addr = htonl(entry != nullptr ? entry->virt : lastWord(six.sin6_addr));
            std::memcpy(out, &four, sizeof four);
            result = out;
        }
    } else if (!inSix && outSix) {
        const sockaddr_in four = readFour(in);
        const std::uint32_t address = ntohl(four.sin_addr.s_addr);
        sockaddr_in6 six{};
        if (address == 0) {
            six.sin6_family = AF_INET6;
            six.sin6_addr = in6addr_any;
        } else if (!SocketAddrIsVirtual(address)) {
            six.sin6_family = AF_INET6;
            // Bytes 10 and 11 set to 0xFF before the four IPv4 bytes make the IPv4-mapped form;
            // the ten bytes before them are already zero.
            six.sin6_addr.s6_addr[10] = 0xFF;
            six.sin6_addr.s6_addr[11] = 0xFF;
            std::memcpy(six.sin6_addr.s6_addr + 12, &four.sin_addr.s_addr, 4);
        } else if (const SocketAddrMapEntryT* entry = findByVirtual(map, address)) {
            six = entry->address;
        }
        // The structure began zeroed, so its family is AF_INET6 only if one of the branches above
        // filled it. An unknown virtual address leaves it 0, and in is returned.
        if (six.sin6_family == AF_INET6) {
            // The port comes from the caller's address and replaces the one stored with the entry.
            six.sin6_port = four.sin_port;
            std::memcpy(out, &six, sizeof six);
            result = out;
            size = sizeof(sockaddr_in6);
        }
    } else if (inSix) {
        std::memcpy(out, in, sizeof(sockaddr_in6));
        result = out;
        size = sizeof(sockaddr_in6);
    } else {
        std::memcpy(out, in, sizeof(sockaddr_in));
        result = out;
    }
    if (length != nullptr) *length = size;
    return result;
}
