/*
 * Sends one telemetry event carrying a reason and a context string under the given taxonomy.
 */
#include <vel/services/cloudsync/CloudTelemetry.h>

#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/telemetry/ITelemetry.h>

namespace vel::services::cloudsync {

void sendCloudEvent(const char* taxonomy, const std::string& reason, const std::string& context) {
    auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
    // With no telemetry instance the event is dropped silently, so callers need no check of their
    // own.
    if (telemetry == nullptr) return;
    vel::foundation::TelemetryEvent event(taxonomy);
    event.setParam("estr", reason);
    event.setParam("extra_ctx", context);
    telemetry->logTelemetryEvent(event);
}

}  // namespace vel::services::cloudsync
