/*
 * Fetches missing CA certificates over HTTP and hands them to the TLS layer's CA store, with one
 * heap-allocated state shared through an atomic pointer. A fetch request takes a slot in a fixed
 * table, and the single HTTP handle works on one slot at a time while the others wait queued. The
 * idle callback drives the transfer, parses the XML answer, records the result in the slot and
 * starts the next queued one. Callers poll by id and must release each id they were given.
 * Creation, the base address and a service name have to come before the first fetch.
 */
#include <netsdk/cacert/TolmCert.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmCritGuard.h>
#include <netsdk/core/TolmString.h>
#include <netsdk/core/TolmXml.h>
#include <netsdk/cert/Asn.h>
#include <netsdk/http/HttpText.h>
#include <netsdk/http/NetHttp.h>
#include <netsdk/tls/NetSsl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr std::int32_t kMemTag = TolmFourCc("tcrt");

// Ids handed to callers are slot index plus one, so they run from 1 to 16 and 0 is never a valid
// id.
constexpr std::int32_t kSlots = 16;
constexpr std::int32_t kBufferSize = 24576;

// A slot moves from kQueued to kInFlight to kDone or kFailed, and may fail straight from kQueued
// when its request can't start. kFree is 0 so that zeroing a slot resets it, but occupancy is
// decided by refs, not by this state.
enum : std::int32_t { kFree = 0, kQueued = 1, kInFlight = 2, kDone = 3, kFailed = 4 };

struct SlotT {
    NetSSLCertInfo info;  // identity: the missing CA; signatureLength: its key size
    char host[256];
    std::int32_t port;
    std::int32_t preload;
    std::int32_t state;
    // Number of holders; the slot is in use while this is above zero.
    std::int32_t refs;
};

struct TolmCertStateT {
    std::int32_t groupId;
    void* groupData;
    TolmCritT crit;  // "TolmCert": guards everything below
    NetHttpRefT* http;
    char serviceName[kTolmCertNameMax + 1];
    char url[2048];
    char response[kBufferSize];
    char certText[8192];
    std::uint8_t decoded[6144];
    // Nonzero while a preload is still wanted; cleared by the idle step once a preload has ended,
    // whether it succeeded or not.
    std::uint8_t preload;
    std::int32_t timeoutMs;
    // Index of the slot that owns the HTTP handle, or -1 for none, since 0 is a real index.
    std::int32_t current;
    // Count of slots in use; must be raised with each slot taken and lowered only in freeSlot.
    std::int32_t active;
    SlotT slots[kSlots];
};

std::atomic<TolmCertStateT*> gState{nullptr};

// Deployment data: set once by the application core before use.
char gBaseAddress[64];
// Derived from gBaseAddress; while it is empty, issue fails each slot it is given.
char gServiceHost[64];

}  // namespace

std::int32_t TolmCertCreate() {
    if (gState.load() != nullptr) return -1;
    std::int32_t groupId = 0;
    void* groupData = nullptr;
    TolmMemGroupGet(&groupId, &groupData);
    void* memory = vel::foundation::sdkMemAlloc(sizeof(TolmCertStateT), kMemTag, groupId, groupData);
    if (memory == nullptr) return -3;
    std::memset(memory, 0, sizeof(TolmCertStateT));
    auto* state = static_cast<TolmCertStateT*>(memory);
    state->groupId = groupId;
    state->groupData = groupData;
    state->preload = 1;
    state->timeoutMs = 30000;
    // Zeroed memory would claim that slot 0 is in flight, so this needs an explicit value.
    state->current = -1;
    if (TolmCritInit(&state->crit, "TolmCert") != 0) {
        vel::foundation::sdkMemFree(state, kMemTag, groupId, groupData);
        return -3;
    }
    state->http = NetHttpCreate(kBufferSize);
    if (state->http == nullptr) {
        TolmCritKill(&state->crit);
        vel::foundation::sdkMemFree(state, kMemTag, groupId, groupData);
        return -4;
    }
    // Registered after the lock and HTTP handle exist, because the callback uses both; each
    // failure path undoes the earlier steps in reverse.
    if (TolmLibIdleAdd(TolmCertIdle, state) != 0) {
        NetHttpDestroy(state->http);
        TolmCritKill(&state->crit);
        vel::foundation::sdkMemFree(state, kMemTag, groupId, groupData);
        return -3;
    }
    // Published last, so the other entry points see either no state or a complete one.
    gState.store(state);
    return 0;
}

