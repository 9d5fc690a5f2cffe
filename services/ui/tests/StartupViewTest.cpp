/*
 * Tests the delegate that puts the start-up page in a fixed window, first by itself and then
 * through the window service with a live QML engine. State set on the interface object must appear
 * in the page's items, clicks must come back as statuses on a queue the test drains by hand, and
 * the page's drag signal must move the window. Layout and platform moves happen in the event loop,
 * so those checks spin it against a deadline. A test has to open the window before it uses the
 * helpers that read the page.
 */
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/TestWorkQueues.h>
#include <vel/services/ui/StartupViewDelegate.h>
#include <vel/services/ui/StartupViewInterface.h>
#include <vel/services/windowing/QmlWindow.h>
#include <vel/services/windowing/WindowService.h>

#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/Xvfb.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using vel::foundation::AssertLevel;
using vel::foundation::WorkItem;
using vel::foundation::WorkQueueHandle;
using vel::services::ui::StartupViewDelegate;
using vel::services::ui::StartupViewInterface;
using vel::services::windowing::QmlWindowConfiguration;
using vel::services::windowing::QmlWindowDelegateBase;
using vel::services::windowing::WindowRef;
using vel::services::windowing::WindowService;
using Status = StartupViewInterface::UserAcknowledgementStatus;

// Why a test with a QML engine skips under ThreadSanitizer.
constexpr const char kQmlLoaderThread[] =
        "QtQml's loader thread hands its allocations to this thread through locks it cannot see";

// Runs the event loop until done holds, for at most 30 seconds of a slow machine.
template <class Done>
bool spinUntil(Done done) {
    // The 50 limits one pass of event handling to that many milliseconds, so the deadline is
    // looked at between passes even when events keep coming.
    const QDeadlineTimer deadline(30000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Asks once more, so a condition met by the last pass before the deadline still counts. The
    // predicate must therefore bear being called again after it has held.
    return done();
}

// Needs no window or engine: the configuration is plain data that can be read as soon as the
// delegate exists.
TEST(StartupViewDelegate, AFixedFramelessWindowOverTheStartUpPage) {
    StartupViewInterface face;
    StartupViewDelegate delegate(&face);
    auto* config = dynamic_cast<QmlWindowConfiguration*>(delegate.getConfiguration());
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->x, 0);
    EXPECT_EQ(config->y, 0);
    // Minimum, maximum and actual size are all 480 by 480, which leaves the user no size to resize
    // to.
    EXPECT_EQ(config->minimumWidth, 480);
    EXPECT_EQ(config->minimumHeight, 480);
    EXPECT_EQ(config->maximumWidth, 480);
    EXPECT_EQ(config->maximumHeight, 480);
    EXPECT_EQ(config->width, 480);
    EXPECT_EQ(config->height, 480);
    EXPECT_EQ(config->factor, 1.0f);
    // 0x801 is Qt::FramelessWindowHint (0x800) together with Qt::Window (0x1): a top-level window
    // without a border or title bar.
    EXPECT_EQ(config->windowFlags, 0x801);
    EXPECT_EQ(config->source, "qrc:/qml/launch/MinimumUpdate.qml");
    EXPECT_EQ(config->viewType, 0);
    EXPECT_EQ(config->backgroundColor, 0xFFFFFFFFu);
    EXPECT_EQ(config->viewFlags, 60);
    EXPECT_EQ(config->titleId, "Client_Window_Title");

    const auto& objects = delegate.getContextObjects();
    EXPECT_EQ(objects.size(), 1);
    // The page finds the interface under this context name, so a rename has to be made in the QML
    // as well.
    EXPECT_EQ(objects.value("flowInterface"), &face);

    // The window-delegate base answers to its interface id.
    void* base = delegate.qt_metacast("vel::services::windowing::QmlWindowDelegateBase");
    // The inner cast matters: a base class may sit at another address than the delegate itself,
    // and qt_metacast() must return the base's own address. Casting &delegate straight to void*
    // could compare the wrong pointer.
    EXPECT_EQ(base, static_cast<void*>(static_cast<QmlWindowDelegateBase*>(&delegate)));
    EXPECT_EQ(qobject_cast<QmlWindowDelegateBase*>(&delegate), static_cast<QmlWindowDelegateBase*>(&delegate));
    // An unknown name must give null, which shows that the match above came from the name.
    EXPECT_EQ(delegate.qt_metacast("vel::services::windowing::NoSuchBase"), nullptr);
}

