/*
 * Checks the pure arithmetic of the splash layout with plain sizes and rectangles, so no
 * application object or window is needed. The cases follow the order in which a splash is laid
 * out: artwork first, then the logo, the error panel with its buttons, and the progress bar. Many
 * expected values depend on truncation to whole pixels, so a change from truncating to rounding
 * shows up here as a difference of one pixel.
 */
#include <vel/services/launcherSupport/SplashLayout.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace layout = vel::services::launcherSupport::layout;
using layout::ArtworkOptions;

// All three modes are off, which leaves the artwork at its own size under the fixed caps. The last
// number counts only when the third flag is set.
constexpr ArtworkOptions kNoScaleNoFill{false, false, false, 0};

struct ArtworkCase {
    const char* name;
    ArtworkOptions options;
    QSize area;
    QSize image;
    QRect expected;
};

// The too flat case lands halfway between two fits: 1920 x 960 fits the width, 2160 x 1080 fits
// the height, and 2040 x 1020 lies between them. The scale factor is held within 0.1 and 1, so
// 0.05 gives 192 x 108 and 2.0 gives the full 1920 x 1080.
TEST(SplashLayout, ArtworkLayoutByOptions) {
    const std::vector<ArtworkCase> cases = {
            // 1102 wide caps the 16:9 width; the height 619.875 is truncated.
            {"unscaled 4K",
             kNoScaleNoFill,
             {1920, 1080},
             {3840, 2160},
             {(1920 - 1102) / 2, (1080 - 619) / 2, 1102, 619}},
            // Above both caps: 1102 first, then the height down to 620.
            {"unscaled square", kNoScaleNoFill, {1920, 1080}, {3000, 3000}, {650, 230, 620, 620}},
            {"unscaled small", kNoScaleNoFill, {1920, 1080}, {800, 450}, {560, 315, 800, 450}},
            {"fit to height", {true, true, false, 0}, {1920, 1080}, {2000, 1000}, {-120, 0, 2160, 1080}},
            // t = 1920 >= 1080: as fit to height.
            {"fill, tall enough", {true, false, false, 0}, {1920, 1080}, {1000, 1000}, {420, 0, 1080, 1080}},
            // t = 960 < 1080: k = 4080 / 3840.
            {"fill, too flat", {true, false, false, 0}, {1920, 1080}, {2000, 1000}, {-60, 30, 2040, 1020}},
            {"scale below 0.1", {false, false, true, 0.05f}, {1920, 1080}, {3840, 2160}, {864, 486, 192, 108}},
            {"scale above 1", {false, false, true, 2.0f}, {1920, 1080}, {3840, 2160}, {0, 0, 1920, 1080}},
            // The 16:9 bound of the width limits the height.
            {"scale, narrow area", {false, false, true, 1.0f}, {800, 1000}, {1600, 900}, {0, 275, 800, 450}},
    };
    for (const ArtworkCase& c : cases) {
        // Names the failing row, since the rows share one EXPECT line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layout::artworkLayout(c.options, c.area, c.image), c.expected);
    }
}

TEST(SplashLayout, WindowedSizeKeepsSixteenNinthsUnderTheCaps) {
    // The capped artwork is 619 high, and 619 * 16 / 9 = 1100.4, so the window is 1100 wide and
    // not 1102.
    EXPECT_EQ(layout::windowedSize(kNoScaleNoFill, {1920, 1080}, {3840, 2160}), QSize(1100, 619));
    // Without an image the caps themselves are the size, cut down to the screen where that is
    // smaller, as in the 800 x 500 case.
    EXPECT_EQ(layout::windowedSize(kNoScaleNoFill, {1920, 1080}, QSize()), QSize(1102, 620));
    EXPECT_EQ(layout::windowedSize(kNoScaleNoFill, {800, 500}, QSize()), QSize(800, 500));
}

