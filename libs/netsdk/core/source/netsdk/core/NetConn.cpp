#include <netsdk/core/NetConn.h>

#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/Socket.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmCritGuard.h>
#include <netsdk/core/TolmString.h>
#include <netsdk/tls/NetSsl.h>
#include <netsdk/upnp/NetUpnp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr std::int32_t sel(const char (&code)[5]) { return TolmFourCc(code); }

constexpr std::int32_t kErrNotStarted = -3;
constexpr std::int32_t kErrSelector = -12;
constexpr std::int32_t kErrSize = -15;
constexpr std::int32_t kErrUser = -16;
constexpr std::int32_t kErrBuffer = -17;
constexpr std::int32_t kUsers = 4;
constexpr std::int32_t kCleanupStart = 12;

using HookT = std::int32_t (*)();

struct CleanupT {
    NetConnCleanupFuncT function;
    void* userData;
};

struct NetConnStateT {
    std::int32_t groupId;
    void* groupData;
    std::int32_t connState;
    HookT idleHook;
    HookT progressHook;
    HookT onlineHook;
    HookT beginHook;
    HookT disconnectedHook;
    HookT shutdownHook;
    std::int32_t status;       // 'conn'
    std::int32_t savedStatus;  // 'lcon'
    std::int32_t one;
    std::int32_t affinity;
    std::int32_t cleanupCapacity;  // the cleanup list is guarded by crit
    std::int32_t cleanupCount;
    CleanupT* cleanups;
    NetUpnpRefT* upnp;
    std::int32_t peerPort;
    std::int32_t refs;
    std::uint8_t ids[kUsers][2][8];  // 'acid', 'peid'
    std::uint8_t reconnect;
    TolmCritT crit;  // "netconnCrit"
    std::int32_t proc;
    std::uint8_t open;
    std::uint8_t chat;
};

// Start-up and shut-down run on the application's start and exit paths
// only, so the state pointer and the reference count are not locked.
NetConnStateT* gState = nullptr;

struct IdleEntryT {
    NetConnIdleFuncT function;
    void* userData;
};
IdleEntryT gIdle[kNetConnIdleMax];

// What start-up made itself, so that a failed start undoes only that and
// never a module someone else made before.
struct StartedT {
    bool idle = false;
    bool socket = false;
    bool ssl = false;
    bool cert = false;
};
StartedT gStarted;

std::int32_t noHook() { return 0; }

void* allocate(std::int32_t size, const NetConnStateT* state) {
    return vel::foundation::sdkMemAlloc(size, kTolmMemNetConn, state->groupId, state->groupData);
}

void release(void* block, const NetConnStateT* state) {
    vel::foundation::sdkMemFree(block, kTolmMemNetConn, state->groupId, state->groupData);
}

// Runs each cleanup callback once; those that are done leave the list.
// Returns the number remaining, -1 without list, -2 when the section is busy.
std::int32_t runCleanups(NetConnStateT* state) {
    if (state->cleanups == nullptr) return -1;
    const tolm::detail::CritGuard hold(&state->crit, tolm::detail::CritMode::kTry);
    if (!hold.held()) return -2;
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < state->cleanupCount; ++i) {
        const CleanupT entry = state->cleanups[i];
        if (entry.function(entry.userData) != 0) state->cleanups[kept++] = entry;
    }
    state->cleanupCount = kept;
    return kept;
}

std::int32_t addCleanup(NetConnStateT* state, NetConnCleanupFuncT function, void* userData) {
    if (function == nullptr) return kErrBuffer;
    const tolm::detail::CritGuard hold(&state->crit);
    if (state->cleanupCount == state->cleanupCapacity) {
        const std::int32_t capacity = state->cleanupCapacity * 2;
        auto* grown = static_cast<CleanupT*>(allocate(capacity * static_cast<std::int32_t>(sizeof(CleanupT)), state));
        if (grown == nullptr) return -1;
        std::memcpy(grown, state->cleanups, sizeof(CleanupT) * static_cast<std::size_t>(state->cleanupCount));
        release(state->cleanups, state);
        state->cleanups = grown;
        state->cleanupCapacity = capacity;
    }
    state->cleanups[state->cleanupCount++] = {function, userData};
    return 0;
}

