/*
 * Follows a QmlView from construction to destruction: good and broken loads, telemetry, window
 * shape, delegate hooks, context objects and property updates. Delegates append their calls to a
 * shared list, while recorders keep log lines, telemetry events and assertion reports; a test
 * clears these when it wants to see a single step. init() calls the hooks in a fixed order and
 * stops at the first failure, so a hook missing from the list shows where it stopped. Objects
 * published to a view must outlive it or be withdrawn first, which decides the order of
 * declarations in several tests.
 */
#include "QmlViewTestSupport.h"

#include <vel/config/DeveloperMode.h>
#include <vel/services/qml/BridgedEnums.h>
#include <vel/services/qml/QmlTypes.h>
#include <vel/platform/NativeWindows.h>
#include <vel/services/qtUtils/GraphicsResources.h>
#include <vel/services/qtUtils/WindowTitle.h>

#include <quarn/test/TestKit.h>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>

namespace {

using namespace windowingtest;
using vel::LogSeverity;
using vel::config::ConfigScope;
using vel::services::windowing::detail::nextViewNumber;

// A failed ASSERT leaves just this helper. The calling test goes on and fails later at the load.
void writeFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(text), text.size());
}

// Copies the matching events in the order they were sent, so the result stays usable whatever is
// recorded afterwards.
std::vector<vel::foundation::TelemetryEvent> eventsNamed(const vel::foundation::testing::RecordingTelemetry& telemetry,
                                                         const std::string& taxonomy) {
    std::vector<vel::foundation::TelemetryEvent> found;
    for (const auto& event : telemetry.events()) {
        if (event.getTaxonomy() == taxonomy) found.push_back(event);
    }
    return found;
}

TEST_F(QmlViewTest, ABrokenDocumentIsReportedAndAMendedOneLoadsLater) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("SplashModal.qml");
    // The missing value makes the second line a syntax error, and that position is what the check
    // for "SplashModal.qml:2" looks for.
    writeFile(path, "import QtQuick 2.0\nItem { width: }\n");
    const std::string source = QUrl::fromLocalFile(path).toString().toStdString();

    auto view = makeView(source);
    view->init(false);
    EXPECT_FALSE(view->isInitialized());
    const auto failures = eventsNamed(services.telemetry, "hwin.qfrm.fail");
    ASSERT_EQ(failures.size(), 1u);
    const auto& params = failures[0].getParams();
    EXPECT_EQ(params.at("qml_url"), source);
    EXPECT_EQ(params.at("qml_status"), 3);
    EXPECT_EQ(params.at("override_flag"), false);
    const std::string emsg = params.at("emsg");
    const std::string head =
            "Qml load failed, view[" + view->id() + "], source[" + source + "], status[3], override[false]. ";
    // Only the part the view composes is compared in full. The rest is Qt's error text, which is
    // searched for file and line.
    EXPECT_EQ(emsg.rfind(head, 0), 0u) << emsg;
    EXPECT_NE(emsg.find("SplashModal.qml:2"), std::string::npos) << "the QML error text: " << emsg;
    const auto lines = services.logger.lines();
    // The same text goes to telemetry and to the log, and to the log exactly once.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const auto& l) { return l.severity == LogSeverity::ERROR && l.message == emsg; }),
              1);
    EXPECT_TRUE(std::find(calls->begin(), calls->end(), "d:post") == calls->end()) << "init stopped";

    writeFile(path, "import QtQuick 2.0\nItem { width: 10 }\n");
    // The engine keeps a document it compiled, broken or not, while it is cached.
    view->engine()->clearComponentCache();
    // No forced init is needed here: a view whose load failed is not initialised, so init(false)
    // loads again.
    view->init(false);
    EXPECT_TRUE(view->isInitialized());
    EXPECT_EQ(view->status(), QQuickView::Ready);
}

