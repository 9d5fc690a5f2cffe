/*
 * Turns a launch request into one telemetry event. The catalog ids become a single comma-separated
 * parameter, and the request's source and owner are sent both as separate values and combined into
 * one label.
 */
#include <vel/apps/launchHelper/GameLaunchTelemetry.h>

#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/telemetry/ITelemetry.h>

namespace vel::apps {

namespace ownership = domain::model::ownership;

// The underscore goes in only between two non-empty labels, so "rtp_launch" and "steam" give
// "rtp_launch_steam", while an empty source gives plain "steam".
std::string titleLaunchSource(const ownership::RequestData& requestData) {
    std::string label(ownership::sourceLabel(requestData.requestSource));
    const std::string_view platform = ownership::platformLabel(requestData.requestOwner);
    if (!label.empty() && !platform.empty()) label += '_';
    label += platform;
    return label;
}

std::string joinCatalogIds(const std::vector<domain::model::AnyCatalogId>& ids) {
    std::string list;
    for (const auto& id : ids) {
        // Compares addresses, not values, so a repeated id still gets its comma. An empty list
        // gives an empty string.
        if (&id != &ids.front()) list += ',';
        list += id.toString();
    }
    return list;
}

void sendGameLaunchStartTelemetry(const std::vector<domain::model::AnyCatalogId>& ids,
                                  const ownership::RequestData& requestData) {
    // Checked first, so no text is built when there is nobody to send it.
    auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked();
    if (telemetry == nullptr) return;
    foundation::TelemetryEvent event("game.launch.strt");
    event.setParam("id_list", joinCatalogIds(ids));
    event.setParam("title_launch_source", titleLaunchSource(requestData));
    event.setParam("request_source", ownership::toString(requestData.requestSource));
    event.setParam("request_owner", ownership::toString(requestData.requestOwner));
    telemetry->logTelemetryEvent(event);
}

}  // namespace vel::apps
