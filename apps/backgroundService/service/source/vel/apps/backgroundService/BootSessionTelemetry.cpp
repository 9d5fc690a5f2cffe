#include <vel/apps/backgroundService/BootSessionTelemetry.h>

#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/ApplicationStateChanged.h>
#include <vel/domain/messages/telemetry/TelemetryEvent.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/Connectivity.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <memory>

namespace vel::apps {
namespace {

using vel::foundation::ITelemetry;
using vel::foundation::utils::Singleton;

void send(const vel::foundation::TelemetryEvent& event) {
    if (ITelemetry* telemetry = Singleton<ITelemetry>::getMutableUnchecked()) telemetry->logTelemetryEvent(event);
}

template <class M>
void broadcast(M&& message) {
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<std::decay_t<M>>>(
                    std::forward<M>(message)));
}

}  // namespace

void onAppConnectivityChanged(bool online, uint64_t& offlineCount) {
    using vel::domain::messages::application::ApplicationStateChanged;
    if (online) {
        vel::foundation::TelemetryEvent event("boot.sess.rcvr");
        event.setParam("error_count", static_cast<uint32_t>(offlineCount));
        send(event);
    } else {
        ++offlineCount;
        vel::foundation::TelemetryEvent event("boot.sess.ofln");
        event.setParam("state", static_cast<uint32_t>(ApplicationStateChanged::kOffline));
        event.setParam("trigger", vel::services::featureFlags::isManualOffline() ? "manual_offline" : "server_timeout");
        event.setParam("error_count", static_cast<uint32_t>(offlineCount));
        send(event);
    }
    broadcast(ApplicationStateChanged{online ? ApplicationStateChanged::kOnline : ApplicationStateChanged::kOffline});
}

AppConnectivitySource platformAppConnectivity() {
    return {vel::services::platform::isAppOnline, vel::services::platform::addAppNetworkStateChangedCb};
}

uint32_t startAppConnectivityReports(const AppConnectivitySource& source, vel::foundation::WorkQueueHandle queue,
                                     std::function<void(bool)> handle) {
    auto report = [queue, handle = std::move(handle)](bool online) {
        queue.push(vel::foundation::WrappedTask<void()>([handle, online] { handle(online); },
                                                        vel::foundation::SourceLocation{"", "operator()", __LINE__}));
    };
    report(source.isOnline());
    return source.addCallback(report);
}

void sendBootSessionStart() {
    vel::foundation::TelemetryEvent event("boot.sess.strt");
    event.setParam("app", "QuarnBackgroundService");
    event.setParam("admin", vel::foundation::process::isRunningAsRoot());
    send(event);
}

uint32_t addTelemetryRelay() {
    const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    if (config == nullptr || !config->get<bool>("telemetry.sendBGSTelemetryToClient", false)) return 0;
    ITelemetry* telemetry = Singleton<ITelemetry>::getMutableUnchecked();
    if (telemetry == nullptr) {
        VEL_LOG(WARN, "No telemetry manager: telemetry events are not relayed to the IPC clients");
        return 0;
    }
    using Sent = vel::foundation::Event<const vel::foundation::TelemetryEvent&>;
    const uint32_t id = Sent::nextId();
    telemetry->eventLogged.addListener({[](const vel::foundation::TelemetryEvent& event) {
                                            broadcast(
                                                    vel::domain::messages::telemetry::makeTelemetryEventMessage(event));
                                        },
                                        id, vel::foundation::SourceLocation{"", "onPreInit", __LINE__}});
    return id;
}

void removeTelemetryRelay(uint32_t id) {
    if (id == 0) return;
    if (ITelemetry* telemetry = Singleton<ITelemetry>::getMutableUnchecked()) telemetry->eventLogged.remove(id);
}

}  // namespace vel::apps
