// Name lookups: literals and cached names answer at once, others run
// getaddrinfo() on a short-lived "SocketLookup" thread.
#include <netsdk/core/SocketInternal.h>

#include <netsdk/core/NetConn.h>
#include <netsdk/core/SocketAddrText.h>
#include <netsdk/core/TolmString.h>

#include <netdb.h>

#include <cstring>

using tolm::detail::CritGuard;

namespace {

using socketdetail::module;

// Gives the state: 0 while running, above 0 when resolved, below 0 when failed. The critical
// section belongs to the module, so once the module is gone the state is read without it.
std::int32_t lookupDone(SocketLookupT* record) {
    SocketModuleT* m = module();
    if (m == nullptr) return record->state;
    const CritGuard hold(&m->dnsCrit);
    return record->state;
}

// Only drops the caller's reference. The memory goes later, when SocketLookupListPurge finds the
// record at 0 references, so a lookup thread that still holds its own can go on using it.
std::int32_t lookupFree(SocketLookupT* record) {
    SocketModuleT* m = module();
    if (m == nullptr) return -1;
    const CritGuard hold(&m->dnsCrit);
    if (record->refs > 0) --record->refs;
    return 0;
}

// Publishes a result in one hold of the critical section, so lookupDone cannot see a success
// before its address is in place. threadRef also gives back the reference taken for the lookup
// thread; answers made without a thread pass false.
void finish(SocketModuleT* m, SocketLookupT* record, std::int32_t state, std::uint32_t address, bool threadRef) {
    const CritGuard hold(&m->dnsCrit);
    if (state > 0) record->address = address;
    record->state = state;
    if (threadRef && record->refs > 0) --record->refs;
    // SocketModuleDestroy polls this flag and waits until it is set on every listed record.
    record->finished = 1;
}

void lookupThread(void* userData) {
    auto* record = static_cast<SocketLookupT*>(userData);
    SocketModuleT* m = module();
    const bool preferSix = m->ipv6Preference.load() != 0;
    char id[32];
    TolmThreadIdText(id, sizeof id);

    addrinfo hints{};
    hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps getaddrinfo() from listing the same host address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    if (getaddrinfo(record->name, nullptr, &hints, &results) != 0 || results == nullptr) {
        if (results != nullptr) freeaddrinfo(results);
        finish(m, record, -1, 0, true);
        return;
    }
    std::uint32_t address = 0;
    const int preferred = preferSix ? AF_INET6 : AF_INET;
    // Turns a result into the 32-bit form, giving an IPv6 host a map entry on the way. Failure
    // becomes 0, which the loops below read as nothing found yet.
    auto take = [&](const addrinfo* result) {
        const std::uint32_t value =
                socketdetail::mapAdd(result->ai_addr, static_cast<std::int32_t>(result->ai_addrlen));
        return value == kSocketAddrMapFail ? 0u : value;
    };
    // The first pass takes only the first result of the preferred family; the second tries all in
    // order while address is still 0. With IPv6 preferred and an IPv4 result listed first, the
    // IPv6 one wins; with IPv4 results alone, the second pass supplies the address.
    for (const addrinfo* result = results; result != nullptr; result = result->ai_next) {
        if (result->ai_family == preferred) {
            address = take(result);
            break;
        }
    }
    for (const addrinfo* result = results; result != nullptr && address == 0; result = result->ai_next)
        address = take(result);
    freeaddrinfo(results);
    if (address == 0) {
        finish(m, record, -1, 0, true);
        return;
    }
    // Must come before finish(), which gives up the thread's reference: after that the record, and
    // the name in it, may be purged.
    HostnameCacheAdd(m->cache, record->name, address, m->verbosity);
    finish(m, record, 1, address, true);
}

}  // namespace

namespace socketdetail {

std::int32_t lookupCount() {
    SocketModuleT* m = module();
    if (m == nullptr) return 0;
    std::int32_t count = 0;
    const CritGuard hold(&m->dnsCrit);
    // Counts finished records too, as long as they have not been purged.
    for (const SocketLookupT* record = m->lookups; record != nullptr; record = record->next) ++count;
    return count;
}

}  // namespace socketdetail

