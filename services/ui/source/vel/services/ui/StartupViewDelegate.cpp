/*
 * Describes the start-up window and ties its QML page to C++. The constructor makes the page's
 * resources available, fills in the window configuration and publishes the flow interface. The two
 * binding steps surround the page's creation: the type is registered before it, and the drag
 * signal is connected after it, when a root object exists.
 */
#include <vel/services/ui/StartupViewDelegate.h>

#include <vel/foundation/assert/Assert.h>

#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <Qt>
#include <qqml.h>

// Outside any namespace, as Q_INIT_RESOURCE needs: the page lives in this static library,
// whose resource object the linker would otherwise leave out.
static void initStartupViewResources() { Q_INIT_RESOURCE(ui); }

namespace vel::services::ui {

StartupViewDelegate::StartupViewDelegate(StartupViewInterface* flowInterface) : mFlowInterface(flowInterface) {
    // A function-local static runs its initializer once, however many delegates are built.
    static const bool resources = [] {
        initStartupViewResources();
        return true;
    }();
    (void)resources;

    auto& config = mWindowConfiguration;
    config.x = 0;
    config.y = 0;
    config.minimumWidth = 480;
    config.minimumHeight = 480;
    config.maximumWidth = 480;
    config.maximumHeight = 480;
    config.width = 480;
    config.height = 480;
    config.factor = 1.0f;
    config.windowFlags = Qt::Window | Qt::FramelessWindowHint;
    config.source = "qrc:/qml/launch/MinimumUpdate.qml";
    config.viewType = 0;
    config.backgroundColor = 0xFFFFFFFFu;
    // Bit 2 clear: on screen.
    config.viewFlags = 60;
    config.titleId = "Client_Window_Title";
    declareQmlContextObject(QStringLiteral("flowInterface"), mFlowInterface);
}

void StartupViewDelegate::configureBindingsPreCreation() {
    const int qmlTypeId = qmlRegisterUncreatableType<StartupViewInterface>(
            "FlowInterface", 1, 0, "FlowInterface",
            QStringLiteral("Type cannot be created in QML, instance is called 'flowInterface'"));
    // qmlRegisterUncreatableType returns -1 when it fails.
    VEL_ASSERT(Fatal, qmlTypeId != -1, "Ths call to [qmlRegisterUncreatableType<FlowInterface>] failed");
}

void StartupViewDelegate::configureBindingsPostCreation() {
    QObject* root = mQuickView != nullptr ? mQuickView->rootObject() : nullptr;
    // The signal is looked up by its text at run time, because root is known here only as a
    // QObject. connect() returns false for a null root or a missing signal.
    VEL_ASSERT(Error, QObject::connect(root, SIGNAL(windowDragged(int, int)), this, SLOT(onWindowDragged(int, int))));
}

void StartupViewDelegate::onWindowDragged(int deltaX, int deltaY) {
    if (mQuickView == nullptr) return;
    // The deltas are added to the current position: at x 100, a deltaX of -5 gives 95.
    mQuickView->setX(mQuickView->geometry().x() + deltaX);
    mQuickView->setY(mQuickView->geometry().y() + deltaY);
}

}  // namespace vel::services::ui
