/*
 * Classifies an event by its type() alone, with no cast. The null check comes first and returns,
 * so a null event is not dereferenced even when the report lets execution go on.
 */
#include <vel/services/qtUtils/EventPredicates.h>

#include <vel/foundation/assert/Assert.h>

namespace vel::services::qtUtils {

bool isWheelEvent(const QEvent* event) {
    if (!VEL_VERIFY(Fatal, event)) return false;
    return event->type() == QEvent::Wheel;
}

// Qt gives the second press of a double click its own type, MouseButtonDblClick, hence the false
// for it.
bool isMouseEvent(const QEvent* event) {
    if (!VEL_VERIFY(Fatal, event)) return false;
    const QEvent::Type type = event->type();
    return type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease || type == QEvent::MouseMove;
}

bool isKeyEvent(const QEvent* event) {
    if (!VEL_VERIFY(Fatal, event)) return false;
    return event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease;
}

}  // namespace vel::services::qtUtils
