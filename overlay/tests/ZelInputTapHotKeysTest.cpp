// The hook mode's hot keys on a fake keyboard, tap and application: the test plays the tap,
// turning key presses and releases into the records it would hand over. And the keys they post,
// given back at the next frame against a fake server's keyboard and focus.

#include <input/ZelInputTapHotKeys.h>

#include <AmbrelZelAPI.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// After gtest: Xlib's macros (None, ...) clash with its names.
#include <input/ZelXKeys.h>

namespace {

using AmbrelZelAPI::ZelKeyEventRecord;
using Verdict = ZelHotKeyVerdict;

const std::map<std::string, int> kCodes = {
        {"Shift", 56}, {"RShift", 60}, {"Ctrl", 59}, {"RCtrl", 62}, {"Alt", 58}, {"Super", 55}, {"RSuper", 54},
        {"Caps", 57},  {"F1", 0x7A},   {"F2", 0x78}, {"Esc", 53},   {"Tab", 48}, {"A", 0},      {"1", 0x12},
};

uint64_t modifierFlag(int code) {
    switch (code) {
    case 57: return 0x10000;
    case 56:
    case 60: return 0x20000;
    case 59:
    case 62: return 0x40000;
    case 58:
    case 61: return 0x80000;
    case 55:
    case 54: return 0x100000;
    default: return 0;
    }
}

class FakeKeyboard final : public ZelHotKeyPlatform {
public:
    void readKeyMap(uint8_t map[16]) override {
        std::memset(map, 0, 16);
        for (int code : down) {
            if (code < 128) map[code / 8] |= static_cast<uint8_t>(1u << (code % 8));
        }
    }
    void postKey(int code, bool isDown) override { posted.emplace_back(code, isDown); }
    uint64_t currentModifiers() override { return 0; }

    std::set<int> down;
    std::vector<std::pair<int, bool>> posted;
};

class FakeTap final : public ZelHotKeyTap {
public:
    void clearZelState() override { zelState = false; }
    void deliver(const ZelIPC::InputEvent& record, const uint8_t* bytes) override {
        ASSERT_EQ(record.type, ZelIPC::KeyboardData);
        ASSERT_GE(record.x, static_cast<int32_t>(sizeof(ZelKeyEventRecord)));
        ZelKeyEventRecord header;
        std::memcpy(&header, bytes, sizeof header);
        delivered.push_back({header.virtualKey, header.kind, header.modifiers});
    }

    // The packed record's fields, copied out.
    struct Delivered {
        int32_t virtualKey;
        uint8_t kind;
        uint32_t modifiers;
    };
    bool zelState = false;
    std::vector<Delivered> delivered;
};

class FakeApplication final : public ZelHotKeyApplication {
public:
    bool exists() override { return present; }
    bool isActive() override { return active; }
    void toggleZel() override {
        active = !active;
        ++toggles;
    }
    void togglePinnedWidgets() override { ++pins; }

    bool present = true;
    bool active = false;
    int toggles = 0;
    int pins = 0;
};

std::vector<std::string> gLogged;
void recordLog(const char* format, ...) {
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    gLogged.emplace_back(line);
}

// The tap's side: the keyboard's state, the records it makes, and the overlay shown from the
// moment the application turns active until the hot keys clear it.
class TapDriver {
public:
    TapDriver() : hotKeys(keyboard, tap, app) {
        gLogged.clear();
        hotKeys.setLogFunction(&recordLog);
    }

    Verdict key(int code, bool isDown, bool allowed = true) {
        if (isDown) {
            keyboard.down.insert(code);
        } else {
            keyboard.down.erase(code);
        }
        ZelKeyEventRecord record{};
        record.version = AmbrelZelAPI::kKeyEventVersion;
        record.virtualKey = code;
        const uint64_t flag = modifierFlag(code);
        if (flag != 0) {
            // Either key of a pair keeps its flag.
            uint64_t flags = 0;
            for (int held : keyboard.down)
                if (grabbedAway.count(held) == 0) flags |= modifierFlag(held);
            modifiers = flags;
            record.kind = AmbrelZelAPI::ModifiersChanged;
        } else {
            record.kind = isDown ? AmbrelZelAPI::KeyDown : AmbrelZelAPI::KeyUp;
        }
        record.modifiers = static_cast<uint32_t>(modifiers);
        uint8_t bytes[sizeof record];
        std::memcpy(bytes, &record, sizeof record);
        const bool wasActive = app.active;
        const Verdict verdict = hotKeys.OnKeyEvent({bytes, sizeof bytes}, allowed);
        if (!wasActive && app.active) tap.zelState = true;
        return verdict;
    }

