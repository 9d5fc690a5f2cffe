#include <vel/platform/PreventSleepAssertion.h>

#include <vel/platform/Logind.h>

#include <unistd.h>

namespace vel {

PreventSleepAssertion::PreventSleepAssertion() : mCreatorThread(pthread_self()) {
    const int fd = platform::logind::inhibit("idle", "Quarn", "QuarnAppPreventSleepAssertion", "block");
    if (fd < 0) return;
    mAssertionId = fd;
    mHeld = true;
}

PreventSleepAssertion::~PreventSleepAssertion() {
    if (!mHeld) return;
    ::close(mAssertionId);
    mHeld = false;
}

}  // namespace vel