std::int32_t goOnline(NetConnStateT* state) {
    if (SocketControl(nullptr, sel("conn"), 0, nullptr, nullptr) != 0) {
        state->status = sel("-skt");
        return -8;
    }
    state->connState = kNetConnConnecting;
    state->status = sel("~con");
    return 0;
}

void update(void* userData, std::uint32_t tick) {
    auto* state = static_cast<NetConnStateT*>(userData);
    SocketControl(nullptr, sel("idle"), static_cast<std::int32_t>(tick), nullptr, nullptr);
    if (state->idleHook != nullptr) state->idleHook();
    if (state->connState == kNetConnConnecting) {
        const std::int32_t socketStatus = SocketStatus(nullptr, sel("conn"), 0, nullptr, 0);
        if (socketStatus != sel("+onl")) {
            state->status = socketStatus;
            return;
        }
        if (state->upnp != nullptr) {
            if (state->peerPort != 0) {
                NetUpnpControl(state->upnp, sel("port"), state->peerPort, 0, nullptr);
                NetUpnpControl(state->upnp, sel("macr"), sel("upnp"), 0, nullptr);
            } else {
                NetUpnpControl(state->upnp, sel("macr"), sel("dscg"), 0, nullptr);
            }
        }
        state->connState = kNetConnOnline;
        state->status = sel("+onl");
    } else if (state->connState == kNetConnOnline) {
        if ((static_cast<std::uint32_t>(state->status) >> 24) != '-')
            state->status = SocketStatus(nullptr, sel("conn"), 0, nullptr, 0);
        if (state->onlineHook != nullptr) state->onlineHook();
    } else if (state->connState == kNetConnDisconnecting) {
        if (runCleanups(state) != 0) {
            if (state->reconnect) state->status = sel("~cln");
            return;
        }
        if (state->disconnectedHook != nullptr) state->disconnectedHook();
        state->connState = kNetConnIdle;
        if (state->reconnect) {
            state->reconnect = 0;
            goOnline(state);
        }
    }
}

// Undoes, in shut-down order, what this start-up made, and forgets the state.
void dismantle(NetConnStateT* state) {
    if (state->disconnectedHook != nullptr) state->disconnectedHook();
    NetUpnpDestroy(state->upnp);
    state->upnp = nullptr;
    if (state->shutdownHook != nullptr) state->shutdownHook();
    if (gStarted.cert) TolmCertDestroy();
    if (gStarted.ssl) NetSSLShutdown();
    if (gStarted.idle) NetConnIdleDel(update, state);
    NetConnIdleShutdown();
    if (gStarted.socket) SocketModuleDestroy();
    if (state->crit != nullptr) TolmCritKill(&state->crit);
    if (state->cleanups != nullptr) release(state->cleanups, state);
    gState = nullptr;
    gStarted = StartedT{};
    release(state, state);
}

std::int32_t failStart(NetConnStateT* state, std::int32_t code) {
    dismantle(state);
    return code;
}

bool contains(const char* text, const char* word) { return std::strstr(text, word) != nullptr; }

std::int32_t shutdownOnce() {
    NetConnStateT* state = gState;
    if (state == nullptr) return kErrNotStarted;
    if (state->refs > 1) {
        --state->refs;
        return 0;
    }
    // The last reference stays counted until the dismantling is done, so a
    // retry after -2 comes back here.
    NetConnDisconnect();
    if (runCleanups(state) != 0) return -2;
    dismantle(state);
    return 0;
}

// ---- Selector checks.
constexpr std::int32_t kNeedsStart = 1;
constexpr std::int32_t kPerUser = 2;
constexpr std::int32_t kNeedsBuffer = 4;

struct KindT {
    char selector[5];
    std::int32_t kind;
};

