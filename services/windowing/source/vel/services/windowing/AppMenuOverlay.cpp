/*
 * Loads the root menu's QML into a window of its own and keeps that window in step with a main
 * view. init() copies the context properties, loads the source and connects the root item's two
 * signals; these show or hide the window and report the new state through setRootMenuState().
 * openMenu() and closeMenu() do not touch the window themselves: they invoke the QML's
 * "toggleMenu", and the window changes when the QML signals back. mInitialized, set at the end of
 * a successful load, gates both.
 */
#include <vel/services/windowing/AppMenuOverlay.h>

#include <vel/services/qtUtils/GraphicsResources.h>
#include <vel/services/qtUtils/QtText.h>
#include <vel/services/windowing/QmlView.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>
#include <vel/services/settings/Mode.h>

#include <QCoreApplication>
#include <QList>
#include <QPair>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QUrl>

#include <string>

namespace vel::services::windowing {

namespace {

using vel::services::qtUtils::toStdString;

constexpr const char kAppMenuSource[] = "qrc:/qml/AppMenu.qml";

}  // namespace

// The null parent makes this a top-level window rather than a child of the main view.
AppMenuOverlay::AppMenuOverlay(QmlView* mainView) : QQuickView(static_cast<QWindow*>(nullptr)), mMainView(mainView) {
    VEL_ASSERT(Fatal, mMainView);
    // Outside this mode the flag is not even looked up, and where it has no value the fallback
    // false leaves the graphics settings as they are.
    if (vel::services::settings::isTamberMode() &&
        vel::services::featureFlags::isFeatureEnabled("tamber_qt_disable_persistence", false)) {
        vel::services::qtUtils::setPersistentGraphics(*this, false);
    }
}

AppMenuOverlay::~AppMenuOverlay() {
    // Disconnected first, so that a late closeRootMenu() from the QML cannot call into an overlay
    // being destroyed.
    disconnect(mOpenRootMenuConnection);
    disconnect(mCloseRootMenuConnection);
    // Visibility has to be read before hide(), or the main view would never be told.
    if (isVisible() && mMainView != nullptr) mMainView->setRootMenuState(false);
    hide();
}

void AppMenuOverlay::init(bool force) {
    if (mInitialized && !force) return;
    // Cleared before loading, so that after a failed reload openMenu() and closeMenu() do nothing
    // instead of calling into a root object that may be gone. On a first run the connections are
    // empty and disconnecting them has no effect.
    mInitialized = false;
    disconnect(mOpenRootMenuConnection);
    disconnect(mCloseRootMenuConnection);
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);

    if (mMainView != nullptr) {
        QList<QPair<QString, QVariant>> mirrored;
        for (const QString& name : kAppMenuContextProperties) {
            const QVariant value = mMainView->getContextProperty(name);
            // A property without a valid value is not created here, and updateContextProperty()
            // will later return false for it, because it takes only names the context already
            // holds.
            if (value.isValid()) mirrored.append({name, value});
        }
        // Set before the source is loaded, so the menu's bindings find these names when they first
        // run.
        for (const auto& [name, value] : mirrored) rootContext()->setContextProperty(name, value);
    }

    if (!engine()->importPathList().contains(QStringLiteral("qrc:/"))) engine()->addImportPath(QStringLiteral("qrc:/"));
    setResizeMode(QQuickView::SizeRootObjectToView);
    setSource(QUrl(QString::fromLatin1(kAppMenuSource)));

    // A qrc source loads synchronously, so the status is final at this point. Returning leaves
    // mInitialized false.
    if (status() != QQuickView::Ready) {
        std::string errorText;
        for (const QQmlError& error : errors()) errorText += toStdString(error.toString());
        VEL_LOG(ERROR, "Qml load failed: {}, status: {}.{}", kAppMenuSource, static_cast<int>(status()), errorText);
        return;
    }
    QQuickItem* root = rootObject();
    if (root == nullptr) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Qml root failed: {}. ", kAppMenuSource);
        return;
    }
    setColor(Qt::transparent);
    const QMetaObject* meta = root->metaObject();
    // The signals are declared in QML and have no C++ member to point to, hence the string-based
    // connect. Looking them up first spares a runtime warning when a menu lacks one.
    if (meta->indexOfSignal("openRootMenu()") != -1) {
        mOpenRootMenuConnection = connect(root, SIGNAL(openRootMenu()), this, SLOT(onOpenRootMenu()));
    }
    if (meta->indexOfSignal("closeRootMenu()") != -1) {
        mCloseRootMenuConnection = connect(root, SIGNAL(closeRootMenu()), this, SLOT(onCloseRootMenu()));
    }
    mInitialized = true;
}

