/*
 * Checks the scrim overlay from its QML registration down to pixels on a screen. Most tests build
 * a small scene in a real QQuickWindow, change the item or its host, and look at the native child
 * found by its object name. Geometry and visibility are read back at once, since the overlay
 * updates within the signal that reports the change. Only the last test needs rendered frames, and
 * so an X server and an event loop.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/qml/NativeScrimOverlay.h>
#include <vel/services/qml/QmlTypes.h>

#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/Xvfb.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QWindow>
#include <qqml.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vel::services::windowing::NativeScrimOverlay;

// Why a test with a QML engine skips under ThreadSanitizer.
constexpr const char kQmlLoaderThread[] =
        "QtQml's loader thread hands its allocations to this thread through locks it cannot see";

// The offsets add up: holder at (10, 20) and scrim at (5, 6) put the native window at (15, 26),
// 100 by 50, the rectangle the tests expect.
constexpr const char kScene[] = R"(
import QtQuick 2.0
import NativeScrimOverlay 1.0
Item {
    width: 200
    height: 150
    Item {
        objectName: "holder"
        x: 10
        y: 20
        width: 150
        height: 100
        NativeScrimOverlay {
            objectName: "scrim"
            x: 5
            y: 6
            width: 100
            height: 50
            color: "#80000000"
        }
    }
}
)";

// The UI layer's QML types, once per process.
void registerTypes() {
    // A function-local static runs its initialiser on the first call only, so each test may call
    // this without registering twice.
    static const bool registered = [] {
        vel::services::qml::init();
        return true;
    }();
    (void)registered;
}

// Fixture that owns the engine, the component and the scene, but not the host windows. Those are
// locals of the tests and so go before TearDown destroys the scene: the overlay must survive the
// loss of its host, which takes the scrim window with it.
class Scrim : public Quarn::Test::QtGuiTest {
protected:
    // Under ThreadSanitizer the skip comes before the engine: its loader thread starts with it.
    void SetUp() override {
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
        QtGuiTest::SetUp();
        registerTypes();
        engine = std::make_unique<QQmlEngine>();
    }
    void TearDown() override {
        // The scene's objects go while the engine that made them still exists.
        scene.reset();
        engine.reset();
    }

    // A shown window of its own.
    static std::unique_ptr<QQuickWindow> hostWindow() {
        auto window = std::make_unique<QQuickWindow>();
        window->resize(240, 180);
        window->show();
        return window;
    }

    // The scene made into window: the overlay, complete.
    NativeScrimOverlay& makeScene(QQuickWindow& window) {
        component = std::make_unique<QQmlComponent>(engine.get());
        component->setData(kScene, QUrl());
        // The items are created and completed here without a window, so there is no scrim yet.
        scene.reset(qobject_cast<QQuickItem*>(component->create()));
        EXPECT_NE(scene, nullptr) << component->errorString().toStdString();
        // Entering the window triggers onWindowChanged, which makes the scrim at once if the host
        // is already shown. This sets the visual parent only; scene keeps the ownership.
        scene->setParentItem(window.contentItem());
        auto* scrim = scene->findChild<NativeScrimOverlay*>("scrim");
        EXPECT_NE(scrim, nullptr);
        return *scrim;
    }

    static QWindow* scrimOf(QWindow& host) {
        // Direct children only: the scrim must hang on the host itself, and one belonging to
        // another window must not be found.
        return host.findChild<QWindow*>(QStringLiteral("dialogScrimWindow"), Qt::FindDirectChildrenOnly);
    }

    vel::foundation::testing::AssertRecorder asserts;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQmlComponent> component;
    std::unique_ptr<QQuickItem> scene;
};

// Type ids grow in the order of registration, so a smaller id shows an earlier one.
TEST(ScrimType, InitRegistersItBeforeTheEnumerations) {
    registerTypes();
    const int scrim = qmlTypeId("NativeScrimOverlay", 1, 0, "NativeScrimOverlay");
    ASSERT_NE(scrim, -1);
    EXPECT_LT(scrim, qmlTypeId("QmlBridgedEnums", 1, 0, "BridgedEnums"));
    EXPECT_LT(scrim, qmlTypeId("QmlCoreBridgedEnums", 1, 0, "CoreBridgedEnums"));

    const QMetaObject& meta = NativeScrimOverlay::staticMetaObject;
    // Counting from methodOffset leaves out what QQuickItem contributes. The signal and the
    // invokable remain; the private update functions are plain members and must not become
    // callable from QML.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), 2);
    EXPECT_EQ(meta.method(meta.methodOffset()).methodSignature(), "colorChanged()");
    EXPECT_EQ(meta.method(meta.methodOffset() + 1).methodSignature(), "restack()");
    ASSERT_EQ(meta.propertyCount() - meta.propertyOffset(), 1);
    EXPECT_STREQ(meta.property(meta.propertyOffset()).name(), "color");
}

// Walks through the conditions that updateScrimWindow combines: an empty rectangle, a minimised
// host, a hidden item and a hidden host each hide the scrim, and undoing each one shows it again.
TEST_F(Scrim, ANativeChildCoversTheItemWhileBothAreShown) {
    auto host = hostWindow();
    NativeScrimOverlay& scrim = makeScene(*host);
    QWindow* native = scrimOf(*host);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native, scrim.scrimWindow());
    EXPECT_EQ(native->parent(), host.get());
    // The flags set in ensureScrimWindow, combined: 0x12 | 0x800 | 0x80000 | 0x200000.
    EXPECT_EQ(static_cast<int>(native->flags()), 0x280812);
    EXPECT_EQ(native->requestedFormat().alphaBufferSize(), 8);
    EXPECT_EQ(native->geometry(), QRect(15, 26, 100, 50));
    EXPECT_TRUE(native->isVisible());
    EXPECT_EQ(scrim.scrimWindow()->color(), QColor("#80000000"));

    // A width of 0 makes the rectangle empty, which hides the scrim but keeps the window for
    // reuse.
    scrim.setWidth(0);
    EXPECT_FALSE(native->isVisible());
    EXPECT_EQ(scrimOf(*host), native) << "hidden, not deleted";
    // The right edge falls at 15 + 100.4 = 115.4 and is rounded out to 116, hence a width of 101.
    scrim.setWidth(100.4);
    EXPECT_TRUE(native->isVisible());
    EXPECT_EQ(native->geometry(), QRect(15, 26, 101, 50));

    host->setWindowState(Qt::WindowMinimized);
    EXPECT_FALSE(native->isVisible());
    host->setWindowState(Qt::WindowNoState);
    EXPECT_TRUE(native->isVisible());
    scrim.setVisible(false);
    EXPECT_FALSE(native->isVisible());
    // The item is shown again first, so that only the host's state decides the checks that follow.
    scrim.setVisible(true);
    host->hide();
    EXPECT_FALSE(native->isVisible());
    host->show();
    EXPECT_TRUE(native->isVisible());
}

// A native child cannot stay behind in the old host: moving the item deletes that scrim and makes
// one in the new host.
TEST_F(Scrim, AnotherWindowGetsANewScrim) {
    auto first = hostWindow();
    auto second = hostWindow();
    NativeScrimOverlay& scrim = makeScene(*first);
    // The QPointer turns null when the window is deleted, which tells deletion from mere hiding.
    QPointer<QWindow> old = scrimOf(*first);
    ASSERT_FALSE(old.isNull());
    scene->setParentItem(second->contentItem());
    EXPECT_TRUE(old.isNull());
    QWindow* moved = scrimOf(*second);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved, scrim.scrimWindow());
    EXPECT_TRUE(moved->isVisible());
    EXPECT_EQ(scrimOf(*first), nullptr);

    // The item goes first, and its scrim with it.
    scene.reset();
    // The second host is still alive, so it was the overlay's destructor that removed the scrim.
    EXPECT_EQ(scrimOf(*second), nullptr);
}

TEST_F(Scrim, NothingBeforeCompletionAndOnlyRealColourChanges) {
    auto host = hostWindow();
    QQmlComponent partial(engine.get());
    partial.setData("import NativeScrimOverlay 1.0\nNativeScrimOverlay { width: 30; height: 20 }", QUrl());
    // beginCreate makes the object without calling componentComplete, which leaves open the gap in
    // which updates must do nothing.
    QObject* made = partial.beginCreate(engine->rootContext());
    ASSERT_NE(made, nullptr) << partial.errorString().toStdString();
    // Declared after the host and the component, so it is destroyed before both.
    std::unique_ptr<NativeScrimOverlay> pending(qobject_cast<NativeScrimOverlay*>(made));
    ASSERT_NE(pending, nullptr);
    pending->setParentItem(host->contentItem());
    EXPECT_EQ(scrimOf(*host), nullptr);
    partial.completeCreate();
    ASSERT_NE(scrimOf(*host), nullptr);

    int changes = 0;
    QObject::connect(pending.get(), &NativeScrimOverlay::colorChanged, [&] { ++changes; });
    pending->setColor(QColor(0, 0, 255, 64));
    // Equal to the current colour: setColor returns before the signal, so the count stays at 1.
    pending->setColor(QColor(0, 0, 255, 64));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(pending->scrimWindow()->color(), QColor(0, 0, 255, 64));
}

// The overlay hears of its own x and y only. When the holder moves, the scrim stays at its old
// place until restack() maps the item to the scene again.
TEST_F(Scrim, AnAncestorsMoveWaitsForRestack) {
    auto host = hostWindow();
    NativeScrimOverlay& scrim = makeScene(*host);
    auto* holder = scene->findChild<QQuickItem*>("holder");
    ASSERT_NE(holder, nullptr);
    holder->setPosition(QPointF(40, 30));
    EXPECT_EQ(scrim.scrimWindow()->geometry(), QRect(15, 26, 100, 50));
    // Called by name through the meta-object, as QML would. The new place is (40 + 5, 30 + 6) =
    // (45, 36).
    QMetaObject::invokeMethod(&scrim, "restack");
    EXPECT_EQ(scrim.scrimWindow()->geometry(), QRect(45, 36, 100, 50));
}

// Runs the event loop until done holds, for at most 30 seconds of a slow machine.
template <class Done>
bool spinUntil(Done done) {
    const QDeadlineTimer deadline(30000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Asked once more, so a condition met by the last batch of events still counts after the
    // deadline.
    return done();
}

// Takes a picture of the screen, as stacking between native windows shows only there. The order
// matters: the red window must be drawn and exposed first, then restack() lifts the scrim over it,
// then a new scrim frame must arrive before the grab.
TEST_F(Scrim, TheScrimDarkensANativeWindowBeneathUnderXvfb) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On);
    // An inherited value could select another scene graph backend than the one this test is meant
    // to draw with.
    qunsetenv("QT_QUICK_BACKEND");
    auto host = hostWindow();
    host->setColor(Qt::white);
    host->setPosition(0, 0);
    NativeScrimOverlay& scrim = makeScene(*host);

    // A red native child shown after the scrim lies above it until restack.
    QQuickWindow red(host.get());
    red.setColor(Qt::red);
    red.setGeometry(0, 0, 200, 150);
    int redFrames = 0;
    int scrimFrames = 0;
    QObject::connect(&red, &QQuickWindow::frameSwapped, [&] { ++redFrames; });
    QObject::connect(scrim.scrimWindow(), &QQuickWindow::frameSwapped, [&] { ++scrimFrames; });
    red.show();
    ASSERT_TRUE(spinUntil([&] { return redFrames > 0 && red.isExposed(); }));
    scrim.restack();
    // Frames swapped before the restack prove nothing, so the count restarts and update() requests
    // a fresh one.
    scrimFrames = 0;
    scrim.scrimWindow()->update();
    ASSERT_TRUE(spinUntil([&] { return scrimFrames > 0; }));

    QScreen* screen = host->screen();
    ASSERT_NE(screen, nullptr);
    const QPoint origin = host->mapToGlobal(QPoint(0, 0));
    // Window 0 stands for the whole screen, so the picture holds the native children as they are
    // stacked, not just the host's own content.
    const QImage shot = screen->grabWindow(0, origin.x(), origin.y(), 200, 150).toImage();
    QDir().mkpath(QStringLiteral(QUARN_PICTURE_DIR));
    shot.save(QStringLiteral(QUARN_PICTURE_DIR "/scrim-over-red.png"));
    // Darkened red under the scrim's rectangle, plain red beside it. Without a compositing
    // manager (Xvfb has none) X shows a child's colour unblended, so "darkened" is black here;
    // a compositor would blend it to about half red.
    const QColor under = shot.pixelColor(20 + 15, 26 + 10);
    // The sample (35, 36) lies within the scrim, which spans x 15 to 114 and y 26 to 75. A limit
    // of 170 admits both outcomes: 0 unblended and about 127 blended at alpha 0x80.
    EXPECT_LT(under.red(), 170);
    EXPECT_LT(under.green(), 30);
    EXPECT_LT(under.blue(), 30);
    // (5, 5) is inside the red window but left of and above the scrim.
    const QColor beside = shot.pixelColor(5, 5);
    EXPECT_GT(beside.red(), 230);
    EXPECT_LT(beside.green(), 30);
}

}  // namespace
