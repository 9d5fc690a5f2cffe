#pragma once

// The mouse cursor's position for QML, published by every view as "mousePosition".

#include <QObject>
#include <QPointF>

namespace vel::services::windowing {

class CursorPosProvider : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The cursor's global position.
    Q_INVOKABLE QPointF cursorPos();
};

}  // namespace vel::services::windowing
