// The hook mode's input tap on events made by hand: what the overlay takes from the game while
// it is shown, and the records it makes of them.

#include <common/ScopedLocks.h>
#include <input/ZelInput.h>
#include <input/ZelInputTap.h>

#include <AmbrelZelAPI.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace AmbrelZel;

struct Record {
    ZelIPC::InputEvent event;
    std::vector<uint8_t> data;
};
std::vector<Record> gRecords;

int record(const ZelIPC::InputEvent& event, const uint8_t* data) {
    Record r{event, {}};
    if (data != nullptr) r.data.assign(data, data + event.x);
    gRecords.push_back(r);
    return 0;
}

size_t serializeFour(const TapEvent&, uint8_t* out, size_t capacity) {
    if (capacity < 4) return 0;
    std::memcpy(out, "KEY!", 4);
    return 4;
}
size_t serializeTooLong(const TapEvent&, uint8_t*, size_t capacity) { return capacity + 1; }

TapEvent pointer(int type, double x, double y) {
    TapEvent event;
    event.type = type;
    event.x = x;
    event.y = y;
    return event;
}

TapEvent key(int type, int code, uint64_t flags = 0) {
    TapEvent event;
    event.type = type;
    event.keyCode = code;
    event.flags = flags;
    event.serialize = serializeFour;
    return event;
}

// No keyboard: the tap's tables never read or post to whatever display the machine has.
class NoKeys final : public ZelHotKeyPlatform {
public:
    void readKeyMap(uint8_t map[16]) override { std::memset(map, 0, 16); }
    void postKey(int, bool) override {}
    uint64_t currentModifiers() override { return 0; }
} gNoKeys;

// The view: 1280 x 800 at (100, 200), bottom-left origin; the game focused, the overlay shown.
class InputTap : public ::testing::Test {
protected:
    void SetUp() override {
        gRecords.clear();
        SetInputTapHotKeySeams(&gNoKeys, nullptr);
        ASSERT_TRUE(SetupInputTap(record));
        SetInputFocusState(true);
        SetInputWindowInfo(100, 200, 1280, 800, true);
        SetInputZelState(true);
    }
    void TearDown() override {
        CleanupInputTap();
        SetInputTapHotKeySeams(nullptr, nullptr);
    }

    // True: the game gets the event.
    static bool offer(const TapEvent& event) {
        InputTapHold context;
        return context->HandleEvent(event);
    }
    static std::vector<ZelIPC::InputEventType> types() {
        std::vector<ZelIPC::InputEventType> found;
        for (const Record& r : gRecords) found.push_back(r.event.type);
        return found;
    }
};

TEST_F(InputTap, AClickInsideGoesToTheOverlayOutsideToTheGameUntilBothButtonsAreUp) {
    EXPECT_FALSE(offer(pointer(kTapLeftDown, 150.7, 250.2)));
    EXPECT_FALSE(offer(pointer(kTapLeftUp, 150.7, 250.2)));
    ASSERT_EQ(gRecords.size(), 2u);
    EXPECT_EQ(gRecords[0].event.type, ZelIPC::LeftButtonDown);
    EXPECT_EQ(gRecords[0].event.x, 150);
    EXPECT_EQ(gRecords[0].event.y, 250);
    EXPECT_EQ(gRecords[1].event.type, ZelIPC::LeftButtonUp);

    // The view's edges: its left and bottom belong to it, its right and top do not.
    gRecords.clear();
    EXPECT_FALSE(offer(pointer(kTapMouseMoved, 100, 200)));
    EXPECT_TRUE(offer(pointer(kTapMouseMoved, 1380, 500)));
    EXPECT_TRUE(offer(pointer(kTapMouseMoved, 500, 1000)));
    EXPECT_EQ(gRecords.size(), 1u);

    // Left down outside, right down outside: the game keeps every pointer event, inside too,
    // until both are up again.
    gRecords.clear();
    EXPECT_TRUE(offer(pointer(kTapLeftDown, 10, 10)));
    EXPECT_TRUE(offer(pointer(kTapRightDown, 500, 500)));
    EXPECT_TRUE(offer(pointer(kTapLeftDragged, 500, 500)));
    EXPECT_TRUE(offer(pointer(kTapLeftUp, 500, 500)));
    EXPECT_TRUE(offer(pointer(kTapScrollWheel, 500, 500)));
    EXPECT_TRUE(offer(pointer(kTapRightUp, 500, 500)));
    EXPECT_TRUE(gRecords.empty());
    EXPECT_FALSE(offer(pointer(kTapMouseMoved, 500, 500)));
    EXPECT_EQ(types(), std::vector{ZelIPC::MouseMove});

    // Keys are not pointer events: taken while a button is held outside.
    gRecords.clear();
    EXPECT_TRUE(offer(pointer(kTapLeftDown, 10, 10)));
    EXPECT_FALSE(offer(key(kTapKeyDown, 0)));
    EXPECT_EQ(types(), std::vector{ZelIPC::KeyboardData});
    // Showing again forgets the buttons held outside.
    SetInputZelState(false);
    SetInputZelState(true);
    EXPECT_FALSE(offer(pointer(kTapMouseMoved, 500, 500)));
}

