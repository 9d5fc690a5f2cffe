// The window system's answers kept between the game window's events, on a window system made by
// hand and on an X server's.

#include <app/IntervalKeeper.h>
#include <quarn/test/Xvfb.h>
#include <vel/platform/x11/X11Display.h>
#include <view/ZelWindowSystem.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <functional>
#include <map>

namespace {

using namespace AmbrelZel;

uint64_t gNow = 0;
uint64_t fakeClock() { return gNow; }

class CountingWindows final : public WindowSystem {
public:
    bool frame(uintptr_t window, WindowFrame& out) override {
        ++frames[window];
        if (duringAsk) duringAsk();
        out = WindowFrame{};
        out.width = width;
        out.viewable = viewable;
        return window != 0;
    }
    bool hasFocus(uintptr_t window) override {
        ++focusAsks;
        if (duringAsk) duringAsk();
        return focused == window;
    }
    bool focusInProcess() override {
        ++inProcessAsks;
        return ownFocus;
    }
    uintptr_t currentDrawable() override { return 0; }
    // While it cannot answer, its answers are refusals (what a gated connection gives).
    bool answersNow() override { return answering; }

    std::map<uintptr_t, int> frames;
    int focusAsks = 0;
    int inProcessAsks = 0;
    int32_t width = 640;
    bool viewable = true;
    uintptr_t focused = 0;
    bool ownFocus = true;
    bool answering = true;
    std::function<void()> duringAsk;
};

class WindowCache : public ::testing::Test {
protected:
    void SetUp() override {
        gNow = 5'000'000'000;
        SetUptimeSource(fakeClock);
    }
    void TearDown() override { SetUptimeSource(nullptr); }
    int32_t widthOf(uintptr_t window) {
        WindowFrame frame;
        return mCache.frame(window, frame) ? frame.width : -1;
    }
    CountingWindows mInner;
    CachedWindowSystem mCache{mInner};
};

TEST_F(WindowCache, FramesAskOnceUntilAnEventOrASecondPasses) {
    mInner.focused = 7;
    for (int frame = 0; frame < 100; ++frame) {
        EXPECT_EQ(widthOf(7), 640);
        EXPECT_TRUE(mCache.hasFocus(7));
        EXPECT_TRUE(mCache.focusInProcess());
    }
    EXPECT_EQ(mInner.frames[7], 1);
    EXPECT_EQ(mInner.focusAsks, 1);
    EXPECT_EQ(mInner.inProcessAsks, 1);

    // Changes no event told are seen within the second.
    mInner.width = 800;
    mInner.focused = 0;
    gNow += CachedWindowSystem::kCheckNanoseconds - 1;
    EXPECT_EQ(widthOf(7), 640);
    gNow += 1;
    EXPECT_EQ(widthOf(7), 800);
    EXPECT_FALSE(mCache.hasFocus(7));
    EXPECT_EQ(mInner.frames[7], 2);
    EXPECT_EQ(mInner.focusAsks, 2);
}

// Each event asks again only the answers it can change.
TEST_F(WindowCache, EventsAskAgainWhatTheyChange) {
    struct Case {
        int type;
        int frames;
        int focus;
    };
    const Case cases[] = {
            {ConfigureNotify, 2, 1}, {MapNotify, 2, 1},     {UnmapNotify, 2, 1},      {ReparentNotify, 2, 1},
            {PropertyNotify, 2, 1},  {DestroyNotify, 2, 1}, {VisibilityNotify, 2, 1}, {FocusIn, 1, 2},
            {FocusOut, 1, 2},        {Expose, 1, 1},        {KeyPress, 1, 1},         {MotionNotify, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CountingWindows inner;
        CachedWindowSystem cache(inner);
        WindowFrame frame;
        cache.frame(7, frame);
        cache.hasFocus(7);
        cache.focusInProcess();
        cache.eventOfGameWindow(c.type);
        cache.frame(7, frame);
        cache.hasFocus(7);
        cache.focusInProcess();
        EXPECT_EQ(inner.frames[7], c.frames);
        EXPECT_EQ(inner.focusAsks, c.focus);
        EXPECT_EQ(inner.inProcessAsks, c.focus);
    }
}

// A window mapped inside a frame a manager maps later becomes viewable without an event of its own
// structure: it is asked again within frames at first, the waits doubling up to a second (a
// minimised game drawing on asks about once a second, not at each frame), then kept once viewable.
// While the system cannot answer, its last answer stands.
TEST_F(WindowCache, AWindowThatIsNotViewableIsAskedAgainAtWaitsGrowingToASecond) {
    mInner.viewable = false;
    WindowFrame frame;
    // Ten seconds of frames 16 ms apart.
    constexpr uint64_t kFrame = 16'000'000;
    int firstSecond = 0;
    for (int i = 0; i < 625; ++i) {
        ASSERT_TRUE(mCache.frame(7, frame));
        EXPECT_FALSE(frame.viewable);
        if (i == 62) firstSecond = mInner.frames[7];
        gNow += kFrame;
    }
    EXPECT_GE(firstSecond, 6);
    EXPECT_LE(mInner.frames[7], firstSecond + 10);
    const int asked = mInner.frames[7];
    mInner.answering = false;
    gNow += 2 * CachedWindowSystem::kCheckNanoseconds;
    ASSERT_TRUE(mCache.frame(7, frame));
    EXPECT_FALSE(frame.viewable);
    EXPECT_EQ(mInner.frames[7], asked);

    mInner.answering = true;
    mInner.viewable = true;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(mCache.frame(7, frame));
        EXPECT_TRUE(frame.viewable);
    }
    EXPECT_EQ(mInner.frames[7], asked + 1);
    // Hidden again (an event told), its waits start anew.
    mInner.viewable = false;
    mCache.geometryChanged();
    ASSERT_TRUE(mCache.frame(7, frame));
    gNow += kFrame;
    ASSERT_TRUE(mCache.frame(7, frame));
    EXPECT_EQ(mInner.frames[7], asked + 3);
}

// A window hidden long and still not viewable after its MapNotify (its frame mapped later) is
// asked again within frames, not after the second its long hiding earned.
TEST_F(WindowCache, AnEventOfAWindowHiddenLongStartsItsWaitsAnew) {
    mInner.viewable = false;
    WindowFrame frame;
    constexpr uint64_t kFrame = 16'000'000;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(mCache.frame(7, frame));
        gNow += kFrame;
    }
    mCache.eventOfGameWindow(MapNotify);
    ASSERT_TRUE(mCache.frame(7, frame));
    EXPECT_FALSE(frame.viewable);
    const int asked = mInner.frames[7];
    mInner.viewable = true;
    gNow += kFrame;
    ASSERT_TRUE(mCache.frame(7, frame));
    gNow += kFrame;
    ASSERT_TRUE(mCache.frame(7, frame));
    EXPECT_TRUE(frame.viewable);
    EXPECT_GT(mInner.frames[7], asked);
}