// The start-up page on the offscreen platform, made by the window service.
class StartupView : public Quarn::Test::QtGuiTest {
protected:
    // Under ThreadSanitizer the skip comes before the engine: its loader thread starts with it.
    void SetUp() override {
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
        QtGuiTest::SetUp();
        // "flows" has an empty handler and so keeps its items until runFlowsQueue() pops them;
        // "inline" executes an item at once.
        vel::foundation::testing::initWorkQueueSystemForTests(
                {{"flows", {}}, {"inline", [](WorkItem&& item) { item.execute(); }}}, "inline");
        queuesUp = true;
        face.mUserAcknowledgedEvent.add(
                WorkQueueHandle("flows"), lifetime, [this](Status status) { answers.push_back(status); },
                VEL_SOURCE_LOCATION);
    }
    // The window goes first, while the queues and the interface it shows still exist. Deletions
    // put off with deleteLater() are then sent by hand, since no event loop runs after this to
    // deliver them, and the queue system ends last.
    void TearDown() override {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Tear-down also runs after a skipped set-up, in which case the queues were never started.
        if (queuesUp) vel::foundation::termWorkQueueSystem();
    }

    // The window over delegate, which must load.
    void open(std::unique_ptr<StartupViewDelegate> delegate) {
        // The delegate's ownership passes on here; the fixture keeps just the window.
        window = WindowService::createQmlWindow(std::move(delegate), "startup");
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(window->isInitialized());
        // The view is borrowed from the window and must not be used after the window is reset.
        view = window->getQmlView()->getQuickView();
        ASSERT_NE(view->rootObject(), nullptr);
    }
    void open() { open(std::make_unique<StartupViewDelegate>(&face)); }