// Returns null when the record was linked, with one reference for the caller. Otherwise it returns
// a running lookup of the same name with one more reference, and the passed record stays unlinked
// and the caller's to free.
SocketLookupT* SocketLookupListAdd(SocketLookupT** list, SocketLookupT* record, std::int32_t share,
                                   TolmCritT* section) {
    const CritGuard hold(section);
    if (share) {
        for (SocketLookupT* running = *list; running != nullptr; running = running->next) {
            // Only a lookup in progress is shared; one that has ended keeps its result to its
            // holders, and a new request gets a new record.
            if (running->state == 0 && std::strcmp(running->name, record->name) == 0) {
                ++running->refs;
                return running;
            }
        }
    }
    record->refs = 1;
    record->next = *list;
    *list = record;
    return nullptr;
}

SocketLookupT* SocketLookupListTake(SocketLookupT** list, TolmCritT* section) {
    SocketLookupT* chain = nullptr;
    const CritGuard hold(section);
    // Walking by the address of the link lets the head be unlinked like any other record. After a
    // removal, link stays put because it already points at the following record.
    for (SocketLookupT** link = list; *link != nullptr;) {
        SocketLookupT* record = *link;
        if (record->refs <= 0) {
            *link = record->next;
            record->next = chain;
            chain = record;
        } else {
            link = &record->next;
        }
    }
    return chain;
}

void SocketLookupListPurge(SocketLookupT** list, std::int32_t groupId, void* groupData, TolmCritT* section) {
    // The critical section is held just while the records are unlinked; freeing happens after it
    // is released, when the list no longer reaches them.
    SocketLookupT* chain = SocketLookupListTake(list, section);
    while (chain != nullptr) {
        SocketLookupT* next = chain->next;
        vel::foundation::sdkMemFree(chain, kTolmMemSocket, groupId, groupData);
        chain = next;
    }
}

SocketLookupT* SocketLookup(const char* name, std::int32_t timeoutMs) {
    SocketModuleT* m = module();
    if (timeoutMs < 0 || name == nullptr || m == nullptr) return nullptr;
    void* memory = vel::foundation::sdkMemAlloc(static_cast<std::int32_t>(sizeof(SocketLookupT)), kTolmMemSocket,
                                                m->groupId, m->groupData);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, sizeof(SocketLookupT));
    auto* record = static_cast<SocketLookupT*>(memory);
    record->done = lookupDone;
    record->free = lookupFree;
    record->groupId = m->groupId;
    record->groupData = m->groupData;
    // A name too long for the record fails rather than being cut to another
    // name.
    const bool fits = std::strlen(name) <= static_cast<std::size_t>(kHostnameMax);
    TolmStrCopy(record->name, fits ? name : "", sizeof record->name);

    if (fits) {
        // Searching and linking happen in one hold, so two callers asking for one name at once end
        // up with one record, holding 2 references, and the loser's copy is freed.
        if (SocketLookupT* shared = SocketLookupListAdd(&m->lookups, record, 1, &m->dnsCrit)) {
            vel::foundation::sdkMemFree(record, kTolmMemSocket, m->groupId, m->groupData);
            return shared;
        }
    } else {
        // Linked all the same, so that the record is purged like the others once its holder frees
        // it.
        SocketLookupListAdd(&m->lookups, record, 0, &m->dnsCrit);
        finish(m, record, -1, 0, false);
        return record;
    }

    // Literals are tried before the cache, and 0 from both means that the name has to be resolved.
    std::uint32_t address = SocketInetParse(name);
    if (address == 0) address = HostnameCacheFind(m->cache, name);
    if (address != 0) {
        finish(m, record, 1, address, false);
        return record;
    }

    {
        const CritGuard hold(&m->dnsCrit);
        // The thread's reference is taken before the thread starts, since it may finish before
        // this function returns. The record then stands at 2 or more, and finish() takes one back.
        ++record->refs;
    }
    // NetConn's mask; before NetConn runs its -3 means all processors.
    const std::int32_t affinity = NetConnStatus(TolmFourCc("affn"), 0, nullptr, 0);
    const TolmThreadConfig config{0, affinity, "SocketLookup", m->verbosity - 1};
    if (TolmThreadCreate(lookupThread, record, &config) == 0) {
        m->lookupThreads.fetch_add(1);
        return record;
    }
    // No thread will run, so its reference is given back here. The caller still gets a record, one
    // that reports failure and has to be freed.
    finish(m, record, -1, 0, true);
    return record;
}
