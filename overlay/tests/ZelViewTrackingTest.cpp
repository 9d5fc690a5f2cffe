// The game's view as the view tracking reports it, on a window system made by hand.

#include <input/ZelInput.h>
#include <view/ZelViewTracking.h>
#include <view/ZelWindowSystem.h>

#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace {

using namespace AmbrelZel;

// Answers the window queries from plain fields that a test sets before it calls the tracking code,
// so no display server is needed. Window 0 stands for none: with no drawable current, the tracking
// has nothing to report.
class FakeWindows final : public WindowSystem {
public:
    // An id with no entry fails and leaves out untouched; find is used because operator[] would
    // add the window and make it known.
    bool frame(uintptr_t window, WindowFrame& out) override {
        const auto found = frames.find(window);
        if (found == frames.end()) return false;
        out = found->second;
        return true;
    }
    // With focused at its default of 0, this is true for window 0, so a caller has to rule out a
    // null window before asking.
    bool hasFocus(uintptr_t window) override { return focused == window; }
    bool focusInProcess() override { return ownFocus; }
    uintptr_t currentDrawable() override { return current; }

    std::map<uintptr_t, WindowFrame> frames;
    uintptr_t focused = 0;
    bool ownFocus = true;
    uintptr_t current = 0;
};

using Reported = std::tuple<int, int, int, int, int, int, bool, bool, bool, float>;
// Kept at file scope because report is a free function with no object to write to; SetUp empties
// it so that no test sees another's entries.
std::vector<Reported> gReported;
void report(int x, int y, int width, int height, int left, int top, bool isMain, bool isKey, bool fullScreen,
            float scale) {
    gReported.emplace_back(x, y, width, height, left, top, isMain, isKey, fullScreen, scale);
}

// A visible window below a top level on a 1920 x 1080 screen. It leaves fullScreenState at its
// default, so a test that needs the state sets it afterwards.
WindowFrame frame(int left, int top, int width, int height) {
    WindowFrame f;
    f.left = left;
    f.top = top;
    f.width = width;
    f.height = height;
    f.screenWidth = 1920;
    f.screenHeight = 1080;
    f.viewable = true;
    f.hasTopLevel = true;
    return f;
}

class ViewTracking : public ::testing::Test {
protected:
    void SetUp() override {
        SetWindowSystem(&mWindows);
        gReported.clear();
        SetupRenderHooks(report, nullptr);
        EnableRenderHooks(true);
    }
    // The hooks, main window, override and window system outlive a test, so each is put back here.
    // The window system pointer must be cleared before mWindows is destroyed with the fixture.
    void TearDown() override {
        EnableRenderHooks(false);
        CleanupRenderHooks();
        SetMainZelWindow(nullptr);
        SetFrontProcessOverride(-1);
        SetWindowSystem(nullptr);
    }
    FakeWindows mWindows;
};

TEST_F(ViewTracking, ThePresentedDrawableIsReportedInBothConventions) {
    // 800 x 600 with its top-left corner at (200, 150) of a 1920 x 1080 screen: its bottom-left
    // corner is 1080 - 750 = 330 above the bottom.
    mWindows.frames[7] = frame(200, 150, 800, 600);
    mWindows.focused = 7;
    ReportPresentedDrawable(7);
    ASSERT_EQ(gReported.size(), 1u);
    EXPECT_EQ(gReported[0], Reported(200, 330, 800, 600, 200, 150, true, true, false, 1.0f));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(GetMainZelWindow()), 7u);
    EXPECT_TRUE(MainZelWindowHasFocus(true));
    EXPECT_TRUE(MainZelWindowHasFocus(false));

    // Not focused, not below a top level.
    mWindows.focused = 9;
    // hasTopLevel decides the isMain flag (element 6) and the focus decides isKey (element 7), so
    // both turn false.
    mWindows.frames[7].hasTopLevel = false;
    ReportPresentedDrawable(7);
    ASSERT_EQ(gReported.size(), 2u);
    EXPECT_FALSE(std::get<6>(gReported[1]));
    EXPECT_FALSE(std::get<7>(gReported[1]));
    EXPECT_FALSE(MainZelWindowHasFocus(false));
}

