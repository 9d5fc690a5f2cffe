/*
 * Drives a real QmlView through its window-control calls, its slots, the signals of its QML root
 * and hand-sent Qt events, and checks the window state, notifications, log lines and assertion
 * reports that result. The WindowControl fixture writes a QML root to a temporary directory, and
 * loadedView builds a view on it, adjusts the configuration and then initialises it. Tests reach
 * into the loaded view for the root item, the browser item and the event reflector, so these
 * helpers need a view that has loaded. Two plain tests at the end cover the declared slots and the
 * right-click filter without the fixture.
 */
#include "QmlViewTestSupport.h"

#include <vel/config/DeveloperMode.h>
#include <vel/services/cefQtUtils/CefBrowserWindow.h>
#include <vel/services/cefQtUtils/CefQmlWindow.h>
#include <vel/services/qml/EventReflector.h>
#include <vel/services/qtUtils/Screens.h>

#include <cef/CefNavigation.h>

#include <QCloseEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPointer>
#include <QQmlContext>
#include <QQuickItem>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace windowingtest;
using vel::LogSeverity;
using vel::config::ConfigScope;
using vel::foundation::AssertLevel;
using vel::services::cefQtUtils::CefQmlWindow;
using vel::services::qml::EventReflector;
using vel::services::windowing::DisableRightClickEventFilter;
using vel::services::windowing::WindowPlacement;

// A root with the eight window-control signals, a browser window item as "webEngineView", the
// zoom methods, a caption bar and a mouse area that counts what reaches QML.
constexpr const char kControlRoot[] = R"(import QtQuick 2.0
import CefQmlWindow 1.0
Item {
    id: root
    signal minimizeWindow()
    signal maximizeWindow()
    signal normalizeWindow()
    signal raiseWindow()
    signal closeWindow()
    signal closeToSystemTray(int reason)
    signal show(int newState)
    signal rootMenuToggled()
    property Item webEngineView: browser
    property string zooms: ""
    property int presses: 0
    property int releases: 0
    function zoomIn() { zooms += "+" }
    function zoomOut() { zooms += "-" }
    function zoomActual() { zooms += "=" }
    CefQmlWindow { id: browser; anchors.fill: parent }
    Item {
        objectName: "captionbar"
        property string states: ""
        function setRootMenuState(active) { states += active ? "1" : "0" }
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onPressed: root.presses += 1
        onReleased: root.releases += 1
    }
}
)";

// Counts the Close events a window receives.
class CloseCounter : public QObject {
public:
    int closes = 0;

protected:
    // Returning false lets the event go on to the window. The filter runs ahead of the window's
    // own handling, so it also counts Close events that lead to no notification.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Close) ++closes;
        return false;
    }
};

// Gives each test a fresh directory, a QML root on disk and helpers to load and inspect a view.
class WindowControl : public QmlViewTest {
protected:
    void SetUp() override {
        QmlViewTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        // A name with default properties of its own.
        const QString path = dir.filePath("SpaWebView.qml");
        // The file is local to SetUp, so its destructor flushes and closes it before a test loads
        // the page.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(kControlRoot);
        source = QUrl::fromLocalFile(path).toString().toStdString();
    }

    // A loaded view of the control root, 200 × 200 unless the configuration is changed first.
    std::unique_ptr<QmlView> loadedView(const std::function<void(QmlWindowConfiguration&)>& configure = {}) {
        auto view = makeView(source);
        // Size and caller changes go in between making the view and init, so that initialisation
        // already sees them.
        delegate->config().width = 200;
        delegate->config().height = 200;
        if (configure) configure(delegate->config());
        view->init(false);
        // Assertions that return early do not compile in a function with a return value, so
        // failures here are recorded and the test goes on. The inner check keeps the helpers from
        // dereferencing a root that was not loaded.
        EXPECT_TRUE(view->isInitialized());
        if (view->isInitialized()) {
            EXPECT_NE(browserOf(*view), nullptr);
            EXPECT_NE(reflectorOf(*view), nullptr);
        }
        return view;
    }

