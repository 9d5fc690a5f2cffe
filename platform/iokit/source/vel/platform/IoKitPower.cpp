#include <vel/platform/IoKitPower.h>

#include <vel/platform/Logind.h>

#include <ctime>
#include <unistd.h>

namespace vel::platform::iokit {

SystemPowerRegistration::SystemPowerRegistration(Callback callback) : mCallback(std::move(callback)) {
    mSignal = std::make_unique<logind::SleepSignal>([this](bool start) { onPrepareForSleep(start); });
    if (mSignal->connected()) takeDelayLock();
}

SystemPowerRegistration::~SystemPowerRegistration() {
    mSignal.reset();
    allowPowerChange(0);
}

bool SystemPowerRegistration::registered() const { return mSignal->connected(); }

void SystemPowerRegistration::allowPowerChange(intptr_t) {
    if (mDelayLock < 0) return;
    ::close(mDelayLock);
    mDelayLock = -1;
}

void SystemPowerRegistration::takeDelayLock() {
    if (mDelayLock >= 0) return;
    mDelayLock = logind::inhibit("sleep", "Quarn", "Acknowledging system sleep", "delay");
}

void SystemPowerRegistration::onPrepareForSleep(bool start) {
    if (start) {
        mCallback(kIOMessageSystemWillSleep, 1);
        return;
    }
    takeDelayLock();
    mCallback(kIOMessageSystemHasPoweredOn, 0);
}

std::optional<int64_t> hidIdleTimeNanoseconds() {
    const std::optional<bool> idle = logind::idleHint();
    const std::optional<uint64_t> sinceUs = logind::idleSinceHintMonotonicUs();
    if (!idle || !sinceUs) return std::nullopt;
    if (!*idle || *sinceUs == 0) return 0;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    if (*sinceUs >= nowUs) return 0;
    return static_cast<int64_t>((nowUs - *sinceUs) * 1000u);
}

}  // namespace vel::platform::iokit
