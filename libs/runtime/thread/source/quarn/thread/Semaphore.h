// Counting semaphore with a maximum count.
#pragma once

#include <quarn/thread/ThreadBase.h>

#include <semaphore.h>

#include <atomic>
#include <climits>

namespace Quarn::Thread {

struct SemaphoreParameters {
    int mInitialCount = 0;
    int mMaxCount = INT_MAX;
    bool mbIntraProcess = true;  // false: process-shared
    explicit SemaphoreParameters(int initialCount = 0, bool intraProcess = true, const char* name = nullptr);
};

struct QuarnSemaphoreData {
    sem_t mSemaphore{};
    // The library's mirror of the semaphore value: raised before a post,
    // lowered after a successful wait, so it never falls below the value.
    std::atomic<int> mnCount{0};
    int mnMaxCount = INT_MAX;
    bool mbIntraProcess = true;
    bool mbCreated = false;
};

class Semaphore {
public:
    explicit Semaphore(const SemaphoreParameters* parameters = nullptr, bool defaultParameters = true);
    explicit Semaphore(int initialCount);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    bool Init(const SemaphoreParameters* parameters);

    int GetCount() const { return mData.mnCount.load(std::memory_order_acquire); }
    int GetMaxCount() const { return mData.mnMaxCount; }

    // Takes one; the count left, kResultTimeout or kResultError.
    int Wait(const ThreadTime& deadline = kTimeoutNone);
    // Adds count; the new count, or kResultError when that would pass the
    // maximum (nothing is posted then, also under concurrent posters).
    int Post(int count = 1);

private:
    void Create(int initialCount, int maxCount, bool intraProcess);

    QuarnSemaphoreData mData;
};

class SemaphoreFactory {
public:
    static Semaphore* CreateSemaphore();
    static void DestroySemaphore(Semaphore* semaphore);
    static size_t GetSemaphoreSize();
    static Semaphore* ConstructSemaphore(void* memory);
    static void DestructSemaphore(Semaphore* semaphore);
};

}  // namespace Quarn::Thread