    // Dereferences without a check, so the view must have a root object.
    static QQuickItem& rootOf(QmlView& view) { return *view.rootObject(); }
    static CefQmlWindow* browserOf(QmlView& view) {
        // Reads the root's webEngineView property as a plain object and casts it, which gives null
        // if the item is of another type.
        return qobject_cast<CefQmlWindow*>(view.rootObject()->property("webEngineView").value<QObject*>());
    }
    static EventReflector* reflectorOf(QmlView& view) {
        // The reflector is reached through the root context, under the same name that QML code
        // uses for it.
        return qobject_cast<EventReflector*>(
                view.rootContext()->contextProperty(QStringLiteral("eventReflector")).value<QObject*>());
    }

    // Counts exact matches at DEBUG severity, so a message with extra text or another level does
    // not add to the result.
    size_t debugLines(const std::string& text) const {
        const auto lines = services.logger.lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.severity == LogSeverity::DEBUG && line.message == text;
        }));
    }

    // The directory is removed with the fixture, after the views local to a test have gone.
    QTemporaryDir dir;
    std::string source;
};

TEST_F(WindowControl, TheModalSwitchHoldsBackShowingUnlessExempted) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    const struct {
        // Each row gives the switch, the test override, the exemption of this one view and whether
        // showing should then work. The fourth row depends on the build: in a configurable one the
        // override wins, otherwise the view stays hidden.
        bool disabled;
        bool overridden;
        bool exempt;
        bool shows;
    } cases[] = {
            {false, false, false, true},
            {true, false, false, false},
            {true, false, true, true},
            // The test hook counts only in a configurable build.
            {true, true, false, vel::isConfigurableBuild},
            {false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "disabled " << c.disabled << " overridden " << c.overridden << " exempt "
                                        << c.exempt);
        // Both values are written in each round, because a setting left from the row before would
        // change the outcome.
        config->set("flags.showModalsDisabled", c.disabled ? "true" : "false", ConfigScope::App);
        config->set("qa.overrideShowModalsDisabled", c.overridden ? "true" : "false", ConfigScope::App);
        // The blocked calls are counted through the log, so lines from earlier rounds have to go
        // first.
        services.logger.clear();
        auto view = loadedView();
        if (c.exempt) view->allowShowWhenModalsDisabled();
        int shown = 0;
        view->shown.addListener({[&] { ++shown; }, 1, {}});

        // Four ways to bring the view up, each held back by the switch. When showing is allowed,
        // the four together notify shown twice. When it is not, they leave four log lines, no
        // notification and a hidden view.
        view->showWindow();
        view->onShow(0);
        view->raiseWindow();
        view->onRaiseWindow();
        EXPECT_EQ(shown, c.shows ? 2 : 0);
        EXPECT_EQ(view->isVisible(), c.shows);
        EXPECT_EQ(debugLines("No dialog mode"), c.shows ? 0u : 4u);

        // Hiding and state changes never wait for the switch.
        view->hideWindow();
        // Checked in the blocked rows too, where the view was never visible.
        view->minimizeWindow();
        EXPECT_TRUE(view->isMinimized());
    }
}