// An event that comes while the server is asked may describe a change the answer missed.
TEST_F(WindowCache, AnAnswerAskedAcrossAnEventIsNotKept) {
    mInner.duringAsk = [this] {
        mInner.duringAsk = nullptr;
        mCache.geometryChanged();
        mCache.focusChanged();
    };
    widthOf(7);
    widthOf(7);
    EXPECT_EQ(mInner.frames[7], 2);
    widthOf(7);
    EXPECT_EQ(mInner.frames[7], 2);
}

// While the server serves only the game's grabbing connection: the last answers stand past their
// second, and a refusal meanwhile is not kept as the server's answer.
TEST_F(WindowCache, WhileTheSystemCannotAnswerTheLastAnswersStandAndNoRefusalIsKept) {
    mInner.focused = 7;
    EXPECT_EQ(widthOf(7), 640);
    EXPECT_TRUE(mCache.hasFocus(7));
    EXPECT_TRUE(mCache.focusInProcess());
    mInner.answering = false;
    mInner.width = 800;
    gNow += 3 * CachedWindowSystem::kCheckNanoseconds;
    mCache.geometryChanged();
    EXPECT_EQ(widthOf(7), 640);
    EXPECT_TRUE(mCache.hasFocus(7));
    EXPECT_TRUE(mCache.focusInProcess());
    EXPECT_EQ(mInner.frames[7], 1);
    EXPECT_EQ(mInner.focusAsks, 1);
    EXPECT_EQ(mInner.inProcessAsks, 1);

    // A window never answered for is asked (the answer is the refusal), and that is not kept.
    mInner.duringAsk = [&] { mInner.width = -1; };
    widthOf(9);
    mInner.duringAsk = nullptr;
    mInner.width = 1024;
    mInner.answering = true;
    EXPECT_EQ(widthOf(9), 1024);
    EXPECT_EQ(widthOf(7), 1024);
    EXPECT_EQ(mInner.frames[9], 2);
}

