// Cyclic barrier for a fixed number of threads.
#pragma once

#include <quarn/thread/ThreadBase.h>

#include <pthread.h>

#include <cstdint>

namespace Quarn::Thread {

struct BarrierParameters {
    int mHeight = 0;
    bool mbIntraProcess = true;  // kept, not applied
    char mName[16] = {};         // up to 15 characters, kept, not applied
    explicit BarrierParameters(int height = 0, bool intraProcess = true, const char* name = nullptr);
};

// All fields guarded by mMutex once the barrier is valid.
struct QuarnBarrierData {
    pthread_cond_t mCV = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;
    int32_t mnHeight = 0;   // threads per cycle
    int32_t mnCurrent = 0;  // threads still expected in this cycle
    int64_t mnCycle = 0;
    bool mbValid = false;
};

class Barrier {
public:
    // With parameters: their height. Without: height 0, and nothing is created unless
    // defaultParameters is true (then Init cannot follow).
    explicit Barrier(const BarrierParameters* parameters = nullptr, bool defaultParameters = true);
    explicit Barrier(int height);
    ~Barrier();
    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;

    // False for null parameters or a barrier that is already valid.
    bool Init(const BarrierParameters* parameters);

    // 0 for the thread that completes the cycle, 1 for the others once it is complete,
    // kResultTimeout when the deadline passed first, kResultError otherwise. A thread that
    // leaves without the cycle completing takes its arrival back, so the cycle still waits for
    // height threads. kTimeoutNone waits without limit.
    int Wait(const ThreadTime& deadline = kTimeoutNone);

private:
    void Create();

    QuarnBarrierData mData;
};

class BarrierFactory {
public:
    // Default parameters: height 0.
    static Barrier* CreateBarrier();
    static void DestroyBarrier(Barrier* barrier);
};

}  // namespace Quarn::Thread