TEST_F(WindowControl, FullScreenRemembersMaximisedAndRestoresIt) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    startWebRuntime();
    auto view = loadedView();
    std::vector<std::string> events;
    // Both listeners write into one list, so the test can check the order of the two notifications
    // and not just their number.
    view->fullScreenChanged.addListener({[&](bool on) { events.push_back(on ? "full" : "window"); }, 1, {}});
    view->shown.addListener({[&] { events.push_back("shown"); }, 2, {}});

    view->showWindow();
    view->maximizeWindow();
    ASSERT_TRUE(view->isMaximized());
    // The numbers are those of the WindowState enumeration: 3 is full screen, 0 no state, 1
    // minimised. The path here is maximised, full screen by 3, then back to maximised by the first
    // 0, because entering full screen kept the earlier state.
    view->onShow(3);
    EXPECT_EQ(view->windowStates(), Qt::WindowFullScreen);
    view->onShow(0);
    EXPECT_EQ(view->windowStates(), Qt::WindowMaximized);
    // Consumed: a second normal show leaves it normal.
    view->onShow(0);
    EXPECT_EQ(view->windowStates(), Qt::WindowNoState);

    view->minimizeWindow();
    // Asking for the minimised state through onShow leaves the window states as they were, yet
    // still announces the end of full screen first and the showing second.
    const Qt::WindowStates before = view->windowStates();
    events.clear();
    view->onShow(1);
    EXPECT_EQ(events, (std::vector<std::string>{"window", "shown"}));
    EXPECT_EQ(view->windowStates(), before);
    EXPECT_TRUE(view->isVisible());

    // The root's own signals reach the slots.
    events.clear();
    // Invoking a signal by name emits it, so this passes only if the view connected the root's
    // signals to its slots when it loaded.
    ASSERT_TRUE(QMetaObject::invokeMethod(&rootOf(*view), "show", Q_ARG(int, 3)));
    EXPECT_EQ(events, (std::vector<std::string>{"full", "shown"}));
    // Leaves full screen straight for the normal state, so the steps that follow start from a
    // known state.
    ASSERT_TRUE(QMetaObject::invokeMethod(&rootOf(*view), "normalizeWindow"));
    EXPECT_EQ(view->windowStates(), Qt::WindowNoState);
    ASSERT_TRUE(QMetaObject::invokeMethod(&rootOf(*view), "maximizeWindow"));
    EXPECT_TRUE(view->isMaximized());
    ASSERT_TRUE(QMetaObject::invokeMethod(&rootOf(*view), "minimizeWindow"));
    EXPECT_TRUE(view->isMinimized());
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(WindowControl, ClosingFiresOncePerShowing) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto view = loadedView();
    CloseCounter counter;
    // The filter sees the Close events themselves while the listener sees the notifications, and
    // the test depends on the two counts drifting apart.
    view->installEventFilter(&counter);
    int closed = 0;
    view->closed.addListener({[&] { ++closed; }, 1, {}});

    view->showWindow();
    // The first request sends one Close event and one notification. The second finds the view
    // closed already and sends neither, so both counts stay at 1.
    view->onCloseWindow();
    view->onCloseWindow();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(counter.closes, 1);
    EXPECT_FALSE(view->isVisible());
    // A Close event sent straight to the hidden view passes the filter, which makes two events,
    // but gives no second notification.
    QCloseEvent late;
    QCoreApplication::sendEvent(view.get(), &late);
    EXPECT_EQ(closed, 1);

    // Showing again rearms the notification, so the next close counts as a new one.
    view->showWindow();
    ASSERT_TRUE(QMetaObject::invokeMethod(&rootOf(*view), "closeWindow"));
    EXPECT_EQ(closed, 2);
    // One event from the first request, one sent by hand while hidden, and one from this request.
    EXPECT_EQ(counter.closes, 3);

    // A Close event of its own, without a request, notifies once too.
    view->showWindow();
    QCloseEvent first;
    QCoreApplication::sendEvent(view.get(), &first);
    // The event above has used up the notification for this showing, so the request after it adds
    // nothing and the total goes from 2 to 3, not 4.
    view->onCloseWindow();
    EXPECT_EQ(closed, 3);
    view->removeEventFilter(&counter);

    // A closing window is deleted past Qt Quick's own event handling.
    QPointer<QmlView> closing = view.release();
    closing->deleteLater();
    // No event loop runs in the test, so the deferred deletion has to be delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(closing.isNull());
}

