#pragma once

// What a QML view tells its QML about the window: key and mouse events, resizing, visibility
// and screen changes. Made without parent by the view and published as "eventReflector".

#include <QQuickItem>

namespace vel::services::qml {

class EventReflector : public QQuickItem {
    Q_OBJECT

public:
    using QQuickItem::QQuickItem;

signals:
    void altKeyPressed();
    void closeRootMenu();
    void setMaximizedButton(bool isMaximized);
    void beginResize();
    void endResize(bool forceResize = false);
    void mouseBackButtonPressed();
    void mouseForwardButtonPressed();
    void requestCloseWindow();
    void requestReconnect();
    void requestSignIn();
    void visibilityChanged(bool isVisible);
    void screenInfoChanged();
};

}  // namespace vel::services::qml
