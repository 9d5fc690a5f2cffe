/*
 * Keeps a fixed table of host names and their IPv4 addresses, searched from front to back under
 * the cache's own section. Address 0 marks a vacant entry, so it is refused on adding and doubles
 * as the "not found" answer. Removal and ageing leave gaps anywhere in the table, which is why a
 * search passes over vacant entries instead of stopping at the first.
 */
#include <netsdk/core/SocketHostnameCache.h>

#include <netsdk/core/TolmCritGuard.h>
#include <netsdk/core/TolmString.h>

#include <cstring>
#include <new>

using tolm::detail::CritGuard;
using tolm::detail::CritMode;

HostnameCacheT* HostnameCacheCreate(std::int32_t groupId, void* groupData) {
    void* memory = vel::foundation::sdkMemAlloc(static_cast<std::int32_t>(sizeof(HostnameCacheT)), kTolmMemSocket,
                                                groupId, groupData);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, sizeof(HostnameCacheT));
    auto* cache = static_cast<HostnameCacheT*>(memory);
    cache->capacity = kHostnameCacheSize;
    cache->groupId = groupId;
    cache->groupData = groupData;
    if (TolmCritInitEx(&cache->crit, "HostnameCache", kTolmCritAlways) != 0) {
        vel::foundation::sdkMemFree(cache, kTolmMemSocket, groupId, groupData);
        return nullptr;
    }
    return cache;
}

void HostnameCacheDestroy(HostnameCacheT* cache) {
    if (cache == nullptr) return;
    TolmCritKill(&cache->crit);
    // The group fields sit in the block being freed; they are read as arguments before the free
    // begins.
    vel::foundation::sdkMemFree(cache, kTolmMemSocket, cache->groupId, cache->groupData);
}

void HostnameCacheAdd(HostnameCacheT* cache, const char* name, std::uint32_t address, std::int32_t) {
    if (cache == nullptr || name == nullptr || address == 0) return;
    const CritGuard hold(&cache->crit);
    HostnameCacheEntryT* vacant = nullptr;
    bool known = false;
    for (HostnameCacheEntryT& entry : cache->entries) {
        if (entry.address != 0 && std::strcmp(entry.name, name) == 0) {
            known = true;
            break;
        }
        // The walk goes on after a gap is found, because the name may sit further back. With entry
        // 2 vacant and the name in entry 5, stopping early would store it twice.
        if (entry.address == 0 && vacant == nullptr) vacant = &entry;
    }
    if (!known && vacant != nullptr) {
        TolmStrCopy(vacant->name, name, sizeof vacant->name);
        vacant->address = address;
        vacant->tick = TolmGetTickMs();
    }
}

std::uint32_t HostnameCacheFind(HostnameCacheT* cache, const char* name) {
    if (cache == nullptr || name == nullptr) return 0;
    const CritGuard hold(&cache->crit);
    std::uint32_t address = 0;
    for (const HostnameCacheEntryT& entry : cache->entries) {
        if (entry.address != 0 && std::strcmp(entry.name, name) == 0) {
            address = entry.address;
            break;
        }
    }
    return address;
}

void HostnameCacheDel(HostnameCacheT* cache, const char* name, std::uint32_t address, std::int32_t) {
    if (cache == nullptr) return;
    const CritGuard hold(&cache->crit);
    for (HostnameCacheEntryT& entry : cache->entries) {
        if (entry.address == 0) continue;
        const bool nameMatches = name == nullptr || std::strcmp(entry.name, name) == 0;
        const bool addressMatches = address == 0 || entry.address == address;
        if (nameMatches && addressMatches) {
            std::memset(&entry, 0, sizeof entry);
            break;
        }
    }
}

void HostnameCacheExpire(HostnameCacheT* cache, std::int32_t) {
    if (cache == nullptr) return;
    const CritGuard hold(&cache->crit, CritMode::kTry);
    if (!hold.held()) return;
    const std::uint32_t now = TolmGetTickMs();
    for (HostnameCacheEntryT& entry : cache->entries) {
        // The unsigned difference stays right when the tick counter wraps: a tick of 0xFFFFFF00
        // and a present tick of 30000 give 30256, so the entry goes. An age of exactly 30000 is
        // kept.
        if (entry.address != 0 && static_cast<std::int32_t>(now - entry.tick) > kHostnameCacheAgeMs)
            std::memset(&entry, 0, sizeof entry);
    }
}
