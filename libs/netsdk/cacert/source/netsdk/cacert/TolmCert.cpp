#include <netsdk/cacert/TolmCert.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmCritGuard.h>
#include <netsdk/core/TolmString.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr std::int32_t kMemTag = TolmFourCc("tcrt");

struct TolmCertStateT {
    std::int32_t groupId;
    void* groupData;
    TolmCritT crit;  // "TolmCert": guards everything below
    char serviceName[kTolmCertNameMax + 1];
    std::uint8_t preload;
    std::int32_t timeoutMs;
};

std::atomic<TolmCertStateT*> gState{nullptr};

constexpr std::int32_t kSlots = 16;

// Deployment data: set once by the application core before use.
char gBaseAddress[64];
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
    if (TolmCritInit(&state->crit, "TolmCert") != 0) {
        vel::foundation::sdkMemFree(state, kMemTag, groupId, groupData);
        return -3;
    }
    if (TolmLibIdleAdd(TolmCertIdle, state) != 0) {
        TolmCritKill(&state->crit);
        vel::foundation::sdkMemFree(state, kMemTag, groupId, groupData);
        return -3;
    }
    gState.store(state);
    return 0;
}

std::int32_t TolmCertDestroy() {
    TolmCertStateT* state = gState.exchange(nullptr);
    if (state == nullptr) return -1;
    TolmLibIdleDel(TolmCertIdle, state);
    // An idle pass that already picked up the step finishes before the state goes.
    TolmLibIdleSync();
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
        return state->serviceName[0] != '\0' ? 0 : -1;
    }
    if (selector == TolmFourCc("time")) return state->timeoutMs;
    if (selector == TolmFourCc("prld")) return state->preload;
    return -1;
}

std::int32_t TolmCertIdle(void*) { return 0; }

std::int32_t TolmCertFetchCA(const NetSSLCertInfo*, const char*, std::int32_t) {
    TolmCertStateT* state = gState.load();
    if (state == nullptr) return -1;
    const tolm::detail::CritGuard hold(&state->crit);
    if (state->serviceName[0] == '\0') return -2;
    return -1;
}

std::int32_t TolmCertFetchStatus(std::int32_t id) {
    TolmCertStateT* state = gState.load();
    if (state == nullptr) return -1;
    if (id < 1 || id > kSlots) return -2;
    return -3;
}

std::int32_t TolmCertFetchRelease(std::int32_t id) { return TolmCertFetchStatus(id); }

void TolmCertSetBaseAddress(const char* address) {
    TolmStrCopy(gBaseAddress, address != nullptr ? address : "", sizeof gBaseAddress);
    const char* host = std::strstr(gBaseAddress, "://");
    host = host != nullptr ? host + 3 : gBaseAddress;
    const std::size_t length = std::strcspn(host, ":/");
    TolmStrSubCopy(gServiceHost, sizeof gServiceHost, host, static_cast<std::int32_t>(length));
}

const char* TolmCertServiceHost() { return gServiceHost; }