TEST(SplashLayout, ArtworkIsCroppedToSixteenNinthsUnlessFilling) {
    // 1000 high and 2000 wide: 1777 wide from the middle of the image.
    const auto cropped = layout::placeArtwork({false, false, true, 1.0f}, false, {2000, 1000}, {2000, 1000});
    EXPECT_EQ(cropped.target, QRect((2000 - 1777) / 2, 0, 1777, 1000));
    // Written as a product with the ratio, because the floating point result is truncated and may
    // differ by a pixel from the plain 1777.
    EXPECT_EQ(cropped.source.width(), static_cast<int>(2000 * (1777.0 / 2000)));
    EXPECT_EQ(cropped.source.x(), (2000 - cropped.source.width()) / 2);
    const auto filled = layout::placeArtwork({true, true, false, 0}, false, {2000, 1000}, {2000, 1000});
    EXPECT_EQ(filled.target, QRect(0, 0, 2000, 1000));
    EXPECT_EQ(filled.source, QRect(0, 0, 2000, 1000));
    // Windowed: the widget's height, centred.
    const auto windowed = layout::placeArtwork(kNoScaleNoFill, true, {1100, 619}, {3840, 2160});
    EXPECT_EQ(windowed.target, QRect(0, 0, 1100, 619));
}

// In the first case x runs from -60 to 1980 and is cut to 0 to 1920, while y keeps its 30 and its
// height of 1020.
TEST(SplashLayout, ContentAreaIsTheVisiblePartOfTheArtwork) {
    EXPECT_EQ(layout::contentArea({-60, 30, 2040, 1020}, {1920, 1080}), QRect(0, 30, 1920, 1020));
    EXPECT_EQ(layout::contentArea({560, 315, 800, 450}, {1920, 1080}), QRect(560, 315, 800, 450));
    // Nothing visible: the whole widget.
    EXPECT_EQ(layout::contentArea({2000, -500, 10, 100}, {1920, 1080}), QRect(2000, 0, 1920, 1080));
}

// The first mode follows the smaller ratio of widget to image: 720 / 1080 beats 2560 / 1920, so
// 0.75 becomes 0.5.
TEST(SplashLayout, LogoScaleInItsThreeModes) {
    EXPECT_FLOAT_EQ(layout::logoScale({true, false, false, 0}, {1920, 1080}, {1920, 1080}, {400, 100}), 0.75f);
    EXPECT_FLOAT_EQ(layout::logoScale({true, false, false, 0}, {2560, 720}, {1920, 1080}, {400, 100}), 0.5f);
    EXPECT_FLOAT_EQ(layout::logoScale({false, false, true, 0.3f}, {1100, 619}, {3840, 2160}, {400, 100}), 0.5f);
    EXPECT_FLOAT_EQ(layout::logoScale(kNoScaleNoFill, {1100, 619}, {3840, 2160}, {400, 100}), 0.5f * 619 / 2160);
    // The logo may take at most half the widget in either direction: 2000 wide is brought to 550,
    // and below, 1000 high to 309.5.
    EXPECT_FLOAT_EQ(layout::logoScale(kNoScaleNoFill, {1100, 619}, {619, 619}, {2000, 100}), 0.5f * 1100 / 2000);
    EXPECT_FLOAT_EQ(layout::logoScale(kNoScaleNoFill, {1100, 619}, {619, 619}, {100, 1000}), 0.5f * 619 / 1000);
    // Margins of trunc(50 s): twice that from the left.
    EXPECT_EQ(layout::logoRect({10, 20, 1000, 500}, 0.5f, {400, 100}), QRect(10 + 50, 20 + 25, 200, 50));
}

// The width is the text plus 32, but at least 90: a text of 58 just reaches 90, and 59 gives 91.
TEST(SplashLayout, ButtonMetrics) {
    for (const auto& [advance, width] : std::vector<std::pair<int, int>>{{0, 90}, {58, 90}, {59, 91}, {100, 132}}) {
        EXPECT_EQ(layout::buttonWidth(advance), width) << advance;
    }
    EXPECT_EQ(layout::buttonHeight(12, 4), 28);
}

