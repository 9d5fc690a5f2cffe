/*
 * Tests the transport that carries JSON text between a page and a QWebChannel, above all its
 * timing of calls made by the page. Some tests run the whole round trip through Bridge: the page's
 * text enters the transport, the channel runs a Launcher slot, and the answer goes back to the
 * page. The others use the transport alone, feeding it text and playing the channel's part by
 * sending type 10 responses themselves. Slow calls are read back as recorded telemetry events, and
 * the threshold comes from the ConfigSystem singleton that the fixture creates for each test.
 */
#include <vel/services/cefQtUtils/WebChannelTransport.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include "WebChannelPageHost.h"

#include <quarn/test/QtGuiApplication.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QWebChannel>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::TelemetryEvent;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;
using vel::services::cefQtUtils::WebChannelTransport;
using webchannelpage::WebChannelPageHost;

// A threshold in milliseconds. Tests that count calls set it to 0, so that even a call answered at
// once is reported and no sleep is needed.
constexpr const char* kThreshold = "app.jsBridge.slowTelemetryThresholdMs";

}  // namespace

// The Qt object the page talks to.
class Launcher : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name CONSTANT)

public:
    QString name() const { return QStringLiteral("quarn"); }
    int starts = 0;

public slots:
    // Sleeps 100 ms so that the call lies above the 50 ms threshold and far below the 10000 ms one
    // used in the same test.
    void start() {
        ++starts;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Returns a value, which the channel sends back to the page as the argument of the call's
    // callback.
    int quick() { return 7; }

signals:
    void done(const QString& result);
};

namespace {

template <class... Args, class F>
uint32_t listen(vel::foundation::Event<Args...>& event, F&& body) {
    // The listener is built from the callback, a fresh id and an empty third member. The result of
    // addListener is passed on, though Bridge has no use for it because its listener stays for as
    // long as the transport does.
    return event.addListener({std::forward<F>(body), vel::foundation::Event<Args...>::nextId(), {}});
}

class WebChannelTransportTest : public Quarn::Test::QtGuiTest {
protected:
    // The base set-up runs first; the configuration must exist before a test body sets a threshold
    // through config.
    void SetUp() override {
        QtGuiTest::SetUp();
        config = &Singleton<ConfigSystem>::create();
    }
    void TearDown() override { Singleton<ConfigSystem>::destroy(); }

    // Copies the matching events in the order they were recorded. The recording grows through a
    // test, so a later count includes the earlier calls.
    std::vector<TelemetryEvent> slowCalls() const {
        std::vector<TelemetryEvent> out;
        for (const TelemetryEvent& event : services.telemetry.events()) {
            if (event.getTaxonomy() == "jsbr.call.slow") out.push_back(event);
        }
        return out;
    }

    // Builds an invoke message without arguments. An empty object name leaves the key out
    // altogether, while an empty method is still written as an empty string, so the two cases
    // reach the transport differently.
    static std::string invoke(int id, const std::string& object, const std::string& method) {
        QJsonObject message{
                {"type", 6}, {"id", id}, {"method", QString::fromStdString(method)}, {"args", QJsonArray()}};
        if (!object.empty()) message.insert("object", QString::fromStdString(object));
        return QJsonDocument(message).toJson(QJsonDocument::Compact).toStdString();
    }

    RecordingServices services;
    AssertRecorder asserts;
    ConfigSystem* config = nullptr;
};

// A page running qwebchannel.js over the transport, a channel with "launcher" published.
struct Bridge {
    // Joins both directions: what the page sends enters the transport here, and the listener below
    // delivers what the transport sends. The callback refers to transport, which is declared
    // before page and so already exists.
    Bridge() : page([this](const std::string& text) { transport.emitMessageReceived(text); }) {
        listen(transport.outgoingMessage, [this](const std::string& text) {
            ++outgoing;
            page.deliver(text);
        });
        // Published before the transport is connected, so the page finds "launcher" when it first
        // asks the channel for its objects.
        channel.registerObject(QStringLiteral("launcher"), &launcher);
        channel.connectTo(&transport);
    }