TEST_F(QmlViewTest, ReadyTelemetryAndTheForcedFailure) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    {
        auto view = makeView("qrc:/qml/RecoveryView.qml");
        view->init(false);
        ASSERT_TRUE(view->isInitialized());
        const auto ready = eventsNamed(services.telemetry, "hwin.qfrm.redy");
        ASSERT_EQ(ready.size(), 1u);
        // The value differs from run to run, so only its type and sign are checked.
        EXPECT_TRUE(ready[0].getParams().at("span").is_number_float());
        EXPECT_GT(ready[0].getParams().at("span").get<double>(), 0.0);
        EXPECT_TRUE(eventsNamed(services.telemetry, "hwin.qfrm.fail").empty());

        // A reload reports itself once, not once per load so far.
        view->init(true);
        // The recorder still holds the first event, so one more makes two. A handler connected
        // again at every load would have made three.
        EXPECT_EQ(eventsNamed(services.telemetry, "hwin.qfrm.redy").size(), 2u);
    }

    config->set("qa.forceQmlLoadFail", "true", ConfigScope::App);
    auto view = makeView("qrc:/qml/RecoveryView.qml");
    view->init(false);
    const auto failures = eventsNamed(services.telemetry, "hwin.qfrm.fail");
    // The test key counts in a configurable build only; a release build must load normally even
    // though the key is set.
    if constexpr (vel::isConfigurableBuild) {
        EXPECT_FALSE(view->isInitialized());
        ASSERT_EQ(failures.size(), 1u);
        // The document itself loaded, so the status is that of QQuickView::Ready, and only
        // override_flag tells this failure from a real one.
        EXPECT_EQ(failures[0].getParams().at("qml_status"), 1);
        EXPECT_EQ(failures[0].getParams().at("override_flag"), true);
        // Nothing follows the closing "]. ", because Qt has no error to add when the failure is
        // forced.
        EXPECT_EQ(failures[0].getParams().at("emsg"),
                  "Qml load failed, view[" + view->id() +
                          "], source[qrc:/qml/RecoveryView.qml], status[1], override[true]. ");
    } else {
        EXPECT_TRUE(view->isInitialized()) << "no test key in a release build";
        EXPECT_TRUE(failures.empty());
    }
}

TEST_F(QmlViewTest, BackgroundColourFromTheRootOrTheConfiguration) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    const struct {
        // Red is in the lowest byte and alpha in the highest: 0x80332211 gives red 0x11, green
        // 0x22, blue 0x33 and alpha 0x80. Zero is therefore fully transparent black, not a missing
        // value.
        uint32_t configured;
        QColor expected;
    } cases[] = {
            {0u, QColor(0, 0, 0, 0)},
            {0xFF0000FFu, QColor(255, 0, 0, 255)},
            {0x80332211u, QColor(0x11, 0x22, 0x33, 0x80)},
    };
    for (const auto& c : cases) {
        auto view = makeView("qrc:/qml/RecoveryView.qml");
        delegate->config().backgroundColor = c.configured;
        view->init(false);
        EXPECT_EQ(view->color(), c.expected) << std::hex << c.configured;
    }

    QTemporaryDir dir;
    const QString path = dir.filePath("SplashModal.qml");
    writeFile(path, "import QtQuick 2.0\nItem { property color backgroundColor: \"#123456\" }\n");
    auto own = makeView(QUrl::fromLocalFile(path).toString().toStdString());
    delegate->config().backgroundColor = 0xFF0000FFu;
    own->init(false);
    // The root's own backgroundColor wins over the configured red.
    EXPECT_EQ(own->color(), QColor(0x12, 0x34, 0x56));

    config->set("qa.ui.ignoreBackgroundColor", "true", ConfigScope::App);
    auto white = makeView("qrc:/qml/RecoveryView.qml");
    delegate->config().backgroundColor = 0xFF0000FFu;
    white->init(false);
    // In a configurable build the key replaces the configured colour with white; a release build
    // ignores it and shows the red.
    EXPECT_EQ(white->color(), vel::isConfigurableBuild ? QColor(Qt::white) : QColor(255, 0, 0));
}

