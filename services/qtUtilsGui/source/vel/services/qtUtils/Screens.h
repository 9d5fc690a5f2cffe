#pragma once

// Choosing the primary screen, and placing and sizing windows within a screen's available area.
// Qt main thread.

#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QSize>
#include <QWindow>

namespace vel::services::qtUtils {

// The first screen whose top-left corner is (0, 0), else Qt's primary screen, else the first
// screen (each miss reported); null without screens.
QScreen* getPrimaryScreen();
// One past the bottom-right corner of the primary screen's available area; (0, 0) without one.
QPoint getPrimaryScreenExtent();

// The window's bottom-right corner meets that of the screen's available area (the primary
// screen's in the first form; nothing without one).
void moveToBottomRight(QWindow& window);
void moveToBottomRight(QWindow& window, QScreen& screen);

// The top-left corner that centres a width × height window in the area, never left of or above
// the area.
QPoint centeredPosition(const QRect& area, int width, int height);
// With fitToScreen the window is first shrunk with a 3 % margin.
void centerOnScreen(QScreen& screen, QWindow& window, bool fitToScreen);
// Shrinks a window larger than the available area less a margin; the width loses a share of
// the area's height and the height a share of its width.
void shrinkToScreen(QScreen& screen, QWindow& window, int marginPercent);
// Whether the window reaches beyond the screen's geometry by more than tolerance (a fraction of
// the screen's size on that axis) on any side.
bool isOutOfScreenBounds(QScreen& screen, QWindow& window, double tolerance);

struct FitConstraints {
    QSize minimumSize;
    bool fill = false;
};

struct FitResult {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;

    friend bool operator==(const FitResult&, const FitResult&) = default;
};

// The requested geometry moved and cut to the available area; the whole area, maximized, with
// fill; the minimum size at the area's corner, maximized, when the area is smaller than it.
FitResult fitGeometry(const QRect& requested, const QRect& available, const FitConstraints& constraints);

}  // namespace vel::services::qtUtils
