#include <vel/services/platform/PowerState.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/IoKitPower.h>
#include <vel/platform/NotificationCenter.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/platform/NotificationObserver.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <atomic>

namespace vel::services::platform {

namespace {

namespace appkit = vel::platform::appkit;
namespace iokit = vel::platform::iokit;
using vel::foundation::AppEvent;
using vel::foundation::ITelemetry;
using vel::foundation::SourceLocation;
using vel::foundation::utils::Singleton;

std::unique_ptr<PowerManagementObserver> gPowerManagementObserver;
std::unique_ptr<NotificationObserver> gWorkspaceDidWakeObserver;
std::unique_ptr<NotificationObserver> gWorkspaceWillSleepObserver;

std::atomic<uint32_t> gNextListenerId{0};

void sendTelemetry(const char* taxonomy) {
    if (ITelemetry* telemetry = Singleton<ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(vel::foundation::TelemetryEvent(taxonomy));
    }
}

void createPowerManagementObserver() {
    auto observer = std::make_unique<PowerManagementObserver>();
    observer->addListener(PowerManagementObserver::Listener{
            ++gNextListenerId, [](uint32_t messageType) { powerState::onPowerMessage(messageType); },
            SourceLocation{"", "createPowerManagementObserver", __LINE__}});
    auto connected = observer->connect();
    if (connected.isError()) {
        VEL_LOG(ERROR, "Power Management, failed to connect the observer, error: [{}]", connected.peekErrorUnchecked());
        return;
    }
    gPowerManagementObserver = std::move(observer);
}

std::unique_ptr<NotificationObserver> createWorkspaceObserver(appkit::NotificationCenter& center, const char* name,
                                                              uint32_t messageType, const char* function) {
    auto observer = std::make_unique<NotificationObserver>(&center, name);
    using Notification = vel::foundation::Event<>;
    observer->notification().addListener(
            Notification::Listener{[messageType] { powerState::onPowerMessage(messageType); }, Notification::nextId(),
                                   SourceLocation{"", function, __LINE__}});
    return observer;
}

}  // namespace

void reportPowerStateChangeEvent(PowerStateChangeEvent event) {
    switch (event) {
    case PowerStateChangeEvent::Suspend:
        VEL_LOG(INFO, "System suspend detected");
        sendTelemetry("power.state.suspend");
        ITelemetry::sendStateEvent(AppEvent::HasSlept);
        detail::setSuspended(true);
        break;
    case PowerStateChangeEvent::Resume:
        VEL_LOG(INFO, "System resume detected");
        sendTelemetry("power.state.resume");
        detail::setSuspended(false);
        break;
    case PowerStateChangeEvent::UserSessionLogoff: VEL_LOG(INFO, "User session logoff confirmed"); break;
    case PowerStateChangeEvent::SystemSessionEnd: VEL_LOG(INFO, "System session end confirmed"); break;
    }
    // Outside the table's lock: a callback may add or remove callbacks.
    for (const auto& callback : detail::takePowerStateCallbacks(event)) {
        if (callback) callback(event);
    }
}

namespace powerState {

void init() {
    VEL_ASSERT(Fatal, !gWorkspaceDidWakeObserver);
    VEL_ASSERT(Fatal, !gWorkspaceWillSleepObserver);
    VEL_ASSERT(Fatal, !gPowerManagementObserver);
    const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    if (config != nullptr && config->get<bool>("flags.power.useIoKit", false)) {
        createPowerManagementObserver();
        return;
    }
    appkit::NotificationCenter& center = appkit::workspaceNotificationCenter();
    gWorkspaceDidWakeObserver =
            createWorkspaceObserver(center, appkit::kNSWorkspaceDidWakeNotification,
                                    iokit::kIOMessageSystemHasPoweredOn, "createWorkspaceDidWakeObserver");
    gWorkspaceWillSleepObserver =
            createWorkspaceObserver(center, appkit::kNSWorkspaceWillSleepNotification, iokit::kIOMessageSystemWillSleep,
                                    "createWorkspaceWillSleepObserver");
}

void term() {
    gWorkspaceDidWakeObserver.reset();
    gWorkspaceWillSleepObserver.reset();
    gPowerManagementObserver.reset();
}

void onPowerMessage(uint32_t messageType) {
    if (messageType == iokit::kIOMessageSystemWillSleep) {
        reportPowerStateChangeEvent(PowerStateChangeEvent::Suspend);
    } else if (messageType == iokit::kIOMessageSystemHasPoweredOn) {
        reportPowerStateChangeEvent(PowerStateChangeEvent::Resume);
    }
}

}  // namespace powerState

PowerManagementObserver::PowerManagementObserver() = default;

PowerManagementObserver::~PowerManagementObserver() {
    VEL_LOG(DEBUG, "Power Management, unsubscribe");
    mRootPort.reset();
}

void PowerManagementObserver::addListener(Listener listener) {
    std::lock_guard lock(mMutex);
    mListeners.push_back(std::move(listener));
}

vel::Result<void, std::string> PowerManagementObserver::connect() {
    VEL_LOG(DEBUG, "Power Management, subscribe");
    auto registration = std::make_unique<iokit::SystemPowerRegistration>(
            [this](uint32_t messageType, intptr_t argument) { onPowerMessage(messageType, argument); });
    if (!registration->registered()) return vel::makeError(std::string("registration failed"));
    mRootPort = std::move(registration);
    return vel::makeOk();
}

void PowerManagementObserver::onPowerMessage(uint32_t messageType, intptr_t argument) {
    // Sleep goes ahead at once; the listeners learn of it afterwards.
    if (messageType == iokit::kIOMessageSystemWillSleep && mRootPort) mRootPort->allowPowerChange(argument);
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mMutex);
        listeners = mListeners;
    }
    for (const Listener& listener : listeners) {
        vel::foundation::detail::callListenerGuarded(listener.callback, listener.location, messageType);
    }
}

int32_t getParentPid(int32_t pid) {
    auto record = vel::foundation::process::getProcessInfo(pid);
    if (record.isError()) {
        VEL_LOG(ERROR, "Unable to retrieve process information for pid=[{}]. {}", pid, record.peekErrorUnchecked());
        return 0;
    }
    return record.peekUnchecked().ppid;
}

float idleSecondsFromNanoseconds(int64_t nanoseconds) {
    return static_cast<float>(static_cast<uint64_t>(nanoseconds) / 1'000'000'000u);
}

vel::Result<float, std::string> getUserIdleTime() {
    const auto nanoseconds = iokit::hidIdleTimeNanoseconds();
    if (!nanoseconds) return vel::makeError(std::string("Unable to get idle time."));
    return vel::makeOk(idleSecondsFromNanoseconds(*nanoseconds));
}

bool isNormalWindowStateAllowed() { return true; }

}  // namespace vel::services::platform