TEST_F(InputTap, ADragThatStartsInsideStaysWithTheOverlayUntilTheRelease) {
    EXPECT_FALSE(offer(pointer(kTapLeftDown, 500, 500)));
    EXPECT_FALSE(offer(pointer(kTapLeftDragged, 5, 5)));
    EXPECT_FALSE(offer(pointer(kTapLeftUp, 5, 5)));
    // Released: outside is the game's again, and a press there is held for it.
    EXPECT_TRUE(offer(pointer(kTapLeftDragged, 5, 5)));
    EXPECT_EQ(types(), (std::vector{ZelIPC::LeftButtonDown, ZelIPC::MouseMove, ZelIPC::LeftButtonUp}));
    // The drag became a move with the point it reached.
    EXPECT_EQ(gRecords[1].event.x, 5);
    EXPECT_EQ(GetLastMoveLocation(), (uint64_t{5} << 32) | 5);

    // The right button alike; a plain move outside while captured is the game's.
    gRecords.clear();
    EXPECT_FALSE(offer(pointer(kTapRightDown, 500, 500)));
    EXPECT_TRUE(offer(pointer(kTapMouseMoved, 5, 5)));
    EXPECT_FALSE(offer(pointer(kTapRightDragged, 5, 5)));
    EXPECT_FALSE(offer(pointer(kTapRightUp, 5, 5)));
    EXPECT_EQ(types(), (std::vector{ZelIPC::RightButtonDown, ZelIPC::MouseMove, ZelIPC::RightButtonUp}));
}

TEST_F(InputTap, WithoutFocusOrKeyWindowEverythingPassesAndTheKeyStateStays) {
    uint8_t keys[256];
    const auto held = [&](int code) {
        GetKeyboardState(keys, false);
        return keys[code];
    };
    EXPECT_FALSE(offer(key(kTapKeyDown, 12)));
    EXPECT_EQ(held(12), 0x80);

    for (const bool focus : {false, true}) {
        SCOPED_TRACE(focus ? "not the key window" : "no focus");
        SetInputFocusState(focus);
        SetInputWindowInfo(100, 200, 1280, 800, focus ? false : true);
        gRecords.clear();
        EXPECT_TRUE(offer(key(kTapKeyDown, 13)));
        EXPECT_TRUE(offer(key(kTapKeyUp, 13)));
        EXPECT_TRUE(offer(key(kTapFlagsChanged, -1, 0x20000)));
        EXPECT_TRUE(offer(pointer(kTapLeftDown, 500, 500)));
        EXPECT_TRUE(offer(pointer(kTapMouseMoved, 500, 500)));
        EXPECT_TRUE(gRecords.empty());
        EXPECT_EQ(held(13), 0);
        EXPECT_EQ(held(56), 0);
    }
    // Losing the focus let go of the key held before; key window back, the keys count again.
    EXPECT_EQ(held(12), 0);
    SetInputWindowInfo(100, 200, 1280, 800, true);
    EXPECT_FALSE(offer(key(kTapFlagsChanged, -1, 0x20000 | 0x100000)));
    EXPECT_EQ(held(56), 0x80);
    EXPECT_EQ(held(55), 0x80);
    EXPECT_EQ(held(59), 0);
}