// An ask that the system stopped answering during is not kept either.
TEST_F(WindowCache, AnAnswerAskedWhileTheSystemStoppedAnsweringIsNotKept) {
    mInner.duringAsk = [&] { mInner.answering = false; };
    EXPECT_EQ(widthOf(7), 640);
    mInner.duringAsk = nullptr;
    mInner.answering = true;
    EXPECT_EQ(widthOf(7), 640);
    EXPECT_EQ(mInner.frames[7], 2);
}

TEST_F(WindowCache, WindowsAreKeptApartAndTheOldestGivesWay) {
    mInner.focused = 2;
    for (uintptr_t window = 1; window <= 4; ++window) {
        gNow += 1;
        widthOf(window);
        EXPECT_EQ(mCache.hasFocus(window), window == 2);
    }
    for (uintptr_t window = 1; window <= 4; ++window) widthOf(window);
    for (uintptr_t window = 1; window <= 4; ++window) EXPECT_EQ(mInner.frames[window], 1) << window;
    EXPECT_EQ(mInner.focusAsks, 4);
    // A fifth takes the place of the first.
    gNow += 1;
    widthOf(5);
    widthOf(1);
    EXPECT_EQ(mInner.frames[1], 2);
    // Absent windows are kept as absent.
    EXPECT_EQ(widthOf(0), -1);
    EXPECT_EQ(widthOf(0), -1);
    EXPECT_EQ(mInner.frames[0], 1);
}

// The X server's window system: frames after the first send no request on the overlay's
// connection; a configure event of the game's window brings its new size at the next one.
TEST(WindowCacheXvfb, RepeatedFramesSendTheServerNothing) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off, "-screen 0 1280x800x24");
    gNow = 5'000'000'000;
    SetUptimeSource(fakeClock);
    SetWindowSystem(nullptr);
    Display* game = XOpenDisplay(nullptr);
    ASSERT_NE(game, nullptr);
    const Window window =
            XCreateSimpleWindow(game, DefaultRootWindow(game), 10, 20, 300, 200, 0, 0, BlackPixel(game, 0));
    XMapWindow(game, window);
    XSync(game, False);
    auto serial = [] {
        vel::platform::x11::DisplayLock lock;
        return lock.display() != nullptr ? NextRequest(lock.display()) : 0;
    };
    WindowSystem& system = windowSystem();
    cachedWindowSystem().forget();
    WindowFrame frame;
    ASSERT_TRUE(system.frame(window, frame));
    EXPECT_EQ(frame.width, 300);
    system.hasFocus(window);
    system.focusInProcess();
    const unsigned long first = serial();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(system.frame(window, frame));
        system.hasFocus(window);
        system.focusInProcess();
    }
    EXPECT_EQ(serial(), first);

    XResizeWindow(game, window, 500, 400);
    XSync(game, False);
    NoteGameWindowEvent(ConfigureNotify);
    ASSERT_TRUE(system.frame(window, frame));
    EXPECT_EQ(frame.width, 500);
    EXPECT_EQ(frame.height, 400);
    EXPECT_GT(serial(), first);
    XCloseDisplay(game);
    SetUptimeSource(nullptr);
}

