// The hook mode's frame context: its geometry sources and their log lines, the input queue as the
// overlay host receives it, and the frame dump read back under Xvfb.

#include "ZelApplicationFixture.h"

#include <input/ZelInputTap.h>
#include <opengl/ZelFrameContext.h>
#include <vel/platform/glx/GlFunctions.h>

#include <X11/Xlib.h>

#include <filesystem>
#include <tuple>

namespace {

using namespace ZelAppFixture;
namespace Glx = Vel::Platform::Glx;

GLint gViewport[4] = {};
void FakeGetIntegerv(GLenum name, GLint* value) {
    if (name == GL_VIEWPORT) std::memcpy(value, gViewport, sizeof gViewport);
}

// No keyboard for the tap's hot keys.
class NoKeys final : public ZelHotKeyPlatform {
public:
    void readKeyMap(uint8_t map[16]) override { std::memset(map, 0, 16); }
    void postKey(int, bool) override {}
    uint64_t currentModifiers() override { return 0; }
} gNoKeys;

uint64_t Location(int32_t x, int32_t y) { return (uint64_t{uint32_t(x)} << 32) | uint32_t(y); }

ZelIPC::InputEvent Event(ZelIPC::InputEventType type, int32_t x, int32_t y, int32_t data1 = 0, int32_t data2 = 0) {
    ZelIPC::InputEvent event;
    event.type = type;
    event.x = x;
    event.y = y;
    event.data1 = data1;
    event.data2 = data2;
    return event;
}

// An input message as the host parsed it; bytes for a keyboard event.
struct Received {
    ZelIPC::InputEvent event;
    float scaleX = 0, scaleY = 0;
    uint64_t time = 0;
    std::string bytes;
};

class FrameContext : public ::testing::Test {
protected:
    void SetUp() override {
        mSavedGl = Glx::gl();
        Glx::clear();
        Glx::gl().glGetIntegerv.fn = FakeGetIntegerv;
        std::memset(gViewport, 0, sizeof gViewport);
        SetZelFrameContext(&mFrame);
    }
    void TearDown() override {
        CleanupInputTap();
        AmbrelZel::SetInputTapHotKeySeams(nullptr, nullptr);
        SetZelFrameContext(nullptr);
        Glx::gl() = mSavedGl;
    }

    // The application connected to a host and started, with the render area 1280 x 800.
    void launch() {
        mGame.launch();
        mGame.start();
    }
    void installTap(uint64_t location) {
        AmbrelZel::SetInputTapHotKeySeams(&gNoKeys, nullptr);
        ASSERT_TRUE(SetupInputTap(AddInputEventCallback));
        AmbrelZel::InputTapHold tap;
        tap->lastMoveLocation.store(location);
    }
    // The view through the callback: bottom-left (x, y), its top-left (5, 7) on the screen.
    void view(int x, int y, int width, int height) {
        SetRenderViewPropertiesCallback(x, y, width, height, 5, 7, true, true, false, 1.0f);
    }

    std::vector<Received> inputs() {
        std::vector<Received> found;
        for (const auto& message : mGame.host().received()) {
            Received r;
            if (message->type() == Type::InputEvent) {
                if (!ipc()->parseMsgInputEvent(message.get(), r.event, r.scaleX, r.scaleY, r.time)) continue;
            } else if (message->type() == Type::KeyboardEvent) {
                const uint8_t* data = nullptr;
                uint64_t length = 0;
                if (!ipc()->parseMsgKeyboardEvent(message.get(), data, length)) continue;
                r.event.type = ZelIPC::KeyboardData;
                r.bytes.assign(reinterpret_cast<const char*>(data), length);
            } else {
                continue;
            }
            found.push_back(r);
        }
        return found;
    }
    // Frames until the host has n input messages.
    std::vector<Received> await(size_t n) {
        EXPECT_TRUE(mGame.pump([&] { return inputs().size() >= n; }));
        return inputs();
    }

