/*
 * Works out where windows go and how large they may be, using the screen's available area for
 * placing and sizing and its full geometry for the bounds check. QRect::right() and bottom() name
 * the last pixel inside a rectangle, not the one after it, which explains the + 1 terms.
 * fitGeometry and centeredPosition are plain arithmetic on rectangles and touch no window.
 */
#include <vel/services/qtUtils/Screens.h>

#include <vel/foundation/assert/Assert.h>

#include <QGuiApplication>
#include <QList>

#include <algorithm>

namespace vel::services::qtUtils {

QScreen* getPrimaryScreen() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty()) {
        VEL_ASSERT_UNCONDITIONAL(Error, "QGui screen list is empty");
        return nullptr;
    }
    for (QScreen* screen : screens) {
        if (screen->geometry().topLeft() == QPoint(0, 0)) return screen;
    }
    QScreen* primary = QGuiApplication::primaryScreen();
    if (!VEL_VERIFY(Error, primary, "No primary screen found")) return screens.first();
    return primary;
}

QPoint getPrimaryScreenExtent() {
    const QScreen* screen = getPrimaryScreen();
    if (screen == nullptr) return QPoint(0, 0);
    const QRect area = screen->availableGeometry();
    return QPoint(area.right() + 1, area.bottom() + 1);
}

void moveToBottomRight(QWindow& window) {
    if (QScreen* screen = getPrimaryScreen()) moveToBottomRight(window, *screen);
}

void moveToBottomRight(QWindow& window, QScreen& screen) {
    const QRect area = screen.availableGeometry();
    const QRect geometry = window.geometry();
    // left() - right() equals 1 - width: on an area ending at pixel 1919 a window 400 wide goes to
    // x = 1520 and covers 1520 to 1919.
    window.setPosition(area.right() + geometry.left() - geometry.right(),
                       area.bottom() + geometry.top() - geometry.bottom());
}

// In an area from 0 to 1919 a width of 800 gives x = (1919 - 800 - 0 + 1) / 2 = 560. A width of
// 2000 gives -40, which is raised to the area's left edge.
QPoint centeredPosition(const QRect& area, int width, int height) {
    const int x = area.left() + (area.right() - width - area.left() + 1) / 2;
    const int y = area.top() + (area.bottom() - height - area.top() + 1) / 2;
    return QPoint(std::max(x, area.left()), std::max(y, area.top()));
}

void centerOnScreen(QScreen& screen, QWindow& window, bool fitToScreen) {
    if (fitToScreen) shrinkToScreen(screen, window, 3);
    window.setPosition(centeredPosition(screen.availableGeometry(), window.width(), window.height()));
}

void shrinkToScreen(QScreen& screen, QWindow& window, int marginPercent) {
    const QRect area = screen.availableGeometry();
    // For an area of 1920 × 1080 and 3 percent the limits are 1920 - 32 = 1888 and 1080 - 57 =
    // 1023, as the division drops fractions. Each side is cut on its own, so the aspect ratio can
    // change.
    const int maxWidth = area.width() - (area.height() * marginPercent) / 100;
    const int maxHeight = area.height() - (area.width() * marginPercent) / 100;
    const int width = window.width();
    const int height = window.height();
    if (width > maxWidth || height > maxHeight) window.resize(std::min(maxWidth, width), std::min(maxHeight, height));
}

bool isOutOfScreenBounds(QScreen& screen, QWindow& window, double tolerance) {
    const QRect s = screen.geometry();
    const QRect w = window.geometry();
    const double dx = s.width() * tolerance;
    const double dy = s.height() * tolerance;
    return w.left() < s.left() - dx || w.right() > s.right() + dx || w.top() < s.top() - dy ||
           w.bottom() > s.bottom() + dy;
}

FitResult fitGeometry(const QRect& requested, const QRect& available, const FitConstraints& constraints) {
    if (constraints.fill) return {available.x(), available.y(), available.width(), available.height(), true};
    const QSize minimum = constraints.minimumSize;
    if (minimum.width() > available.width() || minimum.height() > available.height()) {
        return {available.x(), available.y(), minimum.width(), minimum.height(), true};
    }
    // The minimum is known to fit by now, so the resulting size does too and the position below
    // cannot end up left of or above the area. With an area from 0 to 1919 and a minimum of 400, a
    // request for x = 1800 and width 300 gives width 400 and x = min(1800, 1920 - 400) = 1520.
    const int width =
            requested.width() < minimum.width() ? minimum.width() : std::min(requested.width(), available.width());
    const int height =
            requested.height() < minimum.height() ? minimum.height() : std::min(requested.height(), available.height());
    const int x = requested.left() < available.left() ? available.left()
                                                      : std::min(requested.left(), available.right() + 1 - width);
    const int y = requested.top() < available.top() ? available.top()
                                                    : std::min(requested.top(), available.bottom() + 1 - height);
    return {x, y, width, height, false};
}

}  // namespace vel::services::qtUtils
