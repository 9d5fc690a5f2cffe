/*
 * Checks RenderHandler between the two sides it connects: the cefstandin browser that asks for
 * geometry and delivers paints, and the BufferAdapter that receives them. Requests made through
 * cefstandin are answered only when the queued UI tasks run, so those tests call pump before they
 * look at results; the other tests call the handler directly. RecordingAdapter keeps what reached
 * the buffer, and hostCalls what went back to the browser. The scale test runs its body in a
 * second process, because the scale must be set before the application starts.
 */
#include <vel/services/cefQtUtils/BufferAdapter.h>
#include <vel/services/cefQtUtils/RenderHandler.h>

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <cef/CefPageHandlers.h>
#include <cef/CefRequestContext.h>
#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using vel::LogSeverity;
using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;
using vel::services::cefQtUtils::BufferAdapter;
using vel::services::cefQtUtils::RenderHandler;

// Why the copy on Xvfb skips under ThreadSanitizer (the skip comes before the copy starts).
constexpr char kXcbThreads[] = "on Xvfb, Qt's X event reader thread hands it data through locks it cannot see";

// Records what the handler hands the buffer.
class RecordingAdapter : public BufferAdapter {
public:
    // Records first, then calls the base class, so the buffer still does its real work. constBits
    // gives the address of the image's data without detaching it, which lets a test compare it
    // with the memory it passed in.
    void onViewPaint(const QImage& image, const std::vector<CefRect>& rects) override {
        calls.push_back("view");
        bits = image.constBits();
        format = image.format();
        size = image.size();
        lastRects = rects;
        BufferAdapter::onViewPaint(image, rects);
    }
    void onPopupPaint(const QImage& image) override {
        calls.push_back("popup");
        bits = image.constBits();
        BufferAdapter::onPopupPaint(image);
    }
    // Position and hidden are recorded without calling the base class, so the buffer's own popup
    // state does not follow them here.
    void onPopupPosition(int x, int y) override {
        calls.push_back("position " + std::to_string(x) + "," + std::to_string(y));
    }
    void onPopupHidden() override { calls.push_back("hidden"); }

    std::vector<std::string> calls;
    // For comparing addresses only: the pixels belong to whoever delivered the paint and may be
    // gone by the time a test looks.
    const uchar* bits = nullptr;
    // Format, size and lastRects are set by view paints alone; after a popup paint they still
    // describe the last view.
    QImage::Format format = QImage::Format_Invalid;
    QSize size;
    std::vector<CefRect> lastRects;
};

// Does nothing with the events; a test needs only an object whose identity it can compare.
class TestAccessibility : public CefAccessibilityHandler {
public:
    void OnAccessibilityTreeChange(CefRefPtr<CefValue>) override {}
    void OnAccessibilityLocationChange(CefRefPtr<CefValue>) override {}
    IMPLEMENT_REFCOUNTING(TestAccessibility);
};

// Counts over the whole list since the last clearHostCalls, so results within a test add up: a
// count that stays at 1 after a second action means that action made no such call.
size_t countCalls(const std::string& name) {
    const auto calls = cefstandin::hostCalls();
    return static_cast<size_t>(
            std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.call == name; }));
}

// The handler is built with raw pointers to adapter and item, so both have to outlive it. The
// adapter does so as a member declared before it, the item through the order in TearDown.
class RenderHandlers : public Quarn::Test::QtGuiTest {
protected:
    void SetUp() override {
        QtGuiTest::SetUp();
        cefstandin::reset();
        // The list is reached through free functions and not owned by the fixture, so calls left
        // by an earlier test would be counted in this one.
        cefstandin::clearHostCalls();
        browser = cefstandin::createBrowser(nullptr);
        item = std::make_unique<QQuickItem>();
        handler = new RenderHandler(&adapter, item.get(), nullptr);
    }
    void TearDown() override {
        // Released before the item it was given a raw pointer to.
        handler = nullptr;
        item.reset();
        cefstandin::clearHostCalls();
    }

    // Runs the UI tasks queued so far.
    static void pump() { CefDoMessageLoopWork(); }

    RecordingServices services;
    AssertRecorder asserts;
    RecordingAdapter adapter;
    std::unique_ptr<QQuickItem> item;
    CefRefPtr<CefBrowser> browser;
    CefRefPtr<RenderHandler> handler;
};