constexpr KindT kStatusKinds[] = {
        {"acct", 7}, {"acid", 7}, {"addr", 1}, {"affn", 1}, {"bbnd", 1}, {"cha2", 7}, {"chat", 3}, {"chav", 1},
        {"conn", 1}, {"crst", 7}, {"ctnt", 3}, {"envi", 1}, {"ethr", 5}, {"eusr", 7}, {"gpid", 7}, {"gtag", 7},
        {"gust", 3}, {"hwid", 5}, {"iind", 1}, {"indx", 1}, {"iusr", 3}, {"ixid", 5}, {"lcon", 3}, {"lerr", 1},
        {"locl", 1}, {"locn", 1}, {"macx", 5}, {"mask", 1}, {"mgrp", 1}, {"ncon", 1}, {"npid", 7}, {"npst", 3},
        {"nsai", 7}, {"nste", 1}, {"nuid", 7}, {"nurh", 7}, {"onln", 1}, {"open", 0}, {"pctl", 7}, {"peid", 7},
        {"pftr", 1}, {"plug", 1}, {"prem", 7}, {"proc", 1}, {"pscd", 7}, {"pscx", 7}, {"pspl", 7}, {"pump", 1},
        {"soid", 7}, {"suid", 3}, {"susp", 1}, {"tick", 3}, {"titl", 5}, {"tria", 3}, {"type", 1}, {"ugcn", 3},
        {"upnp", 1}, {"usri", 5}, {"vers", 0}, {"wapi", 5}, {"xnfo", 3}, {"xuid", 7}, {"xusr", 7},
};
static_assert(sizeof kStatusKinds / sizeof kStatusKinds[0] == 63);

bool userOutOfRange(std::int32_t value) { return value < 0 || value >= kUsers; }

std::int32_t checkStatus(std::int32_t selector, std::int32_t value, const void* buffer, std::int32_t length) {
    const auto known = std::find_if(std::begin(kStatusKinds), std::end(kStatusKinds),
                                    [&](const KindT& entry) { return TolmFourCc(entry.selector) == selector; });
    if (known == std::end(kStatusKinds)) return 0;
    if (gState == nullptr && (known->kind & kNeedsStart) != 0) return kErrNotStarted;
    if ((known->kind & kPerUser) != 0 && userOutOfRange(value)) return kErrUser;
    if ((known->kind & kNeedsBuffer) != 0 && (buffer == nullptr || length <= 0)) return kErrBuffer;
    return 0;
}

std::int32_t checkControl(std::int32_t selector, std::int32_t value, const void* pointer) {
    static constexpr char kKnown[][5] = {"acid", "aurn", "chat", "cpaf", "ousr", "pctl", "peid", "prem", "pspl",
                                         "recu", "scid", "snam", "spam", "stat", "tick", "tria", "tsbx"};
    static constexpr char kPerUserControls[][5] = {"pctl", "prem", "pspl", "tick", "tria"};
    static constexpr char kNeedPointer[][5] = {"scid", "stat", "tsbx"};
    auto in = [selector](const auto& list) {
        return std::any_of(std::begin(list), std::end(list),
                           [&](const auto& code) { return TolmFourCc(code) == selector; });
    };
    if (!in(kKnown)) return 0;
    if (gState == nullptr) return kErrNotStarted;
    if (in(kPerUserControls) && userOutOfRange(value)) return kErrUser;
    if (in(kNeedPointer) && pointer == nullptr) return kErrBuffer;
    return 0;
}

std::int32_t forwarded(std::int32_t result) { return result == kSocketErrSelector ? kErrSelector : result; }

}  // namespace

std::int32_t NetConnArgValue(char* out, std::int32_t size, const char* key, const char* text, const char* defaultText) {
    if (out == nullptr || size <= 0) return 0;
    const char* found = text != nullptr && key != nullptr ? std::strstr(text, key) : nullptr;
    if (found == nullptr) {
        TolmStrCopy(out, defaultText != nullptr ? defaultText : "", size);
        return static_cast<std::int32_t>(std::strlen(out));
    }
    const char* value = found + std::strlen(key);
    std::int32_t count = 0;
    while (count < size - 1 && value[count] != '\0' && value[count] != ' ') {
        out[count] = value[count];
        ++count;
    }
    out[count] = '\0';
    return count;
}