    Launcher launcher;
    // Members are destroyed in reverse order: the page and the channel go before the transport
    // they use, and the launcher goes last.
    WebChannelTransport transport;
    QWebChannel channel;
    WebChannelPageHost page;
    // Counts the messages leaving the transport, to be compared with what the page says was
    // delivered.
    int outgoing = 0;
};

TEST_F(WebChannelTransportTest, SlowCallsFromThePageAreReported) {
    Bridge bridge;
    ASSERT_TRUE(bridge.page.start()) << bridge.page.error();
    ASSERT_TRUE(bridge.page.channelOpen()) << bridge.page.error();

    // 50 ms is half of the slot's sleep, so a slow machine can only lengthen the call and never
    // bring it under the threshold.
    config->set(kThreshold, 50, ConfigScope::App);
    bridge.page.evaluate("channel.objects.launcher.start();");
    // The count is already 1 when evaluate returns: the call runs through page, transport and
    // channel on this thread, so no event loop has to be spun.
    ASSERT_EQ(bridge.launcher.starts, 1);
    auto events = slowCalls();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getParams().at("func"), "launcher.start");
    // The duration is in milliseconds and spans the slot's run, so it can't be shorter than the
    // sleep.
    EXPECT_GE(events[0].getParams().at("dur").get<int64_t>(), 100);

    // Read per response: the same call under a higher threshold is not reported.
    config->set(kThreshold, 10000, ConfigScope::App);
    bridge.page.evaluate("channel.objects.launcher.start();");
    EXPECT_EQ(bridge.launcher.starts, 2);
    // Still the one event of the first call, although the second slept just as long.
    EXPECT_EQ(slowCalls().size(), 1u);
    EXPECT_TRUE(bridge.page.errors().empty()) << bridge.page.error();
}

TEST_F(WebChannelTransportTest, PropertiesSignalsAndAnswersReachThePage) {
    Bridge bridge;
    ASSERT_TRUE(bridge.page.start()) << bridge.page.error();
    EXPECT_EQ(bridge.page.evaluate("channel.objects.launcher.name").toString(), "quarn");

    // The signal handler has to be connected before done is emitted below, since a signal without
    // a connected handler leaves nothing for the page to collect.
    bridge.page.evaluate(
            "var answer = null; channel.objects.launcher.quick(function(v) { answer = v; });"
            "var got = []; channel.objects.launcher.done.connect(function(r) { got.push(r); });");
    EXPECT_EQ(bridge.page.evaluate("answer").toInt(), 7);
    emit bridge.launcher.done(QStringLiteral("ok"));
    EXPECT_EQ(bridge.page.evaluate("got.join(',')").toString(), "ok");

    // Every message the channel sent reached the page once, as compact JSON.
    EXPECT_EQ(static_cast<size_t>(bridge.outgoing), bridge.page.delivered().size());
    for (const std::string& text : bridge.page.delivered()) {
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text));
        ASSERT_TRUE(doc.isObject()) << text;
        // Parsing and writing again in compact form gives the same text only if it was compact
        // already.
        EXPECT_EQ(doc.toJson(QJsonDocument::Compact).toStdString(), text);
    }
    EXPECT_TRUE(bridge.page.errors().empty()) << bridge.page.error();
}

TEST_F(WebChannelTransportTest, OnlyNamedInvokesAreTimed) {
    config->set(kThreshold, 0, ConfigScope::App);
    WebChannelTransport transport;
    std::vector<QJsonObject> received;
    // Stands in for the channel: collects each message passed on and checks that the transport
    // names itself as the sender, which is where a channel sends its answer.
    QObject::connect(&transport, &QWebChannelAbstractTransport::messageReceived,
                     [&](const QJsonObject& message, QWebChannelAbstractTransport* from) {
                         EXPECT_EQ(from, &transport);
                         received.push_back(message);
                     });
    auto respond = [&](int id) { transport.sendMessage(QJsonObject{{"type", 10}, {"id", id}}); };

    // Each of these four messages misses one thing a timed call has: a usable id, an object, a
    // method name, and the invoke type.
    transport.emitMessageReceived(invoke(-1, "launcher", "start"));
    transport.emitMessageReceived(invoke(3, "", "start"));
    transport.emitMessageReceived(invoke(4, "launcher", ""));
    transport.emitMessageReceived(R"({"type":7,"id":5,"object":"launcher","method":"start"})");
    EXPECT_EQ(received.size(), 4u);  // passed on, not timed
    // With the threshold at 0, an entry kept for one of these ids would show up as an event here.
    for (int id : {-1, 3, 4, 5}) respond(id);
    EXPECT_TRUE(slowCalls().empty());

    // The counterpart: a complete invoke is timed, which shows that the silence above comes from
    // the messages and not from the set-up.
    transport.emitMessageReceived(invoke(8, "launcher", "start"));
    respond(8);
    respond(8);  // the entry went with the first answer
    ASSERT_EQ(slowCalls().size(), 1u);
    EXPECT_EQ(slowCalls()[0].getParams().at("func"), "launcher.start");

    // Cleared entries get no report.
    transport.emitMessageReceived(invoke(9, "launcher", "start"));
    transport.clearPendingCalls();
    respond(9);
    EXPECT_EQ(slowCalls().size(), 1u);
}