TEST_F(QmlViewTest, OnScreenTheConfigurationShapesTheWindow) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    config->set("app.ui.titlebar.bgcolor", "#1A2B3C", ConfigScope::App);
    auto view = makeView("qrc:/qml/SplashModal.qml");
    auto& c = delegate->config();
    c.minimumWidth = 200;
    c.minimumHeight = 100;
    c.maximumWidth = 800;
    c.width = 300;
    c.height = 0;  // not applied
    c.windowFlags = 0x801;
    view->init(false);
    ASSERT_TRUE(view->isInitialized());
    EXPECT_EQ(view->minimumSize(), QSize(200, 100));
    EXPECT_EQ(view->maximumWidth(), 800);
    EXPECT_EQ(view->width(), 300);
    EXPECT_EQ(static_cast<int>(view->flags()), 0x801);
    EXPECT_EQ(view->title(), vel::services::qtUtils::getWindowTitle());
    // Title bar requests are recorded by native view id, so they are looked up under the id of
    // this view's window.
    const auto requests = vel::platform::appkit::windowRequests(view->winId());
    EXPECT_EQ(requests.titlebarAppearsTransparent, true);
    EXPECT_EQ(requests.backgroundColor,
              (vel::platform::appkit::CalibratedColor{26 / 255.0, 43 / 255.0, 60 / 255.0, 1.0}));
    // The value setFullScreenAuxiliary() requests, so the view has applied both title bar helpers.
    EXPECT_EQ(requests.collectionBehavior, 256u);

    // Off screen the limits stay Qt's; the flags are set and the native window made after the load.
    vel::services::qtUtils::QtRenderControl control;
    auto delegateOff = std::make_unique<RecordingDelegate>(calls, "o", "qrc:/qml/SplashModal.qml");
    delegateOff->config().minimumWidth = 200;
    delegateOff->config().width = 300;
    delegateOff->config().windowFlags = 0x801;
    // The render control is declared before this view and so destroyed after it; the view keeps
    // using the control it was given.
    QmlView offscreen(std::move(delegateOff), "off", &control);
    offscreen.init(false);
    ASSERT_TRUE(offscreen.isInitialized());
    EXPECT_EQ(offscreen.minimumWidth(), 0);
    // The configured size is ignored off screen as well, while the flags below are still taken
    // from the configuration.
    EXPECT_NE(offscreen.width(), 300);
    EXPECT_EQ(static_cast<int>(offscreen.flags()), 0x801);
    EXPECT_NE(offscreen.handle(), nullptr);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(QmlViewTest, DelegateHooksComeInOrder) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto view = makeView("qrc:/qml/SplashModal.qml");
    view->init(false);
    const std::vector<std::string> full = {"d:setQmlView", "d:getConfiguration", "d:getContextObjects", "d:pre",
                                           "d:post"};
    EXPECT_EQ(*calls, full);
    calls->clear();
    // The view is initialised already and does not reload, yet all five hooks run again in the
    // same order. A delegate must therefore cope with repeated calls.
    view->init(false);
    EXPECT_EQ(*calls, full);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(QmlViewTest, ContextObjectsAreCheckedBeforeTheyArePublished) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    {
        auto view = makeView("qrc:/qml/InspectSplashScreens.qml");
        // declare() refuses a null object itself, so the unchecked variant is needed to reach the
        // view's own check.
        delegate->declareUnchecked("flowInterface", nullptr);
        view->init(false);
        EXPECT_EQ(
                asserts.count("Delegate declared null QML context object[flowInterface] for view[" + view->id() + "]"),
                1u);
        // The list ends at getContextObjects: the check fails before the "pre" hook, so the
        // delegate is not told of a load that will not happen.
        EXPECT_EQ(*calls, (std::vector<std::string>{"d:setQmlView", "d:getConfiguration", "d:getContextObjects"}));
        EXPECT_FALSE(view->isInitialized());
    }
    calls->clear();
    asserts.clear();
    // Declared before the view so that it outlives it.
    QObject object;
    auto view = makeView("qrc:/qml/InspectSplashScreens.qml");
    // The document's property is flowInterface. The capital letter makes this an unknown name,
    // which has to be refused and not added as a new property.
    delegate->declare("FlowInterface", &object);
    view->init(false);
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].function, "updateContextProperties");
    EXPECT_EQ(asserts.reports()[0].message, "Property[FlowInterface] doesn't exist in view[" + view->id() + "]");
    EXPECT_FALSE(view->isInitialized());
    EXPECT_TRUE(std::find(calls->begin(), calls->end(), "d:pre") == calls->end());
}

