// Condition variable that cooperates with Mutex.
#pragma once

#include <quarn/thread/Mutex.h>

#include <pthread.h>

namespace Quarn::Thread {

struct ConditionParameters {
    bool mbIntraProcess = true;  // kept, not applied to the condition variable
    explicit ConditionParameters(bool intraProcess = true, const char* name = nullptr);
};

struct QuarnConditionData {
    pthread_cond_t mCV = PTHREAD_COND_INITIALIZER;
};

class Condition {
public:
    explicit Condition(const ConditionParameters* parameters = nullptr, bool defaultParameters = true);
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    bool Init(const ConditionParameters* parameters);

    // The caller holds the mutex. 0 when woken, kResultTimeout when the
    // deadline passed, kResultError otherwise. The mutex's lock count is one
    // lower during the wait.
    int Wait(Mutex* mutex, const ThreadTime& deadline = kTimeoutNone);
    // Wakes one waiter, or all with broadcast.
    bool Signal(bool broadcast = false);

private:
    void Create();

    QuarnConditionData mData;
};

class ConditionFactory {
public:
    static Condition* CreateCondition();
    static void DestroyCondition(Condition* condition);
    static size_t GetConditionSize();
    static Condition* ConstructCondition(void* memory);
    static void DestructCondition(Condition* condition);
};

}  // namespace Quarn::Thread