TEST_F(WindowControl, AltAloneIsReflectedOnRelease) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto view = loadedView();
    view->showWindow();
    int alts = 0;
    int menuCloses = 0;
    QObject::connect(reflectorOf(*view), &EventReflector::altKeyPressed, [&] { ++alts; });
    QObject::connect(reflectorOf(*view), &EventReflector::closeRootMenu, [&] { ++menuCloses; });

    // As X11 reports Alt alone: the press without modifier state, the release with Alt in it.
    // (QKeyEvent::modifiers() turns both round: Alt on the press, none on the release.)
    QTest::keyPress(view.get(), Qt::Key_Alt);
    QTest::keyRelease(view.get(), Qt::Key_Alt, Qt::AltModifier);
    EXPECT_EQ(alts, 1);

    // F goes down and up while Alt is held, so the Alt release ends a key combination and must not
    // count as Alt alone.
    QTest::keyPress(view.get(), Qt::Key_Alt);
    QTest::keyClick(view.get(), Qt::Key_F, Qt::AltModifier);
    QTest::keyRelease(view.get(), Qt::Key_Alt, Qt::AltModifier);
    EXPECT_EQ(alts, 1) << "another key between";

    QTest::keyPress(view.get(), Qt::Key_Alt);
    // The focus loss falls between press and release. It has to cancel the pending Alt, or the
    // release would raise the signal for a key press that was interrupted.
    QFocusEvent out(QEvent::FocusOut);
    QCoreApplication::sendEvent(view.get(), &out);
    QTest::keyRelease(view.get(), Qt::Key_Alt, Qt::AltModifier);
    EXPECT_EQ(alts, 1) << "after a focus loss";
    // One closing of the menu is expected over the whole sequence, so the two Alt rounds before
    // the focus loss and that loss together may raise it once.
    EXPECT_EQ(menuCloses, 1);
}

TEST_F(WindowControl, MouseButtonsReachQmlAsConfigured) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    for (const bool middleEnabled : {false, true}) {
        SCOPED_TRACE(middleEnabled);
        // Set before the view is made, and each round makes its own view, so the result does not
        // depend on when the view reads the setting.
        config->set("app.enableMouseMiddleClick", middleEnabled ? "true" : "false", ConfigScope::App);
        auto view = loadedView();
        view->showWindow();
        QQuickItem& root = rootOf(*view);
        int backs = 0;
        int forwards = 0;
        QObject::connect(reflectorOf(*view), &EventReflector::mouseBackButtonPressed, [&] { ++backs; });
        QObject::connect(reflectorOf(*view), &EventReflector::mouseForwardButtonPressed, [&] { ++forwards; });
        const QPoint inside(50, 50);

        // The first click into a new window only tells Qt Quick where the mouse is.
        QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, inside);
        // Clears what the first click left behind, so the counts below belong to the middle click
        // alone.
        root.setProperty("presses", 0);
        root.setProperty("releases", 0);
        QTest::mouseClick(view.get(), Qt::MiddleButton, Qt::NoModifier, inside);
        // With the setting off, both halves of the click are held back. A press without its
        // release, or the reverse, would leave the mouse area in a half-finished state.
        EXPECT_EQ(root.property("presses").toInt(), middleEnabled ? 1 : 0);
        EXPECT_EQ(root.property("releases").toInt(), middleEnabled ? 1 : 0);

        root.setProperty("presses", 0);
        root.setProperty("releases", 0);
        QTest::mouseClick(view.get(), Qt::BackButton, Qt::NoModifier, inside);
        EXPECT_EQ(backs, 1);
        EXPECT_EQ(root.property("releases").toInt(), 1) << "the back button still reaches QML";
        QTest::mouseClick(view.get(), Qt::ForwardButton, Qt::NoModifier, inside);
        EXPECT_EQ(forwards, 1);
        QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, inside);
        // Back, forward and left each gave one press and one release since the counters were
        // cleared.
        EXPECT_EQ(root.property("presses").toInt(), 3);
        EXPECT_EQ(root.property("releases").toInt(), 3);
        // The left and middle clicks raised neither signal, so the total is still the one back and
        // one forward.
        EXPECT_EQ(backs + forwards, 2);
    }
}