// A single button takes its column from the body's width, while two buttons go below and leave the
// body the full row. An icon moves the indent from 24 to 68.
TEST(SplashLayout, OneButtonBesideTheBodyTwoInARowBelow) {
    const auto one = layout::panelColumns(1000, true, false, 1, 90);
    EXPECT_EQ(one.titleIndent, 24);
    EXPECT_EQ(one.titleTextWidth, 976);
    EXPECT_EQ(one.bodyWidth, 1000 - 24 - 24 - 14 - 90);
    const auto two = layout::panelColumns(1000, true, true, 2, 90);
    EXPECT_EQ(two.titleIndent, 68);
    EXPECT_EQ(two.bodyIndent, 68);
    EXPECT_EQ(two.bodyWidth, 1000 - 68 - 24);
    // In a panel of 80 the subtraction leaves 12 for the title and a negative width for the body.
    // The floors of 25 and 1 keep both usable for text layout.
    EXPECT_EQ(layout::panelColumns(80, true, true, 1, 90).titleTextWidth, 25);
    EXPECT_EQ(layout::panelColumns(80, true, true, 1, 90).bodyWidth, 1);

    const int bodyTop = 100;
    const auto single = layout::panelHeights(true, false, 20, 60, 1, 30);
    const auto beside = layout::buttonRects(0, 1000, bodyTop, true, single, {90}, 30);
    ASSERT_EQ(beside.size(), 1u);
    // The button ends level with the body's last line: 100 + 60 - 30 = 130 for its top.
    EXPECT_EQ(beside[0], QRect(1000 - 24 - 90, bodyTop + single.content - 30, 90, 30));
    EXPECT_LT(beside[0].top(), bodyTop + single.body);  // level with the text

    const auto pair = layout::panelHeights(true, false, 20, 60, 2, 30);
    const auto row = layout::buttonRects(0, 1000, bodyTop, true, pair, {90, 120}, 30);
    ASSERT_EQ(row.size(), 2u);
    // The row is built from the right edge: the last button starts at 1000 - 24 - 120 = 856, and
    // the first at 754, after a gap of 12.
    EXPECT_EQ(row[1], QRect(1000 - 24 - 120, bodyTop + 60 + 12, 120, 30));
    EXPECT_EQ(row[0], QRect(1000 - 24 - 120 - 12 - 90, bodyTop + 60 + 12, 90, 30));

    // Without a title a single button is centred on the body.
    const auto untitled = layout::panelHeights(false, false, 0, 60, 1, 30);
    EXPECT_EQ(layout::buttonRects(0, 1000, bodyTop, false, untitled, {90}, 30)[0].top(), bodyTop + 15);
}

TEST(SplashLayout, PanelHeight) {
    // Title area max(20, 26) + 16; content 60 + 30 + 12; 38 around them.
    const auto two = layout::panelHeights(true, false, 20, 60, 2, 30);
    EXPECT_EQ(two.titleArea, 42);
    EXPECT_EQ(two.content, 102);
    EXPECT_EQ(two.panel, 42 + 102 + 38);
    // An icon raises the row from 26 to 32, plus the same 16.
    EXPECT_EQ(layout::panelHeights(true, true, 20, 60, 2, 30).titleArea, 48);
    // A button beside the body needs its own height, so the content is the larger of 10 and 30;
    // with no button it is just the body.
    EXPECT_EQ(layout::panelHeights(true, false, 20, 10, 1, 30).content, 30);
    EXPECT_EQ(layout::panelHeights(true, false, 20, 10, 0, 30).content, 10);
    EXPECT_EQ(layout::panelHeights(false, true, 0, 10, 0, 30).body, 32);
    // With neither title nor icon the title area is 0, which leaves 10 + 38.
    EXPECT_EQ(layout::panelHeights(false, false, 0, 10, 0, 30).panel, 48);
}

TEST(SplashLayout, ProgressJumpsDownMovesUpAndSnaps) {
    EXPECT_FLOAT_EQ(layout::animateProgress(0.0f, 0.5f), 0.175f);
    EXPECT_FLOAT_EQ(layout::animateProgress(0.8f, 0.2f), 0.2f);
    EXPECT_FLOAT_EQ(layout::animateProgress(0.495f, 0.5f), 0.5f);
    EXPECT_LT(layout::animateProgress(0.49f, 0.5f), 0.5f);
    float shown = 0;
    int steps = 0;
    // The gap shrinks to 0.65 of itself each time and is under 0.005 after 13 steps, so the bar
    // really arrives at 1. The limit of 100 only keeps a broken step from looping forever.
    while (shown != 1.0f && steps < 100) {
        shown = layout::animateProgress(shown, 1.0f);
        ++steps;
    }
    EXPECT_EQ(shown, 1.0f);
    EXPECT_LT(steps, 20);
}

TEST(SplashLayout, HoverLightensFifteenPercent) {
    EXPECT_EQ(layout::lighten(QColor(24, 11, 9)), QColor(58, 47, 45));
    EXPECT_EQ(layout::lighten(QColor(37, 90, 246)), QColor(69, 114, 247));
    EXPECT_EQ(layout::lighten(QColor(255, 255, 255)), QColor(255, 255, 255));
}

}  // namespace
