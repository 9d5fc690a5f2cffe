#include <vel/domain/messages/telemetry/TelemetryEvent.h>
#include <vel/foundation/utilities/TelemetryEvent.h>

#include <nlohmann/json.hpp>

namespace vel::domain::messages::telemetry {

TelemetryEvent makeTelemetryEventMessage(const vel::foundation::TelemetryEvent& event) {
    return TelemetryEvent{
            vel::foundation::toJson(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace vel::domain::messages::telemetry
