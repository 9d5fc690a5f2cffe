// The bridge against Qt's own web-channel client, qwebchannel.js, run by a JavaScript engine
// at the other end of an in-process transport.
#include "TestProxies.h"

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/jsinterop/JsBridge.h>

#include <QCoreApplication>
#include <QFile>
#include <QJSEngine>
#include <QJSValue>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <QWebChannel>
#include <QWebChannelAbstractTransport>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace jsinteroptest {

// Messages to the page wait here until the test delivers them; the page's messages arrive at
// once.
class PageTransport : public QWebChannelAbstractTransport {
    Q_OBJECT

public:
    // Queued and not handed to the page here, so no page script runs inside a send by the channel.
    // Order is kept: pushed at the back, taken from the front by pump.
    void sendMessage(const QJsonObject& message) override { toPage.push_back(message); }
    // The page script calls this through the global "peer", hence invokable. Passing this as the
    // transport lets the channel address its answer to the same queue.
    Q_INVOKABLE void send(const QString& data) {
        emit messageReceived(QJsonDocument::fromJson(data.toUtf8()).object(), this);
    }

    std::deque<QJsonObject> toPage;
};

}  // namespace jsinteroptest

namespace {

using jsinteroptest::PageTransport;
using jsinteroptest::TestProxy;
using vel::services::jsinterop::JsProxyOptions;
using vel::services::jsinterop::QmlJsBridge;
using vel::services::jsinterop::SharedWebProxyBase;

// Nothing here runs on load except the definitions; the test calls open. deliver looks up
// onmessage at each call, and a QWebChannel sets that handler when it is constructed, so after a
// second open the messages go to the newer channel object. All callbacks write to the one global
// log, which is how the tests see what the page received.
constexpr const char kPage[] = R"(
var log = [];
var objects = null;
var transport = { send: function(data) { peer.send(data); }, onmessage: null };
function deliver(text) { transport.onmessage({ data: text }); }
function open() {
    new QWebChannel(transport, function(channel) {
        objects = channel.objects;
        log.push("objects " + Object.keys(objects).sort().join(","));
        var real = objects.Real;
        log.push("value " + real.value);
        real.step.connect(function(n, label) { log.push("step " + n + " " + label); });
        real.ping.connect(function() { log.push("ping"); });
        real.objectNameChanged.connect(function(name) { log.push("objectNameChanged " + name); });
        objects.Plain.step.connect(function(n, label) { log.push("plain " + n + " " + label); });
        real.twice(21, function(result) { log.push("twice " + result); });
    });
}
)";

class WebChannelPeer : public ::testing::Test {
protected:
    // The order counts: the console and the client script must be in the engine before open is
    // called, and "peer" must exist before the client sends its first message.
    void SetUp() override {
        QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        ASSERT_TRUE(client.open(QIODevice::ReadOnly)) << "Qt's client script, a resource of QtWebChannel";
        // A plain QJSEngine has no console object, and the client script writes its warnings and
        // errors to one.
        engine.installExtensions(QJSEngine::ConsoleExtension);
        // The transport has no parent, so wrapping it with newQObject would otherwise give it to
        // the script engine, whose garbage collector could then delete a member of this fixture.
        QQmlEngine::setObjectOwnership(&transport, QQmlEngine::CppOwnership);
        engine.globalObject().setProperty(QStringLiteral("peer"), engine.newQObject(&transport));
        expectNoError(engine.evaluate(QString::fromUtf8(client.readAll()), QStringLiteral("qwebchannel.js")));
        expectNoError(engine.evaluate(QString::fromUtf8(kPage), QStringLiteral("page.js")));
        channel.connectTo(&transport);
    }

    // An exception thrown by a script comes back as an error value, not as a C++ exception, so
    // each evaluation and call has to be checked for it.
    static void expectNoError(const QJSValue& value) {
        EXPECT_FALSE(value.isError()) << value.toString().toStdString();
    }

