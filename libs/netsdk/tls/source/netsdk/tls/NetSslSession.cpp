// The process-wide session cache: TLS 1.2 sessions by id and TLS 1.3
// tickets, keyed by host name, address and port, under the process lock.
#include <netsdk/core/TolmCritGuard.h>
#include <netsdk/tls/NetSslInternal.h>

#include <cstring>

using tolm::detail::CritGuard;

namespace {

// Keeps resumable sessions in a fixed array of the global state, where an entry is in use when its
// host isn't empty. Each public function takes the process lock, reads the tick once and scans the
// array, so callers get copies and no pointer into it escapes. Lookups go by host, address and
// port, or by the 32-byte id alone when a client presents one. Expiry is a wrapping millisecond
// tick, and expired slots are wiped by sessionFind or reused by sessionStore.
constexpr std::uint32_t kSessionLifetimeMs = 7200000;
// Taken off each lifetime so that an entry ends here slightly before its nominal time.
constexpr std::uint32_t kExpiryMarginMs = 250;

bool inUse(const NetSslSessionT& entry) { return entry.host[0] != '\0'; }

// The signed difference survives the tick's wrap: with now at 0xFFFFFF00 and expiry at 100 it is
// 356, so the entry still lives. This holds while the two are less than 2^31 ms, about 24 days,
// apart.
bool expired(const NetSslSessionT& entry, std::uint32_t now) {
    return static_cast<std::int32_t>(entry.expiry - now) <= 0;
}

// Writes through a volatile pointer so that the wipe of key material isn't optimised away. Zeroing
// host is also what marks the slot as free.
void empty(NetSslSessionT& entry) {
    volatile std::uint8_t* bytes = reinterpret_cast<volatile std::uint8_t*>(&entry);
    for (std::size_t i = 0; i < sizeof entry; ++i) bytes[i] = 0;
}

std::uint32_t addressOf(const NetSSLRef* ref) { return ntohl(ref->peer.sin_addr.s_addr); }
std::uint16_t portOf(const NetSSLRef* ref) { return ntohs(ref->peer.sin_port); }

bool sameKey(const NetSslSessionT& entry, const NetSSLRef* ref) {
    return inUse(entry) && std::strcmp(entry.host, ref->host) == 0 && entry.address == addressOf(ref) &&
           entry.port == portOf(ref);
}

// Any kind matches when kSessionAny is asked for; otherwise the question "is a ticket wanted" has
// to agree with the entry's isTicket.
bool kindMatches(const NetSslSessionT& entry, std::int32_t kind) {
    return kind == netssl::kSessionAny || (kind == netssl::kSessionTicket) == (entry.isTicket != 0);
}

}  // namespace