TEST_F(ViewTracking, NothingIsReportedForAHiddenOrUnknownDrawableOrWhileDisabled) {
    mWindows.frames[7] = frame(0, 0, 640, 480);
    mWindows.frames[7].viewable = false;
    // A stale main window is planted before each report, so the null that follows proves that the
    // failed report cleared it.
    SetMainZelWindow(reinterpret_cast<void*>(uintptr_t{5}));
    ReportPresentedDrawable(7);
    EXPECT_EQ(GetMainZelWindow(), nullptr);
    SetMainZelWindow(reinterpret_cast<void*>(uintptr_t{5}));
    ReportPresentedDrawable(8);
    EXPECT_EQ(GetMainZelWindow(), nullptr);
    EXPECT_TRUE(gReported.empty());
    // The fake would say yes for window 0 here, so the false comes from there being no main
    // window.
    EXPECT_FALSE(MainZelWindowHasFocus(false));

    mWindows.frames[7].viewable = true;
    EnableRenderHooks(false);
    ReportPresentedDrawable(7);
    EXPECT_TRUE(gReported.empty());
    EXPECT_EQ(GetMainZelWindow(), nullptr);
}

TEST_F(ViewTracking, FullScreenByStateOrBySizeAndATallerViewIsCutToTheScreen) {
    struct Case {
        WindowFrame frame;
        bool state;
        Reported expected;
    };
    const Case cases[] = {
            // The window manager's state.
            {frame(0, 0, 1280, 1024), true, Reported(0, 56, 1280, 1024, 0, 0, true, false, true, 1.0f)},
            // The size of the screen, no state.
            {frame(0, 0, 1920, 1080), false, Reported(0, 0, 1920, 1080, 0, 0, true, false, true, 1.0f)},
            // Full screen and taller than the screen: the screen's height, and a top of -y.
            {frame(0, -20, 1920, 1200), true, Reported(0, -100, 1920, 1080, 0, 100, true, false, true, 1.0f)},
            // Taller, but not full screen: as it is.
            {frame(0, -20, 1900, 1200), false, Reported(0, -100, 1900, 1200, 0, -20, true, false, false, 1.0f)},
    };
    for (const Case& c : cases) {
        gReported.clear();
        mWindows.frames[3] = c.frame;
        // Set after the copy, which would otherwise overwrite it with the frame's default.
        mWindows.frames[3].fullScreenState = c.state;
        ReportPresentedDrawable(3);
        ASSERT_EQ(gReported.size(), 1u);
        EXPECT_EQ(gReported[0], c.expected);
    }
}

TEST_F(ViewTracking, TheCurrentDrawableIsFoundWithoutAPresentedFrame) {
    mWindows.frames[4] = frame(10, 20, 300, 200);
    ExtractCGLContextViewProperties(nullptr, report);
    EXPECT_TRUE(gReported.empty());
    mWindows.current = 4;
    ExtractCGLContextViewProperties(nullptr, report);
    ASSERT_EQ(gReported.size(), 1u);
    // The bottom-left y is 1080 - (20 + 200) = 860. Window 4 is not the focused one, so isKey is
    // false.
    EXPECT_EQ(gReported[0], Reported(10, 860, 300, 200, 10, 20, true, false, false, 1.0f));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(GetMainZelWindow()), 4u);
}

TEST_F(ViewTracking, ContentAreaAndFrontProcess) {
    mWindows.frames[6] = frame(0, 0, 640, 480);
    void* window = reinterpret_cast<void*>(uintptr_t{6});
    // The four numbers are edges, not a size: 650 - 10 = 640 and 500 - 20 = 480 match the frame
    // although its corner is at (0, 0), so position does not count.
    EXPECT_TRUE(IsWindowContentAreaEqual(window, 10, 20, 650, 500));
    EXPECT_FALSE(IsWindowContentAreaEqual(window, 0, 0, 640, 481));
    // A window that is not there has an empty content area.
    EXPECT_TRUE(IsWindowContentAreaEqual(nullptr, 5, 5, 5, 5));
    EXPECT_FALSE(IsWindowContentAreaEqual(nullptr, 0, 0, 640, 480));
    EXPECT_FALSE(IsWindowContentAreaEqual(reinterpret_cast<void*>(uintptr_t{99}), 0, 0, 640, 480));

    EXPECT_TRUE(IsFrontProcess());
    mWindows.ownFocus = false;
    EXPECT_FALSE(IsFrontProcess());
    // The override wins over the window system's answer, which is still false; TearDown's -1 lifts
    // it again.
    SetFrontProcessOverride(1);
    EXPECT_TRUE(IsFrontProcess());
}

}  // namespace
