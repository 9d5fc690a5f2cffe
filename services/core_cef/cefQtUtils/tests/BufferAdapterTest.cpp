/*
 * Feeds a BufferAdapter solid-colour images in place of browser paints and reads back what a
 * renderer would get. Data goes from a paint into the adapter's own image and a list of changed
 * rectangles, and from there through copyTo into a target image. A take empties that list, so the
 * cases about partial changes take one full frame first. The remaining cases cover how often the
 * change event fires, the popup drawn over the page, the paint counters and the exact pixel
 * values.
 */
#include <vel/services/cefQtUtils/BufferAdapter.h>

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using vel::services::cefQtUtils::BufferAdapter;
using vel::services::cefQtUtils::PaintStats;

// The pixel is written as it stands, with no conversion to the premultiplied format. A translucent
// colour must therefore be passed in already multiplied by its alpha; opaque ones are the same
// either way.
QImage filled(int width, int height, QRgb pixel) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(pixel);
    return image;
}

// An adapter whose rate limit the test sets, counting its change events.
class CountingAdapter : public BufferAdapter {
public:
    // The default of 3,600,000,000 microseconds is one hour, so a second event within a test can't
    // come from the interval running out. The time-based case passes its own short value.
    explicit CountingAdapter(int64_t intervalUs = 3'600'000'000) : mIntervalUs(intervalUs) {
        changed.addListener({[this] { ++events; }, decltype(changed)::nextId(), {}});
    }
    int64_t notifyIntervalUs() const override { return mIntervalUs; }
    int events = 0;

private:
    int64_t mIntervalUs;
};

TEST(BufferAdapterRects, MergeAndFullCopyRules) {
    struct Case {
        const char* name;
        QSize firstSize;
        std::vector<CefRect> first;
        QSize secondSize;
        std::vector<CefRect> second;
        std::vector<QRect> expected;
    };
    // In each row two paints follow one another with no take between them, so the second is merged
    // into whatever the first left pending. In the last row the first paint left all of 40x30
    // pending; both new rectangles lie inside it and add nothing.
    const Case cases[] = {
            {"empty list copies all", {40, 30}, {}, {40, 30}, {}, {QRect(0, 0, 40, 30)}},
            {"new size copies all", {40, 30}, {}, {50, 40}, {{1, 1, 2, 2}}, {QRect(0, 0, 50, 40)}},
            {"contained rect leaves the list",
             {40, 30},
             {{1, 1, 2, 2}},
             {40, 30},
             {{0, 0, 10, 10}, {2, 2, 3, 3}},
             {QRect(0, 0, 40, 30)}},
    };
    for (const Case& c : cases) {
        BufferAdapter adapter;
        adapter.onViewPaint(filled(c.firstSize.width(), c.firstSize.height(), 0xFF000000), c.first);
        adapter.onViewPaint(filled(c.secondSize.width(), c.secondSize.height(), 0xFF0000FF), c.second);
        EXPECT_EQ(adapter.changedRects(), c.expected) << c.name;
        EXPECT_EQ(adapter.viewImage().size(), c.secondSize) << c.name;
    }

    // After a take, the list only holds what CEF reports.
    BufferAdapter adapter;
    QImage target;
    adapter.onViewPaint(filled(40, 30, 0xFF000000), {});
    adapter.copyTo(target);
    adapter.onViewPaint(filled(40, 30, 0xFF00FF00), {{0, 0, 10, 10}, {20, 0, 5, 5}});
    EXPECT_EQ(adapter.changedRects(), (std::vector<QRect>{QRect(0, 0, 10, 10), QRect(20, 0, 5, 5)}));
    // The rectangle at 2,2 sized 4x4 ends at pixel 5, inside the pending 10x10 one, so the list
    // stays at two entries.
    adapter.onViewPaint(filled(40, 30, 0xFF00FF00), {{2, 2, 4, 4}});
    EXPECT_EQ(adapter.changedRects().size(), 2u) << "a contained rectangle is not added";
    // This one spans x 0 to 29 and y 0 to 9. It swallows the 10x10 rectangle and the one spanning
    // x 20 to 24, so both are replaced by a single entry.
    adapter.onViewPaint(filled(40, 30, 0xFF00FF00), {{0, 0, 30, 10}});
    EXPECT_EQ(adapter.changedRects(), (std::vector<QRect>{QRect(0, 0, 30, 10)})) << "one covering both";
}

