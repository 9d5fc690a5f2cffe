#pragma once

// While it lives, the session does not go idle (no display sleep); a failure to take the lock
// is silent and the guard then releases nothing.

#include <cstdint>
#include <pthread.h>

namespace vel {

class PreventSleepAssertion {
public:
    PreventSleepAssertion();
    ~PreventSleepAssertion();
    PreventSleepAssertion(const PreventSleepAssertion&) = delete;
    PreventSleepAssertion& operator=(const PreventSleepAssertion&) = delete;

    bool held() const { return mHeld; }

private:
    pthread_t mCreatorThread;
    int32_t mAssertionId = 0;  // the inhibitor's descriptor while held
    bool mHeld = false;
};

}  // namespace vel
