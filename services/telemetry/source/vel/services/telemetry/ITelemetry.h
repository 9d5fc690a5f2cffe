#pragma once

#include <vel/foundation/event/Event.h>
#include <vel/foundation/utilities/AppEvent.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::foundation {

// One route of the telemetry router: where the events of one taxonomy go and how they are
// filtered on the way. Copies handed out by getEventConfigurations carry no send function.
struct TaxonomyRoute {
    std::string taxonomy;
    std::string endpoint;  // "ratt", "pin" or "statsig"
    float cull = 0.0f;     // share dropped at random, within [0.0, 1.0)
    bool auth = false;
    bool offline = false;
    bool critical = false;
    bool enabled = false;
    bool optional = false;
    std::chrono::nanoseconds throttle{0};  // 0: no throttling
    std::function<void(TelemetryEvent&&)> send;
};

// A named state change with a value, stamped with the application uptime when it was made.
struct TelemetryMarker {
    std::string name;
    std::string value;
    double appUptime = 0.0;
};

// The process-wide telemetry sender, held by Singleton<ITelemetry>. Callers skip their telemetry
// while no instance is installed. Nothing but flush blocks the caller.
class ITelemetry {
public:
    struct PersonaeInfo {
        std::string userId;  // empty: nobody is signed in
        std::string personaId;
        std::string subscriptionLevel;
        std::string subscriptionStatus;
        std::string subscriptionEnd;  // decimal text
    };

    struct EntitlementsInfo {
        int32_t entitled = 0;
        int32_t installed = 0;
        int32_t base = 0;
        int32_t pdlc = 0;
        int32_t baseInstalled = 0;
        int32_t pdlcInstalled = 0;
    };

    struct FriendsInfo {
        int32_t total = 0;
        int32_t online = 0;
    };

    virtual ~ITelemetry() = default;

    // Records that an application event happened.
    virtual void doRecordAppEvent(AppEvent event) = 0;
    // Takes effect at once, for the next event processed.
    virtual void setOptionalOptOut(bool optOut) = 0;
    virtual void setCorrelationId(const std::string& id) = 0;
    // Also reports a "SessionId" marker.
    virtual void setSessionId(const std::string& id) = 0;
    virtual void setPersonaeInfo(const PersonaeInfo& info) = 0;
    virtual void setOsVersion(const std::string& version) = 0;
    // A culture text such as en-US.
    virtual void setLocale(const std::string& culture) = 0;
    virtual void setSpaVersion(const std::string& version) = 0;
    virtual void setEntitlementsInfo(const EntitlementsInfo& info) = 0;
    virtual void setFriendsInfo(const FriendsInfo& info) = 0;
    // The application mode, carried by the events sent from then on.
    virtual void setAppMode(const std::string& mode) = 0;
    // Queues one event and returns at once.
    virtual void logTelemetryEvent(const TelemetryEvent& event) = 0;
    virtual void logMarker(std::string_view name, std::string_view value) = 0;
    virtual std::vector<TaxonomyRoute> getEventConfigurations() = 0;
    // Sends what is queued before returning.
    virtual void flush() = 0;
    // Lifts the start-up hold: before it, submitted work is only stored.
    virtual void resumeProcessing() = 0;

    // Raised once for each marker, when it is processed.
    Event<const TelemetryMarker&> markerLogged;
    // Raised inside logTelemetryEvent with the stamped copy, before any routing.
    Event<const TelemetryEvent&> eventLogged;

    // Forwards to doRecordAppEvent of the installed instance; nothing without one.
    static void sendStateEvent(AppEvent event);
};

inline void ITelemetry::sendStateEvent(AppEvent event) {
    if (ITelemetry* telemetry = utils::Singleton<ITelemetry>::getMutableUnchecked()) {
        telemetry->doRecordAppEvent(event);
    }
}

}  // namespace vel::foundation
