/*
 * Asks QCursor afresh on each call and widens the integer position to QPointF.
 */
#include <vel/services/qml/CursorPosProvider.h>

#include <QCursor>

namespace vel::services::windowing {

QPointF CursorPosProvider::cursorPos() { return QCursor::pos(); }

}  // namespace vel::services::windowing