std::int32_t NetConnStartup(const char* arguments) {
    if (gState != nullptr) {
        ++gState->refs;
        return 0;
    }
    const char* text = arguments != nullptr ? arguments : "";
    std::int32_t groupId = 0;
    void* groupData = nullptr;
    TolmMemGroupGet(&groupId, &groupData);
    void* memory = vel::foundation::sdkMemAlloc(sizeof(NetConnStateT), kTolmMemNetConn, groupId, groupData);
    if (memory == nullptr) return -10;
    std::memset(memory, 0, sizeof(NetConnStateT));
    auto* state = static_cast<NetConnStateT*>(memory);
    state->groupId = groupId;
    state->groupData = groupData;
    state->one = 1;
    state->peerPort = kNetConnDefaultPeerPort;
    state->refs = 1;
    gState = state;
    gStarted = StartedT{};

    char affinity[16];
    NetConnArgValue(affinity, sizeof affinity, "-affinity=", text, "0x0");
    state->affinity = static_cast<std::int32_t>(std::strtoul(affinity, nullptr, 16));

    state->cleanups =
            static_cast<CleanupT*>(allocate(kCleanupStart * static_cast<std::int32_t>(sizeof(CleanupT)), state));
    if (state->cleanups == nullptr) return failStart(state, -10);
    state->cleanupCapacity = kCleanupStart;

    if (TolmCritInit(&state->crit, "netconnCrit") != 0) return failStart(state, -8);
    if (NetConnIdleAdd(update, state) != 0) return failStart(state, -8);
    gStarted.idle = true;

    const std::int32_t priority = contains(text, "-singlethreaded") ? -1 : 10;
    if (SocketModuleCreate(priority, 0, state->affinity) != 0) return failStart(state, -4);
    gStarted.socket = true;

    if (NetSSLStartup() != 0) return failStart(state, -6);
    gStarted.ssl = true;

    if (!contains(text, "-noupnp")) state->upnp = NetUpnpCreate();

    if (TolmCertCreate() != 0) return failStart(state, -5);
    gStarted.cert = true;
    if (contains(text, "-servicename=")) {
        char name[kTolmCertNameMax + 1];
        NetConnArgValue(name, sizeof name, "-servicename=", text, "");
        TolmCertControl(sel("snam"), 0, 0, name);
    }

    state->shutdownHook = noHook;
    state->open = 1;
    return 0;
}

std::int32_t NetConnShutdown(std::uint32_t flags) {
    if ((flags & kNetConnShutdownWait) == 0) {
        const std::int32_t result = shutdownOnce();
        return result == kErrNotStarted ? 0 : result;
    }
    std::int32_t result = shutdownOnce();
    while (result < 0 && result != kErrNotStarted) {
        TolmSleepMs(20);
        NetConnIdle();
        result = shutdownOnce();
    }
    return result;
}

std::int32_t NetConnConnect(const void*, const char* text) {
    NetConnStateT* state = gState;
    if (state == nullptr) return kErrNotStarted;
    if (state->connState == kNetConnConnecting || state->connState == kNetConnOnline) return 0;
    state->savedStatus = 0;
    if (text != nullptr && contains(text, "peerport=")) {
        char port[16];
        NetConnArgValue(port, sizeof port, "peerport=", text, "");
        state->peerPort = static_cast<std::int32_t>(std::strtol(port, nullptr, 10));
    }
    if (state->connState == kNetConnDisconnecting) {
        state->reconnect = 1;
        state->status = sel("~cln");
        return 0;
    }
    return goOnline(state);
}

std::int32_t NetConnDisconnect() {
    NetConnStateT* state = gState;
    if (state == nullptr) return kErrNotStarted;
    if (state->connState == kNetConnIdle || state->connState == kNetConnDisconnecting) return 0;
    SocketControl(nullptr, sel("disc"), 0, nullptr, nullptr);
    NetUpnpControl(state->upnp, sel("abrt"), 0, 0, nullptr);
    state->connState = kNetConnDisconnecting;
    state->savedStatus = state->status;
    state->status = sel("-dsc");
    return 0;
}

std::int32_t NetConnControl(std::int32_t selector, std::int32_t value, std::int32_t value2, void* pointer,
                            void* pointer2) {
    if (const std::int32_t check = checkControl(selector, value, pointer); check != 0) return check;
    NetConnStateT* state = gState;
    if (state != nullptr) {
        if (selector == sel("chat")) {
            state->chat = static_cast<std::uint8_t>(value);
            return 0;
        }
        if (selector == sel("acid") || selector == sel("peid")) {
            if (userOutOfRange(value)) return kErrUser;
            if (value2 != 8) return kErrSize;
            if (pointer == nullptr) return kErrBuffer;
            std::memcpy(state->ids[value][selector == sel("acid") ? 0 : 1], pointer, 8);
            return 0;
        }
        if (selector == sel("recu")) return addCleanup(state, reinterpret_cast<NetConnCleanupFuncT>(pointer), pointer2);
        if (selector == sel("snam")) return TolmCertControl(sel("snam"), 0, 0, static_cast<const char*>(pointer));
    }
    return forwarded(SocketControl(nullptr, selector, value, pointer, pointer2));
}