// A frame asks the server while the window is without the focus; the game's FocusIn is judged
// before the frame gives its answers: the keys after it are the window's (a Shift+F1 at once).
// Answers asked after the change are taken again.
TEST_F(InputTap, AFramesAnswersAskedBeforeAFocusChangeTheTapJudgedAreNotTaken) {
    const auto examines = [] {
        InputTapHold context;
        return context->Examines();
    };
    for (const bool keyWindowOnly : {false, true}) {
        SCOPED_TRACE(keyWindowOnly ? "the key window" : "the focus and the key window");
        SetInputFocusState(keyWindowOnly);
        SetInputWindowInfo(100, 200, 1280, 800, false);
        ASSERT_FALSE(examines());
        const uint64_t asked = InputFocusChanges();
        {
            InputTapHold context;
            context->FocusChangeJudged(true);
        }
        ASSERT_TRUE(examines());
        SetInputFocusStateAsOf(keyWindowOnly, asked);
        SetInputWindowInfo(100, 200, 1280, 800, false, asked);
        EXPECT_TRUE(examines());
        EXPECT_FALSE(offer(key(kTapKeyDown, 12)));

        const uint64_t next = InputFocusChanges();
        SetInputWindowInfo(100, 200, 1280, 800, false, next);
        EXPECT_FALSE(examines());
        SetInputWindowInfo(100, 200, 1280, 800, true, next);
        SetInputFocusStateAsOf(false, next);
        EXPECT_FALSE(examines());
    }
    // A focus change that takes the focus away leaves the flags to the next answers.
    SetInputFocusState(true);
    SetInputWindowInfo(100, 200, 1280, 800, true);
    const uint64_t asked = InputFocusChanges();
    {
        InputTapHold context;
        context->FocusChangeJudged(false);
    }
    EXPECT_TRUE(examines());
    SetInputFocusStateAsOf(false, InputFocusChanges());
    EXPECT_FALSE(examines());
    SetInputFocusStateAsOf(true, asked);
    EXPECT_FALSE(examines());

    // The presented window's own loss (the focus gone to a dialog of the game's): its keys are no
    // longer examined, whatever a frame asked before found; a gain after it examines them again.
    SetInputFocusState(true);
    SetInputWindowInfo(100, 200, 1280, 800, true);
    const uint64_t before = InputFocusChanges();
    {
        InputTapHold context;
        context->FocusChangeJudged(false, true);
    }
    EXPECT_FALSE(examines());
    EXPECT_TRUE(offer(key(kTapKeyDown, 12)));
    SetInputWindowInfo(100, 200, 1280, 800, true, before);
    EXPECT_FALSE(examines());
    {
        InputTapHold context;
        context->FocusChangeJudged(true);
    }
    EXPECT_TRUE(examines());
}