TEST_F(WindowControl, PlacementsOnThePrimaryScreen) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    QScreen* primary = vel::services::qtUtils::getPrimaryScreen();
    ASSERT_NE(primary, nullptr);
    // Positions and sizes are compared with this area rather than the full screen, as it leaves
    // out space taken by panels.
    const QRect available = primary->availableGeometry();
    const int primaryIndex = QGuiApplication::screens().indexOf(primary);

    {
        auto view = loadedView([](QmlWindowConfiguration& c) {
            c.x = 10;
            c.y = 20;
            c.width = 300;
            c.height = 150;
        });
        WindowPlacement placement;
        // A size of -1 stands for no stored size. The call fills the caller's placement in from
        // the configuration, which is why position and size are read back from the same object
        // afterwards.
        placement.width = -1;
        placement.height = -1;
        placement.screenIndex = primaryIndex;
        view->setWindowPlacement(placement);
        EXPECT_EQ(placement.x, 10);
        EXPECT_EQ(placement.y, 20);
        EXPECT_EQ(placement.width, 300);
        EXPECT_EQ(placement.height, 150);
        // The configured position counts from the corner of the available area: with that corner
        // at (0, 30), the window lands at (10, 50). What sticks out is cut off, so an area 250
        // wide would leave 240 of the 300.
        EXPECT_EQ(view->geometry(), QRect(available.x() + 10, available.y() + 20, 300, 150).intersected(available));

        const WindowPlacement read = view->getWindowPlacement();
        EXPECT_EQ(read.screenIndex, primaryIndex);
        EXPECT_EQ(read.width, view->width());
        EXPECT_EQ(read.availableWidth, primary->availableSize().width());
        EXPECT_EQ(read.availableHeight, primary->availableSize().height());
        EXPECT_FLOAT_EQ(read.devicePixelRatio, static_cast<float>(primary->devicePixelRatio()));

        // An index outside the list of screens changes nothing.
        const QRect before = view->geometry();
        WindowPlacement elsewhere = read;
        // Valid indexes end at size minus one, so this is the first one past the end. Moving x by
        // 5 makes sure that an applied placement would show up in the geometry.
        elsewhere.screenIndex = static_cast<int>(QGuiApplication::screens().size());
        elsewhere.x += 5;
        view->setWindowPlacement(elsewhere);
        EXPECT_EQ(view->geometry(), before);
    }

    // A placement the size of the available area is maximised only for the main web view.
    for (const int viewType : {0, 2}) {
        SCOPED_TRACE(viewType);
        // View type 0 is SpaWebView and 2 is ExternalWebView in the bridged enumeration.
        auto view = loadedView([viewType](QmlWindowConfiguration& c) { c.viewType = viewType; });
        int endResizes = 0;
        // Adding the flag counts as 1 when true and 0 when false, so the total is the number of
        // forced resizes, not of all endResize signals.
        QObject::connect(reflectorOf(*view), &EventReflector::endResize, [&](bool force) { endResizes += force; });
        WindowPlacement placement;
        placement.x = available.x();
        placement.y = available.y();
        placement.width = available.width();
        placement.height = available.height();
        placement.availableWidth = available.width();
        placement.availableHeight = available.height();
        placement.screenIndex = primaryIndex;
        view->setWindowPlacement(placement);
        EXPECT_EQ(endResizes, 1);
        // The offscreen platform keeps its frame margins on screen; the size is what was set.
        EXPECT_EQ(view->size(), available.size());
        // The placement only notes that the window should be maximised, and the first showing acts
        // on it. Hiding and showing again must not maximise a second time.
        view->showWindow();
        EXPECT_EQ(view->isMaximized(), viewType == 0);
        view->hideWindow();
        view->showWindow();
        EXPECT_FALSE(view->isMaximized()) << "the memory is consumed";
    }
}

