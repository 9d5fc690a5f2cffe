/*
 * Starts threads from a caller's function and runs one background thread that keeps updating the
 * library. A heap record carries the function and its argument into the new thread, which frees it
 * afterwards. Start and stop meet the background thread through one atomic state: each sleeps in
 * short steps until the thread has moved it on.
 */
#include <netsdk/core/Tolm.h>

#include <netsdk/core/TolmInternal.h>
#include <netsdk/core/TolmString.h>

#include <quarn/thread/Thread.h>
#include <quarn/thread/ThreadBase.h>

#include <atomic>
#include <cstring>

namespace {

// Lives from TolmThreadCreate until the trampoline ends, and keeps the memory group it was
// allocated with so that the free passes the same values.
struct StartRecord {
    TolmThreadFuncT function;
    void* userData;
    std::int32_t groupId;
    void* groupUserData;
};

intptr_t startTrampoline(void* context) {
    auto* record = static_cast<StartRecord*>(context);
    record->function(record->userData);
    vel::foundation::sdkMemFree(record, kTolmMemThread, record->groupId, record->groupUserData);
    return 0;
}

// "RovEvu" thread state: -1 starting, 1 running, 2 stop requested, 0 stopped.
std::atomic<std::int32_t> gIdleThreadState{-1};

void idleThreadBody(void*) {
    char id[32];
    TolmThreadIdText(id, sizeof id);
    // Releases TolmLibThreadStart, which waits while the state is -1; the 0 stored after the loop
    // does the same for TolmLibThreadStop.
    gIdleThreadState.store(1);
    while (gIdleThreadState.load() == 1) TolmLibIdleUpdate(1);
    gIdleThreadState.store(0);
}

}  // namespace

std::int32_t TolmThreadCreate(TolmThreadFuncT function, void* userData, const TolmThreadConfig* config) {
    std::int32_t groupId;
    void* groupUserData;
    TolmMemGroupGet(&groupId, &groupUserData);
    auto* record = static_cast<StartRecord*>(vel::foundation::sdkMemAlloc(
            static_cast<std::int32_t>(sizeof(StartRecord)), kTolmMemThread, groupId, groupUserData));
    if (record == nullptr) return -1;
    std::memset(record, 0, sizeof *record);
    record->function = function;
    record->userData = userData;
    record->groupId = groupId;
    record->groupUserData = groupUserData;

    Quarn::Thread::ThreadParameters parameters;
    const std::int32_t priority = config ? config->priority : 0;
    const std::int32_t affinity = config ? config->affinity : 0;
    parameters.mnPriority = priority > 0 ? priority : 0;
    parameters.mnProcessor = Quarn::Thread::kProcessorByAffinityMask;
    parameters.mpName = config && config->name ? config->name : "";
    // A mask of zero or less sets all bits and so leaves every processor open.
    parameters.mnAffinityMask = affinity > 0 ? static_cast<std::uint64_t>(affinity) : ~std::uint64_t{0};

    Quarn::Thread::Thread thread;
    // On success the new thread owns the record; without a function or a thread nobody else would
    // free it, so that happens here.
    if (function == nullptr || thread.Begin(startTrampoline, record, &parameters,
                                            Quarn::Thread::Thread::GetGlobalRunnableFunctionUserWrapper()) ==
                                       Quarn::Thread::kThreadIdInvalid) {
        vel::foundation::sdkMemFree(record, kTolmMemThread, groupId, groupUserData);
        return -2;
    }
    return 0;
}

void TolmThreadIdText(char* buffer, std::int32_t size) {
    const Quarn::Thread::detail::SysThreadIdToStringBuffer text(Quarn::Thread::GetSysThreadId());
    TolmStrCopy(buffer, text.c_str(), size);
}

void TolmLibThreadStart(std::int32_t priority, std::int32_t, std::int32_t affinity) {
    if (priority < 0) TolmLibControl(kTolmLibSingleThreaded, 1);
    TolmLibCreate();
    // Must come before the thread is created, or it could overwrite the thread's own 1 and leave
    // the wait below without an end.
    gIdleThreadState.store(-1);
    if (tolm::detail::singleThreaded()) return;
    const TolmThreadConfig config{priority, affinity, "RovEvu", 1};
    if (TolmThreadCreate(idleThreadBody, nullptr, &config) != 0) {
        gIdleThreadState.store(0);
        return;
    }
    while (gIdleThreadState.load() == -1) TolmSleepUs(100);
}

void TolmLibThreadStop() {
    std::int32_t running = 1;
    // Succeeds only from state 1. After a failed start the state is 0, so there is no wait and the
    // library is destroyed at once.
    if (!tolm::detail::singleThreaded() && gIdleThreadState.compare_exchange_strong(running, 2)) {
        TolmLibIdleWake();  // cuts the thread's wait short
        while (gIdleThreadState.load() > 0) TolmSleepUs(1);
    }
    TolmLibDestroy();
}