// The game forks while a frame gives its focus answers (inside the tap's focus lock): the child's
// frames and focus changes find the lock free.
TEST_F(InputTap, AForkWhileAFrameGivesItsFocusAnswersLeavesTheChildItsFocusLock) {
    std::atomic<bool> held{false}, forked{false};
    std::thread frame([&] {
        {
            InputTapHold context;
            Ambrel::SpinGuard guard(context->focusLock);
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Running at the fork (the child's sanitizer counts a thread that ended unjoined as leaked).
        Quarn::Test::WaitUntil([&] { return forked.load(); }, std::chrono::seconds(5));
    });
    ASSERT_TRUE(Quarn::Test::WaitUntil([&] { return held.load(); }));
    int report[2] = {-1, -1};
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        SetInputWindowInfo(100, 200, 1280, 800, true, InputFocusChanges());
        {
            InputTapHold context;
            context->FocusChangeJudged(true);
        }
        const bool written = ::write(report[1], "free\n", 5) == 5;
        ::_exit(written ? 0 : 1);
    }
    forked = true;
    ::close(report[1]);
    const std::string line = Quarn::Test::ReadLine(report[0]).value_or("no line (the child waits for the lock)");
    ::close(report[0]);
    frame.join();
    ASSERT_GT(child, 0);
    if (line != "free") ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(line, "free");
}

TEST_F(InputTap, TooSmallAViewDisabledOrFilteringOffLetsEverythingThrough) {
    const auto through = [&] {
        gRecords.clear();
        const bool all = offer(pointer(kTapLeftDown, 500, 500)) && offer(key(kTapKeyDown, 3));
        return all && gRecords.empty();
    };
    SetInputWindowInfo(100, 200, 1023, 800, true);
    EXPECT_TRUE(through());
    EXPECT_FALSE(IsZelAllowed());
    SetInputWindowInfo(100, 200, 1024, 719, true);
    EXPECT_TRUE(through());
    SetInputWindowInfo(100, 200, 1024, 720, true);
    EXPECT_TRUE(IsZelAllowed());
    EXPECT_FALSE(through());

    SetInputEnableFiltering(false);
    EXPECT_TRUE(through());
    SetInputEnableFiltering(true);

    // Disabled, the overlay is hidden and stays so until enabled again.
    SetGlobalEnableZel(false);
    EXPECT_FALSE(IsZelAllowed());
    EXPECT_TRUE(through());
    SetInputZelState(true);
    SetGlobalEnableZel(true);
    EXPECT_TRUE(through());
    SetInputZelState(true);
    EXPECT_FALSE(through());
}

TEST_F(InputTap, InFullScreenThereIsNoViewTest) {
    SetInputFullscreenState(true);
    EXPECT_FALSE(offer(pointer(kTapLeftDown, 5, 5)));
    EXPECT_FALSE(offer(pointer(kTapMouseMoved, 5000, 5000)));
    EXPECT_EQ(types(), (std::vector{ZelIPC::LeftButtonDown, ZelIPC::MouseMove}));
    SetInputFullscreenState(false);
    EXPECT_TRUE(offer(pointer(kTapMouseMoved, 5000, 5000)));
}

TEST_F(InputTap, EachEventTypeGivesItsRecord) {
    struct Case {
        TapEvent event;
        bool taken;
        std::vector<ZelIPC::InputEventType> records;
    };
    TapEvent doubleClick = pointer(kTapLeftDown, 500, 500);
    doubleClick.clickState = 2;
    TapEvent scroll = pointer(kTapScrollWheel, 500, 500);
    scroll.scrollDelta1 = -1;
    scroll.scrollDelta2 = 1;
    TapEvent noForm = key(kTapKeyDown, 4);
    noForm.serialize = nullptr;
    TapEvent tooLong = key(kTapKeyUp, 4);
    tooLong.serialize = serializeTooLong;
    const Case cases[] = {
            {pointer(kTapLeftDown, 500, 500), true, {ZelIPC::LeftButtonDown}},
            {doubleClick, true, {ZelIPC::LeftButtonDoubleClick}},
            {pointer(kTapLeftUp, 500, 500), true, {ZelIPC::LeftButtonUp}},
            {pointer(kTapRightDown, 500, 500), true, {ZelIPC::RightButtonDown}},
            {pointer(kTapRightUp, 500, 500), true, {ZelIPC::RightButtonUp}},
            {pointer(kTapMouseMoved, 500, 500), true, {ZelIPC::MouseMove}},
            {pointer(kTapLeftDragged, 500, 500), true, {ZelIPC::MouseMove}},
            {pointer(kTapRightDragged, 500, 500), true, {ZelIPC::MouseMove}},
            {key(kTapKeyDown, 4), true, {ZelIPC::KeyboardData}},
            {key(kTapKeyUp, 4), true, {ZelIPC::KeyboardData}},
            {key(kTapFlagsChanged, -1, 0x20000), true, {ZelIPC::KeyboardData}},
            {noForm, true, {}},
            {tooLong, true, {}},
            {scroll, true, {ZelIPC::MouseWheel}},
            {pointer(kTapTabletPointer, 500, 500), true, {}},
            {pointer(kTapTabletProximity, 500, 500), true, {}},
            {pointer(kTapOtherDown, 500, 500), true, {}},
            {pointer(kTapOtherUp, 500, 500), true, {}},
            {pointer(kTapOtherDragged, 500, 500), true, {}},
            {pointer(kTapNull, 500, 500), false, {}},
            {pointer(9, 500, 500), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event.type);
        gRecords.clear();
        EXPECT_EQ(offer(c.event), !c.taken);
        EXPECT_EQ(types(), c.records);
        // Buttons held in the view do not change what the next case sees.
        SetInputZelState(false);
        SetInputZelState(true);
    }

    gRecords.clear();
    EXPECT_FALSE(offer(scroll));
    ASSERT_EQ(gRecords.size(), 1u);
    EXPECT_EQ(gRecords[0].event.data1, -1);
    EXPECT_EQ(gRecords[0].event.data2, 1);

    gRecords.clear();
    EXPECT_FALSE(offer(key(kTapKeyDown, 4)));
    ASSERT_EQ(gRecords.size(), 1u);
    EXPECT_EQ(gRecords[0].event.x, 4);
    EXPECT_EQ(gRecords[0].event.y, 0);
    EXPECT_EQ(std::string(gRecords[0].data.begin(), gRecords[0].data.end()), "KEY!");

    // A move's time is in data1 (low half) and data2 (high half), as the last move's.
    gRecords.clear();
    EXPECT_FALSE(offer(pointer(kTapMouseMoved, 700.9, 300.5)));
    ASSERT_EQ(gRecords.size(), 1u);
    const uint64_t time = (uint64_t(uint32_t(gRecords[0].event.data2)) << 32) | uint32_t(gRecords[0].event.data1);
    EXPECT_GT(time, 0u);
    EXPECT_EQ(GetLastMoveLocation(), (uint64_t{700} << 32) | 300);
}

TEST_F(InputTap, HidingForgetsHeldKeysAndTheLastMoveAndHiddenKeysGoToTheGame) {
    EXPECT_FALSE(offer(key(kTapKeyDown, 7)));
    EXPECT_FALSE(offer(pointer(kTapMouseMoved, 500, 500)));
    SetInputZelState(false);
    EXPECT_EQ(GetLastMoveLocation(), kNoMoveLocation);
    uint8_t keys[256];
    GetKeyboardState(keys, false);
    EXPECT_EQ(keys[7], 0);
    EXPECT_TRUE(InputHooksBlankKeys() == false);

    // Hidden: examined for the key state, passed to the game.
    gRecords.clear();
    EXPECT_TRUE(offer(key(kTapKeyDown, 8)));
    EXPECT_TRUE(offer(pointer(kTapLeftDown, 500, 500)));
    EXPECT_TRUE(gRecords.empty());
    GetKeyboardState(keys, false);
    EXPECT_EQ(keys[8], 0x80);
}

TEST(InputTapLifetime, WithoutTheTapTheSettersDoNothingAndTheQueriesSaySo) {
    CleanupInputTap();
    SetInputZelState(true);
    SetInputWindowInfo(0, 0, 2000, 2000, true);
    EXPECT_FALSE(IsZelAllowed());
    EXPECT_EQ(GetLastMoveLocation(), static_cast<uint64_t>(-1));
    EXPECT_FALSE(InputHooksBlankKeys());
    uint8_t keys[256];
    std::memset(keys, 0x55, sizeof keys);
    GetKeyboardState(keys, false);
    EXPECT_EQ(keys[0], 0x55);

    // A new tap starts from its defaults: not focused, nothing allowed, hidden.
    SetInputTapHotKeySeams(&gNoKeys, nullptr);
    ASSERT_TRUE(SetupInputTap(record));
    EXPECT_FALSE(IsZelAllowed());
    EXPECT_EQ(GetLastMoveLocation(), kNoMoveLocation);
    {
        InputTapHold context;
        EXPECT_TRUE(context->HandleEvent(pointer(kTapLeftDown, 1, 1)));
    }
    GetKeyboardState(keys, false);
    EXPECT_EQ(keys[0], 0);
    CleanupInputTap();
    SetInputTapHotKeySeams(nullptr, nullptr);
}

// The tap and its hot keys together, on a keyboard and an application of the test's.
class TestKeyboard final : public ZelHotKeyPlatform {
public:
    void readKeyMap(uint8_t map[16]) override {
        std::memset(map, 0, 16);
        for (int code : down) map[code / 8] |= static_cast<uint8_t>(1u << (code % 8));
    }
    void postKey(int code, bool isDown) override { posted.emplace_back(code, isDown); }
    uint64_t currentModifiers() override { return 0; }
    std::set<int> down;
    std::vector<std::pair<int, bool>> posted;
};

class TestApplication final : public ZelHotKeyApplication {
public:
    bool exists() override { return true; }
    bool isActive() override { return active; }
    // As the application reports its change a frame later.
    void toggleZel() override { active = !active; }
    void togglePinnedWidgets() override { ++pins; }
    bool active = false;
    int pins = 0;
};

size_t serializeRecord(const TapEvent& event, uint8_t* out, size_t capacity) {
    AmbrelZelAPI::ZelKeyEventRecord record{};
    if (capacity < sizeof record) return 0;
    record.version = AmbrelZelAPI::kKeyEventVersion;
    record.virtualKey = event.keyCode;
    record.modifiers = static_cast<uint32_t>(event.flags);
    record.kind = event.type == kTapFlagsChanged ? AmbrelZelAPI::ModifiersChanged
                  : event.type == kTapKeyDown    ? AmbrelZelAPI::KeyDown
                                                 : AmbrelZelAPI::KeyUp;
    std::memcpy(out, &record, sizeof record);
    return sizeof record;
}

class InputTapHotKeys : public ::testing::Test {
protected:
    void SetUp() override {
        gRecords.clear();
        SetInputTapHotKeySeams(&keyboard, &app);
        ASSERT_TRUE(SetupInputTap(record));
        SetInputFocusState(true);
        SetInputWindowInfo(100, 200, 1280, 800, true);
        SetInputHotKeys(0x38, 0x7A, 0x38, 0x78);
    }
    void TearDown() override {
        CleanupInputTap();
        SetInputTapHotKeySeams(nullptr, nullptr);
    }
    // The key as the game's event would bring it: the keyboard's state, then the event; true
    // when the game gets it.
    bool press(int code, bool isDown) {
        const uint64_t flag = code == 56 ? 0x20000 : code == 59 ? 0x40000 : code == 55 ? 0x100000 : 0;
        if (isDown) {
            keyboard.down.insert(code);
        } else {
            keyboard.down.erase(code);
        }
        TapEvent event;
        event.keyCode = code;
        event.serialize = serializeRecord;
        if (flag != 0) {
            modifiers = isDown ? modifiers | flag : modifiers & ~flag;
            event.type = kTapFlagsChanged;
        } else {
            event.type = isDown ? kTapKeyDown : kTapKeyUp;
        }
        event.flags = modifiers;
        InputTapHold context;
        const bool wasActive = app.active;
        const bool passes = context->HandleEvent(event);
        // The application's report of the change, as its next frame makes it.
        if (frames && app.active != wasActive) context->SetZelState(app.active);
        return passes;
    }
    static bool shown() { return InputHooksBlankKeys(); }

    TestKeyboard keyboard;
    TestApplication app;
    uint64_t modifiers = 0;
    // False: the game draws no frame, and the application never reports its change.
    bool frames = true;
};

TEST_F(InputTapHotKeys, TheTapTakesWhatTheHotKeysFireAndGivesTheModifiersBackAtClosing) {
    struct Step {
        int code;
        bool down;
        bool passes;
        bool shownAfter;
    };
    const Step steps[] = {
            {56, true, true, false},     // Shift: the game's while hidden
            {0x7A, true, false, true},   // F1 opens
            {0x7A, false, false, true},  // and its release is taken too
            {56, false, false, true},    // shown: every key is the overlay's
            {59, true, false, true},     // Control+F1: not the switch, the overlay's key
            {0x7A, true, false, true},  {0x7A, false, false, true},
            {59, false, false, true},   {53, true, false, false},  // Escape alone closes
            {53, false, false, false},                             // its release is taken after the closing
            {0x30, true, true, false},                             // hidden again: the game's
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.code);
        EXPECT_EQ(press(step.code, step.down), step.passes);
        EXPECT_EQ(shown(), step.shownAfter);
    }
    // Shift was held at opening and is up at closing: one release for the game.
    EXPECT_EQ(keyboard.posted, (std::vector<std::pair<int, bool>>{{56, false}}));
}

