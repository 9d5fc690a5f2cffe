/*
 * Turns the channel's JSON objects into text for the page and the page's text back into objects,
 * timing the calls that pass through. emitMessageReceived notes a method call in mPendingCalls
 * before handing the message on; the answer with the same id comes back through sendMessage, which
 * takes the entry out and reports it if it was slow. Nothing here locks, so both directions must
 * run on one thread.
 */
#include <vel/services/cefQtUtils/WebChannelTransport.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>

#include <QByteArray>
#include <QJsonDocument>

namespace vel::services::cefQtUtils {

namespace {

// The channel's message types this transport looks at.
constexpr int kInvokeMethod = 6;
constexpr int kResponse = 10;

int slowThresholdMs() {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    // Read again for each answer to a timed call; 100 ms without a ConfigSystem or without the
    // key.
    return config != nullptr ? config->get<int>("app.jsBridge.slowTelemetryThresholdMs", 100) : 100;
}

}  // namespace

WebChannelTransport::WebChannelTransport(QObject* parent) : QWebChannelAbstractTransport(parent) {}

WebChannelTransport::~WebChannelTransport() = default;

void WebChannelTransport::sendMessage(const QJsonObject& message) {
    // Timed before the text is built and delivered, so the work of outgoingMessage's listeners is
    // not counted as part of the call.
    trackResponse(message);
    const QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact);
    outgoingMessage.notify(std::string(text.constData(), static_cast<size_t>(text.size())));
}

void WebChannelTransport::emitMessageReceived(const std::string& json) {
    // Before parsing: a call's time includes its parse.
    const auto start = std::chrono::steady_clock::now();
    // fromRawData copies nothing: the parser reads json's own bytes, which outlive this statement.
    const QJsonDocument doc =
            QJsonDocument::fromJson(QByteArray::fromRawData(json.data(), static_cast<int>(json.size())));
    if (!doc.isObject()) {
        VEL_ASSERT(Fatal, doc.isObject(), "Must be JSON object");
        return;
    }
    const QJsonObject message = doc.object();
    // Must come before the emit: a channel that answers inside it calls sendMessage at once, and
    // the response would find no entry.
    recordRequest(message, start);
    emit messageReceived(message, this);
}

void WebChannelTransport::clearPendingCalls() { mPendingCalls.clear(); }

void WebChannelTransport::recordRequest(const QJsonObject& message, std::chrono::steady_clock::time_point start) {
    if (message.value("type").toInt(0) != kInvokeMethod) return;
    const int id = message.value("id").toInt(-1);
    const std::string object = message.value("object").toString().toStdString();
    const std::string method = message.value("method").toString().toStdString();
    if (id < 0 || object.empty() || method.empty()) return;
    // Not necessarily the oldest: the map keeps no order, and scanning for it is not worth it.
    if (mPendingCalls.size() >= kMaxPendingCalls && mPendingCalls.count(id) == 0) {
        // Only a new id evicts; an id already pending is overwritten below, so 256 entries stay
        // 256.
        mPendingCalls.erase(mPendingCalls.begin());
    }
    mPendingCalls[id] = PendingCall{fmt::format("{}.{}", object, method), start};
}

void WebChannelTransport::trackResponse(const QJsonObject& message) {
    if (message.value("type").toInt(0) != kResponse) return;
    const int id = message.value("id").toInt(-1);
    const auto it = mPendingCalls.find(id);
    if (it == mPendingCalls.end()) return;
    const PendingCall call = std::move(it->second);
    mPendingCalls.erase(it);
    const auto duration =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - call.start);
    // A call of exactly the threshold counts as slow: at 100, 99 ms is dropped and 100 ms is sent.
    if (duration.count() < slowThresholdMs()) return;
    auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
    if (telemetry == nullptr) return;
    vel::foundation::TelemetryEvent event("jsbr.call.slow");
    event.setParam("func", call.name);
    event.setParam("dur", static_cast<int64_t>(duration.count()));
    telemetry->logTelemetryEvent(event);
}

}  // namespace vel::services::cefQtUtils