TEST_F(RenderHandlers, ViewRectTruncatesAndNeverReportsAnEmptyView) {
    struct Case {
        QRectF geometry;
        CefRect expected;
    };
    // Sizes are cut to whole numbers before the check for emptiness: 800.7 x 600.2 gives 800 x
    // 600, while 0.9 becomes 0. One side below 1 replaces both, so 0.9 x 10 gives 123 x 123 and
    // not 123 x 10.
    const Case cases[] = {
            {{0, 0, 0, 50}, {0, 0, 123, 123}},
            {{0, 0, 50, -4}, {0, 0, 123, 123}},
            {{0, 0, 800.7, 600.2}, {0, 0, 800, 600}},
            {{0, 0, 0.9, 10}, {0, 0, 123, 123}},
    };
    for (const Case& c : cases) {
        item->setSize(c.geometry.size());
        // Starts with a value no case expects, so an answer that never arrives fails the
        // comparison.
        CefRect rect{7, 7, 7, 7};
        cefstandin::askViewRect(handler, browser, [&](CefRect r) { rect = r; });
        pump();
        EXPECT_EQ(rect, c.expected) << c.geometry.width() << " x " << c.geometry.height();
    }
}

TEST_F(RenderHandlers, ScreenInfoSetsOnlyScaleAndDepth) {
    CefScreenInfo given;
    // Each given value differs from the expected answer or must come back as it was. The item is
    // in no window, so scale 3 becomes 1 and depth 8 becomes 0, while the 5 and both rectangles
    // pass through.
    given.device_scale_factor = 3.0f;
    given.depth = 8;
    given.depth_per_component = 5;
    given.rect = {1, 2, 300, 400};
    given.available_rect = {1, 22, 300, 380};
    bool filled = false;
    CefScreenInfo answer;
    cefstandin::askScreenInfo(handler, browser, given, [&](bool f, CefScreenInfo info) {
        filled = f;
        answer = info;
    });
    pump();
    EXPECT_TRUE(filled);
    EXPECT_EQ(answer.device_scale_factor, 1.0f);
    EXPECT_EQ(answer.depth, 0);
    EXPECT_EQ(answer.depth_per_component, 5);
    EXPECT_EQ(answer.rect, given.rect);
    EXPECT_EQ(answer.available_rect, given.available_rect);
}