std::int32_t TolmCertDestroy() {
    // Taking the pointer out first makes later calls return -1 and lets only one destroy proceed.
    // Only the idle callback is waited for below, so callers of the other functions must have
    // returned before this runs.
    TolmCertStateT* state = gState.exchange(nullptr);
    if (state == nullptr) return -1;
    TolmLibIdleDel(TolmCertIdle, state);
    // An idle pass that already picked up the step finishes before the state goes.
    TolmLibIdleSync();
    NetHttpDestroy(state->http);
    TolmCritKill(&state->crit);
    vel::foundation::sdkMemFree(state, kMemTag, state->groupId, state->groupData);
    return 0;
}

std::int32_t TolmCertControl(std::int32_t selector, std::int32_t value, std::int32_t, const char* text) {
    TolmCertStateT* state = gState.load();
    if (state == nullptr) return -1;
    const tolm::detail::CritGuard hold(&state->crit);
    if (selector == TolmFourCc("time")) {
        state->timeoutMs = value;
        return 0;
    }
    if (selector == TolmFourCc("prld")) {
        state->preload = value != 0 ? 1 : 0;
        return 0;
    }
    if (selector == TolmFourCc("snam")) {
        if (text == nullptr) text = "";
        char name[kTolmCertNameMax + 1];
        // A name holding '-' is taken as already complete; a plain "abc" becomes "abc-", the year,
        // "-" and the platform.
        if (std::strchr(text, '-') != nullptr) TolmStrCopy(name, text, sizeof name);
        else std::snprintf(name, sizeof name, "%s-%d-%s", text, kTolmCertServiceYear, kTolmCertPlatform);
        if (std::strcmp(name, state->serviceName) != 0) TolmStrCopy(state->serviceName, name, sizeof name);
        return 0;
    }
    return -1;
}

std::int32_t TolmCertStatus(std::int32_t selector, void* buffer, std::int32_t size) {
    TolmCertStateT* state = gState.load();
    if (state == nullptr) return -1;
    const tolm::detail::CritGuard hold(&state->crit);
    if (selector == TolmFourCc("snam")) {
        if (buffer != nullptr && size > 0) TolmStrCopy(static_cast<char*>(buffer), state->serviceName, size);
        // The name is copied out even when empty; the return value tells the two cases apart.
        return state->serviceName[0] != '\0' ? 0 : -1;
    }
    if (selector == TolmFourCc("time")) return state->timeoutMs;
    if (selector == TolmFourCc("prld")) return state->preload;
    return -1;
}