TEST_F(WindowControl, MenuStateZoomAndBrowserShortcuts) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    startWebRuntime();
    auto view = loadedView();
    QQuickItem& root = rootOf(*view);
    // The caption bar is found by its object name, and its setRootMenuState function appends 1 or
    // 0 for each call. On then off therefore reads "10".
    QObject* captionBar = root.findChild<QObject*>(QStringLiteral("captionbar"));
    ASSERT_NE(captionBar, nullptr);
    view->setRootMenuState(true);
    view->setRootMenuState(false);
    EXPECT_EQ(captionBar->property("states").toString(), QStringLiteral("10"));

    // Zoom arrives by two routes, the view's slots and the browser item's shortcut signals. Each
    // runs in, out, actual and so adds "+-=" to the root's string, which is why the expected text
    // holds it twice.
    view->onReqZoomIn();
    view->onReqZoomOut();
    view->onReqZoomActual();
    CefQmlWindow* browser = browserOf(*view);
    emit browser->zoomInByShortcutKeys();
    emit browser->zoomOutByShortcutKeys();
    emit browser->zoomActualByShortcutKeys();
    // Without an overlay the menu toggle does nothing.
    emit browser->toggleMenuByShortcutKeys();
    ASSERT_TRUE(QMetaObject::invokeMethod(&root, "rootMenuToggled"));
    EXPECT_EQ(root.property("zooms").toString(), QStringLiteral("+-=+-="));
    // The browser the item made has one page: nowhere to go.
    ASSERT_TRUE(browser->browserWindow()->getBrowser());
    // One entry with index 0 leaves nothing before or after it. Back and forward are then expected
    // to pass without an assertion report.
    cefstandin::setNavigationEntries(browser->browserWindow()->getBrowser(), {"https://a.test/"}, 0);
    view->onWebEngineGoBack();
    view->onWebEngineGoForward();
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(WindowControl, ScreenInformationIsQueuedAfterALoad) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto view = loadedView();
    int updates = 0;
    // The connection is made after loading, so it catches the update just because that update is
    // still waiting in the event queue.
    QObject::connect(reflectorOf(*view), &EventReflector::screenInfoChanged, [&] { ++updates; });
    EXPECT_EQ(updates, 0) << "queued, not run during the load";
    // A deliberately wrong size, so that the queued update has something to put right and the last
    // check cannot pass by itself.
    view->contentItem()->setSize(QSizeF(10, 10));
    QCoreApplication::processEvents();
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(view->contentItem()->size(), QSizeF(view->size()));
}

TEST_F(WindowControl, AnExceptionInEventHandlingIsReportedAndCountsAsHandled) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    startWebRuntime();
    auto view = loadedView();
    // An int is thrown rather than a standard exception, so a handler for std::exception alone
    // would let it through.
    view->closed.addListener({[] { throw 7; }, 1, {}});
    QCloseEvent close;
    // A true result means the event counts as handled, even though its handling was cut short by
    // the exception.
    EXPECT_TRUE(QCoreApplication::sendEvent(view.get(), &close));
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[0].function, "event");
    EXPECT_EQ(reports[0].message, "QmlView[" + view->id() + "] threw handling eventType[Close]");
}

TEST_F(WindowControl, EventsDuringDestructionAreSwallowed) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    auto view = loadedView();
    int closed = 0;
    view->closed.addListener({[&] { ++closed; }, 1, {}});
    // Resetting a unique pointer empties it before it deletes the object, so the callback below
    // needs its own pointer to the view.
    QmlView* raw = view.get();
    bool handled = false;
    bool nativeHandled = false;
    // The delegate goes while the view is being destroyed.
    delegate->onDestroy = [&] {
        QCloseEvent close;
        handled = QCoreApplication::sendEvent(raw, &close);
        nativeHandled = raw->forwardNativeEvent("xcb_generic_event_t", nullptr);
    };
    view.reset();
    EXPECT_TRUE(handled);
    EXPECT_TRUE(nativeHandled);
    EXPECT_EQ(closed, 0);
}