// Tests the delegate alone, without a view or a QML engine. The recorder keeps the Fatal reports
// and execution goes on, so all refusals can be provoked in a row.
TEST(DelegateContextObjects, AnEmptyNameANullObjectAndASecondDeclarationAreRefused) {
    vel::foundation::testing::AssertRecorder asserts;
    RecordingDelegate delegate(std::make_shared<std::vector<std::string>>(), "d", "qrc:/qml/MinimumUpdate.qml");
    QObject first;
    QObject second;
    delegate.declare("", &first);
    delegate.declare("flowInterface", nullptr);
    delegate.declare("flowInterface", &first);
    delegate.declare("flowInterface", &second);
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 3u);
    const struct {
        const char* condition;
        const char* message;
    } expected[] = {
            {"!name.isEmpty()", "QML context object name must not be empty"},
            {"object", "QML context object[flowInterface] must not be null"},
            {"!mContextObjects.contains(name)", "QML context object[flowInterface] was declared twice"},
    };
    // The ASSERT on the size above keeps expected[i] within its three entries.
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].level, vel::foundation::AssertLevel::Fatal);
        EXPECT_EQ(reports[i].condition, expected[i].condition);
        EXPECT_EQ(reports[i].message, expected[i].message);
    }
    const auto& objects = delegate.getContextObjects();
    EXPECT_EQ(objects.size(), 1);
    EXPECT_EQ(objects.value("flowInterface"), &first) << "the first keeps the name";
}

TEST_F(QmlViewTest, APublishedObjectThatGoesUnloadsTheView) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    // Held by a pointer so that the test can destroy it while the view is still loaded.
    auto object = std::make_unique<QObject>();
    auto view = makeView("qrc:/qml/MinimumUpdate.qml");
    delegate->declare("flowInterface", object.get());
    view->init(false);
    ASSERT_TRUE(view->isInitialized());
    EXPECT_EQ(view->getContextProperty("flowInterface").value<QObject*>(), object.get());
    ASSERT_NE(view->rootObject(), nullptr);

    calls->clear();
    // Destroying the object unloads the document at once: the root is deleted, the source emptied
    // and the delegate told that there is no window. QML is never left holding a dangling pointer.
    object.reset();
    EXPECT_EQ(view->rootObject(), nullptr);
    EXPECT_TRUE(view->source().isEmpty());
    EXPECT_EQ(*calls, std::vector<std::string>{"d:setWindow(null)"});
    ASSERT_EQ(asserts.reports().size(), 1u);
    // The report comes from a lambda, whose function name is operator().
    EXPECT_EQ(asserts.reports()[0].function, "operator()");
    EXPECT_EQ(asserts.reports()[0].message,
              "QML context object[flowInterface] was destroyed while view[" + view->id() + "] was loaded");
}

TEST_F(QmlViewTest, SetDelegateReloadsBeforeTheOldDelegateGoes) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    QObject first;
    QObject second;
    auto view = makeView("qrc:/qml/InspectSplashScreens.qml", "old");
    delegate->declare("flowInterface", &first);
    view->init(false);
    calls->clear();

    auto replacement = std::make_unique<RecordingDelegate>(calls, "new", "qrc:/qml/InspectSplashScreens.qml");
    replacement->declare("flowInterface", &second);
    // The new delegate's objects are read before the old delegate is touched. Then the old one
    // loses its window, the new one goes through the usual five hooks, and the old one is
    // destroyed last, so objects it owns live until the new document has replaced theirs. The
    // fixture's delegate member must not be used after this call.
    view->setDelegate(std::move(replacement));
    EXPECT_EQ(*calls, (std::vector<std::string>{"new:getContextObjects", "old:setWindow(null)", "new:setQmlView",
                                                "new:getConfiguration", "new:getContextObjects", "new:pre", "new:post",
                                                "old:destroyed"}));
    EXPECT_TRUE(view->isInitialized());
    EXPECT_EQ(view->getContextProperty("flowInterface").value<QObject*>(), &second);

    // Refused with a report; the view keeps the delegate it has.
    view->setDelegate(nullptr);
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "delegate");
    EXPECT_EQ(asserts.reports()[0].message, "Cannot set a null delegate on view[" + view->id() + "]");
}