namespace {

// The service name in its full form: a name without '-' gets the year and platform.
void normalise(TolmCertStateT* state) {
    if (std::strchr(state->serviceName, '-') != nullptr) return;
    char name[kTolmCertNameMax + 16];
    std::snprintf(name, sizeof name, "%s-%d-%s", state->serviceName, kTolmCertServiceYear, kTolmCertPlatform);
    TolmStrCopy(state->serviceName, name, sizeof state->serviceName);
}

// Host and port are left out on purpose of the match: two servers missing the same CA with the
// same key size share one request.
bool sameIdentity(const SlotT& slot, const NetSSLCertInfo& info) {
    const X509NameT& a = slot.info.identity;
    const X509NameT& b = info.identity;
    return slot.info.signatureLength == info.signatureLength && std::strcmp(a.country, b.country) == 0 &&
           std::strcmp(a.state, b.state) == 0 && std::strcmp(a.city, b.city) == 0 &&
           std::strcmp(a.organization, b.organization) == 0 && std::strcmp(a.common, b.common) == 0 &&
           std::strcmp(a.unit, b.unit) == 0;
}

// Letters, digits, '-' and '.' pass in the version, name and host values.
struct NameTable {
    char entries[256];
    constexpr NameTable() : entries() {
        for (int c = 0; c < 256; ++c)
            entries[c] =
                    ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.')
                            ? 1
                            : 0;
    }
};
constexpr NameTable kNameTable;

void freeSlot(TolmCertStateT* state, std::int32_t index) {
    // Freeing the slot that owns the transfer must abort it first, otherwise a late answer would
    // be credited to whichever request uses the slot next.
    if (state->current == index) {
        NetHttpAbortPlain(state->http);
        state->current = -1;
    }
    std::memset(&state->slots[index], 0, sizeof(SlotT));
    --state->active;
    // The "disc" control is sent only when the last slot goes. With a preload and one queued
    // fetch, active drops from 2 to 1 and the handle is left alone for the fetch.
    if (state->active <= 0) {
        state->active = 0;
        NetHttpControl(state->http, TolmFourCc("disc"), 0, 0, nullptr);
    }
}

// Starts the slot's request when none is in flight.
void issue(TolmCertStateT* state, std::int32_t index) {
    if (state->current >= 0) return;
    SlotT& slot = state->slots[index];
    // The service is reached over TLS only.
    if (TolmStrnicmp(gBaseAddress, "https://", 8) != 0 || gServiceHost[0] == '\0') {
        slot.state = kFailed;
        return;
    }
    char* url = state->url;
    const std::int32_t size = sizeof state->url;
    TolmStrCopy(url, gBaseAddress, size);
    TolmStrCat(url, slot.preload ? "/getCACertificates" : "/findCACertificates", size);
    char version[32];
    std::snprintf(version, sizeof version, "%d.%d.%d", kHttpTextSdkMajor, kHttpTextSdkMinor, kHttpTextSdkPatch);
    HttpTextAppendStrParamWith(url, size, "?v=", version, kNameTable.entries);
    HttpTextAppendIntParam(url, size, "&vers=", 257);
    HttpTextAppendStrParamWith(url, size, "&name=", state->serviceName, kNameTable.entries);
    if (!slot.preload) {
        HttpTextAppendStrParamWith(url, size, "&host=", slot.host, kNameTable.entries);
        HttpTextAppendIntParam(url, size, "&port=", slot.port);
        // signatureLength is in bytes and the service is sent bits: 256 becomes 2048.
        HttpTextAppendIntParam(url, size, "&bits=", static_cast<std::int32_t>(slot.info.signatureLength * 8));
        const X509NameT& name = slot.info.identity;
        const struct {
            const char* prefix;
            const char* value;
        } fields[] = {{"&entr|CN=", name.common}, {"&entr|C=", name.country}, {"&entr|O=", name.organization},
                      {"&entr|OU=", name.unit},   {"&entr|L=", name.city},    {"&entr|ST=", name.state}};
        // Empty name parts are dropped from the query instead of being sent blank.
        for (const auto& field : fields)
            if (field.value[0] != '\0') HttpTextAppendStrParam(url, size, field.prefix, field.value);
    }
    NetHttpControl(state->http, TolmFourCc("time"), state->timeoutMs, 0, nullptr);
    if (slot.preload) NetHttpControl(state->http, TolmFourCc("keep"), 1, 0, nullptr);
    if (NetHttpGet(state->http, url, 0) >= 0) {
        slot.state = kInFlight;
        state->current = index;
    } else {
        slot.state = kFailed;
    }
}

std::int32_t takeFreeSlot(TolmCertStateT* state) {
    for (std::int32_t i = 0; i < kSlots; ++i)
        if (state->slots[i].refs <= 0) return i;
    return -1;
}

void runPreload(TolmCertStateT* state) {
    if (state->serviceName[0] == '\0') return;
    // At most one preload slot exists at a time, so repeated fetches while it runs don't start
    // another.
    for (const SlotT& slot : state->slots)
        if (slot.refs > 0 && slot.preload) return;
    normalise(state);
    const std::int32_t index = takeFreeSlot(state);
    if (index < 0) return;
    SlotT& slot = state->slots[index];
    std::memset(&slot, 0, sizeof slot);
    slot.preload = 1;
    slot.state = kQueued;
    // This reference belongs to the module itself; the idle step drops it when the preload ends,
    // as no caller gets an id for it.
    slot.refs = 1;
    ++state->active;
    issue(state, index);
}

// Adds every certificate of the answer to the CA store; each must chain
// to a CA already there.
void addCertificates(TolmCertStateT* state) {
    for (const char* element = TolmXmlFind(state->response, "cacertificate.certificatelist.certificatelist");
         element != nullptr; element = TolmXmlNextSame(element)) {
        std::memset(state->certText, 0, sizeof state->certText);
        const std::int32_t length = TolmXmlContentText(element, state->certText, sizeof state->certText, "");
        // An empty or unreadable element is skipped and the rest of the list still gets processed.
        if (length <= 0) continue;
        char encoding[32];
        TolmXmlAttrText(element, "enc", encoding, sizeof encoding, "");
        if (TolmStricmp(encoding, "base64") == 0) {
            std::memset(state->decoded, 0, sizeof state->decoded);
            // The buffers match in size: 8192 base64 characters decode to at most 8192 / 4 * 3 =
            // 6144 bytes.
            const std::int32_t decoded = Base64Decode(state->certText, length, state->decoded,
                                                      static_cast<std::int32_t>(sizeof state->decoded));
            // DER holds zero bytes: the decoder's length is the certificate's.
            if (decoded > 0) NetSSLAddCACerts(state->decoded, decoded);
        } else {
            // Any other encoding value, or a missing one, passes the element's text on unchanged.
            NetSSLAddCACerts(state->certText, length);
        }
    }
}

}  // namespace