// A game's window unmapped by another client (a manager minimising it) while the game draws on:
// ten seconds of frames ask the server about it about once a second, not at each frame, and once
// it is mapped again (its event told) the next frame finds it viewable.
TEST(WindowCacheXvfb, FramesOfAnUnmappedWindowAskTheServerAboutOnceASecond) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off, "-screen 0 1280x800x24");
    gNow = 5'000'000'000;
    SetUptimeSource(fakeClock);
    SetWindowSystem(nullptr);
    Display* game = XOpenDisplay(nullptr);
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(game, nullptr);
    ASSERT_NE(other, nullptr);
    const Window window =
            XCreateSimpleWindow(game, DefaultRootWindow(game), 10, 20, 300, 200, 0, 0, BlackPixel(game, 0));
    XMapWindow(game, window);
    XSync(game, False);
    auto serial = [] {
        vel::platform::x11::DisplayLock lock;
        return lock.display() != nullptr ? NextRequest(lock.display()) : 0;
    };
    WindowSystem& system = windowSystem();
    cachedWindowSystem().forget();
    WindowFrame frame;
    ASSERT_TRUE(system.frame(window, frame));
    ASSERT_TRUE(frame.viewable);

    XUnmapWindow(other, window);
    XSync(other, False);
    NoteGameWindowEvent(UnmapNotify);
    const unsigned long before = serial();
    ASSERT_TRUE(system.frame(window, frame));
    EXPECT_FALSE(frame.viewable);
    const unsigned long perAsk = serial() - before;
    ASSERT_GT(perAsk, 0u);
    for (int i = 0; i < 625; ++i) {
        gNow += 16'000'000;
        ASSERT_TRUE(system.frame(window, frame));
        EXPECT_FALSE(frame.viewable);
    }
    const unsigned long asks = (serial() - before) / perAsk;
    EXPECT_LE(asks, 20u) << perAsk << " requests an ask";

    XMapWindow(other, window);
    XSync(other, False);
    NoteGameWindowEvent(MapNotify);
    ASSERT_TRUE(system.frame(window, frame));
    EXPECT_TRUE(frame.viewable);
    XCloseDisplay(other);
    XCloseDisplay(game);
    SetUptimeSource(nullptr);
}

// A game's window mapped inside a manager's frame that is not yet mapped: once the frame is mapped
// (an event of the frame's, not of the window's), the next frame finds the window viewable, within
// the same second.
TEST(WindowCacheXvfb, AWindowIsViewableAtTheFrameAfterItsFrameIsMapped) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off, "-screen 0 1280x800x24");
    gNow = 5'000'000'000;
    SetUptimeSource(fakeClock);
    SetWindowSystem(nullptr);
    Display* manager = XOpenDisplay(nullptr);
    Display* game = XOpenDisplay(nullptr);
    ASSERT_NE(manager, nullptr);
    ASSERT_NE(game, nullptr);
    const Window frameWindow =
            XCreateSimpleWindow(manager, DefaultRootWindow(manager), 0, 0, 320, 240, 0, 0, BlackPixel(manager, 0));
    XSync(manager, False);
    const Window window = XCreateSimpleWindow(game, frameWindow, 0, 20, 300, 200, 0, 0, BlackPixel(game, 0));
    XMapWindow(game, window);
    XSync(game, False);
    WindowSystem& system = windowSystem();
    cachedWindowSystem().forget();
    WindowFrame frame;
    ASSERT_TRUE(system.frame(window, frame));
    EXPECT_FALSE(frame.viewable);

    XMapWindow(manager, frameWindow);
    XSync(manager, False);
    ASSERT_TRUE(system.frame(window, frame));
    EXPECT_TRUE(frame.viewable);
    EXPECT_EQ(frame.width, 300);
    XCloseDisplay(game);
    XCloseDisplay(manager);
    SetUptimeSource(nullptr);
}

}  // namespace
