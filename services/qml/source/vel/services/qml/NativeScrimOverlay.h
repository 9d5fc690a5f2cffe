#pragma once

// A QML item whose rectangle is covered by a coloured scrim drawn in a native child window of
// the item's window ("dialogScrimWindow"): scene items cannot cover a native child window such
// as the browser's, a native window raised above it can. The scrim follows the item's
// geometry, visibility and window; restack() raises it again. QML type NativeScrimOverlay 1.0,
// module "NativeScrimOverlay". Qt main thread.

#include <QColor>
#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace vel::services::windowing {

class NativeScrimOverlay : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit NativeScrimOverlay(QQuickItem* parent = nullptr);
    ~NativeScrimOverlay() override;
    NativeScrimOverlay(const NativeScrimOverlay&) = delete;
    NativeScrimOverlay& operator=(const NativeScrimOverlay&) = delete;

    QColor color() const { return mColor; }
    // An equal colour changes nothing; a new one is applied before colorChanged.
    void setColor(const QColor& color);

    // Places the scrim again and raises it above the window's other native children.
    Q_INVOKABLE void restack();

    // The scrim window, or null before it was first needed.
    QQuickWindow* scrimWindow() const { return mScrimWindow.data(); }

signals:
    void colorChanged();

protected:
    void componentComplete() override;

private:
    void onWindowChanged(QQuickWindow* window);
    void updateScrimWindow();
    void ensureScrimWindow();
    void deleteScrimWindow();

    QColor mColor;
    QMetaObject::Connection mWindowVisibleConnection;
    QMetaObject::Connection mWindowStateConnection;
    // Owned; a QPointer as well, since a host window that goes first takes its children along.
    QPointer<QQuickWindow> mScrimWindow;
};

// Registers NativeScrimOverlay 1.0 in the module "NativeScrimOverlay"; once, before any QML loads.
void registerNativeScrimOverlay();

}  // namespace vel::services::windowing
