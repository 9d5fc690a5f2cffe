/*
 * Drives the overlay's window governor, window animations, log texts and surface base class with
 * made-up frame times instead of a real renderer. The fixture sends frames to the governor, which
 * passes them to its windows; their surfaces come from a factory that records calls in gEvents,
 * and the tests read that list or the windows' own state. An animated case switches the overlay
 * on, runs a frame, creates a window, gives it its open and close sets, updates it with pixels,
 * then steps time. The governor, gEvents and gIsZelAPIInUse outlive each test, so setup and
 * teardown put them back.
 */
#include <api/ZelAPI.h>
#include <app/ZelApplication.h>
#include <logger/ZelLogger.h>
#include <opengl/OGLHook.h>
#include <window/ZelWindowGovernor.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The application's debug state, set here as its hot keys would.
struct ZelApplicationTestPeer {
    static void setAnimationSpeed(ZelApplication& application, float speed) { application.mAnimationSpeed = speed; }
    static void setDumpRequest(ZelApplication& application, bool on) { application.mDumpTexturesRequested = on; }
};

namespace {

// What the surfaces saw, in order: one entry per call.
struct Event {
    std::string what;  // "render", "dump", "dealloc", "delete"
    uint32_t id = 0;
    int32_t x = 0, y = 0, width = 0, height = 0, alpha = 0;
};
// Teardown also releases surfaces and so adds entries here; SetUp empties the list before a test
// looks at it.
std::vector<Event> gEvents;

// Stands in for a drawing surface and notes the calls made on it. It doesn't own its window, and
// even the destructor reads the window's id, so the window must still exist while its surface is
// deleted.
class RecordingSurface : public ZelSurface {
public:
    explicit RecordingSurface(ZelWindow* window) : mWindow(window) {}
    ~RecordingSurface() override { gEvents.push_back({"delete", mWindow->id()}); }
    void dealloc(void*) override { gEvents.push_back({"dealloc", mWindow->id()}); }
    void render(void*) override {
        const WindowAnimProperties& current = mWindow->current();
        // Position is taken from x() and y(), not from current(): the two differ while a window is
        // kept centred, and the tests need the place where it was really drawn.
        gEvents.push_back(
                {"render", mWindow->id(), mWindow->x(), mWindow->y(), current[WIDTH], current[HEIGHT], current[ALPHA]});
    }
    void dumpBitmap(void*) override { gEvents.push_back({"dump", mWindow->id()}); }
    void dumpInfo(char* buffer, uint64_t size) override {
        // The log test counts this text to prove that the statistics asked the surface for its
        // description.
        std::snprintf(buffer, size, "recording %d", static_cast<int>(mWindow->id()));
    }
    bool isValid() const override { return true; }
    void update(void*, uint8_t, int32_t, int32_t, const uint8_t*, int32_t, uint32_t) override {}

private:
    ZelWindow* mWindow;
};

// The callback renderer's surface; kinds without one get none.
ZelSurface* RecordingFactory(TelemetryRenderer renderer, void*, ZelWindow* window) {
    // The caller takes over the new surface; a null result leaves the window without one, which
    // the tests of DX9 and Metal windows rely on.
    return renderer == TelemetryRenderer::Callback ? new RecordingSurface(window) : nullptr;
}

// The last four numbers matter to the Bezier test alone; the other curves leave them at 0.
AnimCurve Curve(int32_t type, float ms, float a = 0, float b = 0, float c = 0, float d = 0) {
    return {type, ms, a, b, c, d};
}

// Builds one animation set. Properties missing from the curve list keep a default curve, so they
// don't move gradually: they stand at their target at once.
AnimPropertySet Set(uint32_t refs, WindowAnimProperties values, std::vector<std::pair<int, AnimCurve>> curves) {
    AnimPropertySet set;
    set.ValueReferences = refs;
    set.values = values;
    for (const auto& [index, curve] : curves) set.curves[index] = curve;
    return set;
}

// The same 64 bytes go with each update whatever size the window claims, because the recording
// surface never reads them.
const std::vector<uint8_t> kPixels(64, 0xAB);
// Tests pass 0x1F for the same update without new pixels, which leaves out bit 0x20.
constexpr uint32_t kAll = 0x3F;  // position, size, alpha and pixels
const TelemetryRenderer kCallback = TelemetryRenderer::Callback;

// A file that doesn't exist yet reads as an empty string, so a test can poll for the log before
// the logger has created it.
std::string ReadIfThere(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the ids in drawing order, lowest window first. It covers all frames since gEvents was last
// cleared, so a window drawn in two frames appears twice.
std::vector<uint32_t> Drawn() {
    std::vector<uint32_t> ids;
    for (const Event& event : gEvents) {
        if (event.what == "render") ids.push_back(event.id);
    }
    return ids;
}

class ZelWindows : public ::testing::Test {
protected:
    void SetUp() override {
        gEvents.clear();
        ZelWindow::setSurfaceFactory(&RecordingFactory);
        mApp = ZelApplication::createInstance(kCallback, nullptr, nullptr);
        mApp->setScreenSize(1920, 1080);
        // Selects the mode in which closing windows are still drawn and small screens draw
        // nothing; the hook mode test turns it off.
        gIsZelAPIInUse = true;
    }
    void TearDown() override {
        // This has to come before clear: without it clear releases the surfaces but leaves the
        // windows in the governor for the next test.
        mGovernor.prepareForCompleteCleanup();
        mGovernor.clear(nullptr);
        // The governor remembers the last active flag; the next test starts from inactive.
        ZelWindowGovernor::AppContext context;
        context.hasFocus = true;
        // The frame is handed the application, so it runs before deleteInstance.
        mGovernor.render(nullptr, mApp, context);
        ZelApplication::deleteInstance();
        ZelWindow::setSurfaceFactory(nullptr);
        gIsZelAPIInUse = false;
    }

    void setActive(bool on) {
        // The application offers a toggle, not a setter, so it is called only when the state
        // differs; a blind call would switch an active overlay off.
        if (mApp->isActive() != on) mApp->toggleZel();
    }
    // Runs one frame of dt milliseconds. Sizes and the active flag are read from the application
    // each time, so a change made by setScreenSize or setActive reaches the governor with the next
    // call.
    void frame(float dt, bool focus = true, void* context = nullptr) {
        ZelWindowGovernor::AppContext app;
        app.screenWidth = mApp->screenWidth();
        app.screenHeight = mApp->screenHeight();
        app.minWidth = mApp->minWidth();
        app.minHeight = mApp->minHeight();
        app.frameTimeMs = dt;
        app.active = mApp->isActive();
        app.hasFocus = focus;
        mGovernor.render(context, mApp, app);
    }
    // Returns the ids with a space after each, the last included: windows 0, 4 and 1 give "0 4 1
    // ". No windows give an empty string.
    std::string order() {
        char ids[256] = {};
        mGovernor.getWindowIDs(ids, sizeof ids);
        return ids;
    }
    // For an id that is already there this returns the existing window, so tests also use it as a
    // lookup.
    ZelWindow* make(uint32_t id, TelemetryRenderer renderer = kCallback) {
        return mGovernor.create(id, renderer, nullptr);
    }
    // Sends v as the window's new geometry while holding the governor's guard. Alpha is narrowed
    // to a byte, so it must lie in 0 to 255, and the sixth value of v is not sent.
    void update(ZelWindow* window, WindowAnimProperties v, uint32_t flags = kAll, bool alwaysVisible = false) {
        mGovernor.enter_ZelWindow_guard();
        window->update(nullptr, alwaysVisible, false, false, static_cast<uint8_t>(v[ALPHA]), v[POSX], v[POSY],
                       static_cast<uint32_t>(v[WIDTH]), static_cast<uint32_t>(v[HEIGHT]), kPixels.data(),
                       static_cast<int32_t>(kPixels.size()), flags);
        mGovernor.leave_ZelWindow_guard();
    }
    // A window that has finished opening at v while the overlay is active.
    ZelWindow* opened(uint32_t id, WindowAnimProperties v, const AnimPropertySet& open, const AnimPropertySet& close) {
        setActive(true);
        // A frame of no length tells the governor that the overlay is active before the window
        // exists.
        frame(0);
        ZelWindow* window = make(id);
        window->setAnimProps(AnimContextOpen, open);
        window->setAnimProps(AnimContextClose, close);
        update(window, v);
        EXPECT_EQ(window->animState(), AnimOpening);
        // Far longer than the open curves passed here (mFade takes 10 ms), so a single frame
        // completes the opening.
        frame(100000);
        EXPECT_EQ(window->animState(), AnimOpen);
        gEvents.clear();
        return window;
    }

    ZelWindowGovernor& mGovernor = ZelWindowGovernor::instance();
    ZelApplication* mApp = nullptr;
    // Fades alpha over 10 ms, from 0 when opening and to 0 when closing, since its values are all
    // zero.
    const AnimPropertySet mFade = Set(0, {}, {{ALPHA, Curve(CurveLinear, 10)}});
};

TEST_F(ZelWindows, GovernorOrdersCreatesMovesAndCloses) {
    struct Case {
        const char* name;
        std::vector<uint32_t> before;  // created in this order
        std::function<void(ZelWindowGovernor&)> step;
        const char* after;
    };
    // For ordinary ids the position counts among the windows between 0 and 1, so move(7, 0) puts 7
    // right after 0. For 0 and 1 it is an index into the whole list: move(1, 1) on "0 4 7 1" gives
    // "0 1 4 7", and move(0, 5) goes to the end.
    const Case cases[] = {
            {"refresh keeps 0 first and 1 last",
             {7},
             [](ZelWindowGovernor& g) {
                 // The list is also an output: refresh adds 0 in front and 1 at the back, and
                 // closes window 7 because it isn't named.
                 std::vector<uint32_t> ids = {5, 3};
                 g.refresh(kCallback, ids);
                 EXPECT_EQ(ids, (std::vector<uint32_t>{0, 5, 3, 1}));
             },
             "0 5 3 1 "},
            {"move to the first middle place", {0, 4, 7, 1}, [](ZelWindowGovernor& g) { g.move(7, 0); }, "0 7 4 1 "},
            {"move never goes above 1", {0, 4, 7, 1}, [](ZelWindowGovernor& g) { g.move(7, 9); }, "0 4 7 1 "},
            {"a new window goes below 1",
             {0, 4, 1},
             [](ZelWindowGovernor& g) { g.create(6, kCallback, nullptr); },
             "0 4 6 1 "},
            {"a later 0 goes first", {4, 1}, [](ZelWindowGovernor& g) { g.create(0, kCallback, nullptr); }, "0 4 1 "},
            {"0 and 1 move by position", {0, 4, 7, 1}, [](ZelWindowGovernor& g) { g.move(1, 1); }, "0 1 4 7 "},
            {"past the end", {0, 4, 1}, [](ZelWindowGovernor& g) { g.move(0, 5); }, "4 1 0 "},
            {"unknown ids are ignored",
             {0, 4, 1},
             [](ZelWindowGovernor& g) {
                 g.move(8, 0);
                 g.close(8);
             },
             "0 4 1 "},
            {"close", {0, 4, 1}, [](ZelWindowGovernor& g) { g.close(4); }, "0 1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t id : c.before) make(id);
        c.step(mGovernor);
        EXPECT_EQ(order(), c.after);
        // The governor is shared by the cases, so each one must leave it empty or its windows
        // would show up in the next order.
        mGovernor.prepareForCompleteCleanup();
        mGovernor.clear(nullptr);
        EXPECT_EQ(order(), "");
    }
}

TEST_F(ZelWindows, RefreshReturnsTheSameWindowsAndClosesTheRest) {
    ZelWindow* five = make(5);
    ZelWindow* seven = make(7);
    update(seven, {0, 0, 10, 20, 255, 0});
    bool created = true;
    // Asking for a known id hands back the same pointer and sets the flag to false, so callers can
    // tell a new window from an old one.
    EXPECT_EQ(mGovernor.create(5, kCallback, &created), five);
    EXPECT_FALSE(created);
    std::vector<uint32_t> ids = {5, 3};
    mGovernor.refresh(kCallback, ids);
    EXPECT_EQ(mGovernor.create(5, kCallback, &created), five);
    EXPECT_FALSE(created);
    // 7 waits in the closing list (its bytes still count) and goes at the next frame: it has no
    // close animation.
    EXPECT_EQ(mGovernor.textureSize(), 10u * 20 * 4);
    frame(16);
    EXPECT_EQ(mGovernor.textureSize(), 0u);
    // Window 7 alone is released, and its surface gets dealloc before it is deleted.
    ASSERT_EQ(gEvents.size(), 2u);
    EXPECT_EQ(gEvents[0].what, "dealloc");
    EXPECT_EQ(gEvents[1].what, "delete");
    EXPECT_EQ(gEvents[1].id, 7u);
}

TEST_F(ZelWindows, ClearDeletesEverythingOnlyAfterPrepareForCompleteCleanup) {
    for (uint32_t id : {0, 4, 1}) update(make(id), {0, 0, 2, 2, 255, 0});
    // Without the preparation the windows keep their places in the order; only what they draw with
    // is dropped.
    mGovernor.clear(nullptr);
    EXPECT_EQ(order(), "0 4 1 ");
    // The surfaces are gone and the renderer with them; create restores it without a warning.
    EXPECT_EQ(make(4)->surface(), nullptr);
    EXPECT_EQ(make(4)->renderer(), kCallback);
    gEvents.clear();
    mGovernor.prepareForCompleteCleanup();
    mGovernor.clear(nullptr);
    EXPECT_EQ(order(), "");
    EXPECT_TRUE(gEvents.empty());  // no surface left to release; ASan sees the windows go
    // The flag holds for one clear only.
    make(4);
    mGovernor.clear(nullptr);
    EXPECT_EQ(order(), "4 ");
}

TEST_F(ZelWindows, TextureSizeAndWindowIds) {
    make(0);
    update(make(4), {0, 0, 10, 20, 255, 0});
    // The close fade lasts 1000 ms, so window 5 is still in the closing list when the bytes are
    // counted.
    ZelWindow* five = opened(5, {0, 0, 3, 3, 255, 0}, mFade, Set(0, {}, {{ALPHA, Curve(CurveLinear, 1000)}}));
    make(1);
    mGovernor.close(5);
    EXPECT_EQ(five->animState(), AnimClosing);
    // Four bytes a pixel: 800 for window 4 and 36 for the closing window 5. Windows 0 and 1 were
    // never updated and add nothing.
    EXPECT_EQ(mGovernor.textureSize(), 10u * 20 * 4 + 3 * 3 * 4);

    EXPECT_EQ(order(), "0 4 1 ");
    // An id is written only if one byte stays spare beyond the terminator. "0 4 " needs 4
    // characters and a terminator, yet size 5 still gives "0 " and size 6 is the first to hold it;
    // likewise the full 6 characters need size 8.
    for (const auto& [size, text] :
         std::vector<std::pair<uint64_t, std::string>>{{5, "0 "}, {6, "0 4 "}, {7, "0 4 "}, {8, "0 4 1 "}}) {
        char buffer[16];
        std::memset(buffer, 'X', sizeof buffer);
        buffer[0] = '\0';
        // A list cut short still counts as success, so the return value doesn't tell a caller that
        // ids are missing.
        EXPECT_TRUE(mGovernor.getWindowIDs(buffer, size));
        EXPECT_STREQ(buffer, text.c_str());
        // Nothing at or past the given size may be touched.
        for (uint64_t i = size; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 'X') << i;
    }
}

TEST_F(ZelWindows, CurvesAtThreePoints) {
    const double pi = 3.14159265358979323846;
    struct Case {
        int32_t type;
        std::function<double(double)> e;
    };
    // Type 7 is no known curve and must behave as the linear one.
    for (const Case& c : {Case{CurveSine, [pi](double t) { return std::sin(t * pi / 2); }},
                          Case{CurveLinear, [](double t) { return t; }}, Case{7, [](double t) { return t; }}}) {
        SCOPED_TRACE(c.type);
        const AnimPropertySet open = Set(0, {100, 0, 0, 0, 0, 0}, {{POSX, Curve(c.type, 200)}});
        setActive(true);
        frame(0);
        ZelWindow* window = make(9);
        window->setAnimProps(AnimContextOpen, open);
        window->setAnimProps(AnimContextClose, mFade);
        update(window, {900, 0, 50, 50, 255, 0});
        float time = 0;
        for (float dt : {50.f, 50.f, 60.f}) {
            frame(dt);
            time += dt;
            const double t = time / 200.0;
            // The way from 100 to 900 is 800, and the fraction is cut to a whole number, not
            // rounded. At 100 of 200 ms the sine curve gives 0.7071, so 565.68 becomes 565 and x
            // is 665. The casts to float must stay, or the cut could fall on another number.
            EXPECT_EQ(window->current()[POSX], 100 + static_cast<int32_t>(800.0f * static_cast<float>(c.e(t))));
        }
        frame(40);
        EXPECT_EQ(window->current()[POSX], 900);
        EXPECT_FALSE(window->animRunning());
        mGovernor.close(9);
        frame(0);
    }
}

TEST_F(ZelWindows, BezierAtHalfTime) {
    // These control values are symmetric, so half the time is half the way: alpha goes from 0 to
    // 200 and stands at 100 after 50 ms.
    const AnimPropertySet open = Set(0, {}, {{ALPHA, Curve(CurveBezier, 100, 0, 0, 1, 1)}});
    setActive(true);
    frame(0);
    ZelWindow* window = make(3);
    window->setAnimProps(AnimContextOpen, open);
    window->setAnimProps(AnimContextClose, mFade);
    update(window, {0, 0, 10, 10, 200, 0});
    frame(50);
    EXPECT_EQ(window->current()[ALPHA], 100);
}

TEST_F(ZelWindows, TimeScaleStretchesAnimations) {
    for (float speed : {1.0f, 10.0f}) {
        SCOPED_TRACE(speed);
        // A larger number makes animations slower: at 10 the curve of 100 ms takes 1000 ms, so 500
        // ms is its middle, 499 more leave it running and the last one ends it.
        ZelApplicationTestPeer::setAnimationSpeed(*mApp, speed);
        setActive(true);
        frame(0);
        ZelWindow* window = make(3);
        window->setAnimProps(AnimContextOpen, Set(0, {}, {{ALPHA, Curve(CurveLinear, 100)}}));
        window->setAnimProps(AnimContextClose, mFade);
        update(window, {0, 0, 10, 10, 200, 0});
        frame(50 * speed);
        EXPECT_EQ(window->current()[ALPHA], 100);
        frame(50 * speed - 1);
        EXPECT_TRUE(window->animRunning());
        frame(1);
        EXPECT_FALSE(window->animRunning());
        EXPECT_EQ(window->current()[ALPHA], 200);
        mGovernor.close(3);
        frame(0);
    }
}

TEST_F(ZelWindows, ValueReferencesResolveAgainstTheScreen) {
    struct Case {
        // Bits 0x01 and 0x10 measure from the far edge: 1920 - 100 = 1820 and 1080 - 50 = 1030.
        // Bits 0x02 and 0x20 measure from the middle: 960 + 100 = 1060 and 540 + 50 = 590.
        uint32_t refs;
        int32_t x, y;
    };
    // Screen 1920 x 1080, values x 100, y 50; of a pair the higher bit wins.
    for (const Case& c : {Case{0x00, 100, 50}, Case{0x01, 1820, 50}, Case{0x02, 1060, 50}, Case{0x03, 1060, 50},
                          Case{0x10, 100, 1030}, Case{0x20, 100, 590}, Case{0x33, 1060, 590}}) {
        SCOPED_TRACE(c.refs);
        const WindowAnimProperties from = {100, 50, 0, 0, 0, 0};
        const std::vector<std::pair<int, AnimCurve>> moves = {{POSX, Curve(CurveLinear, 100)},
                                                              {POSY, Curve(CurveLinear, 100)}};
        // The open set's values are where it starts.
        setActive(true);
        frame(0);
        ZelWindow* window = make(3);
        window->setAnimProps(AnimContextOpen, Set(c.refs, from, moves));
        window->setAnimProps(AnimContextClose, Set(c.refs, from, moves));
        update(window, {10, 20, 30, 40, 255, 0});
        gEvents.clear();
        // No time passes, so the window is drawn exactly at its starting values.
        frame(0);
        ASSERT_EQ(gEvents.size(), 1u);
        EXPECT_EQ(gEvents[0].x, c.x);
        EXPECT_EQ(gEvents[0].y, c.y);
        frame(100);
        EXPECT_EQ(window->current()[POSX], 10);
        // The close set's values are where it ends.
        setActive(false);
        // The full length of the close curves in one frame: the close both starts and ends in it.
        frame(100);
        EXPECT_EQ(window->animState(), AnimClosed);
        EXPECT_EQ(window->current()[POSX], c.x);
        EXPECT_EQ(window->current()[POSY], c.y);
        mGovernor.close(3);
        frame(0);
    }
}

TEST_F(ZelWindows, ShrinkingWindowKeepsItsCentre) {
    // The centre to hold is 100 + 400 / 2 = 300 across and 200 + 300 / 2 = 350 down. After 20 ms
    // the width is 320, so the window must be drawn at x 140.
    const AnimPropertySet close = Set(kXKeepsCentre | kYKeepsCentre, {},
                                      {{WIDTH, Curve(CurveLinear, 100)}, {HEIGHT, Curve(CurveLinear, 100)}});
    ZelWindow* window = opened(4, {100, 200, 400, 300, 255, 0}, mFade, close);
    setActive(false);
    // Four steps reach 80 of 100 ms, so the window is still closing and is drawn in each frame.
    for (int i = 0; i < 4; ++i) frame(20);
    ASSERT_EQ(gEvents.size(), 4u);
    for (const Event& draw : gEvents) {
        EXPECT_LT(draw.width, 400);
        EXPECT_EQ(draw.x + draw.width / 2, 300) << draw.width;
        EXPECT_EQ(draw.y + draw.height / 2, 350) << draw.height;
    }
    // Without the bits the left edge stays.
    EXPECT_EQ(window->current()[POSX], 100);
}

TEST_F(ZelWindows, UpdateDuringOpeningMovesOnlyTheTarget) {
    std::vector<std::pair<int, AnimCurve>> curves;
    for (int i = POSX; i <= ALPHA; ++i) curves.push_back({i, Curve(CurveLinear, 100)});
    const AnimPropertySet open = Set(0, {0, 0, 0, 0, 0, 0}, curves);
    setActive(true);
    frame(0);
    ZelWindow* window = make(4);
    window->setAnimProps(AnimContextOpen, open);
    window->setAnimProps(AnimContextClose, mFade);
    update(window, {500, 10, 40, 30, 200, 0});
    frame(50);
    const WindowAnimProperties before = window->current();
    EXPECT_EQ(before[POSX], 250);
    // Arrives halfway through the opening. Had it changed the current values too, the window would
    // jump on screen; instead the remaining 50 ms end on the new target.
    update(window, {800, 11, 41, 31, 201, 0}, 0x1F);
    EXPECT_EQ(window->target()[POSX], 800);
    EXPECT_EQ(window->target()[ALPHA], 201);
    for (int i = POSX; i <= CUSTOM; ++i) EXPECT_EQ(window->current()[i], before[i]) << i;
    frame(50);
    EXPECT_EQ(window->animState(), AnimOpen);
    for (int i = POSX; i <= ALPHA; ++i) EXPECT_EQ(window->current()[i], window->target()[i]) << i;
}

TEST_F(ZelWindows, CloseSetFirstStaysInvisibleUntilPixelsWhileActive) {
    const WindowAnimProperties from = {5, 6, 7, 8, 9, 0};
    // Only x and alpha have curves, so only their starting values, 5 and 9, are used; y takes 200
    // from the update and ignores the 6.
    const AnimPropertySet open = Set(0, from, {{POSX, Curve(CurveLinear, 100)}, {ALPHA, Curve(CurveLinear, 100)}});
    ZelWindow* window = make(4);
    window->setAnimProps(AnimContextClose, mFade);
    window->setAnimProps(AnimContextOpen, open);
    EXPECT_EQ(window->animState(), AnimClosed);
    const WindowAnimProperties target = {300, 200, 100, 50, 255, 0};
    update(window, target, kAll);  // pixels, but inactive
    setActive(true);
    update(window, target, 0x1F);  // active, but no new pixels
    // Neither update may show anything: the opening waits for one that brings pixels while the
    // overlay is active.
    for (int i = POSX; i <= CUSTOM; ++i) EXPECT_EQ(window->current()[i], 0) << i;
    EXPECT_EQ(window->animState(), AnimClosed);

    update(window, target, kAll);
    EXPECT_EQ(window->animState(), AnimOpening);
    gEvents.clear();
    frame(0);
    ASSERT_EQ(gEvents.size(), 1u);
    EXPECT_EQ(gEvents[0].x, 5);
    EXPECT_EQ(gEvents[0].alpha, 9);
    // Properties without a curve stand at the target from the start.
    EXPECT_EQ(gEvents[0].y, 200);
    frame(100);
    EXPECT_EQ(window->current()[POSX], 300);
    EXPECT_EQ(window->animState(), AnimOpen);
}

TEST_F(ZelWindows, AlwaysVisibleIsDrawnWhileInactiveAndNeverAnimates) {
    ZelWindow* window = make(4);
    window->setAnimProps(AnimContextOpen, mFade);
    update(window, {1, 2, 3, 4, 255, 0}, kAll | kUpdateAlwaysVisible, true);
    frame(0);
    EXPECT_EQ(Drawn(), std::vector<uint32_t>{4});
    window->setAnimProps(AnimContextClose, mFade);
    for (bool active : {true, false, true, false}) {
        setActive(active);
        // One millisecond is shorter than the 10 ms fade, so an animation started by the switch
        // would still be running and be caught.
        frame(1);
        EXPECT_FALSE(window->animRunning());
    }
    // One draw before the loop and four in it, as gEvents isn't cleared in between.
    EXPECT_EQ(Drawn().size(), 5u);
    // A plain window is not drawn while inactive.
    update(make(5), {1, 2, 3, 4, 255, 0});
    gEvents.clear();
    frame(1);
    EXPECT_EQ(Drawn(), std::vector<uint32_t>{4});
}

TEST_F(ZelWindows, LosingFocusClosesWithinTheFrameAndDrawsNothing) {
    const AnimPropertySet slowClose = Set(0, {}, {{ALPHA, Curve(CurveLinear, 1000)}});
    ZelWindow* open = opened(4, {0, 0, 10, 10, 255, 0}, mFade, slowClose);
    ZelWindow* closing = opened(5, {0, 0, 10, 10, 255, 0}, mFade, slowClose);
    mGovernor.enter_ZelWindow_guard();
    // Called under the guard, as update is, because it changes a window the governor also handles.
    closing->startCloseAnim();
    mGovernor.leave_ZelWindow_guard();
    frame(100);
    ASSERT_EQ(closing->animState(), AnimClosing);
    gEvents.clear();
    // Only 16 ms pass while both closes would need 1000, so reaching the closed state shows that
    // lost focus skips the rest of the animation, whether it was under way or not yet begun.
    frame(16, false);
    EXPECT_TRUE(gEvents.empty());
    for (ZelWindow* window : {open, closing}) {
        EXPECT_EQ(window->animState(), AnimClosed);
        EXPECT_FALSE(window->animRunning());
        EXPECT_EQ(window->current()[ALPHA], 0);
    }
}

TEST_F(ZelWindows, ApiModeDrawsTheOrderThenClosingOnABigEnoughScreen) {
    const AnimPropertySet slowClose = Set(0, {}, {{ALPHA, Curve(CurveLinear, 1000)}});
    opened(5, {0, 0, 10, 10, 255, 0}, mFade, slowClose);
    for (uint32_t id : {1, 0, 4}) update(make(id), {0, 0, 10, 10, 255, 0});
    mGovernor.close(5);
    frame(1);
    // The order list comes first, with 0 lowest and 1 highest, though 1 was created before the
    // others; the closing window follows and so is drawn over all of them.
    EXPECT_EQ(Drawn(), (std::vector<uint32_t>{0, 4, 1, 5}));
    // Each size misses the minimum of 1024 x 720 by one pixel in one direction, which is enough to
    // stop all drawing.
    for (const auto& [width, height] : std::vector<std::pair<uint32_t, uint32_t>>{{1023, 720}, {1024, 719}}) {
        mApp->setScreenSize(width, height);
        gEvents.clear();
        frame(1);
        EXPECT_TRUE(gEvents.empty());
    }
    mApp->setScreenSize(1024, 720);
    frame(1);
    EXPECT_EQ(Drawn(), (std::vector<uint32_t>{0, 4, 1, 5}));
}

TEST_F(ZelWindows, HookModeDrawsNoClosingWindowAndDumpsOnRequest) {
    const AnimPropertySet slowClose = Set(0, {}, {{ALPHA, Curve(CurveLinear, 1000)}});
    opened(5, {0, 0, 10, 10, 255, 0}, mFade, slowClose);
    for (uint32_t id : {0, 4}) update(make(id), {0, 0, 10, 10, 255, 0});
    mGovernor.close(5);
    gIsZelAPIInUse = false;
    OGLHook::DevContext device;
    gEvents.clear();
    // This mode gets a device context with the frame, where the other tests pass none.
    frame(1, true, &device);
    EXPECT_EQ(Drawn(), (std::vector<uint32_t>{0, 4}));
    ZelApplicationTestPeer::setDumpRequest(*mApp, true);
    gEvents.clear();
    frame(1, true, &device);
    std::vector<std::string> seen;
    for (const Event& event : gEvents) seen.push_back(event.what + " " + std::to_string(event.id));
    // Each window is dumped just before it is drawn, not all dumps first, and the closing window 5
    // is left out of both.
    EXPECT_EQ(seen, (std::vector<std::string>{"dump 0", "render 0", "dump 4", "render 4"}));
    // Hook mode draws on a screen of any size.
    mApp->setScreenSize(640, 480);
    ZelApplicationTestPeer::setDumpRequest(*mApp, false);
    gEvents.clear();
    frame(1, true, &device);
    EXPECT_EQ(Drawn(), (std::vector<uint32_t>{0, 4}));
}

TEST_F(ZelWindows, WindowWithoutSurfaceRecordsGeometryAndDrawsNothing) {
    setActive(true);
    frame(0);
    for (TelemetryRenderer renderer : {TelemetryRenderer::DX9, TelemetryRenderer::Metal}) {
        ZelWindow* window = make(6, renderer);
        update(window, {10, 20, 30, 40, 128, 0});
        EXPECT_EQ(window->surface(), nullptr);
        // With no animation sets the values hold at once, even though there is no surface to show
        // them.
        EXPECT_EQ(window->current()[POSX], 10);
        EXPECT_EQ(window->current()[HEIGHT], 40);
        EXPECT_EQ(window->current()[ALPHA], 128);
        char info[64];
        window->dumpInfo(info, sizeof info);
        EXPECT_STREQ(info, "No surface defined");
        frame(1);
        EXPECT_TRUE(gEvents.empty());
        // Id 6 is used again with another renderer. Without a close animation the window goes at
        // the next frame, so the next round gets a new one and not a renderer change on the old.
        mGovernor.close(6);
        frame(0);
    }
    // Without the seam each renderer makes its own: OpenGL's keeps no texture without a render
    // context (and calls no GL).
    ZelWindow::setSurfaceFactory(nullptr);
    ZelWindow* window = make(7, TelemetryRenderer::OpenGL);
    update(window, {10, 20, 30, 40, 128, 0});
    ASSERT_NE(window->surface(), nullptr);
    EXPECT_FALSE(window->surface()->isValid());
    // The callback renderer's, without a record (no drawing interface), stays without a texture.
    ZelWindow* callback = make(8, kCallback);
    update(callback, {10, 20, 30, 40, 128, 0});
    ASSERT_NE(callback->surface(), nullptr);
    EXPECT_TRUE(callback->surface()->isValid());
}

// The overlay log of the test, read once the logger has written everything.
class ZelWindowsLog : public ZelWindows {
protected:
    void SetUp() override {
        ZelWindows::SetUp();
        mLogger = new ZelLogger("Zel");
        mLogger->enableLogging(true);
        ZelLogger::setInstance(mLogger);
        mLogger->startAsyncMode();
    }
    void TearDown() override {
        // The governor is emptied while the logger is still in place, and the logger is removed
        // after that.
        ZelWindows::TearDown();
        ZelLogger::setInstance(nullptr);
    }
    std::string path() const {
        // The file is named after the program and its process id, so test processes running side
        // by side don't read each other's log.
        const std::string self = Quarn::Test::SelfPath();
        return mDir / ("data/Ambrel/Logs/Zel_Log." + self.substr(self.rfind('/') + 1) + "_" +
                       std::to_string(::getpid()) + ".txt");
    }
    std::string log() {
        // Removing the logger makes it finish writing, so call this after everything a test wants
        // to find; later messages are not in the text.
        ZelLogger::setInstance(nullptr);
        return Quarn::Test::ReadFile(path());
    }
    // Counts overlapping matches too, since each search resumes one character after the last hit.
    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    ZelLogger* mLogger = nullptr;
    // Must stay above the two variables below: they are set from its path, and members are built
    // in the order they are declared. All three exist before SetUp creates the logger.
    Quarn::Test::TempDir mDir{"zel-windows"};
    Quarn::Test::ScopedEnv mHome{"HOME", mDir.path()};
    Quarn::Test::ScopedEnv mData{"XDG_DATA_HOME", mDir / "data"};
};

TEST_F(ZelWindowsLog, GovernorAndWindowTexts) {
    make(0);
    ZelWindow* four = make(4);
    update(four, {0, 0, 12, 34, 255, 0});
    make(1);
    mGovernor.move(4, 0);
    // Context 2 is neither open nor close, so the set is refused with a message and the window
    // stays without an animation state.
    four->setAnimProps(2, mFade);
    EXPECT_EQ(four->animState(), AnimNone);
    // The window exists with the callback renderer, so asking for OpenGL brings the warning
    // instead of a second "Create window 4", which would break the count of one below.
    make(4, TelemetryRenderer::OpenGL);
    mGovernor.dumpStats();
    // Closed before refresh, and refresh keeps 0 and 1 anyway, so just one close message is
    // written.
    mGovernor.close(4);
    std::vector<uint32_t> ids = {3};
    mGovernor.refresh(kCallback, ids);
    mGovernor.clear(nullptr);
    const std::string text = log();
    for (const char* line :
         {"Create window 0", "Create window 4", "Create window 1", "Move window = 4, 0, size = 12x34",
          "Received animation data with no supported context (2)",
          "WARNING: LEAKING DUE TO MISSED RENDERER TRANSITION (8/9)", "ZIG Stats: 3 windows", "  - 1. ", "recording 4",
          "Close window = 4, size = 12x34", "Refresh Zel windows", "Clear all Zel windows"}) {
        EXPECT_EQ(count(text, line), 1u) << line << "\n" << text;
    }
    // Windows 0 and 1 were never updated and have no surface to describe.
    EXPECT_EQ(count(text, "No surface defined"), 2u);
}

TEST_F(ZelWindowsLog, GuardHeldByAnotherThreadWarnsOnceForcedThenWaits) {
    // Forced: it is written with logging off.
    mLogger->enableLogging(false);
    const std::string warning = "ZelWindowGovernor potential dead lock!";
    // The first round must warn, the second must wait silently; the count at the end covers both.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        mGovernor.enter_ZelWindow_guard();
        std::atomic<bool> starting{false};
        std::atomic<bool> entered{false};
        std::thread other([&] {
            starting.store(true);
            mGovernor.enter_ZelWindow_guard();
            entered.store(true);
            mGovernor.leave_ZelWindow_guard();
        });
        while (!starting.load()) std::this_thread::yield();
        if (round == 0) {
            // The warning comes before the wait: the other thread is still outside.
            while (count(ReadIfThere(path()), warning) == 0) std::this_thread::yield();
            EXPECT_FALSE(entered.load());
        }
        // Has to come before join, or the other thread would wait for the guard while this one
        // waits for the thread.
        mGovernor.leave_ZelWindow_guard();
        other.join();
        EXPECT_TRUE(entered.load());
    }
    EXPECT_EQ(count(log(), warning), 1u);
}

TEST(ZelSurface, BaseBehaviours) {
    // Defines only what the base class requires, so the calls below reach the base's own versions.
    struct Minimal : ZelSurface {
        void render(void*) override {}
        bool isValid() const override { return false; }
        void update(void*, uint8_t, int32_t, int32_t, const uint8_t*, int32_t, uint32_t) override {}
    } surface;
    char buffer[8] = "full";
    // The base has nothing to tell and writes an empty string; with size 0 it must not write even
    // the terminator, and a null buffer is left alone.
    surface.dumpInfo(buffer, sizeof buffer);
    EXPECT_EQ(buffer[0], '\0');
    buffer[0] = 'x';
    surface.dumpInfo(buffer, 0);
    EXPECT_EQ(buffer[0], 'x');
    surface.dumpInfo(nullptr, 8);
    // These do nothing in the base, so the check is simply that they return when given null.
    surface.dealloc(nullptr);
    surface.unrender(nullptr);
    surface.dumpBitmap(nullptr);
    surface.updateRects(nullptr, {ZelRECT{}}, nullptr, 0);
}

}  // namespace
