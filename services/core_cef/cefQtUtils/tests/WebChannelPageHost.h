#pragma once

// A page for bridge tests: Qt's own qwebchannel.js running in a QJSEngine, its transport handing
// each text the page sends to toQt and taking what Qt sends through deliver. Everything runs on
// the calling thread, synchronously: the texts the page sends while it handles one are passed on
// before deliver or evaluate returns. The page's channel is the global "channel" once the
// handshake is done.

#include <QFile>
#include <QJSEngine>
#include <QJSValue>
#include <QString>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace webchannelpage {

class WebChannelPageHost {
public:
    explicit WebChannelPageHost(std::function<void(const std::string&)> toQt) : mToQt(std::move(toQt)) {
        mEngine.installExtensions(QJSEngine::ConsoleExtension);
    }

    // Loads qwebchannel.js and opens the page's channel (its handshake runs through toQt). False
    // with the reason in error() when the script is missing or fails.
    bool start() {
        QFile script(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        if (!script.open(QIODevice::ReadOnly)) return fail("qwebchannel.js is not among the resources");
        const QJSValue loaded = mEngine.evaluate(QString::fromUtf8(script.readAll()), script.fileName());
        if (loaded.isError()) return fail(loaded.toString().toStdString());
        const QJSValue page =
                evaluate(QStringLiteral("var outbox = [];"
                                        "var received = [];"
                                        "var channel = null;"
                                        "var transport = {"
                                        "  send: function(data) { outbox.push(data); },"
                                        "  onmessage: null"
                                        "};"
                                        "new QWebChannel(transport, function(c) { channel = c; });"));
        if (page.isError()) return fail(page.toString().toStdString());
        return true;
    }

    // A text from Qt to the page.
    void deliver(const std::string& text) {
        mDelivered.push_back(text);
        QJSValue onmessage = mEngine.globalObject().property("transport").property("onmessage");
        if (!onmessage.isCallable()) return;
        QJSValue message = mEngine.newObject();
        message.setProperty("data", QString::fromStdString(text));
        const QJSValue result = onmessage.call({message});
        if (result.isError()) mErrors.push_back(result.toString().toStdString());
        pump();
    }

    // Runs script in the page, then passes on what it sent.
    QJSValue evaluate(const QString& script) {
        const QJSValue result = mEngine.evaluate(script);
        if (result.isError()) mErrors.push_back(result.toString().toStdString());
        pump();
        return result;
    }

    // The page's window beside the bridge: window.cefJsTelemetry.post (each text handed to
    // toBrowser with the process message's name, "cef_telemetry_from_js"), window events
    // (addEventListener, removeEventListener, dispatchEvent, Event), and performance.now,
    // requestAnimationFrame and cancelAnimationFrame on a clock that only runAnimationFrames moves.
    void installWindow(std::function<void(const std::string& name, const std::string& text)> toBrowser) {
        mToBrowser = std::move(toBrowser);
        evaluate(QStringLiteral(
                "var window = this;"
                "var telemetryOutbox = [];"
                "window.cefJsTelemetry = { post: function(text) { telemetryOutbox.push(String(text)); } };"
                "var pageClockMs = 0;"
                "var performance = { now: function() { return pageClockMs; } };"
                "var frameRequests = [];"
                "var nextFrameRequest = 1;"
                "function requestAnimationFrame(callback) {"
                "  frameRequests.push({ id: nextFrameRequest, callback: callback });"
                "  return nextFrameRequest++;"
                "}"
                "function cancelAnimationFrame(id) {"
                "  frameRequests = frameRequests.filter(function(r) { return r.id !== id; });"
                "}"
                "function runAnimationFrames(count, overMs) {"
                "  var start = pageClockMs;"
                "  for (var i = 0; i < count; ++i) {"
                "    pageClockMs = start + overMs * (i + 1) / count;"
                "    var due = frameRequests;"
                "    frameRequests = [];"
                "    due.forEach(function(r) { r.callback(pageClockMs); });"
                "  }"
                "}"
                "function Event(type) { this.type = type; }"
                "var eventListeners = {};"
                "window.addEventListener = function(type, listener) {"
                "  (eventListeners[type] = eventListeners[type] || []).push(listener);"
                "};"
                "window.removeEventListener = function(type, listener) {"
                "  eventListeners[type] = (eventListeners[type] || []).filter(function(l) { return l !== listener; });"
                "};"
                "window.dispatchEvent = function(event) {"
                "  (eventListeners[event.type] || []).slice().forEach(function(l) { l(event); });"
                "  return true;"
                "};"));
    }

    // Moves the page's clock overMs forward in count even steps, the last one landing exactly,
    // and runs the frames requested before each step.
    void runAnimationFrames(int count, double overMs) {
        evaluate(QStringLiteral("runAnimationFrames(%1, %2);").arg(count).arg(overMs, 0, 'g', 17));
    }

    // Texts the page posted through window.cefJsTelemetry, in order.
    const std::vector<std::string>& telemetryPosted() const { return mTelemetryPosted; }

    bool channelOpen() { return mEngine.globalObject().property("channel").isObject(); }
    QJSEngine& engine() { return mEngine; }
    // Texts Qt delivered and texts the page sent, in order.
    const std::vector<std::string>& delivered() const { return mDelivered; }
    const std::vector<std::string>& sent() const { return mSent; }
    // Script errors, the start's included.
    const std::vector<std::string>& errors() const { return mErrors; }
    std::string error() const { return mErrors.empty() ? std::string() : mErrors.back(); }

private:
    bool fail(std::string reason) {
        mErrors.push_back(std::move(reason));
        return false;
    }

    // The page's transport queues; a text handed to Qt may bring answers (deliver) that queue
    // more, so only the outermost call drains.
    void pump() {
        if (mPumping) return;
        mPumping = true;
        for (;;) {
            QJSValue outbox = mEngine.globalObject().property("outbox");
            if (outbox.property("length").toInt() == 0) break;
            const QJSValue next = outbox.property("shift").callWithInstance(outbox);
            const std::string text = next.toString().toStdString();
            mSent.push_back(text);
            if (mToQt) mToQt(text);
        }
        drainTelemetry();
        mPumping = false;
    }

    void drainTelemetry() {
        QJSValue outbox = mEngine.globalObject().property("telemetryOutbox");
        if (!outbox.isArray()) return;
        while (outbox.property("length").toInt() > 0) {
            const std::string text = outbox.property("shift").callWithInstance(outbox).toString().toStdString();
            mTelemetryPosted.push_back(text);
            if (mToBrowser) mToBrowser("cef_telemetry_from_js", text);
        }
    }

    QJSEngine mEngine;
    std::function<void(const std::string&)> mToQt;
    std::function<void(const std::string&, const std::string&)> mToBrowser;
    std::vector<std::string> mTelemetryPosted;
    std::vector<std::string> mDelivered;
    std::vector<std::string> mSent;
    std::vector<std::string> mErrors;
    bool mPumping = false;
};

}  // namespace webchannelpage
