/*
 * Drives the start-up view by hand from a control window written in QML. start() loads the control
 * window, then opens the start-up view beside it. From then on each updated() signal from the QML
 * root makes onUpdated() read the root's properties and write them into the one
 * StartupViewInterface that the start-up view was built on. The two windows share nothing but that
 * model, and closing the start-up view closes both.
 */
#include <vel/apps/launchHelper/DebugFlow.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/ui/StartupViewDelegate.h>

#include <QQmlEngine>
#include <QQmlFileSelector>
#include <QQmlProperty>
#include <QQuickItem>
#include <QUrl>

namespace vel::apps {

namespace ui = vel::services::ui;

// Owns both windows and the model. It is not a QObject itself, so the signals of the QML root are
// connected to slots of mParent.
struct DebugFlow::Impl {
    explicit Impl(DebugFlow* parent) : mParent(parent) {}
    ~Impl() {
        // The window before the model it shows, the control window last.
        if (mLauncherView) mLauncherView->close();
        mLauncherView.reset();
        mFlowInterface.reset();
        mDebugView.reset();
    }

    // The root object is null when the QML failed to load, so the caller tests the result again
    // after the assertion.
    QObject* getRootObject() {
        QQuickItem* root = mDebugView->rootObject();
        VEL_ASSERT(Fatal, root);
        return root;
    }

    void initDebugView() {
        QQmlEngine* engine = mDebugView->engine();
        // The import path and the file selector must be in place before setSource(), which loads
        // the QML and resolves its imports and files. The selector has the engine as parent and is
        // deleted with it.
        engine->addImportPath(QStringLiteral("qrc:/"));
        new QQmlFileSelector(engine, engine);
        mDebugView->setSource(QUrl(QStringLiteral("qrc:/qml/launch/Debugger.qml")));
        mDebugView->setColor(Qt::transparent);
        mDebugView->setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
        QObject* root = getRootObject();
        if (root != nullptr) {
            // Written before updated() is connected, so a signal raised by this write does not
            // reach onUpdated().
            const bool written = QQmlProperty::write(root, kQmlPropertyStage, QString(kInitialStage));
            VEL_ASSERT(Error, written, "QQmlProperty::write(root, kQmlPropertyStage, kInitialStage)");
            // The signals are declared in QML and have no C++ member to point to, hence the string
            // form of connect, which is checked only at run time. A renamed signal or slot shows
            // up as a failed assertion, not as a compile error.
            const bool updated = QObject::connect(root, SIGNAL(updated()), mParent, SLOT(onUpdated()));
            VEL_ASSERT(Error, updated, "QObject::connect(root, SIGNAL(updated()), mParent, SLOT(onUpdated()))");
            const bool dragged =
                    QObject::connect(root, SIGNAL(windowDragged(int, int)), mParent, SLOT(onWindowDragged(int, int)));
            VEL_ASSERT(Error, dragged,
                       "QObject::connect(root, SIGNAL(windowDragged(int, int)), mParent, "
                       "SLOT(onWindowDragged(int, int)))");
        }
        mDebugView->show();
    }

    void initLauncherView() {
        mLauncherView.reset();
        mLauncherView = vel::services::windowing::WindowService::createQmlWindow(
                std::make_unique<ui::StartupViewDelegate>(mFlowInterface.get()), "LaunchHelperDebug");
        VEL_ASSERT(Fatal, mLauncherView);
        if (!mLauncherView) return;
        const bool connected =
                QObject::connect(mFlowInterface.get(), &ui::StartupViewInterface::closeClicked, [this] { onClosed(); });
        VEL_ASSERT(Error, connected,
                   "QObject::connect(&mFlowInterface, &services::ui::StartupViewInterface::closeClicked, [this] { "
                   "onClosed(); })");
        mFlowInterface->setStage(QString(kInitialStage));
        mLauncherView->show();
        // Beside the start-up view: 10 to the right of it, top edges aligned.
        const auto placement = mLauncherView->getPlacement();
        // A start-up view at x 100 with width 800 puts the control window at x 910. The placement
        // is read after show().
        mDebugView->setPosition(placement.x + placement.width + 10, placement.y);
    }

    void onClosed() {
        mDebugView->close();
        if (mLauncherView) mLauncherView->close();
    }

    DebugFlow* mParent;
    std::unique_ptr<QQuickView> mDebugView = std::make_unique<QQuickView>();
    std::unique_ptr<ui::StartupViewInterface> mFlowInterface = std::make_unique<ui::StartupViewInterface>();
    vel::services::windowing::WindowRef mLauncherView;
};

DebugFlow::DebugFlow() : mImpl(std::make_unique<Impl>(this)) {}

DebugFlow::~DebugFlow() = default;

void DebugFlow::start() {
    mImpl->initDebugView();
    mImpl->initLauncherView();
}

ui::StartupViewInterface& DebugFlow::flowInterface() { return *mImpl->mFlowInterface; }

QQuickView& DebugFlow::debugView() { return *mImpl->mDebugView; }

vel::services::windowing::IWindow* DebugFlow::launcherView() { return mImpl->mLauncherView.get(); }

void DebugFlow::onUpdated() {
    QObject* root = mImpl->mDebugView->rootObject();
    if (root == nullptr) return;
    // A property that the root lacks reads as an invalid QVariant, which becomes an empty string
    // or false below.
    const auto read = [root](const char* name) { return QQmlProperty::read(root, name); };
    ui::StartupViewInterface& model = *mImpl->mFlowInterface;
    model.setStage(read(kQmlPropertyStage).toString());
    model.setNotification(read("notificationTitle").toString(), read("notificationBody").toString());
    // One bit for each layout aid: overlay and horizontal ruler together give 1 | 4 = 5. The ruler
    // values are passed on even when their bits are clear, horizontal first.
    unsigned int flags = 0;
    if (read("debugLayoutOverlayEnabled").toBool()) flags |= 1;
    if (read("debugContainerFillEnabled").toBool()) flags |= 2;
    if (read("debugHorizontalRulerEnabled").toBool()) flags |= 4;
    if (read("debugVerticalRulerEnabled").toBool()) flags |= 8;
    model.setDebugFlags(flags);
    model.setDebugValues(QVariantList{read("horizontalRulerValue"), read("verticalRulerValue")});
}

void DebugFlow::onWindowDragged(int deltaX, int deltaY) {
    QQuickView& view = *mImpl->mDebugView;
    view.setX(view.x() + deltaX);
    view.setY(view.y() + deltaY);
}

}  // namespace vel::apps