std::int32_t TolmCertIdle(void* data) {
    auto* state = static_cast<TolmCertStateT*>(data);
    // Only tries the lock, so a busy state costs this pass nothing and the work waits for the next
    // one. No guard object is used, hence every path after this must reach the TolmCritLeave at
    // the end.
    if (state == nullptr || TolmCritTry(&state->crit) == 0) return 0;
    NetHttpUpdate(state->http);
    std::int32_t finished = -1;
    if (state->current >= 0 && state->slots[state->current].state == kInFlight) {
        const std::int32_t index = state->current;
        SlotT& slot = state->slots[index];
        const std::int32_t done = NetHttpStatus(state->http, TolmFourCc("done"), nullptr, 0);
        if (done > 0) {
            const std::int32_t code = NetHttpStatus(state->http, TolmFourCc("code"), nullptr, 0);
            std::memset(state->response, 0, sizeof state->response);
            // Only a 2xx answer is read; any other code leaves length at -1 and fails the slot, as
            // does an empty body.
            const std::int32_t length = code >= 200 && code <= 299
                                                ? NetHttpRecvWhole(state->http, state->response,
                                                                   static_cast<std::int32_t>(sizeof state->response))
                                                : -1;
            if (length > 0) {
                addCertificates(state);
                // Means a non-empty answer was processed, not that the CA store accepted a
                // certificate from it.
                slot.state = kDone;
            } else {
                slot.state = kFailed;
            }
            state->current = -1;
            finished = index;
        } else if (done < 0) {
            slot.state = kFailed;
            state->current = -1;
            finished = index;
        } else if (NetHttpStatus(state->http, TolmFourCc("cfip"), nullptr, 0) > 0) {
            // Our own connection waits for a CA: this module cannot serve it now.
            slot.state = kFailed;
            // A preload is finished here and freed below, which aborts the transfer because
            // current still points at it. A caller's slot also stays current, so its transfer is
            // aborted when the last holder releases it, and nothing else is issued until then.
            if (slot.preload) finished = index;
        }
    }
    if (finished >= 0 && state->slots[finished].preload) {
        state->preload = 0;
        if (--state->slots[finished].refs <= 0) freeSlot(state, finished);
    }
    // Runs after the finished slot is settled, so a queued request can start in the same pass. The
    // loop moves past slots whose request fails to start and stops at the first that does.
    if (state->current < 0 && state->active > 0) {
        for (std::int32_t i = 0; i < kSlots; ++i) {
            if (state->slots[i].refs > 0 && state->slots[i].state == kQueued) {
                issue(state, i);
                if (state->current >= 0) break;
            }
        }
    }
    TolmCritLeave(&state->crit);
    return 0;
}