    // Looks through all descendants for a matching objectName, so the names used in these tests
    // are part of the page's contract. A missing item is reported by name and returned as null.
    QQuickItem* item(const char* name) const {
        auto* found = view->rootObject()->findChild<QQuickItem*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    std::string text(const char* name) const { return item(name)->property("text").toString().toStdString(); }

    // Runs what reached the flows' queue.
    void runFlowsQueue() {
        WorkItem work;
        while (WorkQueueHandle("flows").tryPop(work)) work.execute();
    }

    // The error text of QML run in the page's context; empty when it ran.
    std::string evaluationError(const char* script) {
        // The expression gets the page's root context, so flowInterface resolves as it does in the
        // page's own bindings.
        QQmlExpression expression(view->rootContext(), view->rootObject(), QString::fromLatin1(script));
        expression.evaluate();
        return expression.hasError() ? expression.error().toString().toStdString() : std::string();
    }

    // Declared first, so it is built before the other members and destroyed after them.
    vel::foundation::testing::AssertRecorder asserts;
    StartupViewInterface face;
    // Ends the subscription made in SetUp() when the fixture is destroyed, before the interface,
    // which is declared earlier.
    vel::foundation::Lifetime lifetime;
    std::vector<Status> answers;
    bool queuesUp = false;
    WindowRef window;
    // Null until open() has run.
    QQuickView* view = nullptr;
};

TEST_F(StartupView, ThePageShowsWhatTheFlowsSet) {
    open();
    EXPECT_TRUE(view->flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(view->flags(), Qt::WindowFlags(0x801));
    EXPECT_EQ(view->minimumSize(), QSize(480, 480));
    EXPECT_EQ(view->maximumSize(), QSize(480, 480));
    EXPECT_EQ(view->size(), QSize(480, 480));
    EXPECT_EQ(view->rootContext()->contextProperty("flowInterface").value<QObject*>(), &face);

    EXPECT_EQ(text("stageText"), "");
    face.setStage("Downloading");
    EXPECT_EQ(text("stageText"), "Downloading");
    face.setNotification("ERROR_MODAL_FAILED-UPDATE_TITLE", "ERROR_MODAL_FAILED-UPDATE_BODY");
    EXPECT_EQ(text("notificationTitle"), "ERROR_MODAL_FAILED-UPDATE_TITLE") << "the id without a translator";
    EXPECT_EQ(text("notificationBody"), "ERROR_MODAL_FAILED-UPDATE_BODY");
    face.setLeftButtonText("Later");
    face.setRightButtonText("Update");
    EXPECT_EQ(text("leftButtonLabel"), "Later");
    EXPECT_EQ(text("rightButtonLabel"), "Update");
    EXPECT_TRUE(item("leftButton")->isVisible());

    // The track must have a width, or the checks of the fill below would compare zero with zero
    // and prove nothing.
    const double track = item("progressTrack")->width();
    ASSERT_GT(track, 0);
    EXPECT_EQ(item("progressFill")->width(), 0);
    // 25 of the default 100 fills a quarter of the track.
    face.setProgressNumerator(25);
    EXPECT_DOUBLE_EQ(item("progressFill")->width(), track / 4);
    // In QML's arithmetic 25 / 0 gives infinity and raises no error, so the page has to handle a
    // zero denominator itself; it shows an empty bar.
    face.setProgressDenominator(0);
    EXPECT_EQ(item("progressFill")->width(), 0) << "no division by zero";

    // The values alone do not show the debug text; it appears once the flags are non-zero. The
    // elements are then joined with a space, so 1 and "two" read "1 two".
    face.setDebugValues({1, QStringLiteral("two")});
    EXPECT_FALSE(item("debugText")->isVisible());
    face.setDebugFlags(1);
    EXPECT_TRUE(item("debugText")->isVisible());
    EXPECT_EQ(text("debugText"), "1 two");

    // The page's writes reach the interface; the read-only ids refuse them.
    EXPECT_EQ(evaluationError("flowInterface.stage = 'Installing'"), "");
    EXPECT_EQ(face.stage(), "Installing");
    // The error wording belongs to the QML engine, so the test looks for one word in it and not
    // for the full message.
    EXPECT_NE(evaluationError("flowInterface.notificationTitleStrId = 'x'").find("read-only"), std::string::npos);
    EXPECT_NE(evaluationError("flowInterface.debugValues = [1]").find("read-only"), std::string::npos);
    EXPECT_EQ(face.notificationTitleStrId(), "ERROR_MODAL_FAILED-UPDATE_TITLE");
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(StartupView, QmlCannotMakeAFlowInterfaceOfItsOwn) {
    open();
    // The component uses the open view's engine, so the page and this snippet see the same
    // imports.
    QQmlComponent component(view->engine());
    component.setData("import FlowInterface 1.0\nFlowInterface {}\n", QUrl());
    std::unique_ptr<QObject> made(component.create());
    EXPECT_EQ(made, nullptr);
    // A null object alone could also come from a failed import. The message shows that the import
    // worked and that the type itself refused.
    EXPECT_NE(component.errorString().toStdString().find(
                      "Type cannot be created in QML, instance is called 'flowInterface'"),
              std::string::npos)
            << component.errorString().toStdString();
}

TEST_F(StartupView, TheButtonsAnswerOnTheFlowsQueue) {
    open();
    face.setLeftButtonText("Later");
    face.setRightButtonText("Update");
    window->show();
    // The row places its buttons when the window next polishes.
    ASSERT_TRUE(spinUntil([&] { return item("rightButton")->x() >= item("leftButton")->width(); }));
    for (const char* button : {"leftButton", "rightButton"}) {
        QQuickItem* found = item(button);
        // The click is given in the view's coordinates, so the centre of the button, taken in its
        // own coordinates, is mapped to the scene first.
        QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier,
                          found->mapToScene(QPointF(found->width() / 2, found->height() / 2)).toPoint());
    }
    EXPECT_TRUE(answers.empty()) << "posted to the flows' queue, not run on the page's call";
    runFlowsQueue();
    // Left was clicked before right, and the queue must keep that order.
    EXPECT_EQ(answers, (std::vector<Status>{Status::UserPressedLeft, Status::UserPressedRight}));
}

TEST_F(StartupView, TheRootsDragMovesTheWindow) {
    open();
    window->show();
    view->setPosition(100, 100);
    // The first placement has to settle before the handlers below are connected, so that the drag
    // starts from a known position.
    ASSERT_TRUE(spinUntil([&] { return view->position() == QPoint(100, 100); }));
    std::vector<std::string> moves;
    QObject::connect(view, &QWindow::xChanged, [&](int x) { moves.push_back("x=" + std::to_string(x)); });
    QObject::connect(view, &QWindow::yChanged, [&](int y) { moves.push_back("y=" + std::to_string(y)); });
    // A QML signal can be emitted by name through invokeMethod(). From (100, 100), a drag of (10,
    // -5) must end at (110, 95).
    ASSERT_TRUE(QMetaObject::invokeMethod(view->rootObject(), "windowDragged", Q_ARG(int, 10), Q_ARG(int, -5)));
    EXPECT_EQ(view->geometry().topLeft(), QPoint(110, 95));
    // The platform reports moves later, the earlier placement's among them.
    auto at = [&](const char* move) { return std::find(moves.begin(), moves.end(), move) - moves.begin(); };
    // at() gives the size of the list when the move is not in it yet, so an index below the size
    // means that it has arrived.
    ASSERT_TRUE(spinUntil([&] { return at("y=95") < static_cast<long>(moves.size()); }));
    // Had x=110 never been reported, its index would be the list's size and this would fail too.
    EXPECT_LT(at("x=110"), at("y=95")) << "across first, then down";
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(StartupView, APageWithoutTheDragSignalIsReported) {
    class NoDrag : public StartupViewDelegate {
    public:
        explicit NoDrag(StartupViewInterface* face) : StartupViewDelegate(face) {
            // The source is replaced in the constructor, before the window service reads the
            // configuration to load the page.
            mWindowConfiguration.source = "qrc:/nodrag/MinimumUpdate.qml";
        }
    };
    open(std::make_unique<NoDrag>(&face));
    // The failed connection costs the drag and nothing else: the page is open and its bindings
    // still follow the interface.
    face.setStage("shown");
    EXPECT_EQ(text("stageText"), "shown");
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Error);
    EXPECT_EQ(reports[0].function, "configureBindingsPostCreation");
    // The condition is the text of the checked expression, so a change to that connect call has to
    // be repeated here.
    EXPECT_EQ(reports[0].condition,
              "QObject::connect(root, SIGNAL(windowDragged(int, int)), this, SLOT(onWindowDragged(int, int)))");
}

TEST_F(StartupView, OnADisplayTheUserClicksAndDragsUnderXvfb) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    open();
    face.setStage("Downloading");
    face.setLeftButtonText("Later");
    face.setRightButtonText("Update");
    view->setPosition(50, 60);
    window->show();
    // Input needs a window that is on the display, so the test waits for the exposure before it
    // clicks.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    ASSERT_TRUE(spinUntil([&] { return item("rightButton")->x() >= item("leftButton")->width(); }));

    QQuickItem* left = item("leftButton");
    const QPoint centre = left->mapToScene(QPointF(left->width() / 2, left->height() / 2)).toPoint();
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, centre);
    // The predicate drains the queue on each pass, because the answer may be posted by an event
    // that a later pass handles.
    ASSERT_TRUE(spinUntil([&] {
        runFlowsQueue();
        return !answers.empty();
    }));
    EXPECT_EQ(answers, std::vector<Status>{Status::UserPressedLeft});
    EXPECT_EQ(static_cast<int>(answers[0]), 2);