TEST_F(QmlViewTest, UpdatesAreAllOrNothingAndOnlyOfKnownNames) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto view = makeView("qrc:/qml/ModalDialog.qml");
    view->init(false);
    const QHash<QString, QVariant> mixed = {
            {"DialogTitle", QStringLiteral("Title")}, {"DialogId", 7}, {"DialogMessage", QVariant()}};
    // A hash has no fixed order, so all values have to be checked before the first is set.
    // Otherwise the title or the id could already have changed when the invalid message is met.
    EXPECT_FALSE(view->updateContextProperties(mixed));
    EXPECT_EQ(asserts.count("Invalid value, failed to update property[DialogMessage], view[" + view->id() + "]"), 1u);
    EXPECT_EQ(view->getContextProperty("DialogTitle").toString(), "");
    EXPECT_EQ(view->getContextProperty("DialogId").toInt(), 0);

    EXPECT_FALSE(view->updateContextProperties({{"DialogId", 7}, {"NoSuchName", 1}}));
    EXPECT_EQ(view->getContextProperty("DialogId").toInt(), 0);
    EXPECT_FALSE(view->updateContextProperty("NoSuchName", QVariant(true)));
    // One report comes from the pair above and one from the single update; the pair left DialogId
    // at 0.
    EXPECT_EQ(asserts.count("Property[NoSuchName] doesn't exist in view[" + view->id() + "]"), 2u);
    EXPECT_FALSE(view->updateContextProperty("DialogId", QVariant()));

    asserts.clear();
    EXPECT_TRUE(view->updateContextProperties({{"DialogTitle", QStringLiteral("Title")}, {"DialogId", 7}}));
    EXPECT_EQ(view->getContextProperty("DialogTitle").toString(), "Title");
    EXPECT_EQ(view->getContextProperty("DialogId").toInt(), 7);
    QObject object;
    EXPECT_TRUE(view->updateContextProperty("viewInterface", &object));
    EXPECT_EQ(view->getContextProperty("viewInterface").value<QObject*>(), &object);
    // A null object pointer is a valid value, unlike the empty QVariant refused above. It is also
    // needed here: object is declared after the view and dies before it, so the property must let
    // go of it first.
    EXPECT_TRUE(view->updateContextProperty("viewInterface", static_cast<QObject*>(nullptr)));
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(QmlViewTest, TheDestructorUnloadsBeforeTheDelegateGoes) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto view = makeView("qrc:/qml/InspectSplashScreens.qml");
    // Owned by the onDestroy callback below, which deletes it when the delegate is destroyed.
    auto* object = new QObject();
    delegate->declare("flowInterface", object);
    QmlView* raw = view.get();
    delegate->onDestroy = [raw, object] {
        // Runs inside the view's destructor, so the view must still accept updates at that point.
        // Withdrawing the property before the delete is the order a delegate has to keep for
        // objects it owns.
        raw->updateContextProperty("flowInterface", static_cast<QObject*>(nullptr));
        delete object;
    };
    view->init(false);
    // Copied, since the view is gone by the time the log is searched.
    const std::string id = view->id();
    services.logger.clear();
    view.reset();

    std::vector<std::string> phases;
    for (const auto& line : services.logger.lines()) {
        if (line.severity == LogSeverity::VERBOSE && line.message.rfind("Destruct view id[" + id + "]", 0) == 0) {
            const auto at = line.message.find("phase[");
            // The first line names no phase and is noted as "begin". For the others the text from
            // "phase[" up to and including the next ']' is kept, for example
            // "phase[source-reset]".
            phases.push_back(at == std::string::npos ? "begin"
                                                     : line.message.substr(at, line.message.find(']', at) - at + 1));
        }
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"begin", "phase[source-reset]", "phase[delegate-reset]",
                                                "phase[delegate-context-reset]", "phase[internal-context-reset]",
                                                "phase[complete]"}));
    // The source is reset before the delegate goes, so deleting the published object no longer
    // counts as losing it under a loaded view.
    EXPECT_EQ(asserts.countContaining("was destroyed while view"), 0u);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(QmlViewTest, ViewsAreNumberedByOneWrappingCounter) {
    // A view's engine starts the loader thread.
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto first = makeView("qrc:/qml/SplashModal.qml");
    auto second = makeView("qrc:/qml/SplashModal.qml");
    // stoi() stops at the colon, so "12: test" gives 12.
    const int a = std::stoi(first->id());
    EXPECT_EQ(first->id(), std::to_string(a) + ": test");
    // The remainder covers a first view that happens to be number 65535: its successor is 0, not
    // 65536.
    EXPECT_EQ(second->id(), std::to_string((a + 1) % 65536) + ": test");
    EXPECT_EQ(services.logger.lines().back().message, "Construct view id[" + second->id() + "]");

    // Take numbers up to 65535; the next view is 0 again.
    while (nextViewNumber() != 65535) {}
    auto wrapped = makeView("qrc:/qml/SplashModal.qml");
    EXPECT_EQ(wrapped->id(), "0: test");
}

