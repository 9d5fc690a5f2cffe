/*
 * Drives SignalsBufferedProxy and QmlJsBridge with real Qt signals and a real QWebChannel.
 * TestProxy plays the real proxy, and Receiver notes what it hears in seen, which is compared with
 * the expected emissions. Log lines and assertion reports are recorded by the fixture, so a
 * refusal is checked by its exact text as well as by its effect. The first tests use a wrapper
 * alone; the later ones go through the bridge and look at what the channel has registered.
 */
#include "TestProxies.h"

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/jsinterop/JsBridge.h>
#include <vel/services/jsinterop/SignalsBufferedProxy.h>

#include <QCoreApplication>
#include <QMetaProperty>
#include <QPointer>
#include <QWebChannel>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using jsinteroptest::Opaque;
using jsinteroptest::Receiver;
using jsinteroptest::TestProxy;
using vel::LogSeverity;
using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;
using vel::services::jsinterop::JsProxyOptions;
using vel::services::jsinterop::QmlJsBridge;
using vel::services::jsinterop::SharedWebProxyBase;
using vel::services::jsinterop::SignalsBufferedProxy;

// GoogleTest builds a new fixture for each test, so logs, reports and the application start
// afresh. Member order matters: the recorders are built before app and destroyed after it, and so
// are argc and argv.
class Proxies : public ::testing::Test {
protected:
    // Returns every message of one severity in recorded order, so comparing the whole list also
    // catches a line too many.
    std::vector<std::string> linesOf(LogSeverity severity) const {
        std::vector<std::string> found;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity) found.push_back(line.message);
        }
        return found;
    }

    RecordingServices services;
    AssertRecorder asserts;
    // QCoreApplication takes argc by reference and goes on using argc and argv, so they are
    // members declared ahead of app. As in main, argv ends with a null pointer.
    int argc = 1;
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

// Returns a shared_ptr and not a handle, so that tests can read use_count() and see who still owns
// the proxy.
std::shared_ptr<TestProxy> makeProxy(const std::string& name) { return std::make_shared<TestProxy>(name); }

TEST_F(Proxies, TheBufferedProxyShowsTheRealOne) {
    const auto real = makeProxy("Real");
    real->setValue(5);
    SignalsBufferedProxy buffered{SharedWebProxyBase(real)};
    // The cast yields the real object's address, and the wrapper's own class name is unknown to
    // it.
    EXPECT_EQ(buffered.qt_metacast("jsinteroptest::TestProxy"), real.get());
    EXPECT_EQ(buffered.qt_metacast("vel::services::jsinterop::SignalsBufferedProxy"), nullptr);
    EXPECT_EQ(buffered.getName(), "Real");
    EXPECT_STREQ(buffered.metaObject()->className(), real->metaObject()->className());
    EXPECT_EQ(buffered.realProxy(), real.get());

    // Properties and calls run on the real proxy, also while buffering.
    buffered.setBuffering(true);
    const QMetaObject* meta = buffered.metaObject();
    // The property comes from the wrapper's meta-object and is read with the wrapper as its
    // object, so the 5 can only arrive if the call is forwarded to the real proxy.
    const QMetaProperty value = meta->property(meta->indexOfProperty("value"));
    EXPECT_EQ(value.read(&buffered).toInt(), 5);
    real->setValue(6);
    EXPECT_EQ(value.read(&buffered).toInt(), 6);
    EXPECT_TRUE(value.write(&buffered, 9));
    EXPECT_EQ(real->value(), 9);
    int result = 0;
    // The return value has to travel back through the forwarding too: 21 goes in and 42 must come
    // out in result.
    ASSERT_TRUE(QMetaObject::invokeMethod(&buffered, "twice", Q_RETURN_ARG(int, result), Q_ARG(int, 21)));
    EXPECT_EQ(result, 42);
}

