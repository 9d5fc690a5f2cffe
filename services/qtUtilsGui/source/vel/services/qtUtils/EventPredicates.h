#pragma once

// What kind of input a Qt event is. A null event is a programming error: reported at the Fatal
// level, and the answer is false.

#include <QEvent>

namespace vel::services::qtUtils {

bool isWheelEvent(const QEvent* event);
// Press, release and move; a double click is not one.
bool isMouseEvent(const QEvent* event);
// Press and release.
bool isKeyEvent(const QEvent* event);

}  // namespace vel::services::qtUtils