TEST_F(WebChannelTransportTest, PendingCallsAreBounded) {
    config->set(kThreshold, 0, ConfigScope::App);
    struct Case {
        const char* name;
        int lastId;  // the 257th invoke
        size_t reports;
    };
    // 256 calls with ids 0 to 255 are already pending when lastId arrives. Id 256 would make 257
    // entries, so one has to go and 256 remain to be reported. Id 5 is pending already, so its
    // entry is overwritten and the number stays at 256.
    const Case cases[] = {{"a new id evicts one", 256, 256}, {"a pending id evicts none", 5, 256}};
    for (const Case& c : cases) {
        // Both cases write to the same recording, so each counts from where the previous one
        // stopped.
        const size_t before = slowCalls().size();
        WebChannelTransport transport;
        for (int id = 0; id < 256; ++id) transport.emitMessageReceived(invoke(id, "o", "m"));
        transport.emitMessageReceived(invoke(c.lastId, "o", "last"));
        // Answers every id that may be pending, whichever one was evicted; an id without an entry
        // adds no event.
        for (int id = 0; id <= 256; ++id) transport.sendMessage(QJsonObject{{"type", 10}, {"id", id}});
        const auto events = slowCalls();
        EXPECT_EQ(events.size() - before, c.reports) << c.name;
        if (c.lastId == 5) {
            // The later start and name replaced the earlier.
            size_t last = 0;
            // The comparison adds 1 for a match. Exactly one "o.last" means that id 5 was reported
            // once, under its new name.
            for (size_t i = before; i < events.size(); ++i) last += events[i].getParams().at("func") == "o.last";
            EXPECT_EQ(last, 1u) << c.name;
        }
    }
}

TEST_F(WebChannelTransportTest, TextThatIsNotAnObjectIsReportedAndDropped) {
    WebChannelTransport transport;
    int received = 0;
    QObject::connect(&transport, &QWebChannelAbstractTransport::messageReceived, [&] { ++received; });
    // An array is valid JSON but no object, the second text is no JSON, and the third is empty.
    // All three must end in the same report.
    for (const char* text : {"[1,2]", "not json", ""}) transport.emitMessageReceived(text);
    EXPECT_EQ(received, 0);
    const auto reports = asserts.reports();
    // The recorder keeps the reports and the test runs on, although their level is Fatal.
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& report : reports) {
        EXPECT_EQ(report.level, vel::foundation::AssertLevel::Fatal);
        EXPECT_EQ(report.condition, "doc.isObject()");
        EXPECT_EQ(report.message, "Must be JSON object");
        EXPECT_EQ(report.function, "emitMessageReceived");
    }
}

TEST_F(WebChannelTransportTest, WithoutTelemetrySlowCallsAreDropped) {
    config->set(kThreshold, 0, ConfigScope::App);
    WebChannelTransport transport;
    // Takes the telemetry away between set-up and the call, so that the answer finds no one to
    // report to.
    Singleton<vel::foundation::ITelemetry>::destroy();
    transport.emitMessageReceived(invoke(1, "o", "m"));
    transport.sendMessage(QJsonObject{{"type", 10}, {"id", 1}});
    // A new recorder replaces the destroyed one. Its events are read through the singleton below,
    // since it is not the instance the fixture began with.
    Singleton<vel::foundation::ITelemetry>::createDerived<vel::foundation::testing::RecordingTelemetry>();
    transport.sendMessage(QJsonObject{{"type", 10}, {"id", 1}});  // the entry is gone
    EXPECT_TRUE(dynamic_cast<vel::foundation::testing::RecordingTelemetry&>(
                        *Singleton<vel::foundation::ITelemetry>::getMutableUnchecked())
                        .events()
                        .empty());
}

}  // namespace

#include "WebChannelTransportTest.moc"
