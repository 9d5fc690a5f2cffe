#pragma once

// What the service tells of its own session: "boot.sess.strt" at start-up, "boot.sess.ofln" and
// "boot.sess.rcvr" with ApplicationStateChanged on every connectivity report, and (when
// "telemetry.sendBGSTelemetryToClient" is on) every telemetry event mirrored to the clients.

#include <vel/foundation/concurrency/WorkQueue.h>

#include <cstdint>
#include <functional>

namespace vel::apps {

// One connectivity report, on the component's queue: the offline count grows by one for each
// offline report. Repeats are reported like changes. Telemetry is skipped while none is
// installed; the state message is broadcast either way.
void onAppConnectivityChanged(bool online, uint64_t& offlineCount);

// The application connectivity of the platform layer: its current value and its change callbacks.
struct AppConnectivitySource {
    std::function<bool()> isOnline;
    std::function<uint32_t(std::function<void(bool)>)> addCallback;
};
AppConnectivitySource platformAppConnectivity();

// Reports the current value once, then registers for the changes; each report only posts a task
// to the queue that calls handle with the value (the platform calls from its own thread). The
// callback's id.
uint32_t startAppConnectivityReports(const AppConnectivitySource& source, vel::foundation::WorkQueueHandle queue,
                                     std::function<void(bool)> handle);

// "boot.sess.strt" with "app" and "admin" (effective user 0); nothing without telemetry.
void sendBootSessionStart();

// With the key on, a listener on the telemetry manager's sent events broadcasting each one as a
// TelemetryEvent message, on the sending thread; its id, or 0 when the key is off or no manager
// is installed (logged at WARN). The listener touches no component state.
uint32_t addTelemetryRelay();
// Takes the listener off the manager when one is still installed.
void removeTelemetryRelay(uint32_t id);

}  // namespace vel::apps