TEST_F(RenderHandlers, PaintsWrapTheBufferAndGoToViewOrPopup) {
    // Width 4 by height 3 at 4 bytes a pixel, 48 bytes in all. The same buffer is large enough for
    // the 2 x 2 popup, which needs 16.
    std::vector<uint8_t> pixels(4 * 3 * 4, 0xFF);
    const std::vector<CefRect> rects = {{0, 0, 2, 2}, {1, 1, 1, 1}};
    handler->OnPaint(browser, PET_VIEW, rects, pixels.data(), 4, 3);
    EXPECT_EQ(adapter.bits, pixels.data()) << "no copy on the way in";
    EXPECT_EQ(adapter.format, QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(adapter.size, QSize(4, 3));
    EXPECT_EQ(adapter.lastRects, rects);

    handler->OnPaint(browser, PET_POPUP, {}, pixels.data(), 2, 2);
    // 7 is not a valid type. The paint is reported through the assert and still goes on as a view
    // paint, hence the second "view" in the list below.
    handler->OnPaint(browser, static_cast<cef_paint_element_type_t>(7), {}, pixels.data(), 4, 3);
    EXPECT_EQ(adapter.calls, (std::vector<std::string>{"view", "popup", "view"}));
    const auto reports = asserts.reports();
    // Three paints, one report: the valid view and popup types must not raise it.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Error);
    EXPECT_EQ(reports[0].condition, "isValid(type)");
    EXPECT_EQ(reports[0].message, "Unknown PaintElementType");
    EXPECT_EQ(reports[0].function, "OnPaint");

    // Through the browser's UI thread, with pixels the stand-in holds.
    cefstandin::deliverPaint(handler, browser, PET_POPUP, {}, std::vector<uint8_t>(2 * 2 * 4, 0x80), 2, 2);
    pump();
    EXPECT_EQ(adapter.calls.back(), "popup");
    // The image is there because the recording override passes the popup on to the base class.
    EXPECT_EQ(adapter.popupImage().size(), QSize(2, 2));
}

TEST_F(RenderHandlers, PopupHiddenAndPositionReachTheBufferShownDoesNot) {
    // Three deliveries lead to two calls. Showing adds none, and of the rectangle only the corner
    // 15,25 is passed in the position call, not the size 100 x 80.
    cefstandin::deliverPopupShow(handler, browser, true);
    cefstandin::deliverPopupSize(handler, browser, {15, 25, 100, 80});
    cefstandin::deliverPopupShow(handler, browser, false);
    pump();
    EXPECT_EQ(adapter.calls, (std::vector<std::string>{"position 15,25", "hidden"}));
}

TEST_F(RenderHandlers, AccessibilityHandlerIsTheOneGiven) {
    EXPECT_FALSE(handler->GetAccessibilityHandler()) << "accessibility off";
    CefRefPtr<CefAccessibilityHandler> accessibility = new TestAccessibility;
    CefRefPtr<RenderHandler> withAccessibility = new RenderHandler(&adapter, item.get(), accessibility);
    EXPECT_EQ(withAccessibility->GetAccessibilityHandler(), accessibility);
}

TEST(RenderHandlerScale, ChangesBeyondFloatEpsilonOnly) {
    struct Case {
        float before;
        float now;
        bool changed;
    };
    // Floats just above 1 are about 1.19e-7 apart, so 1.0f + 1e-8f rounds back to 1.0f and counts
    // as unchanged. 1.000001f lies about 9.5e-7 above 1, several steps away, and counts as
    // changed. The pair 2 to 1 shows that a drop counts as well as a rise.
    const Case cases[] = {
            {1.0f, 1.0f, false}, {1.0f, 1.0f + 1e-8f, false}, {1.0f, 1.000001f, true},
            {1.0f, 2.0f, true},  {2.0f, 1.0f, true},          {1.5f, 1.5f, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vel::services::cefQtUtils::detail::scaleChanged(c.before, c.now), c.changed)
                << c.before << " -> " << c.now;
    }
}

TEST_F(RenderHandlers, ScreenChangeNotifiesTheBrowserOnce) {
    // The scale factor is read when the application starts: the test runs again with it set,
    // on a display of its own.
    if (!Quarn::Test::InRerun()) {
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kXcbThreads);
        QUARN_REQUIRE_TOOL("xvfb-run");
        std::vector<std::string> wrapper{"env", "QT_SCALE_FACTOR=2"};
        const std::vector<std::string> xvfb = Quarn::Test::xvfbWrapper(Quarn::Test::XvfbGl::Off);
        // env comes first, so the variable is inherited by the Xvfb wrapper and, through it, by
        // the test it starts.
        wrapper.insert(wrapper.end(), xvfb.begin(), xvfb.end());
        QUARN_RERUN_THROUGH(wrapper);
        return;
    }
    handler->updateScreenInfo(browser);
    EXPECT_EQ(countCalls("NotifyScreenInfoChanged"), 0u) << "no window yet";

    QQuickWindow window;
    // Gives the item a window, and with it a screen to read scale and depth from.
    item->setParentItem(window.contentItem());
    ASSERT_EQ(item->window(), &window);
    handler->updateScreenInfo(browser);
    EXPECT_EQ(countCalls("NotifyScreenInfoChanged"), 1u);
    const auto lines = services.logger.lines();
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const auto& line) {
        return line.severity == LogSeverity::DEBUG && line.message == "Screen dpi: [1] -> [2]";
    });
    EXPECT_TRUE(logged);
    EXPECT_EQ(adapter.scale(), 2.0f);
    CefScreenInfo info;
    EXPECT_TRUE(handler->GetScreenInfo(browser, info));
    EXPECT_EQ(info.device_scale_factor, 2.0f);
    // With a window the depth is that of its screen, not the 0 answered without one.
    EXPECT_EQ(info.depth, window.screen()->depth());

    // The scale is already 2, so nothing has changed and the total stays at 1.
    handler->updateScreenInfo(browser);
    EXPECT_EQ(countCalls("NotifyScreenInfoChanged"), 1u) << "same display";
    // No expectation follows: with a null browser the call only has to return.
    handler->updateScreenInfo(nullptr);
    // The window is a local and ends before the item, which the fixture owns until TearDown.
    item->setParentItem(nullptr);
}

}  // namespace