TEST_F(Proxies, HeldSignalsReplayTheTenMostRecentOldestFirst) {
    const auto real = makeProxy("Real");
    SignalsBufferedProxy buffered{SharedWebProxyBase(real)};
    Receiver receiver;
    // Listening to the wrapper, not to real, means that whatever is seen has passed through the
    // relay.
    receiver.listenTo(buffered);

    emit real->step(0, "direct");
    emit real->ping();
    EXPECT_EQ(receiver.seen, (std::vector<std::string>{"step 0 direct", "ping"}));
    receiver.seen.clear();

    buffered.setBuffering(true);
    // The repeated call finds the state unchanged and returns early, so it neither replays nor
    // turns buffering off.
    buffered.setBuffering(true);
    EXPECT_TRUE(buffered.isBuffering());
    // One string is reused for all emissions and changed after the loop. If the buffer held
    // pointers instead of copies, the replayed labels would not be s3 to s12.
    QString label;
    for (int k = 1; k <= 12; ++k) {
        label = QStringLiteral("s%1").arg(k);
        emit real->step(k, label);
    }
    label = QStringLiteral("changed");
    EXPECT_TRUE(receiver.seen.empty());
    buffered.setBuffering(false);
    std::vector<std::string> expected;
    // Twelve emissions meet a limit of ten: step 11 pushes out step 1 and step 12 pushes out step
    // 2, which leaves 3 to 12.
    for (int k = 3; k <= 12; ++k) expected.push_back("step " + std::to_string(k) + " s" + std::to_string(k));
    EXPECT_EQ(receiver.seen, expected);

    // Off while off, and off with nothing held, emit nothing; a signal without arguments replays.
    receiver.seen.clear();
    buffered.setBuffering(false);
    buffered.setBuffering(true);
    buffered.setBuffering(false);
    EXPECT_TRUE(receiver.seen.empty());
    buffered.setBuffering(true);
    emit real->ping();
    buffered.setBuffering(false);
    EXPECT_EQ(receiver.seen, std::vector<std::string>{"ping"});

    // The base class's signals are not relayed.
    receiver.seen.clear();
    // This emits objectNameChanged, which QObject declares. It lies below the real class's
    // methodOffset(), so no relay slot was connected to it.
    real->setObjectName(QStringLiteral("renamed"));
    EXPECT_TRUE(receiver.seen.empty());
}

TEST_F(Proxies, AnUnregisteredArgumentTypeIsNeverHeld) {
    const auto real = makeProxy("Real");
    SignalsBufferedProxy buffered{SharedWebProxyBase(real)};
    // The warning comes from the constructor, while it connects the signals, so it is there before
    // anything has been emitted.
    EXPECT_EQ(
            linesOf(LogSeverity::WARN),
            std::vector<std::string>{"[SignalsBufferedProxy] signal [opaque(jsinteroptest::Opaque*)] of [Real] cannot "
                                     "be buffered: unregistered argument type"});
    Receiver receiver;
    receiver.listenTo(buffered);
    buffered.setBuffering(true);
    Opaque what{17};
    // Although buffering is on, the original argument array is passed straight on, so the receiver
    // reads 17 through the pointer to this local object.
    emit real->opaque(&what);
    EXPECT_EQ(receiver.seen, std::vector<std::string>{"opaque 17"}) << "at once, with the real pointer";
    buffered.setBuffering(false);
    // Still one entry: nothing was held, so switching off had nothing to replay.
    EXPECT_EQ(receiver.seen.size(), 1u);
}

TEST_F(Proxies, AnIdPastTheRelayedSignalsIsDropped) {
    const auto real = makeProxy("Real");
    SignalsBufferedProxy buffered{SharedWebProxyBase(real)};
    Receiver receiver;
    receiver.listenTo(buffered);
    // Only the return value's place is supplied. That is enough because the range check returns
    // before any argument is read.
    void* args[] = {nullptr};
    for (const bool buffering : {false, true}) {
        buffered.setBuffering(buffering);
        // The test proxy has three relayed signals, numbered 0 to 2, so 3 is the first number out
        // of range. The result is -1 even for a dropped emission, because the id still belongs to
        // the relay.
        EXPECT_EQ(buffered.qt_metacall(QMetaObject::InvokeMetaMethod, SignalsBufferedProxy::kDynamicSlotBase + 3, args),
                  -1);
    }
    buffered.setBuffering(false);
    EXPECT_TRUE(receiver.seen.empty());
    // One line for each pass, since the range check comes before the choice between holding and
    // re-emitting.
    EXPECT_EQ(linesOf(LogSeverity::ERROR),
              std::vector<std::string>(2,
                                       "[SignalsBufferedProxy] DROPPING signal on [Real]: dynamicSlotId=3 out of "
                                       "range [0, 3)"));
}