    // Hands the page what the channel sent it, until nothing more comes.
    void pump() {
        // Delivering one message can make the page send a request, whose answer joins the same
        // queue, so the loop tests the queue afresh each round. The limit of 1000 turns an endless
        // exchange into a failed expectation instead of a hang.
        for (int round = 0; round < 1000 && !transport.toPage.empty(); ++round) {
            // Copied and popped before delivery, because the call below may append to the queue.
            const QJsonObject message = transport.toPage.front();
            transport.toPage.pop_front();
            const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
            expectNoError(engine.globalObject().property(QStringLiteral("deliver")).call({QJSValue(text)}));
        }
        EXPECT_TRUE(transport.toPage.empty());
    }

    std::vector<std::string> takeLog() {
        std::vector<std::string> lines;
        const QJSValue log = engine.globalObject().property(QStringLiteral("log"));
        const int length = log.property(QStringLiteral("length")).toInt();
        for (int i = 0; i < length; ++i)
            lines.push_back(log.property(static_cast<quint32>(i)).toString().toStdString());
        // Puts a new array in the global variable the callbacks push to, so the next call returns
        // only later lines.
        expectNoError(engine.evaluate(QStringLiteral("log = [];")));
        return lines;
    }

    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    // QCoreApplication keeps references to argc and argv, so these are members declared before app
    // and outlive it.
    int argc = 1;
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    QJSEngine engine;
    PageTransport transport;
    QWebChannel channel;
};

TEST_F(WebChannelPeer, ThePageSeesTheRealProxyAndGetsHeldSignalsInOrder) {
    const auto real = std::make_shared<TestProxy>("Real");
    const auto plain = std::make_shared<TestProxy>("Plain");
    real->setValue(5);
    QmlJsBridge bridge(&channel);
    bridge.registerProxy(SharedWebProxyBase(real), JsProxyOptions{true});
    bridge.registerProxy(SharedWebProxyBase(plain), JsProxyOptions{false});

    expectNoError(engine.evaluate(QStringLiteral("open();")));
    pump();
    // Keys are sorted by the page, so the order of registration does not show. "twice" comes last
    // because its result needs another round trip through pump.
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"objects Plain,Real", "value 5", "twice 42"}));

    emit real->step(0, QStringLiteral("direct"));
    emit real->ping();
    pump();
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"step 0 direct", "ping"}));

    bridge.setSignalBuffering(true);
    // Twelve emissions while held, of which the replay checked below brings back the last ten:
    // steps 1 and 2 are gone, 3 to 12 arrive in order.
    for (int k = 1; k <= 12; ++k) emit real->step(k, QStringLiteral("s%1").arg(k));
    emit plain->step(99, QStringLiteral("now"));
    // The property has no notify signal, so the page is told nothing; the new value shows when a
    // page opens.
    real->setValue(8);
    pump();
    EXPECT_EQ(takeLog(), std::vector<std::string>{"plain 99 now"}) << "only the unbuffered proxy speaks";

    // While held, a new page still reads the current value.
    expectNoError(engine.evaluate(QStringLiteral("open();")));
    pump();
    std::vector<std::string> reopened = takeLog();
    ASSERT_EQ(reopened.size(), 3u);
    EXPECT_EQ(reopened[1], "value 8");

    bridge.setSignalBuffering(false);
    pump();
    std::vector<std::string> replayed = takeLog();
    std::vector<std::string> expected;
    // The second page took the transport's message handler over.
    for (int k = 3; k <= 12; ++k) expected.push_back("step " + std::to_string(k) + " s" + std::to_string(k));
    EXPECT_EQ(replayed, expected);

    // A signal without arguments is held and replayed too.
    bridge.setSignalBuffering(true);
    emit real->ping();
    pump();
    EXPECT_TRUE(takeLog().empty());
    bridge.setSignalBuffering(false);
    pump();
    EXPECT_EQ(takeLog(), std::vector<std::string>{"ping"});

    // The base class's signal is not relayed.
    real->setObjectName(QStringLiteral("renamed"));
    pump();
    EXPECT_TRUE(takeLog().empty());
}

}  // namespace

#include "WebChannelPeerTest.moc"
