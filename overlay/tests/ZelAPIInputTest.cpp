// The API mode's input path: the game's XEvents on its main window through ProcessEvents, the
// hot keys they make, and the records that reach the host. Under Xvfb (the keysyms come from the
// server's keymap).

#include "ZelApplicationFixture.h"

#include <view/ZelViewTracking.h>

#include <AmbrelZelAPI.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace ZelAppFixture;
using namespace AmbrelZelAPI;

// Passes hand-made XEvents straight to AmbrelZelProcessEvents_impl and checks three results:
// whether the event was taken, whether the overlay became visible, and which records the host
// received. APIInput owns the display connection and the window and fills in the events, which
// never travel through the X server. The main window, the API's input context and gIsZelEnabled
// are global state, so APIInput sets them when it is built and clears them when it goes. Since the
// host gets its records from another path, the test pumps the game until they have arrived and
// then decodes them with inputs.
class APIInput {
public:
    APIInput() {
        mDisplay = XOpenDisplay(nullptr);
        // Without a display the object stays closed and the globals untouched; the test checks
        // open() before it makes an event, because key() needs the connection.
        if (mDisplay == nullptr) return;
        mWindow = XCreateSimpleWindow(mDisplay, DefaultRootWindow(mDisplay), 0, 0, 640, 400, 0, 0, 0);
        // A Window is an X id, a number carried in the pointer's place; it must not be
        // dereferenced.
        SetMainZelWindow(reinterpret_cast<void*>(mWindow));
        ResetAPIInputContext();
        gIsZelEnabled = true;
    }
    ~APIInput() {
        // The globals are cleared first, with or without a display, so that they never name a
        // window that is already destroyed. The window then goes before the connection it belongs
        // to.
        SetMainZelWindow(nullptr);
        ResetAPIInputContext();
        gIsZelEnabled = false;
        if (mDisplay == nullptr) return;
        XDestroyWindow(mDisplay, mWindow);
        XCloseDisplay(mDisplay);
    }
    bool open() const { return mDisplay != nullptr; }

    // An X key event carries a keycode, which the server's keymap gives for the keysym. The state
    // holds the modifiers from just before the event: Shift's own press therefore has 0 and its
    // release ShiftMask.
    XEvent key(int type, KeySym keysym, unsigned state, Time time) const {
        XEvent event{};
        event.xkey.type = type;
        event.xkey.display = mDisplay;
        event.xkey.window = mWindow;
        event.xkey.keycode = XKeysymToKeycode(mDisplay, keysym);
        event.xkey.state = state;
        event.xkey.time = time;
        return event;
    }
    // Window 0 stands for the main window; another id makes an event that belongs to a different
    // window.
    XEvent button(int type, unsigned button, int x, int y, Time time, Window window = 0) const {
        XEvent event{};
        event.xbutton.type = type;
        event.xbutton.display = mDisplay;
        event.xbutton.window = window != 0 ? window : mWindow;
        event.xbutton.button = button;
        event.xbutton.x = x;
        event.xbutton.y = y;
        event.xbutton.time = time;
        return event;
    }
    XEvent motion(int x, int y, Time time) const {
        XEvent event{};
        event.xmotion.type = MotionNotify;
        event.xmotion.display = mDisplay;
        event.xmotion.window = mWindow;
        event.xmotion.x = x;
        event.xmotion.y = y;
        event.xmotion.time = time;
        return event;
    }

private:
    Display* mDisplay = nullptr;
    Window mWindow = 0;
};

struct Input {
    ZelIPC::InputEvent event;
    float scaleX, scaleY;
    uint64_t time;
};

// Decodes every input record the host holds, from the first one on, at each call. To look at new
// ones only, a caller has to remember the earlier count.
std::vector<Input> inputs(Host& host) {
    std::vector<Input> found;
    for (const auto& message : host.of(Type::InputEvent)) {
        Input input{};
        EXPECT_TRUE(ipc()->parseMsgInputEvent(message.get(), input.event, input.scaleX, input.scaleY, input.time));
        found.push_back(input);
    }
    return found;
}

