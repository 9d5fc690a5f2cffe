/*
 * Keeps a native child window in step with a QML item. Changes of the item's own geometry,
 * visibility or colour, and of its host window's visibility or state, all end in
 * updateScrimWindow, which either hides the scrim or creates it on demand, places it and raises
 * it. No scrim is made before componentComplete. A change of host deletes the scrim, and the next
 * update that finds the item showable makes another.
 */
#include <vel/services/qml/NativeScrimOverlay.h>

#include <QSurfaceFormat>
#include <qqml.h>

namespace vel::services::windowing {

NativeScrimOverlay::NativeScrimOverlay(QQuickItem* parent) : QQuickItem(parent) {
    connect(this, &QQuickItem::windowChanged, this, &NativeScrimOverlay::onWindowChanged);
    connect(this, &QQuickItem::xChanged, this, &NativeScrimOverlay::updateScrimWindow);
    connect(this, &QQuickItem::yChanged, this, &NativeScrimOverlay::updateScrimWindow);
    connect(this, &QQuickItem::widthChanged, this, &NativeScrimOverlay::updateScrimWindow);
    connect(this, &QQuickItem::heightChanged, this, &NativeScrimOverlay::updateScrimWindow);
    connect(this, &QQuickItem::visibleChanged, this, &NativeScrimOverlay::updateScrimWindow);
    // A parent given to the constructor may already have put the item in a window, before the
    // connections above could hear of it.
    onWindowChanged(window());
}

NativeScrimOverlay::~NativeScrimOverlay() {
    // QQuickItem's destructor still signals (leaving its window, for one): none may reach a
    // half-destroyed overlay.
    disconnect(this, nullptr, this, nullptr);
    // These two have the host window as sender, so the call above does not cover them.
    disconnect(mWindowVisibleConnection);
    disconnect(mWindowStateConnection);
    deleteScrimWindow();
}

void NativeScrimOverlay::deleteScrimWindow() {
    // Null when no scrim was made or the host has already deleted it; deleting null does nothing.
    delete mScrimWindow.data();
    mScrimWindow.clear();
}

void NativeScrimOverlay::setColor(const QColor& color) {
    if (color == mColor) return;
    mColor = color;
    updateScrimWindow();
    emit colorChanged();
}

void NativeScrimOverlay::restack() { updateScrimWindow(); }

void NativeScrimOverlay::componentComplete() {
    QQuickItem::componentComplete();
    updateScrimWindow();
}

void NativeScrimOverlay::onWindowChanged(QQuickWindow* window) {
    disconnect(mWindowVisibleConnection);
    disconnect(mWindowStateConnection);
    // The scrim is a child of the old window; the new one gets its own when it is next shown.
    deleteScrimWindow();
    if (window == nullptr) return;
    mWindowVisibleConnection = connect(window, &QWindow::visibleChanged, this, &NativeScrimOverlay::updateScrimWindow);
    mWindowStateConnection =
            connect(window, &QWindow::windowStateChanged, this, &NativeScrimOverlay::updateScrimWindow);
    updateScrimWindow();
}

void NativeScrimOverlay::updateScrimWindow() {
    if (!isComponentComplete()) return;
    // toAlignedRect rounds outwards: x 15 with width 100.4 covers 101 pixels. An ancestor's move
    // changes this rectangle without any of the connected signals, hence restack().
    const QRect rect = mapRectToScene(boundingRect()).toAlignedRect();
    QQuickWindow* host = window();
    const bool shown = isVisible() && host != nullptr && host->isVisible() &&
                       !host->windowStates().testFlag(Qt::WindowMinimized) && !rect.isEmpty();
    if (!shown) {
        if (mScrimWindow) mScrimWindow->hide();
        return;
    }
    ensureScrimWindow();
    // A child window's geometry is relative to its parent: it covers the item exactly.
    mScrimWindow->setGeometry(rect);
    mScrimWindow->setColor(mColor);
    mScrimWindow->show();
    mScrimWindow->raise();
}

void NativeScrimOverlay::ensureScrimWindow() {
    if (mScrimWindow) return;
    mScrimWindow = new QQuickWindow(window());
    mScrimWindow->setObjectName(QStringLiteral("dialogScrimWindow"));
    // Neither focus nor mouse input: both go to the window beneath.
    mScrimWindow->setFlags(Qt::SubWindow | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                           Qt::WindowDoesNotAcceptFocus);
    // The format takes effect when the native window is created, so alpha is requested before the
    // first show().
    QSurfaceFormat format = mScrimWindow->format();
    format.setAlphaBufferSize(8);
    mScrimWindow->setFormat(format);
}

void registerNativeScrimOverlay() {
    qmlRegisterType<NativeScrimOverlay>("NativeScrimOverlay", 1, 0, "NativeScrimOverlay");
}

}  // namespace vel::services::windowing
