#pragma once

#include <vel/foundation/utilities/AppEvent.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>

#include <string>

namespace vel::foundation {

// The process-wide telemetry sender, held by Singleton<ITelemetry>. Callers
// skip their telemetry while no instance is installed.
class ITelemetry {
public:
    virtual ~ITelemetry() = default;

    // Records that an application event happened.
    virtual void doRecordAppEvent(AppEvent event) = 0;
    // Queues one event and returns at once.
    virtual void logTelemetryEvent(const TelemetryEvent& event) = 0;
    // Sends what is queued before returning.
    virtual void flush() = 0;
    // The application mode, carried by the events sent from then on.
    virtual void setAppMode(const std::string& mode) { (void)mode; }

    // Forwards to doRecordAppEvent of the installed instance; nothing without one.
    static void sendStateEvent(AppEvent event);
};

inline void ITelemetry::sendStateEvent(AppEvent event) {
    if (ITelemetry* telemetry = utils::Singleton<ITelemetry>::getMutableUnchecked()) {
        telemetry->doRecordAppEvent(event);
    }
}

}  // namespace vel::foundation