TEST_F(WindowControl, QmlHearsTheViewGoToTheDockAndComeBack) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    const QString path = dir.filePath("RecoveryView.qml");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(R"(import QtQuick 2.15
Item {
    property string visibility: ""
    Connections {
        target: eventReflector
        function onVisibilityChanged(isVisible) { visibility += isVisible ? "T" : "F" }
    }
}
)");
    // The file object stays in scope until the test ends, so it has to be closed here for the page
    // to be complete on disk.
    file.close();
    auto view = makeView(QUrl::fromLocalFile(path).toString().toStdString());
    view->init(false);
    ASSERT_TRUE(view->isInitialized());
    view->closeToSystemTray();
    EXPECT_TRUE(view->isMinimized());
    // The page writes F for hidden and T for visible, so going to the tray must have sent exactly
    // one visibility change so far.
    EXPECT_EQ(view->rootObject()->property("visibility").toString(), QStringLiteral("F"));
    view->raiseWindow();
    EXPECT_FALSE(view->isMinimized());
    // Just the first two letters are compared: the view must report itself visible right after
    // being hidden, and further reports behind that are allowed.
    EXPECT_EQ(view->rootObject()->property("visibility").toString().left(2), QStringLiteral("FT"));
}

TEST(WindowControlSlots, TheViewDeclaresItsSlotsInOrder) {
    const QMetaObject& meta = QmlView::staticMetaObject;
    std::vector<std::string> declared;
    // Walks the view's own methods only. Each must be a slot, so adding a signal or an invokable
    // method to the class fails here even before the list is compared.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        EXPECT_EQ(meta.method(i).methodType(), QMetaMethod::Slot);
        declared.push_back(meta.method(i).methodSignature().toStdString());
    }
    EXPECT_EQ(declared, (std::vector<std::string>{
                                "onQmlReady(QQuickView::Status)", "onMaximizeWindow()", "onMinimizeWindow()",
                                "onNormalizeWindow()", "onRaiseWindow()", "onCloseWindow()", "onCloseToSystemTray(int)",
                                "onShow(int)", "onRootMenuToggled()", "onWebEngineGoForward()", "onWebEngineGoBack()",
                                "onReqZoomIn()", "onReqZoomOut()", "onReqZoomActual()"}));
    // Equal numbers mean the class adds no property to those of its base.
    EXPECT_EQ(meta.propertyCount(), meta.propertyOffset());
}

TEST(DisableRightClick, SwallowsRightButtonReleasesOnly) {
    Quarn::Test::GuiApplication();
    DisableRightClickEventFilter filter;
    QObject target;
    target.installEventFilter(&filter);
    // The release of the right button is the one swallowed case. Its press and double click pass,
    // as does a release of the left button.
    const struct {
        QEvent::Type type;
        Qt::MouseButton button;
        bool swallowed;
    } cases[] = {
            {QEvent::MouseButtonRelease, Qt::RightButton, true},
            {QEvent::MouseButtonRelease, Qt::LeftButton, false},
            {QEvent::MouseButtonPress, Qt::RightButton, false},
            {QEvent::MouseButtonDblClick, Qt::RightButton, false},
    };
    for (const auto& c : cases) {
        QMouseEvent event(c.type, QPointF(1, 1), c.button, c.button, Qt::NoModifier);
        // The filter is called directly because its return value says whether the event was
        // swallowed. Sending the event to the target would mix that with the target's own answer.
        EXPECT_EQ(filter.eventFilter(&target, &event), c.swallowed) << c.type << " " << c.button;
    }
}

}  // namespace
