#include <netsdk/core/Tolm.h>

#include <quarn/thread/Condition.h>
#include <quarn/thread/Mutex.h>

#include <cstring>
#include <new>

struct TolmEventT {
    TolmEventT() : condition(nullptr, false), mutex(nullptr, false) {}

    Quarn::Thread::Condition condition;
    Quarn::Thread::Mutex mutex;
    std::int32_t groupId = 0;
    void* groupUserData = nullptr;
};

namespace {

void freeEvent(TolmEventT* event) {
    const std::int32_t groupId = event->groupId;
    void* groupUserData = event->groupUserData;
    event->~TolmEventT();
    vel::foundation::sdkMemFree(event, kTolmMemThread, groupId, groupUserData);
}

}  // namespace

TolmEventT* TolmEventCreate(const char* name) {
    std::int32_t groupId;
    void* groupUserData;
    TolmMemGroupGet(&groupId, &groupUserData);
    void* memory = vel::foundation::sdkMemAlloc(static_cast<std::int32_t>(sizeof(TolmEventT)), kTolmMemThread, groupId,
                                                groupUserData);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, sizeof(TolmEventT));
    auto* event = new (memory) TolmEventT();
    event->groupId = groupId;
    event->groupUserData = groupUserData;
    const Quarn::Thread::ConditionParameters conditionParameters(true, name);
    const Quarn::Thread::MutexParameters mutexParameters(true, name);
    if (!event->condition.Init(&conditionParameters) || !event->mutex.Init(&mutexParameters)) {
        freeEvent(event);
        return nullptr;
    }
    return event;
}

void TolmEventDestroy(TolmEventT* event) {
    if (event) freeEvent(event);
}

void TolmEventWait(TolmEventT* event) {
    if (event == nullptr) return;
    event->mutex.Lock(Quarn::Thread::kTimeoutNone);
    event->condition.Wait(&event->mutex, Quarn::Thread::kTimeoutNone);
    event->mutex.Unlock();
}

void TolmEventWaitMs(TolmEventT* event, std::int32_t, std::int32_t milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    if (event == nullptr) {
        // No event to wait on: keep the caller's pace.
        TolmSleepMs(static_cast<std::uint32_t>(milliseconds));
        return;
    }
    const Quarn::Thread::ThreadTime deadline =
            Quarn::Thread::GetThreadTime() +
            Quarn::Thread::ThreadTime(milliseconds / 1000, static_cast<std::int64_t>(milliseconds % 1000) * 1000000);
    event->mutex.Lock(Quarn::Thread::kTimeoutNone);
    event->condition.Wait(&event->mutex, deadline);
    event->mutex.Unlock();
}

bool TolmEventSignal(TolmEventT* event) { return event != nullptr && event->condition.Signal(false); }