TEST_F(Proxies, AnEmissionOnAnotherThreadArrivesQueued) {
    const auto real = makeProxy("Real");
    SignalsBufferedProxy buffered{SharedWebProxyBase(real)};
    Receiver receiver;
    receiver.listenTo(buffered);
    // The wrapper lives on the test's thread, so Qt posts the emission to it as an event with
    // copied arguments. Joining first makes sure the event has been posted before the checks
    // below, and that the emitting thread's string is gone.
    std::thread([&] { emit real->step(7, QStringLiteral("far")); }).join();
    EXPECT_TRUE(receiver.seen.empty()) << "not delivered on the emitting thread";
    // Delivers the posted event, and only now does the relay slot run, on this thread.
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver.seen, std::vector<std::string>{"step 7 far"});
}

TEST_F(Proxies, AnEmptyHandleIsRefused) {
    // The recorded Fatal assertion does not stop the constructor. Its next step, reading the
    // meta-object through the empty handle, is what throws.
    EXPECT_THROW(SignalsBufferedProxy{SharedWebProxyBase()}, std::logic_error);
    const auto reports = asserts.reports();
    ASSERT_GE(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "mProxy");
    EXPECT_EQ(reports[0].message, "SignalsBufferedProxy requires a valid real proxy");
    // Exactly one, because the first access through the handle throws and ends the constructor.
    EXPECT_EQ(asserts.count("Invalid value"), 1u);
}

TEST_F(Proxies, DestructionDropsWhatIsHeldAndLeavesTheRealProxy) {
    const auto real = makeProxy("Real");
    Receiver receiver;
    {
        SignalsBufferedProxy buffered{SharedWebProxyBase(real)};
        receiver.listenTo(buffered);
        buffered.setBuffering(true);
        emit real->ping();
        // The two owners are this test and the wrapper's handle; the temporary handle passed in is
        // already gone.
        EXPECT_EQ(real.use_count(), 2);
    }
    EXPECT_EQ(real.use_count(), 1);
    // The connection ended with the wrapper, so this emission reaches nobody, and the ping held
    // earlier was discarded without a replay.
    emit real->ping();
    EXPECT_TRUE(receiver.seen.empty());
}

// The bridge.

SharedWebProxyBase handle(const std::shared_ptr<TestProxy>& proxy) { return SharedWebProxyBase(proxy); }