TEST(BufferAdapterRects, OnlyChangedRegionsReachTheTarget) {
    BufferAdapter adapter;
    QImage target;
    adapter.onViewPaint(filled(20, 20, 0xFF000000), {});
    adapter.copyTo(target);
    ASSERT_EQ(target.size(), QSize(20, 20));
    target.fill(0xFF123456);  // marks what the next take must leave alone
    // A 2x2 rectangle at 5,5 covers pixels 5 and 6 in each direction, which makes 7,7 the first
    // pixel outside it. The whole source image is red, so a copy that ignored the list would
    // overwrite the marker colour there.
    adapter.onViewPaint(filled(20, 20, 0xFFFF0000), {{5, 5, 2, 2}});
    adapter.copyTo(target);
    EXPECT_EQ(target.pixel(5, 5), 0xFFFF0000u);
    EXPECT_EQ(target.pixel(6, 6), 0xFFFF0000u);
    EXPECT_EQ(target.pixel(7, 7), 0xFF123456u);
    EXPECT_EQ(target.pixel(0, 0), 0xFF123456u);
    EXPECT_TRUE(adapter.changedRects().empty());
}

TEST(BufferAdapterNotify, FirstChangeAfterATakeFiresAtOnceThenAtMostOncePerInterval) {
    {
        CountingAdapter adapter;  // an interval no test run reaches
        // The first paint fires the event. The second paint and the popup move fall within the
        // hour and no take has happened, so they stay silent; the take further down is what lets
        // the next paint fire at once.
        adapter.onViewPaint(filled(4, 4, 0xFF000000), {});
        adapter.onViewPaint(filled(4, 4, 0xFF000000), {});
        adapter.onPopupPosition(1, 1);
        EXPECT_EQ(adapter.events, 1) << "without a take";
        QImage target;
        adapter.copyTo(target);
        adapter.onViewPaint(filled(4, 4, 0xFF000000), {{0, 0, 1, 1}});
        EXPECT_EQ(adapter.events, 2) << "a take between";
    }
    {
        // 40,000 microseconds are 40 ms. No take happens in this block, so only the elapsed
        // interval can let the second event through.
        CountingAdapter adapter(40'000);
        const auto first = std::chrono::steady_clock::now();
        adapter.onViewPaint(filled(4, 4, 0xFF000000), {});
        ASSERT_EQ(adapter.events, 1);
        // Waits out at least the interval, however slow the machine.
        while (std::chrono::steady_clock::now() - first <= std::chrono::milliseconds(40)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        adapter.onViewPaint(filled(4, 4, 0xFF000000), {{0, 0, 1, 1}});
        EXPECT_EQ(adapter.events, 2) << "a paint after the interval";
    }
}

TEST(BufferAdapterPopup, DrawnAtScaledPositionAndHidingMarksItsArea) {
    BufferAdapter adapter;
    QImage target;
    // Only the popup's position is scaled, not its image. Position 10,10 becomes 20,20 in pixels,
    // and the 8x6 image then covers x 20 to 27 and y 20 to 25. The checks probe both inner
    // corners, the pixels just outside, and the unscaled position, which must still show the page.
    adapter.setScale(2.0f);
    adapter.onViewPaint(filled(100, 100, 0xFF000000), {});
    adapter.onPopupPosition(10, 10);
    adapter.onPopupPaint(filled(8, 6, 0xFFFFFFFF));
    adapter.copyTo(target);
    EXPECT_EQ(target.pixel(20, 20), 0xFFFFFFFFu);
    EXPECT_EQ(target.pixel(27, 25), 0xFFFFFFFFu);
    EXPECT_EQ(target.pixel(19, 20), 0xFF000000u);
    EXPECT_EQ(target.pixel(28, 20), 0xFF000000u);
    EXPECT_EQ(target.pixel(10, 10), 0xFF000000u);

    // Hiding drops the popup image and puts the area it covered on the changed list. Without that
    // entry the next take would leave the old popup pixels in the target, since no page paint
    // reports them.
    adapter.onPopupHidden();
    EXPECT_TRUE(adapter.popupImage().isNull());
    EXPECT_EQ(adapter.changedRects(), (std::vector<QRect>{QRect(20, 20, 8, 6)}));
    adapter.copyTo(target);
    EXPECT_EQ(target.pixel(20, 20), 0xFF000000u) << "the page shows again where the popup was";
}

TEST(BufferAdapterStats, TakesCountedWhetherOrNotAnythingIsPending) {
    BufferAdapter adapter;
    ASSERT_TRUE(adapter.startPaintStats());
    // The minimum starts at the largest 32-bit value so that the first take can lower it, whatever
    // its number of paints.
    EXPECT_EQ(adapter.paintStats().minimum, 0xFFFFFFFFu);

    adapter.onViewPaint(filled(4, 4, 0xFF00FF00), {});
    adapter.onViewPaint(filled(4, 4, 0xFF00FF00), {{0, 0, 1, 1}});
    QImage target;
    adapter.copyTo(target);
    // Two paints came before the single take. The take below finds no new paint, which raises the
    // third value from 1 to 2 and lowers the second from 2 to 0.
    EXPECT_EQ((adapter.paintStats()), (PaintStats{2, 2, 1, 2}));

    QImage untouched = filled(3, 3, 0xFF112233);
    adapter.copyTo(untouched);
    EXPECT_EQ(untouched.size(), QSize(3, 3)) << "nothing pending: the target stays";
    EXPECT_EQ(untouched.pixel(0, 0), 0xFF112233u);
    EXPECT_EQ((adapter.paintStats()), (PaintStats{2, 0, 2, 2}));

    EXPECT_FALSE(adapter.startPaintStats());
    EXPECT_EQ(adapter.paintStats().takes, 2u) << "a second start keeps the counts";
    adapter.stopPaintStats();
    adapter.copyTo(target);
    EXPECT_EQ(adapter.paintStats().takes, 2u) << "stopped: no more takes counted";
    // Starting succeeds again only because the stats were stopped before, and this time the
    // counters go back to their defaults.
    EXPECT_TRUE(adapter.startPaintStats());
    EXPECT_EQ((adapter.paintStats()), PaintStats{});
}

TEST(BufferAdapterPixels, BgraBytesReadBackAsTheirColour) {
    // CEF's buffer, little-endian BGRA: blue 0x10, green 0x20, red 0x30, opaque.
    std::vector<uint8_t> buffer(2 * 2 * 4);
    for (size_t i = 0; i < buffer.size(); i += 4) {
        const uint8_t pixel[4] = {0x10, 0x20, 0x30, 0xFF};
        std::memcpy(&buffer[i], pixel, 4);
    }
    // This QImage only wraps the buffer and doesn't copy it. Zeroing the buffer after the paint
    // would therefore show up in the result if the adapter had merely kept a reference to the
    // image.
    const QImage wrapped(buffer.data(), 2, 2, QImage::Format_ARGB32_Premultiplied);
    BufferAdapter adapter;
    adapter.onViewPaint(wrapped, {});
    buffer.assign(buffer.size(), 0);  // the adapter keeps its own copy
    QImage target;
    adapter.copyTo(target);
    EXPECT_EQ(target.pixelColor(1, 1), QColor(0x30, 0x20, 0x10, 0xFF));
}

TEST(BufferAdapterPixels, TranslucentRegionHoldsExactlyTheNewPixels) {
    BufferAdapter adapter;
    QImage target;
    adapter.onViewPaint(filled(10, 10, 0xFFFF0000), {});
    adapter.copyTo(target);
    // Half-transparent green over opaque red tells replacing from blending. Drawn on top, the
    // pixel would become 0xFF7F8000, with red still showing through; copied, it stays exactly as
    // painted, in the adapter's image and in the target.
    const QRgb halfGreen = qRgba(0, 0x80, 0, 0x80);  // premultiplied
    adapter.onViewPaint(filled(10, 10, halfGreen), {{2, 2, 4, 4}});
    EXPECT_EQ(adapter.viewImage().pixel(3, 3), halfGreen);
    adapter.copyTo(target);
    EXPECT_EQ(target.pixel(3, 3), halfGreen);
    EXPECT_EQ(target.pixel(0, 0), 0xFFFF0000u);
}

}  // namespace
