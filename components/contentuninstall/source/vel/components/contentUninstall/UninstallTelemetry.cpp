/*
 * Turns the details of one uninstall into telemetry events and log lines. Two helpers build the
 * generic and the title shape, and the public functions choose which of them go out, the generic
 * one first where both do. An error or warning message travels only in the title event, as emsg,
 * and in the log. Nothing is kept between calls, so pairing a start with one end is left to the
 * caller.
 */
#include <vel/components/contentUninstall/UninstallTelemetry.h>

#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <initializer_list>

namespace vel::components::contentUninstall::telemetry {

namespace {

using vel::foundation::TelemetryEvent;

const char* installationType(const ContentUninstallDetails& details) {
    return details.isBaseGame ? "base_game" : "dlc";
}

// The content kind goes out here as installation_type, while titleEvent sends the same value as
// ityp; a new kind needs a change in installationType alone.
TelemetryEvent uninstallEvent(const ContentUninstallDetails& details, const char* status) {
    TelemetryEvent event("uninstall");
    event.setParam("installation_type", installationType(details));
    event.setParam("item_id", details.offerId);
    event.setParam("item_id_type", "offer_id");
    event.setParam("status_code", "");
    event.setParam("status", status);
    return event;
}

TelemetryEvent titleEvent(const ContentUninstallDetails& details, const char* taxonomy) {
    TelemetryEvent event(taxonomy);
    event.setParam("ityp", installationType(details));
    event.setParam("content_id", details.contentId);
    event.setParam("offer_id", details.offerId);
    event.setParam("mdm_mt_id", details.masterTitleId);
    event.setParam("request_owner", vel::domain::model::ownership::toString(details.requestOwner));
    event.setParam("request_source", vel::domain::model::ownership::toString(details.requestSource));
    event.setParam("slug", details.slug);
    return event;
}

// Takes pointers so that callers can pass their local events without a copy; they are dereferenced
// before send returns. The events are logged in list order.
void send(std::initializer_list<const TelemetryEvent*> events) {
    auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
    if (telemetry == nullptr) return;
    for (const TelemetryEvent* event : events) telemetry->logTelemetryEvent(*event);
}

}  // namespace

void start(const ContentUninstallDetails& details) {
    const TelemetryEvent event = uninstallEvent(details, "start");
    send({&event});
}

void success(const ContentUninstallDetails& details) {
    const TelemetryEvent finish = uninstallEvent(details, "finish");
    const TelemetryEvent title = titleEvent(details, "title.uninst.succ");
    send({&finish, &title});
}

void error(const ContentUninstallDetails& details, const std::string& message) {
    const TelemetryEvent failed = uninstallEvent(details, "error");
    // Not const, unlike the title event in success, because emsg is added on top of the shared
    // parameters.
    TelemetryEvent title = titleEvent(details, "title.uninst.erro");
    title.setParam("emsg", message);
    VEL_LOG(ERROR, "Attempting to uninstall offerId=[{}] error=[{}]", details.offerId, message);
    send({&failed, &title});
}

void warning(const ContentUninstallDetails& details, const std::string& message) {
    TelemetryEvent title = titleEvent(details, "title.uninst.warn");
    title.setParam("emsg", message);
    VEL_LOG(WARN, "{}", message);
    send({&title});
}

}  // namespace vel::components::contentUninstall::telemetry
