#include <netsdk/core/Tolm.h>

#include <netsdk/core/TolmInternal.h>

#include <quarn/thread/Mutex.h>

#include <atomic>
#include <cstring>
#include <new>

struct TolmCritRecord {
    explicit TolmCritRecord(const Quarn::Thread::MutexParameters& parameters) : mutex(&parameters) {}

    Quarn::Thread::Mutex mutex;  // recursive, process-private
    bool enabled = false;
    std::int32_t groupId = 0;
    void* groupUserData = nullptr;
};

namespace {

std::atomic<TolmCritRecord*> gGlobal{nullptr};  // "lib-global"

TolmCritRecord* recordOf(TolmCritT* handle) { return handle ? *handle : gGlobal.load(std::memory_order_acquire); }

}  // namespace

std::int32_t TolmCritInit(TolmCritT* handle, const char* name) { return TolmCritInitEx(handle, name, 0); }

std::int32_t TolmCritInitEx(TolmCritT* handle, const char* name, std::int32_t flags) {
    std::int32_t groupId;
    void* groupUserData;
    TolmMemGroupGet(&groupId, &groupUserData);
    void* memory = vel::foundation::sdkMemAlloc(static_cast<std::int32_t>(sizeof(TolmCritRecord)), kTolmMemThread,
                                                groupId, groupUserData);
    if (memory == nullptr) return -1;
    std::memset(memory, 0, sizeof(TolmCritRecord));
    const Quarn::Thread::MutexParameters parameters(true, name);
    auto* record = new (memory) TolmCritRecord(parameters);
    record->groupId = groupId;
    record->groupUserData = groupUserData;
    if (handle == nullptr) flags = 0;
    record->enabled = !tolm::detail::singleThreaded() || (flags & kTolmCritAlways) != 0;
    if (handle != nullptr) *handle = record;
    else gGlobal.store(record, std::memory_order_release);
    return 0;
}

void TolmCritKill(TolmCritT* handle) {
    TolmCritRecord* record = handle ? *handle : gGlobal.exchange(nullptr, std::memory_order_acq_rel);
    if (handle) *handle = nullptr;
    if (record == nullptr) return;
    const std::int32_t groupId = record->groupId;
    void* groupUserData = record->groupUserData;
    record->~TolmCritRecord();
    vel::foundation::sdkMemFree(record, kTolmMemThread, groupId, groupUserData);
}

// A section that was never made (or was killed) behaves as a disabled one.
void TolmCritEnter(TolmCritT* handle) {
    TolmCritRecord* record = recordOf(handle);
    if (record && record->enabled) record->mutex.Lock(Quarn::Thread::kTimeoutNone);
}

std::int32_t TolmCritTry(TolmCritT* handle) {
    TolmCritRecord* record = recordOf(handle);
    if (record == nullptr || !record->enabled) return 1;
    return record->mutex.Lock(Quarn::Thread::kTimeoutImmediate) > 0 ? 1 : 0;
}

void TolmCritLeave(TolmCritT* handle) {
    TolmCritRecord* record = recordOf(handle);
    if (record && record->enabled) record->mutex.Unlock();
}
