#pragma once

// System power notifications and the HID idle time, the parts of IOKit the power-state code
// uses, over logind: PrepareForSleep(true) is the will-sleep message, PrepareForSleep(false) the
// has-powered-on message, and a "delay" sleep inhibitor stands for the acknowledgement that
// macOS waits for before it sleeps.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vel::platform::logind {
class SleepSignal;
}

namespace vel::platform::iokit {

inline constexpr uint32_t kIOMessageSystemWillSleep = 0xE0000280;
inline constexpr uint32_t kIOMessageSystemHasPoweredOn = 0xE0000300;

// A registration for system power messages (IORegisterForSystemPower). Messages arrive on the
// thread that created it, which must run a Qt event loop; create and destroy it on that thread.
// While the system is awake it holds a logind "delay" lock on sleep; allowPowerChange releases
// it, and the has-powered-on message is sent only after the lock was taken again.
class SystemPowerRegistration {
public:
    using Callback = std::function<void(uint32_t messageType, intptr_t argument)>;

    explicit SystemPowerRegistration(Callback callback);
    ~SystemPowerRegistration();
    SystemPowerRegistration(const SystemPowerRegistration&) = delete;
    SystemPowerRegistration& operator=(const SystemPowerRegistration&) = delete;

    // False when the bus could not be reached: no message will come.
    bool registered() const;
    // IOAllowPowerChange: lets a pending sleep go ahead by releasing the delay lock.
    void allowPowerChange(intptr_t argument);
    bool holdsSleepDelay() const { return mDelayLock >= 0; }

private:
    void onPrepareForSleep(bool start);
    void takeDelayLock();

    Callback mCallback;
    int mDelayLock = -1;  // the inhibitor's descriptor; creating thread only
    std::unique_ptr<logind::SleepSignal> mSignal;
};

// The time since the user's last input in nanoseconds: logind's idle hint, 0 while the session
// is not idle; nullopt when logind cannot be asked.
std::optional<int64_t> hidIdleTimeNanoseconds();

}  // namespace vel::platform::iokit