    Game mGame;
    ZelFrameContext mFrame;
    Glx::GlTable mSavedGl;
};

// Without the callback the viewport gives the view, and without a viewport the defaults; each
// source is logged once with its six values, a change within a source as new properties.
TEST_F(FrameContext, GeometrySourcesAndTheirLines) {
    struct Step {
        std::array<GLint, 4> viewport;
        bool callback;
        int32_t source;
        std::array<int32_t, 6> view;
    };
    const Step steps[] = {
            {{0, 0, 0, 0}, false, 4, {0, 0, 1024, 768, 0, 0}},
            {{0, 0, 0, 0}, false, 4, {0, 0, 1024, 768, 0, 0}},
            {{0, 0, 800, 0}, false, 4, {0, 0, 1024, 768, 0, 0}},
            {{3, 4, 800, 600}, false, 3, {0, 0, 800, 600, 0, 0}},
            {{3, 4, 640, 480}, false, 3, {0, 0, 640, 480, 0, 0}},
            {{0, 0, 0, 0}, true, 2, {100, 200, 1280, 800, 5, 7}},
            {{3, 4, 640, 480}, false, 2, {100, 200, 1280, 800, 5, 7}},
    };
    for (const Step& step : steps) {
        std::memcpy(gViewport, step.viewport.data(), sizeof gViewport);
        if (step.callback) view(100, 200, 1280, 800);
        EXPECT_EQ(mFrame.mGeometryKnown, step.callback);
        mFrame.Flush(nullptr, false);
        EXPECT_EQ(mFrame.mSource, step.source);
        const std::array<int32_t, 6> got = {mFrame.mViewX,      mFrame.mViewY,    mFrame.mViewWidth,
                                            mFrame.mViewHeight, mFrame.mViewLeft, mFrame.mViewTop};
        EXPECT_EQ(got, step.view);
        EXPECT_EQ(mFrame.mWindowScreenWidth, step.view[2]);
        EXPECT_EQ(mFrame.mWindowScreenHeight, step.view[3]);
        EXPECT_FALSE(mFrame.mGeometryKnown);
        EXPECT_FALSE(mFrame.mKeyWindow);
    }
    EXPECT_EQ(mFrame.mFrameNumber, 7u);
    EXPECT_TRUE(mFrame.mWindowed);
    const std::string log = mGame.log();
    EXPECT_EQ(count(log, "Using defaults for view properties - Not good! (0, 0, 1024, 768, 0, 0)"), 1u) << log;
    EXPECT_EQ(count(log, "Using defaults"), 1u);
    EXPECT_EQ(count(log, "Using viewport parameters for view properties - Not good (0, 0, 800, 600, 0, 0)"), 1u);
    EXPECT_EQ(count(log, "New view properties: (0, 0, 640, 480, 0, 0)"), 1u);
    EXPECT_EQ(count(log, "Using swizzle callback for view properties (100, 200, 1280, 800, 5, 7)"), 1u);
    EXPECT_EQ(count(log, "New view properties"), 1u);
}

// Full screen: windowed off and the focus taken, whatever the callback said.
TEST_F(FrameContext, FullScreenHasTheFocus) {
    SetRenderViewPropertiesCallback(0, 0, 1920, 1080, 0, 0, false, true, true, 2.0f);
    mFrame.Flush(nullptr, false);
    EXPECT_FALSE(mFrame.mWindowed);
    EXPECT_TRUE(mFrame.mFocus);
    EXPECT_EQ(mFrame.mScale, 2.0f);
    FocusChanged(false);
    EXPECT_FALSE(mFrame.mFocus);
}

// The view's corner and height turn the tap's screen positions (y upward) into the view's (y
// downward from its top); a MouseMove carries the view's top-left and the scaling.
TEST_F(FrameContext, PositionsComeToTheViewsTopLeft) {
    launch();
    installTap(ZelFrameContext::kNoLocation);
    view(100, 100, 1280, 600);
    mFrame.Flush(nullptr, false);
    AddInputEventCallback(Event(ZelIPC::MouseMove, 150, 700, 0x11223344, 0x55), nullptr);
    AddInputEventCallback(Event(ZelIPC::LeftButtonDown, 1379, 101, 9, 10), nullptr);
    AddInputEventCallback(Event(ZelIPC::MouseWheel, 100, 400, -1, 2), nullptr);
    view(100, 100, 1280, 600);
    mFrame.Flush(nullptr, false);
    const std::vector<Received> got = await(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].event.type, ZelIPC::MouseMove);
    EXPECT_EQ(std::tuple(got[0].event.x, got[0].event.y, got[0].event.data1, got[0].event.data2),
              std::tuple(50, 0, 5, 7));
    EXPECT_EQ(got[0].time, 0x5511223344ull);
    EXPECT_EQ(std::pair(got[0].scaleX, got[0].scaleY), std::pair(1.0f, 1.0f));
    EXPECT_EQ(got[1].event.type, ZelIPC::LeftButtonDown);
    EXPECT_EQ(std::tuple(got[1].event.x, got[1].event.y, got[1].event.data1, got[1].event.data2),
              std::tuple(1279, 599, 9, 10));
    EXPECT_EQ(std::pair(got[1].scaleX, got[1].scaleY), std::pair(0.0f, 0.0f));
    EXPECT_EQ(std::tuple(got[2].event.type, got[2].event.x, got[2].event.y, got[2].event.data1, got[2].event.data2),
              std::tuple(ZelIPC::MouseWheel, 0, 300, -1, 2));
}