    // "+Shift +F1! -F1! -Shift": press (+) or release (-), '!' where the event must be taken; "~F1"
    // lets the key up unseen (the window was not sent its release), "^Alt" lets a modifier up for
    // the server while the record still holds it down (its release went to another client's grab,
    // after a read of the keyboard found it down), "focus" is a focus change. Returns the steps
    // whose verdict differed.
    std::string play(const std::string& script) {
        std::istringstream steps(script);
        std::string step, wrong;
        while (steps >> step) {
            if (step == "focus") {
                hotKeys.OnFocusChange();
                continue;
            }
            if (step[0] == '~') {
                keyboard.down.erase(kCodes.at(step.substr(1)));
                continue;
            }
            if (step[0] == '^') {
                grabbedAway.insert(kCodes.at(step.substr(1)));
                modifiers &= ~modifierFlag(kCodes.at(step.substr(1)));
                continue;
            }
            const bool isDown = step[0] == '+';
            const bool taken = step.back() == '!';
            const std::string name = step.substr(1, step.size() - 1 - (taken ? 1 : 0));
            const Verdict verdict = key(kCodes.at(name), isDown);
            if ((verdict == Verdict::Taken) != taken) wrong += step + " ";
        }
        return wrong;
    }

    FakeKeyboard keyboard;
    FakeTap tap;
    FakeApplication app;
    uint64_t modifiers = 0;
    std::set<int> grabbedAway;
    ZelInputTapHotKeys hotKeys;
};

struct SlotCase {
    const char* name;
    uint8_t definitions[4];  // switch modifier, switch key, pins modifier, pins key; 0xFF 0xFF: defaults
    const char* script;
    int toggles;
    int pins;
    std::vector<std::string> logged;
};

TEST(TapHotKeys, SlotsTable) {
    const std::vector<SlotCase> cases = {
            {"defaults: Control+1 switches", {0xFF, 0xFF}, "+Ctrl +1! -1! -Ctrl", 1, 0, {}},
            {"Shift+F1 replaces slot 0",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! -F1! -Shift +Ctrl +1 -1 -Ctrl",
             1,
             0,
             {}},
            {"Shift+F2 replaces slot 1", {0x38, 0x7A, 0x38, 0x78}, "+Shift +F2! -F2! +F2! -F2! -Shift", 0, 2, {}},
            {"exact modifiers: Shift+Control+F1 does nothing",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +Ctrl +F1 -F1",
             0,
             0,
             {}},
            {"without its modifier F1 does nothing", {0x38, 0x7A, 0x38, 0x78}, "+F1 -F1", 0, 0, {}},
            {"another key held: Shift+A+F1 does nothing", {0x38, 0x7A, 0x38, 0x78}, "+Shift +A +F1 -F1", 0, 0, {}},
            // A window manager's alt+Tab: the keyboard read while Alt was held, its release the
            // manager's. The key's own modifiers tell Alt is up.
            {"Alt's release taken by a grab: Shift+F1 still fires",
             {0x38, 0x7A, 0x38, 0x78},
             "+Alt ^Alt +Shift +F1! -F1! -Shift",
             1,
             0,
             {}},
            {"Escape closes with Alt's release taken by a grab",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! -F1! -Shift +Alt ^Alt +Esc! -Esc!",
             2,
             0,
             {}},
            {"right Super's release taken by a grab: Shift+F1 still fires",
             {0x38, 0x7A, 0x38, 0x78},
             "+RSuper ^RSuper +Shift +F1! -F1! -Shift",
             1,
             0,
             {}},
            {"Alt held: Shift+Alt+F1 does nothing", {0x38, 0x7A, 0x38, 0x78}, "+Alt +Shift +F1 -F1", 0, 0, {}},
            {"right Shift is allowed beside Shift", {0x38, 0x7A, 0x38, 0x78}, "+Shift +RShift +F1!", 1, 0, {}},
            {"Caps Lock held still fires", {0x38, 0x7A, 0x38, 0x78}, "+Caps +Shift +F1! -F1!", 1, 0, {}},
            // The repeats of a held key reach the tap's other routing; only the first press fires.
            {"a held hot key fires once until released",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! +F1 +F1 -F1! +F1! -F1!",
             2,
             0,
             {}},
            {"a second hot key waits for the first's release",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! +F2 -F2 -F1! +F2!",
             1,
             1,
             {}},
            {"Escape closes the shown overlay",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! -F1! -Shift +Esc! -Esc!",
             2,
             0,
             {}},
            {"Escape while hidden goes on", {0x38, 0x7A, 0x38, 0x78}, "+Esc -Esc", 0, 0, {}},
            // A release the window never got is not waited for: the next other key or focus change
            // finds the fired key up. While it is still down nothing re-arms.
            {"an unseen release: another key arms again",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! ~F1 +A -A +F1!",
             2,
             0,
             {}},
            {"an unseen Escape release: another key arms again",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! -F1! -Shift +Esc! ~Esc +A -A +Shift +F1!",
             3,
             0,
             {}},
            {"an unseen release: the modifier pressed again arms again",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! ~F1 -Shift +Shift +F1! -F1! -Shift",
             2,
             0,
             {}},
            {"an unseen release of both: the modifier's next press arms again",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! ~F1 ~Shift +Shift +F1! -F1! -Shift",
             2,
             0,
             {}},
            {"a modifier's release arms nothing before the fired key's late release",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! ~F1 -Shift -F1!",
             1,
             0,
             {}},
            {"an unseen release: a focus change arms again",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! ~F1 focus +F1!",
             2,
             0,
             {}},
            {"another key while the fired one is held arms nothing",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! +A -A +F1",
             1,
             0,
             {}},
            {"Control+Escape does not close",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! -F1! -Shift +Ctrl +Esc -Esc",
             1,
             0,
             {}},
            {"Escape with another key held does not close",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! -F1! -Shift +A +Esc",
             1,
             0,
             {}},
            {"Escape with Caps Lock held closes",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! -F1! -Shift +Caps +Esc! -Esc!",
             2,
             0,
             {}},
            {"an unknown modifier is logged and the key works alone",
             {0x40, 0x7A, 0x38, 0x78},
             "+F1! -F1! +Shift +F1 -F1",
             1,
             0,
             {"Unknown hot key modifier 64"}},
            {"a modifier equal to its key fires on the key alone", {0x7A, 0x7A, 0x38, 0x78}, "+F1! -F1!", 1, 0, {}},
            {"Super+Tab while hidden goes on", {0x38, 0x7A, 0x38, 0x78}, "+Super +Tab -Tab -Super", 0, 0, {}},
            // Slot 2 re-arms at once: the game gets Super and Tab pressed, so Tab's release is its.
            {"Super+Tab while shown closes",
             {0x38, 0x7A, 0x38, 0x78},
             "+Shift +F1! -F1! -Shift +Super +Tab! -Tab",
             2,
             0,
             {}},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        TapDriver driver;
        if (c.definitions[0] != 0xFF)
            driver.hotKeys.SetDefinitions(c.definitions[0], c.definitions[1], c.definitions[2], c.definitions[3]);
        EXPECT_EQ(driver.play(c.script), "");
        EXPECT_EQ(driver.app.toggles, c.toggles);
        EXPECT_EQ(driver.app.pins, c.pins);
        EXPECT_EQ(gLogged, c.logged);
    }
}

TEST(TapHotKeys, NothingFiresWhenNotAllowedOrWithoutTheApplication) {
    TapDriver driver;
    driver.hotKeys.SetDefinitions(0x38, 0x7A, 0x38, 0x78);
    driver.key(56, true);
    EXPECT_EQ(driver.key(0x7A, true, false), Verdict::Pass);
    driver.key(0x7A, false);
    driver.app.present = false;
    EXPECT_EQ(driver.key(0x7A, true), Verdict::Pass);
    EXPECT_EQ(driver.app.toggles, 0);
}

TEST(TapHotKeys, EscapeGivesTheOverlayItsPressAndReleaseAndHides) {
    TapDriver driver;
    driver.hotKeys.SetDefinitions(0x38, 0x7A, 0x38, 0x78);
    ASSERT_EQ(driver.play("+Shift +F1! -F1! -Shift"), "");
    ASSERT_TRUE(driver.tap.zelState);
    driver.tap.delivered.clear();
    EXPECT_EQ(driver.key(53, true), Verdict::Taken);
    EXPECT_FALSE(driver.tap.zelState);
    ASSERT_EQ(driver.tap.delivered.size(), 2u);
    EXPECT_EQ(driver.tap.delivered[0].virtualKey, 53);
    EXPECT_EQ(driver.tap.delivered[0].kind, AmbrelZelAPI::KeyDown);
    EXPECT_EQ(driver.tap.delivered[1].virtualKey, 53);
    EXPECT_EQ(driver.tap.delivered[1].kind, AmbrelZelAPI::KeyUp);
    // Shift was held at opening and is up now: the game gets its release, and only that.
    EXPECT_EQ(driver.keyboard.posted, (std::vector<std::pair<int, bool>>{{56, false}}));
    EXPECT_EQ(driver.key(53, false), Verdict::Taken);
}

// Shift's press never reached the hot keys (the window was not examined yet: its focus change
// came after the key): F1's own modifiers say Shift is down, and it opens.
TEST(TapHotKeys, TheKeysOwnModifiersCountWhenTheModifiersPressWasNotSeen) {
    TapDriver driver;
    driver.hotKeys.SetDefinitions(0x38, 0x7A, 0x38, 0x78);
    driver.keyboard.down.insert(56);
    driver.modifiers = modifierFlag(56);
    EXPECT_EQ(driver.key(0x7A, true), Verdict::Taken);
    EXPECT_TRUE(driver.tap.zelState);
    EXPECT_EQ(driver.key(0x7A, false), Verdict::Taken);
}

TEST(TapHotKeys, ClosingWithTheSwitchTellsTheOverlayTheModifiersAreUp) {
    TapDriver driver;
    driver.hotKeys.SetDefinitions(0x38, 0x7A, 0x38, 0x78);
    ASSERT_EQ(driver.play("+Shift +F1! -F1!"), "");
    driver.tap.delivered.clear();
    ASSERT_EQ(driver.play("+F1!"), "");
    EXPECT_FALSE(driver.tap.zelState);
    ASSERT_EQ(driver.tap.delivered.size(), 1u);
    EXPECT_EQ(driver.tap.delivered[0].kind, AmbrelZelAPI::ModifiersChanged);
    EXPECT_EQ(driver.tap.delivered[0].modifiers, 0u);
    // Shift is still held, as it was at opening: nothing to give back.
    EXPECT_TRUE(driver.keyboard.posted.empty());
    EXPECT_EQ(driver.key(0x7A, false), Verdict::Taken);
}

TEST(TapHotKeys, SuperTabWhileShownPressesSuperAndTabForTheSystem) {
    TapDriver driver;
    driver.hotKeys.SetDefinitions(0x38, 0x7A, 0x38, 0x78);
    ASSERT_EQ(driver.play("+Shift +F1! -F1! -Shift +Super +Tab!"), "");
    EXPECT_FALSE(driver.tap.zelState);
    EXPECT_FALSE(driver.app.active);
    EXPECT_EQ(driver.keyboard.posted, (std::vector<std::pair<int, bool>>{{55, true}, {48, true}}));
}

// The keys held at opening against those held at closing: each change is posted once, in the
// saved set's order (Alt, right Alt, Control, right Control, Shift, right Shift, Super, Caps Lock).
TEST(TapHotKeys, ModifierRestoreTable) {
    struct Case {
        std::set<int> atOpening, atClosing;
        std::vector<std::pair<int, bool>> posted;
    };
    const Case cases[] = {
            {{56}, {}, {{56, false}}},
            {{56}, {56}, {}},
            {{}, {62, 58}, {{58, true}, {62, true}}},
            {{57, 55}, {}, {{55, false}, {57, false}}},
            {{60, 0x7A}, {60, 0}, {}},  // other keys are not modifiers
    };
    for (const Case& c : cases) {
        TapDriver driver;
        driver.keyboard.down = c.atOpening;
        driver.hotKeys.SaveModifierKeysState(0);
        driver.keyboard.down = c.atClosing;
        driver.hotKeys.RestoreGameModifierKeysState(0, 0);
        EXPECT_EQ(driver.keyboard.posted, c.posted);
    }
}

// The server as the frame finds it: the focus in one window's top level, and the keyboard at
// each read (the last one stays).
class FakeServer final : public XPostedKeysServer {
public:
    bool focusIn(unsigned long window) override { return window == focused; }
    bool readKeys(uint8_t map[16]) override {
        std::memset(map, 0, 16);
        const size_t at = std::min(reads, keyboard.size() - 1);
        ++reads;
        for (int code : keyboard[at]) map[code / 8] |= static_cast<uint8_t>(1u << (code % 8));
        return true;
    }
    void send(unsigned long window, int code, bool down) override { sent.emplace_back(window, code, down); }