TEST(ZelAPIInput, XEventsReachTheHostAndOpenTheOverlay) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    Game game;
    APIInput input;
    ASSERT_TRUE(input.open());
    game.launch();
    game.start();
    for (int i = 0; i < 3; ++i) game.frame();
    // Drops what the launch and the first frames recorded, so that the entry checked below comes
    // from the hot key.
    gVisibility.clear();

    // Shift, then F1: the hot key opens the overlay at the next frame; the F1 events are taken.
    XEvent shift = input.key(KeyPress, XK_Shift_L, 0, 1000);
    // While the overlay is hidden a lone modifier is left to the game.
    EXPECT_FALSE(AmbrelZelProcessEvents_impl(&shift));
    game.frame();
    XEvent f1 = input.key(KeyPress, XK_F1, ShiftMask, 1010);
    // Taken at once, although the overlay opens only in the frame that follows.
    EXPECT_TRUE(AmbrelZelProcessEvents_impl(&f1));
    game.frame();
    EXPECT_TRUE(game.app().isActive());
    ASSERT_FALSE(gVisibility.empty());
    EXPECT_TRUE(gVisibility.back().second);
    XEvent f1Up = input.key(KeyRelease, XK_F1, ShiftMask, 1020);
    EXPECT_TRUE(AmbrelZelProcessEvents_impl(&f1Up));
    XEvent shiftUp = input.key(KeyRelease, XK_Shift_L, ShiftMask, 1030);
    AmbrelZelProcessEvents_impl(&shiftUp);
    game.frame();

    // A move at (100, 50): render 1280 x 800 on a 640 x 400 window, twice the size.
    game.app().setWindowedMode(true);
    game.app().setWindowScreenSize(640, 400);
    XEvent move = input.motion(100, 50, 5000);
    EXPECT_TRUE(AmbrelZelProcessEvents_impl(&move));  // shown: taken
    ASSERT_TRUE(game.pump([&] { return !inputs(game.host()).empty(); }));
    Input moved = inputs(game.host()).back();
    EXPECT_EQ(moved.event.type, ZelIPC::MouseMove);
    EXPECT_EQ(moved.event.x, 200);
    EXPECT_EQ(moved.event.y, 100);
    EXPECT_EQ(moved.event.data1, game.app().offsetX());
    EXPECT_EQ(moved.event.data2, game.app().offsetY());
    EXPECT_FLOAT_EQ(moved.scaleX, 2.0f);
    EXPECT_FLOAT_EQ(moved.scaleY, 2.0f);
    // X event times are in milliseconds and the record's are in nanoseconds, hence the factor of a
    // million.
    EXPECT_EQ(moved.time, 5000ull * 1000000ull);

    // Buttons: a second press within 400 ms of event time is the double-click; wheel buttons.
    const size_t before = inputs(game.host()).size();
    // The press at 6399 comes 399 ms after 6000 and makes a double-click. That uses up the pair:
    // 6500 is only 101 ms later, yet a plain press, and 7000 is 500 ms after it, too late. The
    // right press at 7100 follows a left one by 100 ms and stays plain, as both presses must be of
    // the same button.
    const XEvent buttons[] = {
            input.button(ButtonPress, 1, 10, 20, 6000), input.button(ButtonRelease, 1, 10, 20, 6050),
            input.button(ButtonPress, 1, 10, 20, 6399), input.button(ButtonPress, 1, 10, 20, 6500),
            input.button(ButtonPress, 1, 10, 20, 7000), input.button(ButtonPress, 3, 10, 20, 7100),
            input.button(ButtonPress, 3, 10, 20, 7200), input.button(ButtonRelease, 3, 10, 20, 7210),
            input.button(ButtonPress, 2, 10, 20, 7300), input.button(ButtonRelease, 2, 10, 20, 7310),
            input.button(ButtonPress, 4, 10, 20, 7400), input.button(ButtonRelease, 4, 10, 20, 7410),
            input.button(ButtonPress, 7, 10, 20, 7500), input.button(ButtonPress, 1, 10, 20, 7600, 12345),
    };
    for (const XEvent& event : buttons) AmbrelZelProcessEvents_impl(&event);
    // Fourteen events make twelve records: the release of wheel button 4 and the press on window
    // 12345 send nothing. Button 4 gives +1 in data1, button 7 gives -1 in data2.
    const std::vector<std::tuple<int, int, int>> wanted = {{ZelIPC::LeftButtonDown, 0, 0},
                                                           {ZelIPC::LeftButtonUp, 0, 0},
                                                           {ZelIPC::LeftButtonDoubleClick, 0, 0},
                                                           {ZelIPC::LeftButtonDown, 0, 0},
                                                           {ZelIPC::LeftButtonDown, 0, 0},
                                                           {ZelIPC::RightButtonDown, 0, 0},
                                                           {ZelIPC::RightButtonDoubleClick, 0, 0},
                                                           {ZelIPC::RightButtonUp, 0, 0},
                                                           {ZelIPC::OtherButtonDown, 0, 0},
                                                           {ZelIPC::OtherButtonUp, 0, 0},
                                                           {ZelIPC::MouseWheel, 1, 0},
                                                           {ZelIPC::MouseWheel, 0, -1}};
    ASSERT_TRUE(game.pump([&] { return inputs(game.host()).size() >= before + wanted.size(); }));
    const std::vector<Input> got = inputs(game.host());
    // The wait above ends at twelve or more; the exact count here catches a surplus record.
    ASSERT_EQ(got.size(), before + wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [type, data1, data2] = wanted[i];
        EXPECT_EQ(got[before + i].event.type, type);
        EXPECT_EQ(got[before + i].event.x, 20);  // 10 x 2
        EXPECT_EQ(got[before + i].event.y, 40);
        EXPECT_EQ(got[before + i].event.data1, data1);
        EXPECT_EQ(got[before + i].event.data2, data2);
    }

    // A key: the record decodes to its keysym, codes and text.
    XEvent a = input.key(KeyPress, XK_a, 0, 8000);
    EXPECT_TRUE(AmbrelZelProcessEvents_impl(&a));
    ASSERT_TRUE(game.pump([&] {
        for (const auto& message : game.host().of(Type::KeyboardEvent)) {
            const uint8_t* data = nullptr;
            uint64_t length = 0;
            // Records of other keys are in the list too, and the length is checked before the copy
            // so that a short message is skipped rather than read past its end.
            if (!ipc()->parseMsgKeyboardEvent(message.get(), data, length) || length < sizeof(ZelKeyEventRecord))
                continue;
            ZelKeyEventRecord record{};
            std::memcpy(&record, data, sizeof record);
            if (record.keysym != XK_a) continue;
            // The unary plus hands gtest a value instead of a reference to the field, and small
            // integers print as numbers when a check fails.
            EXPECT_EQ(+record.version, kKeyEventVersion);
            EXPECT_EQ(+record.keycode, a.xkey.keycode);
            EXPECT_EQ(+record.virtualKey, 0x00);
            EXPECT_EQ(+record.kind, KeyDown);
            EXPECT_EQ(+record.modifiers, 0u);
            // The text follows the record directly and has no terminator: its length comes from
            // textLength, here one byte for "a".
            EXPECT_EQ(length, sizeof record + record.textLength);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(data) + sizeof record, record.textLength), "a");
            return true;
        }
        return false;
    }));
    // The Shift press was a modifier change with Shift's bit.
    bool sawShift = false;
    for (const auto& message : game.host().of(Type::KeyboardEvent)) {
        const uint8_t* data = nullptr;
        uint64_t length = 0;
        ASSERT_TRUE(ipc()->parseMsgKeyboardEvent(message.get(), data, length));
        ZelKeyEventRecord record{};
        std::memcpy(&record, data, sizeof record);
        // The event's state was 0, so the bit in the record must come from the pressed key itself.
        if (record.keysym == XK_Shift_L && record.kind == ModifiersChanged && record.modifiers == 0x20000)
            sawShift = true;
    }
    EXPECT_TRUE(sawShift);
}

}  // namespace