namespace netssl {

// Returns 1 for the first live match. A null out only asks whether there is one, though it still
// counts as a use.
std::int32_t sessionFind(NetSSLRef* ref, std::int32_t kind, NetSslSessionT* out, std::int32_t take) {
    NetSslGlobalT* state = global();
    if (state == nullptr || ref->host[0] == '\0') return 0;
    const CritGuard hold(&state->crit);
    const std::uint32_t now = TolmGetTickMs();
    for (NetSslSessionT& entry : state->sessions) {
        if (!inUse(entry)) continue;
        if (expired(entry, now)) {
            empty(entry);
            continue;
        }
        if (!sameKey(entry, ref) || !kindMatches(entry, kind)) continue;
        if (out != nullptr) std::memcpy(out, &entry, sizeof entry);
        entry.lastUsed = now;
        // A taken ticket is wiped under the same lock that found it, so two connections can't both
        // get it. Sessions by id stay and may be resumed again.
        if (take != 0 && entry.isTicket != 0) empty(entry);
        return 1;
    }
    return 0;
}

// Compares neither host nor address, as a server knows only the id the client sent. An expired
// entry is passed over but left in place.
std::int32_t sessionFindById(const std::uint8_t id[32], NetSslSessionT* out) {
    NetSslGlobalT* state = global();
    if (state == nullptr) return 0;
    const CritGuard hold(&state->crit);
    const std::uint32_t now = TolmGetTickMs();
    for (NetSslSessionT& entry : state->sessions) {
        if (!inUse(entry) || expired(entry, now) || std::memcmp(entry.id, id, 32) != 0) continue;
        entry.lastUsed = now;
        std::memcpy(out, &entry, sizeof entry);
        return 1;
    }
    return 0;
}

// Picks a slot in order of preference: the session by id this key already has, the
// soonest-expiring ticket once there are three, a free or expired slot, and at last the least
// recently used one.
void sessionStore(NetSSLRef* ref, const NetSslSessionT* source) {
    NetSslGlobalT* state = global();
    if (state == nullptr || ref->host[0] == '\0') return;
    const CritGuard hold(&state->crit);
    const std::uint32_t now = TolmGetTickMs();
    NetSslSessionT* target = nullptr;
    NetSslSessionT* soonest = nullptr;
    std::int32_t ticketCount = 0;
    for (NetSslSessionT& entry : state->sessions) {
        if (!sameKey(entry, ref)) continue;
        if (entry.isTicket == 0) {
            target = &entry;
            break;
        }
        ++ticketCount;
        if (soonest == nullptr || static_cast<std::int32_t>(entry.expiry - soonest->expiry) < 0) soonest = &entry;
    }
    // A host keeps three tickets: a fourth takes the place of the one expiring soonest.
    if (target == nullptr && ticketCount >= 3) target = soonest;
    if (target == nullptr) {
        for (NetSslSessionT& entry : state->sessions) {
            if (!inUse(entry) || expired(entry, now)) {
                target = &entry;
                break;
            }
        }
    }
    if (target == nullptr) {
        target = &state->sessions[0];
        for (NetSslSessionT& entry : state->sessions)
            if (static_cast<std::int32_t>(entry.lastUsed - target->lastUsed) < 0) target = &entry;
    }
    // The copy overwrites the whole slot, so the key fields, the use time and the expiry have to
    // be set after it.
    std::memcpy(target, source, sizeof *target);
    std::memcpy(target->host, ref->host, sizeof target->host);
    target->host[sizeof target->host - 1] = '\0';
    target->address = addressOf(ref);
    target->port = portOf(ref);
    target->lastUsed = now;
    // Ticket lifetimes are in seconds: 7200 becomes 7200000 ms, less the margin 7199750. A
    // lifetime of 0 gives an expiry 250 ms in the past, so such a ticket is stored already
    // expired.
    const std::uint32_t lifetime = source->isTicket != 0 ? source->ticket.lifetime * 1000u : kSessionLifetimeMs;
    target->expiry = now + lifetime - kExpiryMarginMs;
}

// Drops sessions by id and tickets alike, whatever their expiry.
void sessionRemove(NetSSLRef* ref) {
    NetSslGlobalT* state = global();
    if (state == nullptr) return;
    const CritGuard hold(&state->crit);
    for (NetSslSessionT& entry : state->sessions)
        if (sameKey(entry, ref)) empty(entry);
}

// Expired entries aren't counted, but they aren't wiped here either; that is left to sessionFind.
std::int32_t sessionCount(NetSSLRef* ref, std::int32_t kind) {
    NetSslGlobalT* state = global();
    if (state == nullptr) return 0;
    const CritGuard hold(&state->crit);
    const std::uint32_t now = TolmGetTickMs();
    std::int32_t count = 0;
    for (const NetSslSessionT& entry : state->sessions)
        if (sameKey(entry, ref) && !expired(entry, now) && kindMatches(entry, kind)) ++count;
    return count;
}

void sessionClearAll() {
    NetSslGlobalT* state = global();
    if (state == nullptr) return;
    const CritGuard hold(&state->crit);
    for (NetSslSessionT& entry : state->sessions) empty(entry);
}

}  // namespace netssl
