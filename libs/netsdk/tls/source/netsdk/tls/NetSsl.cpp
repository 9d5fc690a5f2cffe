#include <netsdk/tls/NetSsl.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/crypt/CryptRand.h>

#include <atomic>
#include <new>

namespace {

constexpr std::int32_t kMemTag = TolmFourCc("pssl");

struct NetSslGlobalT {
    std::int32_t groupId;
    void* groupData;
    TolmCritT crit;  // "NetSSL Global State"
};

std::atomic<NetSslGlobalT*> gGlobal{nullptr};

}  // namespace

std::int32_t NetSSLStartup() {
    if (gGlobal.load() != nullptr) return -1;
    std::int32_t groupId = 0;
    void* groupData = nullptr;
    TolmMemGroupGet(&groupId, &groupData);
    void* memory = vel::foundation::sdkMemAlloc(sizeof(NetSslGlobalT), kMemTag, groupId, groupData);
    if (memory == nullptr) return -1;
    auto* global = new (memory) NetSslGlobalT{groupId, groupData, nullptr};
    if (TolmCritInit(&global->crit, "NetSSL Global State") != 0 || CryptRandCreate() != 0) {
        if (global->crit != nullptr) TolmCritKill(&global->crit);
        vel::foundation::sdkMemFree(global, kMemTag, groupId, groupData);
        return -1;
    }
    gGlobal.store(global);
    return 0;
}

void NetSSLShutdown() {
    NetSslGlobalT* global = gGlobal.exchange(nullptr);
    if (global == nullptr) return;
    CryptRandDestroy();
    TolmCritKill(&global->crit);
    vel::foundation::sdkMemFree(global, kMemTag, global->groupId, global->groupData);
}

std::int32_t NetSSLStarted() { return gGlobal.load() != nullptr ? 1 : 0; }
