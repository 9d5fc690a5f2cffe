#pragma once

// The page's bridge to Qt objects: a QWebChannel transport that carries the channel's messages
// as JSON text, and times each method call the page makes until the channel answers it, sending
// "jsbr.call.slow" for the slow ones. Qt main thread only (the browser's UI thread).

#include <vel/foundation/event/Event.h>

#include <QJsonObject>
#include <QWebChannelAbstractTransport>

#include <chrono>
#include <string>
#include <unordered_map>

namespace vel::services::cefQtUtils {

class WebChannelTransport : public QWebChannelAbstractTransport {
    Q_OBJECT

public:
    // At most this many calls are timed at once; a page that never gets answers cannot grow it.
    static constexpr size_t kMaxPendingCalls = 256;

    explicit WebChannelTransport(QObject* parent = nullptr);
    ~WebChannelTransport() override;

    // From the channel: raises outgoingMessage with the compact JSON text.
    void sendMessage(const QJsonObject& message) override;
    // A text from the page. One that is not a JSON object is reported (Fatal) and dropped.
    void emitMessageReceived(const std::string& json);
    // Between detaching one channel and attaching the next.
    void clearPendingCalls();

    // Synchronous, inside sendMessage.
    vel::foundation::Event<const std::string&> outgoingMessage;

private:
    struct PendingCall {
        std::string name;  // "object.method"
        std::chrono::steady_clock::time_point start;
    };

    void recordRequest(const QJsonObject& message, std::chrono::steady_clock::time_point start);
    void trackResponse(const QJsonObject& message);

    std::unordered_map<int, PendingCall> mPendingCalls;
};

}  // namespace vel::services::cefQtUtils
