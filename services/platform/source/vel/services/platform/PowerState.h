#pragma once

// Sleep and wake for the whole process: reportPowerStateChangeEvent logs, counts and hands an
// event to the power-state callbacks (NetworkState.h), and sets the suspended flag the network
// monitor honours. Two sources feed it, chosen by "flags.power.useIoKit": the system power
// registration (PowerManagementObserver) or the workspace's will-sleep and did-wake
// notifications. Both deliver on the thread that started them (powerState::init), which runs
// the Qt event loop; callbacks run synchronously there.

#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/platform/PowerStateChangeEvent.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vel::platform::iokit {
class SystemPowerRegistration;
}

namespace vel::services::platform {

void reportPowerStateChangeEvent(PowerStateChangeEvent event);

namespace powerState {
// Starts the source that "flags.power.useIoKit" (default false) chooses.
void init();
// Destroys the sources; nothing when there are none.
void term();
// Will-sleep reports Suspend, has-powered-on Resume; other messages are ignored.
void onPowerMessage(uint32_t messageType);
}  // namespace powerState

// The system power registration. Add listeners before connect; connect and destroy it on the
// same thread. The will-sleep message is acknowledged before any listener runs.
class PowerManagementObserver {
public:
    struct Listener {
        uint32_t id = 0;
        std::function<void(uint32_t messageType)> callback;
        vel::foundation::SourceLocation location;
    };

    PowerManagementObserver();
    ~PowerManagementObserver();
    PowerManagementObserver(const PowerManagementObserver&) = delete;
    PowerManagementObserver& operator=(const PowerManagementObserver&) = delete;

    void addListener(Listener listener);
    vel::Result<void, std::string> connect();

private:
    void onPowerMessage(uint32_t messageType, intptr_t argument);

    std::mutex mMutex;  // guards mListeners
    std::vector<Listener> mListeners;
    vel::foundation::Lifetime mLifetime;
    std::unique_ptr<vel::platform::iokit::SystemPowerRegistration> mRootPort;  // set by a successful connect
};

// The parent of pid; 0 (and an ERROR line) when pid cannot be found.
int32_t getParentPid(int32_t pid);
// Whole seconds since the user's last input.
vel::Result<float, std::string> getUserIdleTime();
// Nanoseconds to whole seconds, the fraction dropped.
float idleSecondsFromNanoseconds(int64_t nanoseconds);
bool isNormalWindowStateAllowed();

}  // namespace vel::services::platform