// The first other event of a frame is preceded by a move to the tap's last location (time 0),
// none with no location nor after a move of the frame itself; a frame queues 64 events, the move
// among them, and drops the rest, said once as it starts and once with the count as one fits.
TEST_F(FrameContext, TheQueueHoldsSixtyFourEventsAndAMoveBeforeTheFirstOther) {
    launch();
    installTap(Location(300, 250));
    view(100, 100, 1280, 600);
    for (int i = 0; i < 70; ++i) AddInputEventCallback(Event(ZelIPC::LeftButtonDown, 100 + i, 700), nullptr);
    mFrame.Flush(nullptr, false);
    std::vector<Received> got = await(64);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(std::tuple(got[0].event.type, got[0].event.x, got[0].event.y), std::tuple(ZelIPC::MouseMove, 200, 450));
    EXPECT_EQ(got[0].time, 0u);
    for (int i = 0; i < 63; ++i)
        EXPECT_EQ(std::pair(got[1 + i].event.type, got[1 + i].event.x), std::pair(ZelIPC::LeftButtonDown, i));

    {
        AmbrelZel::InputTapHold tap;
        tap->lastMoveLocation.store(ZelFrameContext::kNoLocation);
    }
    for (int i = 0; i < 70; ++i) AddInputEventCallback(Event(ZelIPC::RightButtonDown, 100 + i, 700), nullptr);
    mFrame.Flush(nullptr, false);
    {
        AmbrelZel::InputTapHold tap;
        tap->lastMoveLocation.store(Location(300, 250));
    }
    AddInputEventCallback(Event(ZelIPC::MouseMove, 102, 700), nullptr);
    AddInputEventCallback(Event(ZelIPC::RightButtonUp, 103, 700), nullptr);
    mFrame.Flush(nullptr, false);
    got = await(130);
    ASSERT_EQ(got.size(), 130u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(std::pair(got[64 + i].event.type, got[64 + i].event.x), std::pair(ZelIPC::RightButtonDown, i));
    EXPECT_EQ(std::tuple(got[128].event.type, got[128].event.x), std::tuple(ZelIPC::MouseMove, 2));
    EXPECT_EQ(std::tuple(got[129].event.type, got[129].event.x), std::tuple(ZelIPC::RightButtonUp, 3));

    // Two frames in a row dropped some: one line as it starts, one with both counts once the
    // third held all of its.
    const std::string log = mGame.log();
    EXPECT_EQ(count(log, "A frame's input queue is full (64 events, 4096 bytes of key data): events are dropped"), 1u)
            << log;
    EXPECT_EQ(count(log, "Full frame queues dropped 13 input events"), 1u) << log;
    EXPECT_EQ(count(log, "Full frame queues dropped"), 1u) << log;
}

// A shown overlay whose game's frames get more input events than a frame holds (a 1000 Hz mouse
// at 10 frames a second): the log says so once, and the count once a frame holds all of its.
TEST_F(FrameContext, QueuesFullFrameAfterFrameAreSaidOnceAndTheirCountOnce) {
    launch();
    installTap(Location(300, 250));
    view(100, 100, 1280, 600);
    constexpr int kFrames = 600, kPerFrame = 100;
    for (int frame = 0; frame < kFrames; ++frame) {
        for (int i = 0; i < kPerFrame; ++i) AddInputEventCallback(Event(ZelIPC::MouseMove, 100 + i, 700), nullptr);
        mFrame.Flush(nullptr, false);
    }
    AddInputEventCallback(Event(ZelIPC::LeftButtonDown, 100, 700), nullptr);
    mFrame.Flush(nullptr, false);
    // (The lines are the queues' own: what the connection to the host does with a burst of 38,400
    // messages does not matter here.)
    const std::string log = mGame.log();
    EXPECT_EQ(count(log, "A frame's input queue is full"), 1u) << log;
    EXPECT_EQ(count(log, "Full frame queues dropped " + std::to_string(kFrames * (kPerFrame - 64)) + " input events"),
              1u)
            << log;
    EXPECT_EQ(count(log, "Full frame queues dropped"), 1u) << log;
}

// The tap's thread queues while the render thread swaps: no event arrives twice or out of order.
TEST_F(FrameContext, EventsQueuedDuringFramesArriveInOrderAndNoneTwice) {
    launch();
    view(100, 100, 1280, 600);
    std::atomic<bool> done{false};
    std::thread tap([&] {
        for (int i = 0; i < 2000; ++i) AddInputEventCallback(Event(ZelIPC::LeftButtonDown, 100 + i, 700), nullptr);
        done = true;
    });
    while (!done) mFrame.Flush(nullptr, false);
    tap.join();
    mFrame.Flush(nullptr, false);
    // A marker after them, again each frame: a send that finds the host's socket full is lost.
    ASSERT_TRUE(mGame.pump([&] {
        AddInputEventCallback(Event(ZelIPC::RightButtonDown, 100, 700), nullptr);
        mFrame.Flush(nullptr, false);
        const std::vector<Received> got = inputs();
        return !got.empty() && got.back().event.type == ZelIPC::RightButtonDown;
    }));
    const std::vector<Received> got = inputs();
    int last = -1;
    for (size_t i = 0; i < got.size() && got[i].event.type != ZelIPC::RightButtonDown; ++i) {
        ASSERT_EQ(got[i].event.type, ZelIPC::LeftButtonDown);
        ASSERT_GT(got[i].event.x, last);
        last = got[i].event.x;
    }
}

// Each keyboard event reads its own bytes, in order; bytes that cannot be queued whole drop
// their event and leave the others' in place.
TEST_F(FrameContext, KeyboardEventsReadConsecutiveBytes) {
    launch();
    view(100, 100, 1280, 600);
    const std::string big(ZelFrameContext::kEventDataBytes, 'x');
    const struct {
        std::string bytes;
        bool withData;
    } events[] = {{"abc", true}, {"", false}, {"defgh", true}, {big, true}, {"ij", true}};
    for (const auto& e : events) {
        AddInputEventCallback(Event(ZelIPC::KeyboardData, int32_t(e.bytes.size()), 0),
                              e.withData ? reinterpret_cast<const uint8_t*>(e.bytes.data()) : nullptr);
    }
    mFrame.Flush(nullptr, false);
    const std::vector<Received> got = await(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, "abc");
    EXPECT_EQ(got[1].bytes, "defgh");
    EXPECT_EQ(got[2].bytes, "ij");
}

// A focused frame tells the overlay where the pointer is, stamped with the frame's time; not
// without the tap (which answers -1) nor with the frame's own move.
TEST_F(FrameContext, AFocusedFrameGetsThePointerPosition) {
    launch();
    view(100, 100, 1280, 600);
    mFrame.Flush(nullptr, true);
    AddInputEventCallback(Event(ZelIPC::LeftButtonDown, 110, 690), nullptr);
    mFrame.Flush(nullptr, true);
    installTap(Location(300, 250));
    view(100, 100, 1280, 600);
    mFrame.Flush(nullptr, false);
    view(100, 100, 1280, 600);
    const uint64_t now = AmbrelZel::UptimeNanoseconds();
    mFrame.Flush(nullptr, true);
    view(100, 100, 1280, 600);
    AddInputEventCallback(Event(ZelIPC::MouseMove, 120, 680), nullptr);
    mFrame.Flush(nullptr, true);
    const std::vector<Received> got = await(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(std::tuple(got[0].event.type, got[0].event.x, got[0].event.y),
              std::tuple(ZelIPC::LeftButtonDown, 10, 10));
    EXPECT_EQ(std::tuple(got[1].event.type, got[1].event.x, got[1].event.y, got[1].time),
              std::tuple(ZelIPC::MouseMove, 200, 450, now));
    EXPECT_EQ(std::tuple(got[2].event.type, got[2].event.x, got[2].event.y), std::tuple(ZelIPC::MouseMove, 20, 20));
}

// Events queued while there is no application are dropped at the next frame, not kept for one.
TEST_F(FrameContext, EventsWithoutAnApplicationAreDropped) {
    view(100, 100, 1280, 600);
    AddInputEventCallback(Event(ZelIPC::LeftButtonDown, 101, 700), nullptr);
    AddInputEventCallback(Event(ZelIPC::LeftButtonUp, 102, 700), nullptr);
    mFrame.Flush(nullptr, false);
    launch();
    view(100, 100, 1280, 600);
    mFrame.Flush(nullptr, false);
    AddInputEventCallback(Event(ZelIPC::RightButtonDown, 103, 700), nullptr);
    view(100, 100, 1280, 600);
    mFrame.Flush(nullptr, false);
    const std::vector<Received> got = await(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::tuple(got[0].event.type, got[0].event.x), std::tuple(ZelIPC::RightButtonDown, 3));
}

// The tap's own records, given the callback, reach the host through the frame context.
TEST_F(FrameContext, TheTapsRecordsReachTheHost) {
    launch();
    installTap(ZelFrameContext::kNoLocation);
    view(100, 200, 1280, 800);
    mFrame.Flush(nullptr, true);
    SetInputZelState(true);
    const auto serialize = [](const AmbrelZel::TapEvent&, uint8_t* out, size_t capacity) -> size_t {
        if (capacity < 4) return 0;
        std::memcpy(out, "KEY!", 4);
        return 4;
    };
    AmbrelZel::TapEvent move;
    move.type = AmbrelZel::kTapMouseMoved;
    move.x = 150;
    move.y = 900;
    AmbrelZel::TapEvent click = move;
    click.type = AmbrelZel::kTapLeftDown;
    AmbrelZel::TapEvent key;
    key.type = AmbrelZel::kTapKeyDown;
    key.keyCode = 4;
    key.serialize = serialize;
    {
        AmbrelZel::InputTapHold tap;
        EXPECT_FALSE(tap->HandleEvent(move));
        EXPECT_FALSE(tap->HandleEvent(click));
        EXPECT_FALSE(tap->HandleEvent(key));
    }
    view(100, 200, 1280, 800);
    mFrame.Flush(nullptr, true);
    const std::vector<Received> got = await(3);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::tuple(got[0].event.type, got[0].event.x, got[0].event.y), std::tuple(ZelIPC::MouseMove, 50, 100));
    EXPECT_EQ(std::tuple(got[1].event.type, got[1].event.x, got[1].event.y),
              std::tuple(ZelIPC::LeftButtonDown, 50, 100));
    EXPECT_EQ(got[2].bytes, "KEY!");
    SetInputZelState(false);

    // While the game's menu is tracked the tap lets input through.
    AmbrelZel::InputTapHold tap;
    MainMenuActivationCallback(true);
    EXPECT_FALSE(tap->filteringEnabled.load());
    MainMenuActivationCallback(false);
    EXPECT_TRUE(tap->filteringEnabled.load());
}

// The dump of the back buffer, read by a python reader, equals what glReadPixels gives, and the
// game's pack state and read framebuffer are as it left them.
TEST(ZelFrameContextXvfb, TheFrameDumpHoldsTheBackBuffer) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    Display* held = XOpenDisplay(nullptr);
    ASSERT_NE(held, nullptr);
    for (const char* mode : {"glx", "egl", "glx24"}) {
        SCOPED_TRACE(mode);
        const bool refused = std::string(mode) == "glx24";
        Quarn::Test::TempDir dir("zel-gl-dump");
        const std::string raw = dir / "pixels.raw";
        const auto run = Quarn::Test::RunCommand(
                {"env", "XDG_DATA_HOME=" + dir.path(), "HOME=" + dir.path(), "LP_NUM_THREADS=0",
                 Quarn::Test::lenientAsanOptions() + ":detect_leaks=0", ZEL_GL_DUMP, mode, raw});
        ASSERT_TRUE(run.ok()) << run.status << "\n" << run.out << run.err;
        EXPECT_EQ(run.out, "pack=480 8 1 1\nerror=0x0\n");
        std::string log;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "Ambrel/Logs")) {
            if (entry.path().filename().string().rfind("Zel_Log.", 0) == 0) log = Quarn::Test::ReadFile(entry.path());
        }
        EXPECT_EQ(count(log, "Backing store dims (160/120)"), 1u) << log;
        const std::string tga = dir / "Ambrel/Logs/Framebuffer.tga";
        if (refused) {
            EXPECT_EQ(count(log, "Draw buffer uses 24 bytes per pixel"), 1u) << log;
            EXPECT_EQ(count(log, "Unsupported pixel format for ctxt="), 1u) << log;
            EXPECT_FALSE(std::filesystem::exists(tga));
            continue;
        }
        EXPECT_EQ(count(log, "Draw buffer uses 32 bytes per pixel"), 1u) << log;
        const auto python = Quarn::Test::RunPython(R"PY(
import struct, sys
tga = open(sys.argv[1], 'rb').read()
raw = open(sys.argv[2], 'rb').read()
(idlen, cmap, kind, _, _, _, _, _, w, h, bpp, desc) = struct.unpack('<BBBHHBHHHHBB', tga[:18])
assert (idlen, cmap, kind, bpp) == (0, 0, 2, 32), (idlen, cmap, kind, bpp)
rows = [tga[18 + y * w * 4:18 + (y + 1) * w * 4] for y in range(h)]
if desc & 0x20:
    rows.reverse()  # first row at the top; GL's is the bottom one
assert len(tga) == 18 + w * h * 4 and b''.join(rows) == raw, 'pixels differ'
def at(x, y):
    b, g, r, a = rows[y][x * 4:x * 4 + 4]
    return (r, g, b, a)
print(w, h, at(0, 0), at(w - 1, 0), at(0, h - 1), at(w - 1, h - 1))
)PY",
                                                   {tga, raw});
        ASSERT_TRUE(python.ok()) << python.err << run.err;
        // Rows counted from the bottom, as GL counts them.
        EXPECT_EQ(python.out, "160 120 (200, 40, 40, 255) (40, 200, 40, 255) (40, 40, 200, 255) (200, 200, 40, 255)\n");
    }
    XCloseDisplay(held);
}

}  // namespace
