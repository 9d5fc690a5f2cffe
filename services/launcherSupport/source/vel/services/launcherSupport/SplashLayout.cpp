/*
 * Computes the rectangles and sizes of the splash from plain numbers, without keeping state.
 * Artwork comes first: placeArtwork takes its target from artworkLayout or the widget height,
 * crops it where needed, and contentArea clips the result to the widget. The error panel is worked
 * out in order, with panelColumns giving the widths to measure text at, panelHeights turning those
 * measurements into heights, and buttonRects placing the buttons from them. Fractions are cut off
 * when floats become pixels, so results can be a pixel smaller than the exact value.
 */
#include <vel/services/launcherSupport/SplashLayout.h>

#include <algorithm>

namespace vel::services::launcherSupport::layout {

namespace {

// Together these make a 16:9 box: 620 * 16 / 9 is 1102 in whole numbers.
constexpr int kMaxWindowedWidth = 1102;
constexpr int kMaxWindowedHeight = 620;

// A width and height computed in floats, truncated and centred in the area.
QRect centred(QSize area, float width, float height) {
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    return QRect((area.width() - w) / 2, (area.height() - h) / 2, w, h);
}

int sixteenNinthsOf(int height) { return height * 16 / 9; }

}  // namespace

// Has three modes, tested in this order: fill the screen, a given scale, or natural size under the
// caps. The result may start at a negative x when the image is wider than the area.
QRect artworkLayout(const ArtworkOptions& options, QSize area, QSize image) {
    const float W = static_cast<float>(area.width());
    const float H = static_cast<float>(area.height());
    const float iw = static_cast<float>(image.width());
    const float ih = static_cast<float>(image.height());
    const float aspect = iw / ih;
    const auto fitHeight = [&] {
        const int width = static_cast<int>(aspect * H);
        return QRect((area.width() - width) / 2, 0, width, area.height());
    };
    if (options.fillScreen) {
        if (options.fitToHeight) return fitHeight();
        // t is the height the image has when it spans the full width. If that reaches the area's
        // height, the image is no wider in shape than the area and fitting the height cuts nothing
        // off.
        const float t = W / aspect;
        if (t >= H) return fitHeight();
        // For a wider image this settles between bars and cropping: the width lost equals twice
        // the height left empty. In a 1920 by 1080 area a 2100 by 900 image has t near 823 and k
        // near 1.144, giving 2196 by 941 at x -138, y 69.
        const float k = (2 * H + W) / (2 * t + W);
        return centred(area, W * k, k * t);
    }
    if (options.hasArtworkScale) {
        // The scale applies to the largest 16:9 box that fits the area, and 9 * 0.0625 is 9/16. At
        // 0.5 in 1920 by 1080 the height is 540. An unset scale of 0 is raised to 0.1.
        const float s = std::clamp(options.artworkScale, 0.1f, 1.0f);
        const float height = std::min(H * s, W * s * 9 * 0.0625f);
        return centred(area, height / ih * iw, height);
    }
    float width = iw;
    float height = ih;
    const float widthCap = static_cast<float>(std::min(area.width(), kMaxWindowedWidth));
    // The width is judged as it will be after the 16:9 crop in placeArtwork. The image is only
    // ever shrunk: 2204 by 1240 halves to 1102 by 620, and 800 by 1240 passes this cap but is cut
    // to 400 by 620 by the height cap.
    const float sixteenNinths = static_cast<float>(std::min(sixteenNinthsOf(image.height()), image.width()));
    if (sixteenNinths > widthCap) {
        const float scale = widthCap / sixteenNinths;
        width *= scale;
        height *= scale;
    }
    const float heightCap = static_cast<float>(std::min(area.height(), kMaxWindowedHeight));
    if (height > heightCap) {
        width = width * heightCap / height;
        height = heightCap;
    }
    return centred(area, width, height);
}

QSize windowedSize(const ArtworkOptions& options, QSize available, QSize artwork) {
    QSize size(std::min(available.width(), kMaxWindowedWidth), std::min(available.height(), kMaxWindowedHeight));
    if (!artwork.isEmpty()) {
        const QRect laidOut = artworkLayout(options, available, artwork);
        // The window takes the cropped width, so wide artwork does not leave it broader than 16:9.
        size = QSize(std::min(sixteenNinthsOf(laidOut.height()), laidOut.width()), laidOut.height());
    }
    return size;
}

ArtworkPlacement placeArtwork(const ArtworkOptions& options, bool windowed, QSize widget, QSize image) {
    QRect target;
    if (windowed) {
        // A windowed splash was already sized for its artwork, so the image just fills the height.
        // Multiplying before dividing keeps the precision of whole numbers.
        const int width = widget.height() * image.width() / image.height();
        target = QRect((widget.width() - width) / 2, 0, width, widget.height());
    } else {
        target = artworkLayout(options, widget, image);
    }
    QRect source(QPoint(0, 0), image);
    if (!options.fillScreen) {
        // Target and source lose the same share, so the picture is not stretched. For a 2000 by
        // 1000 image in a 1102 by 620 window, the target shrinks from 1240 to 1102 wide and the
        // source to its middle 1777 columns, starting at 111.
        const int cropped = sixteenNinthsOf(target.height());
        if (cropped < target.width()) {
            const double ratio = static_cast<double>(cropped) / target.width();
            const int sourceWidth = static_cast<int>(image.width() * ratio);
            source = QRect((image.width() - sourceWidth) / 2, 0, sourceWidth, image.height());
            target = QRect((widget.width() - cropped) / 2, target.y(), cropped, target.height());
        }
    }
    return {target, source};
}

// Clips the drawn artwork to the widget, so text and panel stay visible when the image overflows.
// A target at x -138, 2196 wide, in a 1920 widget becomes 0 to 1920. If nothing is left in a
// direction, the widget's own size is used.
QRect contentArea(const QRect& drawn, QSize widget) {
    const int left = std::max(drawn.x(), 0);
    const int top = std::max(drawn.y(), 0);
    const int right = std::min(drawn.x() + drawn.width(), widget.width());
    int bottom = std::min(drawn.y() + drawn.height(), widget.height());
    if (bottom <= 0) bottom = widget.height();
    int width = right - left;
    if (width <= 0) width = widget.width();
    return QRect(left, top, width, bottom - top);
}

float logoScale(const ArtworkOptions& options, QSize drawn, QSize artwork, QSize logo) {
    const float h = static_cast<float>(drawn.height());
    const float w = static_cast<float>(drawn.width());
    // Full size is meant for a 2560 by 1440 picture; at 1920 by 1080 the scale is 0.75.
    if (options.fillScreen) return std::min(h / 1440.0f, w / 2560.0f);
    if (options.hasArtworkScale) return 0.5f;
    // Keeps the logo within half the drawn width and half the drawn height, and shrinks it along
    // with the artwork.
    return std::min({0.5f * h / static_cast<float>(artwork.height()), 0.5f * w / static_cast<float>(logo.width()),
                     0.5f * h / static_cast<float>(logo.height())});
}

QRect logoRect(const QRect& content, float scale, QSize logo) {
    const int margin = static_cast<int>(50 * scale);
    return QRect(content.left() + 2 * margin, content.top() + margin, static_cast<int>(logo.width() * scale),
                 static_cast<int>(logo.height() * scale));
}

// Short text gets a fixed 90; from 59 on, the text has 16 on each side, so 100 gives 132.
int buttonWidth(int textAdvance) { return textAdvance < 59 ? 90 : textAdvance + 32; }

int buttonHeight(int ascent, int descent) { return ascent + descent + 12; }

PanelColumns panelColumns(int areaWidth, bool hasTitle, bool hasIcon, size_t buttonCount, int singleButtonWidth) {
    PanelColumns columns;
    // 68 clears the 32 wide icon, drawn 24 from the edge, and leaves a gap of 12.
    const int indent = hasIcon ? 68 : 24;
    if (hasTitle) {
        columns.titleIndent = indent;
        const int available = areaWidth - indent;
        // The title wraps in a box 25 narrower than this, so the floor of 25 keeps that box from
        // going negative.
        columns.titleTextWidth = available < 26 ? 25 : available;
    }
    columns.bodyIndent = indent;
    int body = areaWidth - indent - 24;
    // A single button stands beside the body and takes room from it; two or more stand below. With
    // an icon, a width of 1102 and a button of 90, the body gets 1010 - 104 = 906.
    if (buttonCount == 1) body -= 14 + singleButtonWidth;
    columns.bodyWidth = std::max(body, 1);
    return columns;
}

PanelHeights panelHeights(bool hasTitle, bool hasIcon, int titleTextHeight, int documentHeight, size_t buttonCount,
                          int buttonHeight) {
    PanelHeights heights;
    if (hasTitle) {
        const int title = hasIcon ? std::max(titleTextHeight, 32) : titleTextHeight;
        heights.titleArea = std::max(title, 26) + 16;
    }
    heights.body = hasIcon && !hasTitle ? std::max(documentHeight, 32) : documentHeight;
    if (buttonCount == 0) {
        heights.content = heights.body;
    } else if (buttonCount == 1) {
        heights.content = std::max(heights.body, buttonHeight);
    } else {
        heights.content = heights.body + buttonHeight + 12;
    }
    // 38 is the 22 that paintErrorPanel leaves above the body, accent strip included, plus 16
    // below it. Title area 48 and content 40 give a panel of 126.
    heights.panel = heights.titleArea + heights.content + 38;
    return heights;
}

std::vector<QRect> buttonRects(int left, int width, int bodyTop, bool hasTitle, const PanelHeights& heights,
                               const std::vector<int>& widths, int buttonHeight) {
    int top = 0;
    if (widths.size() >= 2) {
        top = bodyTop + heights.body + 12;
    } else if (hasTitle) {
        top = bodyTop + heights.content - buttonHeight;
    } else {
        top = bodyTop + (heights.content - buttonHeight) / 2;
    }
    std::vector<QRect> rects(widths.size());
    int right = left + width - 24;
    // Works from the right edge leftwards, so the last button is the rightmost. With left 0, width
    // 1102 and widths 90 and 132, the second starts at 946 and the first at 844.
    for (size_t i = widths.size(); i-- > 0;) {
        rects[i] = QRect(right - widths[i], top, widths[i], buttonHeight);
        right -= widths[i] + 12;
    }
    return rects;
}

// A lower target is taken at once, while a higher one is approached by 35 % of the gap per call:
// 0, 0.35, 0.5775 towards 1. The final jump within 0.005 lets the animation end instead of
// creeping on.
float animateProgress(float shown, float target) {
    if (shown > target) return target;
    const float next = shown + (target - shown) * 0.35f;
    return target - next < 0.005f ? target : next;
}

QColor lighten(const QColor& colour) {
    // Whole-number arithmetic: 11 becomes 11 + 36 = 47, and 255 stays 255.
    const auto up = [](int c) { return std::min(255, c + (255 - c) * 15 / 100); };
    return QColor(up(colour.red()), up(colour.green()), up(colour.blue()), colour.alpha());
}

}  // namespace vel::services::launcherSupport::layout