void AppMenuOverlay::onOpenRootMenu() {
    if (mMainView != nullptr) {
        // Taken afresh at each opening, so a main view that has moved or been resized since is
        // covered where it stands now.
        setScreen(mMainView->screen());
        setGeometry(mMainView->geometry());
    }
    show();
    raise();
    if (mMainView != nullptr) mMainView->setRootMenuState(true);
}

void AppMenuOverlay::onCloseRootMenu() {
    hide();
    if (mMainView != nullptr) mMainView->setRootMenuState(false);
}

void AppMenuOverlay::keyPressEvent(QKeyEvent* event) {
    QQuickItem* content = contentItem();
    QQuickItem* item = content;
    // Each focus scope names its focused item, so the walk goes down scope by scope: from the
    // content item to a scope, then to the field inside it, where it ends.
    while (item != nullptr && item->scopedFocusItem() != nullptr && item->scopedFocusItem() != item) {
        item = item->scopedFocusItem();
    }
    // Nothing below the content item has focus, so the window handles the key itself.
    if (item == nullptr || item == content) {
        QQuickView::keyPressEvent(event);
        return;
    }
    // The key climbs from the focused item until one keeps it. If all ignore it, the content item
    // included, the event ends up ignored.
    for (; item != nullptr; item = item->parentItem()) {
        // Delivered as a window delivers to an item: accepted until the item ignores it.
        event->accept();
        QCoreApplication::sendEvent(item, event);
        if (event->isAccepted()) return;
    }
}

void AppMenuOverlay::setQmlSource(const std::string& url) {
    setSource(QUrl(QString::fromStdString(url), QUrl::TolerantMode));
}

bool AppMenuOverlay::updateContextProperty(const QString& name, const QVariant& value) {
    if (!value.isValid()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "property is invalid, failed to update: [{}]", toStdString(name));
        return false;
    }
    if (!rootContext()->contextProperty(name).isValid()) return false;
    rootContext()->setContextProperty(name, value);
    return true;
}

bool AppMenuOverlay::updateContextProperty(const QString& name, QObject* object) {
    // A null object still makes a valid variant, so it passes the validity check and sets the
    // property to null.
    return updateContextProperty(name, QVariant::fromValue(object));
}

bool AppMenuOverlay::updateContextProperties(const QHash<QString, QVariant>& values) {
    QList<QPair<QString, QVariant>> kept;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it.value().isValid() && rootContext()->contextProperty(it.key()).isValid()) {
            kept.append({it.key(), it.value()});
        }
    }
    // Setting a property can run QML bindings at once, so the entries are all chosen before the
    // first is set.
    for (const auto& [name, value] : kept) rootContext()->setContextProperty(name, value);
    return true;
}

QVariant AppMenuOverlay::getContextProperty(const QString& name) {
    QVariant result = rootContext()->contextProperty(name);
    VEL_ASSERT(Fatal, result.isValid(), "property doesn't exist, failed to get: [{}]", toStdString(name));
    return result;
}

void AppMenuOverlay::openMenu() {
    // "toggleMenu" has no direction of its own, so visibility decides: invoked on a menu already
    // shown, it would close it.
    if (mInitialized && !isVisible()) QMetaObject::invokeMethod(rootObject(), "toggleMenu");
}

void AppMenuOverlay::closeMenu() {
    // The same the other way round: toggling a hidden menu would open it.
    if (mInitialized && isVisible()) QMetaObject::invokeMethod(rootObject(), "toggleMenu");
}

}  // namespace vel::services::windowing
