#pragma once

// The splash widget's geometry as pure functions of its options and of what it measured, so that
// painting, hit tests and the windowed size share one set of numbers.

#include <QColor>
#include <QRect>
#include <QSize>

#include <cstddef>
#include <vector>

namespace vel::services::launcherSupport::layout {

struct ArtworkOptions {
    bool fillScreen = true;
    bool fitToHeight = false;
    bool hasArtworkScale = false;
    float artworkScale = 0;
};

// Where the artwork goes in an area of the given size; image must not be empty.
QRect artworkLayout(const ArtworkOptions& options, QSize area, QSize image);

// The fixed size of a windowed splash on a screen whose available size is given; a null artwork
// size keeps the capped screen size.
QSize windowedSize(const ArtworkOptions& options, QSize available, QSize artwork);

// The artwork as drawn (cropped to 16:9 unless filling the screen) and the image part it shows.
struct ArtworkPlacement {
    QRect target;
    QRect source;
};
ArtworkPlacement placeArtwork(const ArtworkOptions& options, bool windowed, QSize widget, QSize image);

// The area the status line and the error panel use: the drawn artwork within the widget.
QRect contentArea(const QRect& drawn, QSize widget);

// The logo's scale against the drawn artwork of the given size.
float logoScale(const ArtworkOptions& options, QSize drawn, QSize artwork, QSize logo);
// Its rectangle at that scale, from the content area's top left.
QRect logoRect(const QRect& content, float scale, QSize logo);

int buttonWidth(int textAdvance);
int buttonHeight(int ascent, int descent);

// Columns of the error panel: indents and widths of its title and body.
struct PanelColumns {
    int titleIndent = 0;
    int titleTextWidth = 0;  // the wrapping box is 25 narrower
    int bodyIndent = 0;
    int bodyWidth = 0;
};
PanelColumns panelColumns(int areaWidth, bool hasTitle, bool hasIcon, size_t buttonCount, int singleButtonWidth);

// Heights of the error panel from the measured title and body.
struct PanelHeights {
    int titleArea = 0;
    int body = 0;
    int content = 0;
    int panel = 0;  // the filled rectangle, accent strip included
};
PanelHeights panelHeights(bool hasTitle, bool hasIcon, int titleTextHeight, int documentHeight, size_t buttonCount,
                          int buttonHeight);

// The button rectangles, in button order, for an area whose left edge and width are given.
std::vector<QRect> buttonRects(int left, int width, int bodyTop, bool hasTitle, const PanelHeights& heights,
                               const std::vector<int>& widths, int buttonHeight);

// One step of the progress bar's animation towards the target.
float animateProgress(float shown, float target);

// A hovered button's colour: each component 15 % of the way to 255.
QColor lighten(const QColor& colour);

}  // namespace vel::services::launcherSupport::layout
