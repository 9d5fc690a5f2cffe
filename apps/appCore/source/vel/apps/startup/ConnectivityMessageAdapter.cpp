#include <vel/apps/startup/ConnectivityMessageAdapter.h>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/NetworkStateChanged.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/platform/Connectivity.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <memory>

namespace vel::apps {

namespace {

using vel::domain::model::Connectivity;

uint32_t systemValue(const Connectivity& state) { return static_cast<uint32_t>(state.system); }
uint32_t userValue(const Connectivity& state) { return static_cast<uint32_t>(state.user); }

void send(vel::foundation::TelemetryEvent&& event) {
    if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

}  // namespace

bool isOnline(const Connectivity& state) { return systemValue(state) < 2 && userValue(state) == 0; }

const char* describeOffline(const Connectivity& state) {
    if (systemValue(state) >= 2) return "disconnected";
    switch (userValue(state)) {
    case 1: return "manual_offline";
    case 2: return "forced_offline";
    default: return "unknown";
    }
}

ConnectivityMessageAdapter::~ConnectivityMessageAdapter() {
    if (mCallbackId != 0) {
        vel::services::platform::connectivity::removeStateChanged(static_cast<uint32_t>(mCallbackId));
        mCallbackId = 0;
    }
}

void ConnectivityMessageAdapter::init() {
    mCallbackId = static_cast<int32_t>(vel::services::platform::connectivity::addStateChanged(
            [this](const Connectivity& now, const Connectivity& old) { onConnectivityChanged(now, old); }));
    onConnectivityChanged(vel::services::platform::connectivity::getState(), Connectivity{});
}

void ConnectivityMessageAdapter::onConnectivityChanged(const Connectivity& newState, const Connectivity& oldState) {
    const bool wasOnline = isOnline(oldState);
    const bool nowOnline = isOnline(newState);
    if (wasOnline && !nowOnline) {
        const int32_t count = mOfflineCount.fetch_add(1) + 1;
        send(vel::foundation::TelemetryEvent("boot.sess.ofln",
                                             {{"trigger", describeOffline(newState)}, {"count", count}}));
    } else if (!wasOnline && nowOnline) {
        send(vel::foundation::TelemetryEvent("boot.sess.rcvr",
                                             {{"prev", describeOffline(oldState)}, {"count", mOfflineCount.load()}}));
    }
    using Message = vel::foundation::messaging::detail::ConcreteMessage<
            vel::domain::messages::application::NetworkStateChanged>;
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const Message>(vel::domain::messages::application::NetworkStateChanged{newState}),
            __FILE__, __LINE__);
}

void trackNetworkState(int& handle) {
    // The registration owns the adapter: removing it ends both.
    auto adapter = std::make_shared<ConnectivityMessageAdapter>();
    handle = static_cast<int>(vel::services::platform::connectivity::addStateChanged(
            [adapter](const Connectivity& now, const Connectivity& old) { adapter->onConnectivityChanged(now, old); }));
    adapter->onConnectivityChanged(vel::services::platform::connectivity::getState(), Connectivity{});
}

void untrackNetworkState(int handle) {
    if (handle != 0) vel::services::platform::connectivity::removeStateChanged(static_cast<uint32_t>(handle));
}

}  // namespace vel::apps