std::int32_t NetConnStatus(std::int32_t selector, std::int32_t value, void* buffer, std::int32_t length) {
    if (const std::int32_t check = checkStatus(selector, value, buffer, length); check != 0) return check;
    if (selector == sel("vers")) return kNetConnVersion;
    NetConnStateT* state = gState;
    if (selector == sel("open")) return state != nullptr ? state->open : 0;
    if (state != nullptr) {
        if (selector == sel("bbnd")) return 1;
        if (selector == sel("chat")) return state->chat;
        if (selector == sel("proc")) {
            if (state->proc == 0) state->proc = -1;
            return state->proc;
        }
        if (selector == sel("type")) return 4;
        if (selector == sel("acid") || selector == sel("peid")) {
            const bool account = selector == sel("acid");
            if (userOutOfRange(value)) return account ? kErrUser : -1;
            if (buffer == nullptr || length != 8) return account ? kErrBuffer : -1;
            std::memcpy(buffer, state->ids[value][account ? 0 : 1], 8);
            return 0;
        }
        if (selector == sel("affn")) return state->affinity;
        if (selector == sel("conn")) return state->status;
        if (selector == sel("lcon")) return state->savedStatus;
        if (selector == sel("mgrp")) {
            if (buffer != nullptr && length == 8) std::memcpy(buffer, &state->groupData, sizeof state->groupData);
            return state->groupId;
        }
        if (selector == sel("onln")) return state->status == sel("+onl") ? 1 : 0;
        if (selector == sel("upnp") && state->upnp != nullptr &&
            (NetUpnpStatus(state->upnp, sel("stat"), nullptr, 0) & kNetUpnpMapped) != 0)
            return NetUpnpStatus(state->upnp, sel("extp"), nullptr, 0);
    }
    return forwarded(SocketStatus(nullptr, selector, value, buffer, length));
}

void NetConnIdle() {
    if (gState == nullptr || !gState->open) return;
    const std::uint32_t tick = TolmGetTickMs();
    for (const IdleEntryT& entry : gIdle)
        if (entry.function != nullptr) entry.function(entry.userData, tick);
}

std::int32_t NetConnIdleAdd(NetConnIdleFuncT function, void* userData) {
    for (IdleEntryT& entry : gIdle) {
        if (entry.function == nullptr) {
            entry = {function, userData};
            return 0;
        }
        if (entry.function == function && entry.userData == userData) return -1;
    }
    return -2;
}

std::int32_t NetConnIdleDel(NetConnIdleFuncT function, void* userData) {
    for (IdleEntryT& entry : gIdle) {
        if (entry.function == function && entry.userData == userData && function != nullptr) {
            entry = {nullptr, nullptr};
            return 0;
        }
    }
    return -1;
}

void NetConnIdleShutdown() {
    for (IdleEntryT& entry : gIdle) entry = {nullptr, nullptr};
}

const char* NetConnMacText() {
    static char text[14] = {};
    if (text[0] == '$') return text;
    unsigned char mac[6] = {};
    if (SocketStatus(nullptr, sel("macx"), 0, mac, sizeof mac) != 0) return "";
    text[0] = '$';
    TolmHexEncode(text + 1, sizeof text - 1, mac, sizeof mac);
    return text;
}

const char* NetConnEnvironmentName() {
    static constexpr const char* kNames[] = {"test", "cert", "unkn", "prod", "unkn", "unkn", "unkn", "dev"};
    const std::int32_t index = NetConnStatus(sel("envi"), 0, nullptr, 0) - 1;
    return index >= 0 && index < 8 ? kNames[index] : "unkn";
}

std::int32_t NetConnInterfaceClass(std::int32_t type) {
    switch (type) {
    case 6:
    case 7:
    case 11:
    case 26:
    case 62:
    case 69:
    case 117: return 4;
    case 48: return 2;
    case 71:
    case 157:
    case 180:
    case 181:
    case 182:
    case 183:
    case 184:
    case 281: return 32;
    case 160: return 8;
    case 237:
    case 243:
    case 244: return 64;
    default: return 1;
    }
}

void NetConnSetStatus(std::int32_t, std::int32_t status) {
    if (gState != nullptr) gState->status = status;
}