std::int32_t TolmCertFetchCA(const NetSSLCertInfo* info, const char* host, std::int32_t port) {
    TolmCertStateT* state = gState.load();
    if (state == nullptr) return -1;
    const tolm::detail::CritGuard hold(&state->crit);
    if (state->serviceName[0] == '\0') return -2;
    if (info == nullptr) return -1;
    // Comes before the slot search because it may take a free slot itself. Its request then
    // occupies the handle, and this fetch stays queued until the idle step gets to it.
    if (state->preload) runPreload(state);
    std::int32_t free = -1;
    for (std::int32_t i = 0; i < kSlots; ++i) {
        SlotT& slot = state->slots[i];
        if (slot.refs <= 0) {
            if (free < 0) free = i;
            continue;
        }
        // Joining shares whatever state the slot has, including an already finished or failed one.
        // Two callers joined on slot 2 both hold id 3 with refs at 2.
        if (!slot.preload && sameIdentity(slot, *info)) {
            ++slot.refs;
            return i + 1;
        }
    }
    if (free < 0) return -1;
    SlotT& slot = state->slots[free];
    std::memset(&slot, 0, sizeof slot);
    TolmStrCopy(slot.host, host != nullptr ? host : "", sizeof slot.host);
    slot.port = port;
    std::memcpy(&slot.info, info, sizeof(NetSSLCertInfo));
    slot.state = kQueued;
    slot.refs = 1;
    ++state->active;
    issue(state, free);
    // An id is returned even if the request could not start; the failure shows up as -4 from
    // TolmCertFetchStatus, and the id still has to be released.
    return free + 1;
}

// Returns 1 when done, 0 while queued or in flight, and a negative value otherwise: -4 for a
// failed fetch, -3 for an id nobody holds.
std::int32_t TolmCertFetchStatus(std::int32_t id) {
    TolmCertStateT* state = gState.load();
    if (state == nullptr) return -1;
    if (id < 1 || id > kSlots) return -2;
    const tolm::detail::CritGuard hold(&state->crit);
    const SlotT& slot = state->slots[id - 1];
    if (slot.refs <= 0) return -3;
    if (slot.state == kDone) return 1;
    if (slot.state == kFailed) return -4;
    return 0;
}

std::int32_t TolmCertFetchRelease(std::int32_t id) {
    TolmCertStateT* state = gState.load();
    if (state == nullptr) return -1;
    if (id < 1 || id > kSlots) return -2;
    const tolm::detail::CritGuard hold(&state->crit);
    SlotT& slot = state->slots[id - 1];
    if (slot.refs <= 0) return -3;
    // Returns 0 while other holders remain and 1 when this call freed the slot, after which the id
    // may be given to a different request.
    if (--slot.refs > 0) return 0;
    freeSlot(state, id - 1);
    return 1;
}

void TolmCertSetBaseAddress(const char* address) {
    TolmStrCopy(gBaseAddress, address != nullptr ? address : "", sizeof gBaseAddress);
    const char* host = std::strstr(gBaseAddress, "://");
    host = host != nullptr ? host + 3 : gBaseAddress;
    const std::size_t length = std::strcspn(host, ":/");
    TolmStrSubCopy(gServiceHost, sizeof gServiceHost, host, static_cast<std::int32_t>(length));
}

const char* TolmCertServiceHost() { return gServiceHost; }
