#pragma once

// One telemetry event of the service mirrored to its IPC clients, as the event's JSON text. The
// text is carried as it is: nothing here parses or checks it.
//
// Not to be confused with vel::foundation::TelemetryEvent, the event itself: never bring both
// names into one scope with a using-directive.

#include <vel/domain/messagecore/WireForm.h>

#include <string>
#include <type_traits>

namespace vel::foundation {
class TelemetryEvent;
}

namespace vel::domain::messages::telemetry {

struct TelemetryEvent {
    std::string data;

    bool operator==(const TelemetryEvent&) const = default;
    friend constexpr auto wireFields(std::type_identity<TelemetryEvent>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("data", &TelemetryEvent::data));
    }
};

// The message of one event: its JSON object on one line, members in ascending order, non-ASCII
// text left as UTF-8 (bytes that are not UTF-8 become U+FFFD rather than failing the event).
TelemetryEvent makeTelemetryEventMessage(const vel::foundation::TelemetryEvent& event);

}  // namespace vel::domain::messages::telemetry
