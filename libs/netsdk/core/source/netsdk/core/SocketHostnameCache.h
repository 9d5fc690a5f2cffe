#pragma once
// Host-name lookups without blocking the caller, and the small cache of
// their answers. A lookup answers at once for dotted IPv4 text and cached
// names; other names are resolved by getaddrinfo() on a short-lived
// "SocketLookup" thread. Running lookups of one name are shared; IPv6
// answers become virtual addresses of the address map.
#include <netsdk/core/Tolm.h>

#include <cstdint>

constexpr std::int32_t kHostnameCacheSize = 16;
constexpr std::int32_t kHostnameMax = 255;
constexpr std::int32_t kHostnameCacheAgeMs = 30000;

struct HostnameCacheEntryT {
    char name[kHostnameMax + 1];  // empty in a vacant entry
    std::uint32_t address;        // host order; 0 marks a free entry
    std::uint32_t tick;           // insertion
};

struct HostnameCacheT {
    std::int32_t capacity;
    std::int32_t groupId;
    void* groupData;
    TolmCritT crit;  // "HostnameCache", locks even when single-threaded
    HostnameCacheEntryT entries[kHostnameCacheSize];
};

HostnameCacheT* HostnameCacheCreate(std::int32_t groupId, void* groupData);
void HostnameCacheDestroy(HostnameCacheT* cache);
// A name already cached is not refreshed; a full cache drops the new name.
void HostnameCacheAdd(HostnameCacheT* cache, const char* name, std::uint32_t address, std::int32_t verbosity);
// The cached address of the name, else 0.
std::uint32_t HostnameCacheFind(HostnameCacheT* cache, const char* name);
// Empties the first used entry matching name and address (either may be
// absent: null / 0; with neither, the first used entry).
void HostnameCacheDel(HostnameCacheT* cache, const char* name, std::uint32_t address, std::int32_t verbosity);
// Empties entries older than 30 s; skipped when the cache is busy.
void HostnameCacheExpire(HostnameCacheT* cache, std::int32_t verbosity);

// ---- Lookups.
struct SocketLookupT;
using SocketLookupDoneT = std::int32_t (*)(SocketLookupT* record);
using SocketLookupFreeT = std::int32_t (*)(SocketLookupT* record);

struct SocketLookupT {
    std::int32_t state;      // 0 running, 1 done, -1 failed
    std::uint32_t address;   // host order; real IPv4 or virtual
    SocketLookupDoneT done;  // the state, read under "SocketDns"
    SocketLookupFreeT free;  // drops the caller's reference; call exactly once
    char name[kHostnameMax + 1];
    SocketLookupT* next;
    std::int32_t refs;
    std::int32_t finished;  // no thread works on the record any more
    std::int32_t groupId;
    void* groupData;
};

// Starts a lookup; null for a negative time-out, a null name, no running
// socket module, or no memory. The time-out is not otherwise used. The
// caller polls done() until it answers 1 (then reads address) or -1, and
// calls free() once.
SocketLookupT* SocketLookup(const char* name, std::int32_t timeoutMs);

// Under the section: with sharing, a running record of the same name gains
// one reference and is returned; otherwise the record is linked with one
// reference and null is returned.
SocketLookupT* SocketLookupListAdd(SocketLookupT** list, SocketLookupT* record, std::int32_t share, TolmCritT* section);
// Unlinks the records without references and frees them.
void SocketLookupListPurge(SocketLookupT** list, std::int32_t groupId, void* groupData, TolmCritT* section);
// Unlinks the records without references and hands them back as a chain.
SocketLookupT* SocketLookupListTake(SocketLookupT** list, TolmCritT* section);