TEST_F(Proxies, TheBridgeRegistersEachNameOnce) {
    QWebChannel channel;
    auto bridge = std::make_unique<QmlJsBridge>(&channel);
    EXPECT_TRUE(bridge->isValid());
    // The interface is a second base class, so its address differs from the QObject's. The
    // static_cast makes the same adjustment that the lookup by interface id must make.
    EXPECT_EQ(bridge->qt_metacast("IJsBridge"), static_cast<vel::services::jsinterop::IJsBridge*>(bridge.get()));

    const auto buffered = makeProxy("Same");
    const auto second = makeProxy("Same");
    const auto lower = makeProxy("same");
    const auto named = makeProxy("Named");
    named->setObjectName(QStringLiteral("kept"));
    bridge->registerProxy(handle(buffered), JsProxyOptions{true});
    // Same name with other options, so this call is refused; the next one passes because names are
    // compared with regard to case.
    bridge->registerProxy(handle(second), JsProxyOptions{false});
    bridge->registerProxy(handle(lower), JsProxyOptions{false});
    bridge->registerProxy(handle(named), JsProxyOptions{false});

    const QHash<QString, QObject*> registered = channel.registeredObjects();
    // Four calls leave three entries.
    ASSERT_EQ(registered.size(), 3);
    auto* published = dynamic_cast<SignalsBufferedProxy*>(registered.value(QStringLiteral("Same")));
    ASSERT_NE(published, nullptr) << "the first keeps its buffering";
    EXPECT_EQ(published->realProxy(), buffered.get());
    EXPECT_EQ(published->objectName(), QStringLiteral("Same"));
    EXPECT_EQ(registered.value(QStringLiteral("same")), lower.get());
    EXPECT_EQ(lower->objectName(), QStringLiteral("same"));
    EXPECT_EQ(registered.value(QStringLiteral("Named")), named.get());
    EXPECT_EQ(named->objectName(), QStringLiteral("kept"));
    const auto warnings = linesOf(LogSeverity::WARN);
    // Wrapping the first proxy also logs a warning about its opaque signal, so only lines with the
    // bridge's prefix are counted. That other warning came earlier, which is why the bridge's line
    // is the last.
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& line) { return line.rfind("[JsBridge]", 0) == 0; }),
              1);
    EXPECT_EQ(warnings.back(), "[JsBridge] Failed to register proxy [Same]: already exists");
    // The refused proxy has no line here, because the duplicate check returns before the
    // registration is logged.
    EXPECT_EQ(
            linesOf(LogSeverity::DEBUG),
            (std::vector<std::string>{"[JsBridge] Registering proxy (signal buffering) [Same]",
                                      "[JsBridge] Registering proxy [same]", "[JsBridge] Registering proxy [Named]"}));

    // Buffering reaches the buffered proxies only.
    Receiver direct;
    // This proxy was published unwrapped, so the receiver listens to the object itself.
    direct.listenTo(*lower);
    bridge->setSignalBuffering(true);
    EXPECT_TRUE(published->isBuffering());
    emit lower->ping();
    EXPECT_EQ(direct.seen, std::vector<std::string>{"ping"});
    bridge->setSignalBuffering(false);
    EXPECT_FALSE(published->isBuffering());

    // An empty handle.
    asserts.clear();
    services.logger.clear();
    // The bridge tests the handle and returns before any access through it, so there is one report
    // and no exception, even with buffering asked for.
    bridge->registerProxy(SharedWebProxyBase(), JsProxyOptions{true});
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "proxy");
    EXPECT_EQ(reports[0].message, "");
    EXPECT_EQ(linesOf(LogSeverity::ERROR),
              std::vector<std::string>{"[JsBridge] Failed to register proxy: invalid object"});

    // Going, with the channel alive: every name off the channel, in name order.
    services.logger.clear();
    // published will dangle once the bridge has gone, whereas a QPointer turns null when its
    // object is destroyed.
    QPointer<QObject> bufferedProxy = published;
    bridge.reset();
    EXPECT_TRUE(channel.registeredObjects().isEmpty());
    EXPECT_EQ(linesOf(LogSeverity::INFO), std::vector<std::string>{"[JsBridge] Unregistering proxies"});
    // The map orders names by character code, in which capitals come before small letters: Named,
    // Same, same.
    EXPECT_EQ(linesOf(LogSeverity::DEBUG), (std::vector<std::string>{"[JsBridge] Unregistering proxy [Named]",
                                                                     "[JsBridge] Unregistering proxy [Same]",
                                                                     "[JsBridge] Unregistering proxy [same]"}));
    EXPECT_TRUE(bufferedProxy.isNull()) << "nobody else held the buffered proxy";
    EXPECT_EQ(buffered.use_count(), 1) << "the real proxy lives on with its other owner";
}

TEST_F(Proxies, ABridgeOutlivingItsChannelLeavesItAlone) {
    auto channel = std::make_unique<QWebChannel>();
    auto bridge = std::make_unique<QmlJsBridge>(channel.get());
    const auto first = makeProxy("First");
    bridge->registerProxy(handle(first), JsProxyOptions{false});
    // The channel goes first here. The bridge's QPointer clears itself, which is what isValid()
    // and the later checks rely on.
    channel.reset();
    EXPECT_FALSE(bridge->isValid());
    // Drops the line logged for First, so that the next comparison sees only what the late
    // registration writes.
    services.logger.clear();

    const auto late = makeProxy("Late");
    bridge->registerProxy(handle(late), JsProxyOptions{true});
    EXPECT_EQ(linesOf(LogSeverity::ERROR),
              std::vector<std::string>{"[JsBridge] Failed to register proxy [Late]: web channel is gone"});
    // The channel check comes before the wrapping, the naming and the map entry, so the refused
    // proxy is left as it was.
    EXPECT_EQ(late.use_count(), 1) << "nothing recorded";
    EXPECT_TRUE(late->objectName().isEmpty());

    services.logger.clear();
    bridge.reset();
    // Even the opening INFO line is written only when there is a channel.
    EXPECT_TRUE(services.logger.lines().empty()) << "nothing to unregister from";
    // The map is cleared with or without a channel, so the bridge's share in First is released.
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(Proxies, ABridgeWithoutAChannelIsReported) {
    // With the recorder in place the Fatal assertion is only noted, so construction completes and
    // the bridge can be asked for its state.
    QmlJsBridge bridge(nullptr);
    EXPECT_FALSE(bridge.isValid());
    const auto reports = asserts.reports();
    // One report, from the constructor; isValid() answers false without adding another.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].condition, "mWebChannel");
    EXPECT_EQ(reports[0].message, "");
}

}  // namespace