    unsigned long focused = 0;
    std::vector<std::set<int>> keyboard;
    size_t reads = 0;
    std::vector<std::tuple<unsigned long, int, bool>> sent;
};

// The posted keys at the frame: a modifier goes only while the keyboard agrees with it, the press
// of another key goes with its release once that key is up, a change between the read and the
// send is followed, and nothing goes to a window whose top level lost the focus (its modifiers
// wait).
TEST(TapHotKeys, PostedKeysTable) {
    constexpr unsigned long kGame = 0x400001, kOther = 0x600001;
    struct Case {
        const char* name;
        std::vector<XPostedKey> posted;
        unsigned long focused;
        std::vector<std::set<int>> keyboard;
        std::vector<std::tuple<unsigned long, int, bool>> sent;
        // Of the posted keys, those that wait for the focus.
        std::vector<size_t> waiting = {};
    };
    const Case cases[] = {
            {"a right Shift still held is pressed", {{60, true, kGame}}, kGame, {{60}}, {{kGame, 60, true}}},
            {"a right Shift released before the frame is not", {{60, true, kGame}}, kGame, {{}}, {}},
            {"a Shift up is released", {{56, false, kGame}}, kGame, {{}}, {{kGame, 56, false}}},
            {"a Shift pressed again is not released", {{56, false, kGame}}, kGame, {{56}}, {}},
            {"released between the read and the press",
             {{60, true, kGame}},
             kGame,
             {{60}, {}},
             {{kGame, 60, true}, {kGame, 60, false}}},
            {"pressed again between the read and the release",
             {{56, false, kGame}},
             kGame,
             {{}, {56}},
             {{kGame, 56, false}, {kGame, 56, true}}},
            {"Super+Tab with Tab up again",
             {{55, true, kGame}, {48, true, kGame}},
             kGame,
             {{55}},
             {{kGame, 55, true}, {kGame, 48, true}, {kGame, 48, false}}},
            {"Super+Tab with Super up too",
             {{55, true, kGame}, {48, true, kGame}},
             kGame,
             {{}},
             {{kGame, 48, true}, {kGame, 48, false}}},
            {"the focus in another client's window",
             {{56, false, kGame}, {60, true, kGame}},
             kOther,
             {{60}},
             {},
             {0, 1}},
            {"Super+Tab with the focus elsewhere: Super waits, Tab is dropped",
             {{55, true, kGame}, {48, true, kGame}},
             kOther,
             {{55}},
             {},
             {0}},
            {"only the focused window's",
             {{56, false, kOther}, {60, true, kGame}},
             kGame,
             {{60}},
             {{kGame, 60, true}},
             {0}},
            {"a key changing at every read is followed four rounds",
             {{60, true, kGame}},
             kGame,
             {{60}, {}, {60}, {}, {60}, {}, {60}},
             {{kGame, 60, true}, {kGame, 60, false}, {kGame, 60, true}, {kGame, 60, false}, {kGame, 60, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        server.focused = c.focused;
        server.keyboard = c.keyboard;
        std::vector<XPostedKey> waiting(c.posted.size());
        waiting.resize(GiveBackPostedKeys(c.posted.data(), c.posted.size(), server, waiting.data()));
        EXPECT_EQ(server.sent, c.sent);
        ASSERT_EQ(waiting.size(), c.waiting.size());
        for (size_t i = 0; i < waiting.size(); ++i) {
            const XPostedKey& posted = c.posted[c.waiting[i]];
            EXPECT_EQ(std::tie(waiting[i].code, waiting[i].down, waiting[i].window),
                      std::tie(posted.code, posted.down, posted.window));
        }
        // Without the focus the keyboard is not even read.
        if (c.focused == kOther) {
            EXPECT_EQ(server.reads, 0u);
        }
    }
}

TEST(TapHotKeys, SetInputHotKeysReachesThePublishedTap) {
    TapDriver driver;
    SetInputHotKeys(0x38, 0x7A, 0x38, 0x78);  // no tap yet: nothing
    EXPECT_EQ(driver.play("+Ctrl +1! -1! -Ctrl"), "");
    SetInputTapHotKeys(&driver.hotKeys);
    SetInputHotKeys(0x3A, 0x7A, 0x38, 0x78);
    SetInputTapHotKeys(nullptr);
    EXPECT_EQ(driver.play("+Ctrl +1 -1 -Ctrl +Alt +F1! -F1!"), "");
    const ZelInputTapHotKeys::Slot slot2 = driver.hotKeys.slot(2);
    EXPECT_EQ(slot2.hotKeyCode, 48);
    EXPECT_EQ(slot2.hotKeyModifiers, 0x100000u);
}

}  // namespace