TEST_F(InputTapHotKeys, HidingFromTheApplicationGivesTheModifiersBackToo) {
    EXPECT_TRUE(press(56, true));
    EXPECT_FALSE(press(0x7A, true));
    EXPECT_FALSE(press(0x7A, false));
    EXPECT_FALSE(press(56, false));
    EXPECT_TRUE(keyboard.posted.empty());
    SetInputZelState(false);
    EXPECT_EQ(keyboard.posted, (std::vector<std::pair<int, bool>>{{56, false}}));
    // Not shown: nothing more to give back.
    SetInputZelState(false);
    EXPECT_EQ(keyboard.posted.size(), 1u);
}

TEST_F(InputTapHotKeys, FromTheOpeningHotKeyOnTheKeysAreTheOverlaysAlsoBeforeItsFrame) {
    frames = false;
    EXPECT_TRUE(press(56, true));
    EXPECT_FALSE(press(0x7A, true));
    EXPECT_FALSE(press(0x7A, false));
    // The letter a, typed before any frame opened the overlay.
    EXPECT_FALSE(press(0, true));
    EXPECT_FALSE(press(0, false));
    // The closing hot key before a frame too: the next letter is the game's.
    EXPECT_FALSE(press(0x7A, true));
    EXPECT_FALSE(press(0x7A, false));
    EXPECT_TRUE(press(0, true));
    EXPECT_TRUE(press(0, false));
    // Opened again, and the application undoes it itself before a frame (a view below the minimum
    // at that frame): the keys are the game's again.
    EXPECT_FALSE(press(0x7A, true));
    EXPECT_FALSE(press(0x7A, false));
    EXPECT_FALSE(press(0, true));
    app.active = false;
    EXPECT_TRUE(press(0, false));
    EXPECT_TRUE(press(0, true));
    EXPECT_TRUE(press(0, false));
}

TEST_F(InputTapHotKeys, AnOpeningThatNoFrameBringsGivesTheKeysBackInSeconds) {
    frames = false;
    EXPECT_TRUE(press(56, true));
    EXPECT_FALSE(press(0x7A, true));
    EXPECT_FALSE(press(0x7A, false));
    EXPECT_FALSE(press(0, true));
    EXPECT_FALSE(press(0, false));
    // The game drew no frame since the hot key, longer than the bound: its keys are its own.
    InputTapHold hold;
    ASSERT_TRUE(hold);
    hold->openAheadSince.store(hold->openAheadSince.load() - InputTapContext::kOpeningAheadFor);
    EXPECT_TRUE(press(0, true));
    EXPECT_TRUE(press(0, false));
}

}  // namespace