TEST_F(QmlViewTest, TheFactoryNamesTheRenderingAndTheViewAnswersAsItsInterface) {
    // A view's engine starts the loader thread.
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto view = createQmlView(std::make_unique<RecordingDelegate>(calls, "d", "qrc:/qml/SplashModal.qml"), "splash",
                              nullptr);
    // Declared before the view that renders into it, so it is destroyed after it.
    vel::services::qtUtils::QtRenderControl control;
    auto offscreen =
            createQmlView(std::make_unique<RecordingDelegate>(calls, "o", "qrc:/qml/SplashModal.qml"), "web", &control);
    std::vector<std::string> creating;
    for (const auto& line : services.logger.lines()) {
        if (line.message.rfind("Creating", 0) == 0) creating.push_back(line.message);
    }
    EXPECT_EQ(creating,
              (std::vector<std::string>{"Creating Qml view [splash]", "Creating offscreen rendered Qml view [web]"}));
    // The number in front depends on the views made earlier in the process, so only the part from
    // the colon on is compared.
    EXPECT_EQ(view->id().substr(view->id().find(':')), ": splash");
    // qt_metacast() returns an untyped pointer, which must be the address of the IQmlView part;
    // the cast on the right yields that same address.
    EXPECT_EQ(view->qt_metacast("IQmlView"), static_cast<vel::services::windowing::IQmlView*>(view.get()));
    EXPECT_EQ(view->getQuickView(), view.get());
    EXPECT_EQ(view->getWindowPlacement().height, view->height());
    EXPECT_FALSE(view->forwardNativeEvent("xcb_generic_event_t", nullptr));
}

TEST_F(QmlViewTest, EnumerationsReachQmlAsUncreatableTypes) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    // The types have to be registered before the component below is compiled, or its imports would
    // fail.
    vel::services::qml::init();
    EXPECT_TRUE(asserts.reports().empty());
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(
            "import QtQuick 2.0\nimport QmlBridgedEnums 1.0\nimport QmlCoreBridgedEnums 1.0\n"
            "QtObject { property int view: BridgedEnums.ExternalWebView;"
            " property int status: CoreBridgedEnums.Failed }",
            QUrl());
    std::unique_ptr<QObject> object(component.create());
    // A compile error leaves no object, so the test stops here with QML's own text and does not
    // read properties through null.
    ASSERT_TRUE(object) << component.errorString().toStdString();
    EXPECT_EQ(object->property("view").toInt(), 2);
    EXPECT_EQ(object->property("status").toInt(), 3);

    QQmlComponent creating(&engine);
    // Using the type as an element must fail when the document is compiled, with the reason that
    // was given at registration; its enumerators stay readable, as shown above.
    creating.setData("import QmlBridgedEnums 1.0\nBridgedEnums {}", QUrl());
    EXPECT_TRUE(creating.isError());
    EXPECT_NE(creating.errorString().indexOf("Error: only enums"), -1) << creating.errorString().toStdString();
}

}  // namespace