    // The X server places the frameless window where the drag puts it.
    const QPoint before = view->geometry().topLeft();
    ASSERT_TRUE(QMetaObject::invokeMethod(view->rootObject(), "windowDragged", Q_ARG(int, 10), Q_ARG(int, -5)));
    EXPECT_EQ(view->geometry().topLeft(), before + QPoint(10, -5));
    ASSERT_TRUE(spinUntil([&] { return view->position() == before + QPoint(10, -5); }));

    // The page's own drag: pressing beside the buttons and moving.
    const QPoint start = view->geometry().topLeft();
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    // The move is 40 - 20 = 20 across and 30 - 20 = 10 down, and the window must shift by just
    // that. With the window moved, the still pointer is at (20, 20) in it; a release at (40, 30)
    // would mean another 20 and 10 of travel.
    QTest::mouseMove(view, QPoint(40, 30));
    // The pointer stays where it went while the window follows it: in the window it is back
    // where the press was.
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    EXPECT_EQ(view->geometry().topLeft(), start + QPoint(20, 10));
    ASSERT_TRUE(spinUntil([&] { return view->position() == start + QPoint(20, 10); }));
    EXPECT_EQ(answers.size(), 1u) << "a drag is no button press";

    const QImage shot = view->grabWindow();
    ASSERT_FALSE(shot.isNull());
    // QImage::save() does not create folders, so the path has to exist first.
    QDir().mkpath(QStringLiteral(QUARN_PICTURE_DIR));
    EXPECT_TRUE(shot.save(QStringLiteral(QUARN_PICTURE_DIR "/startup-view.png")));
    const QImage saved(QStringLiteral(QUARN_PICTURE_DIR "/startup-view.png"));
    // The picture is in device pixels: at a ratio of 2 it measures 960 by 960. Reading the file
    // back checks what was written, not the image in memory.
    ASSERT_EQ(saved.size(), QSize(480, 480) * view->devicePixelRatio());
    EXPECT_EQ(QColor(saved.pixel(1, 1)), QColor(Qt::white));
    EXPECT_TRUE(asserts.reports().empty());
}

}  // namespace
