// The hot keys, the debug keys and the debug panel, as a game drives them: the key-state array
// is set by the test before each frame.

#include "ZelApplicationFixture.h"

#include <debug/ZelInfoFont.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>

namespace {

using namespace ZelAppFixture;

constexpr uint8_t kShift = 0x38, kF1 = 0x7A, kF2 = 0x78, kEscape = 0x35, kCaps = 57, kOption = 58, kControl = 59;
constexpr uint8_t kA = 0, kS = 1, kD = 2, kC = 8, kR = 15, kRightArrow = 124;

// Key changes made before a frame: +code down, ~code up.
void keys(std::initializer_list<int> changes) {
    for (int change : changes) {
        const int code = change < 0 ? ~change : change;
        gZelKeyboardData[code] = change < 0 ? 0 : 0x80;
    }
}

bool pinsOf(const std::shared_ptr<ZelIPCMessage>& message) {
    bool on = false;
    ipc()->parseMsgTogglePins(message.get(), on);
    return on;
}

bool infoOf(const std::shared_ptr<ZelIPCMessage>& message) {
    bool on = false;
    ipc()->parseMsgZelEnableInfoWindow(message.get(), on);
    return on;
}

// A started game whose hot-key grace has run out.
void startGame(Game& game) {
    game.launch();
    game.start();
    for (int i = 0; i < 3; ++i) game.frame();
    ASSERT_EQ(Peer::hotKeyGrace(game.app()), 0);
}

struct Step {
    std::vector<int> changes;  // made before the frame
    bool active;               // the requested visibility after it
};

struct Scenario {
    const char* name;
    std::array<uint32_t, 4> hotKeys;  // toggle modifier, toggle key, pins modifier, pins key
    std::vector<Step> steps;
};

TEST(ZelHotKeys, TheToggleHotKeyOpensOnItsPressAndClosesOnTheNextRelease) {
    // A code 0 (the A key; a pair is taken when both are below 255) is an ordinary key.
    const std::array<uint32_t, 4> defaults = {kShift, kF1, kShift, kF2};
    const Scenario scenarios[] = {
            {"defaults",
             defaults,
             {{{+kShift}, false}, {{+kF1}, true}, {{~kF1}, true}, {{+kF1}, true}, {{~kF1}, false}, {{~kShift}, false}}},
            {"both keys at once",
             defaults,
             {{{+kShift, +kF1}, true},
              {{~kShift, ~kF1}, true},
              {{+kShift, +kF1}, true},
              {{~kF1}, false},
              {{~kShift}, false}}},
            {"Control held blocks it",
             defaults,
             {{{+kControl, +kShift}, false}, {{+kF1}, false}, {{~kF1, ~kControl}, false}, {{~kShift}, false}}},
            {"Caps Lock held does not",
             defaults,
             {{{+kCaps, +kShift}, false},
              {{+kF1}, true},
              {{~kF1, ~kShift, ~kCaps}, true},
              {{+kShift, +kF1}, true},
              {{~kF1}, false},
              {{~kShift}, false}}},
            {"Escape closes on its release",
             defaults,
             {{{+kShift}, false}, {{+kF1}, true}, {{~kF1, ~kShift}, true}, {{+kEscape}, true}, {{~kEscape}, false}}},
            {"Escape in the toggle hot key does not",
             {kShift, kEscape, kShift, kF2},
             {{{+kShift}, false},
              {{+kEscape}, true},
              {{~kEscape}, true},
              {{+kEscape}, true},
              {{~kEscape}, false},
              {{~kShift}, false}}},
            {"one key",
             {kF1, kF1, kShift, kF2},
             {{{+kF1}, true}, {{~kF1}, true}, {{+kF1}, true}, {{~kF1}, false}, {{+kShift}, false}, {{~kShift}, false}}},
            {"an invalid pair gives the defaults",
             {300, 122, 0, 300},
             {{{+kShift}, false}, {{+kF1}, true}, {{~kF1}, true}, {{+kF1}, true}, {{~kF1}, false}, {{~kShift}, false}}},
    };
    // One game: each scenario ends hidden with every key up.
    Game game;
    startGame(game);
    ZelApplication& app = game.app();
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        app.setHotKeyMessageHandler(scenario.hotKeys[0], scenario.hotKeys[1], scenario.hotKeys[2], scenario.hotKeys[3]);
        for (int i = 0; i < 3; ++i) game.frame();
        size_t number = 0;
        for (const Step& step : scenario.steps) {
            SCOPED_TRACE(number++);
            for (int change : step.changes) keys({change});
            game.frame();
            ASSERT_EQ(app.isActive(), step.active);
        }
    }
    ASSERT_TRUE(game.sync());
    EXPECT_TRUE(game.host().of(Type::UserZelOpenAttemptIgnored).empty());
    // Every change went to the game's callback with the requested flag's address.
    EXPECT_EQ(gVisibility.front(), std::make_pair(Peer::requestFlag(app), true));
}

TEST(ZelHotKeys, BelowTheMinimumScreenThePressIsReportedAndOpensNothing) {
    Game game;
    startGame(game);
    game.app().setScreenSize(1000, 700);
    game.frame();
    keys({+kShift});
    game.frame();
    keys({+kF1});
    game.frame();
    EXPECT_FALSE(game.app().isActive());
    ASSERT_TRUE(game.pumpUntil(Type::UserZelOpenAttemptIgnored));
    keys({~kF1, ~kShift});
    game.frame();
    EXPECT_FALSE(game.app().isActive());
    ASSERT_TRUE(game.sync());
    EXPECT_EQ(game.host().of(Type::UserZelOpenAttemptIgnored).size(), 1u);
    EXPECT_TRUE(game.host().of(Type::ZelMode).empty());
}

TEST(ZelHotKeys, ThePinsHotKeyShowsWhileHeldAndSendsEachChangeTwice) {
    Game game;
    startGame(game);
    ZelApplication& app = game.app();
    const auto pins = [&] {
        EXPECT_TRUE(game.sync());
        std::vector<bool> values;
        for (const auto& message : game.host().of(Type::TogglePins)) values.push_back(pinsOf(message));
        return values;
    };
    // Released by F2, then by Shift.
    keys({+kShift});
    game.frame();
    keys({+kF2});
    game.frame();
    EXPECT_TRUE(app.pinsVisible());
    EXPECT_FALSE(app.isActive());
    // At once the state before the change, at the next frame the new one.
    EXPECT_EQ(pins(), (std::vector<bool>{false, true}));
    keys({~kF2});
    game.frame();
    EXPECT_FALSE(app.pinsVisible());
    EXPECT_EQ(pins(), (std::vector<bool>{false, true, true, false}));
    keys({+kF2});
    game.frame();
    EXPECT_TRUE(app.pinsVisible());
    keys({~kShift});
    game.frame();
    EXPECT_FALSE(app.pinsVisible());
    keys({~kF2});
    game.frame();
    EXPECT_EQ(pins(), (std::vector<bool>{false, true, true, false, false, true, true, false}));

    // SetHotkey's invalid pins pair restores Shift + F2; Start's invalid toggle pair Shift + F1.
    ASSERT_TRUE(game.host().send(ipc()->createMsgSetHotkey(0x3B, 0x31, 0, 300)));
    ASSERT_TRUE(game.sync());
    EXPECT_EQ(Peer::hotKeys(app), (std::array<uint8_t, 4>{0x3B, 0x31, kShift, kF2}));
    ASSERT_TRUE(game.host().send(ipc()->createMsgStart(300, 122, 0x3B, 0x32, 0, 0)));
    ASSERT_TRUE(game.sync());
    EXPECT_EQ(Peer::hotKeys(app), (std::array<uint8_t, 4>{kShift, kF1, 0x3B, 0x32}));
}

TEST(ZelHotKeys, AnAssignmentsGraceMakesAPressWhileShownSkipTheNextRelease) {
    Game game;
    startGame(game);
    ZelApplication& app = game.app();
    keys({+kShift, +kF1});
    game.frame();
    keys({~kShift, ~kF1});
    game.frame();
    ASSERT_TRUE(app.isActive());

    // The counter reads 1, 2, 0 over the frames after an assignment.
    app.setHotKeyMessageHandler(kShift, kF1, kShift, kF2);
    EXPECT_EQ(Peer::hotKeyGrace(app), 1);
    game.frame();
    EXPECT_EQ(Peer::hotKeyGrace(app), 2);
    game.frame();
    EXPECT_EQ(Peer::hotKeyGrace(app), 0);

    // A press while it is 2: the release that would close is ignored.
    app.setHotKeyMessageHandler(kShift, kF1, kShift, kF2);
    keys({+kShift, +kF1});
    game.frame();
    EXPECT_EQ(Peer::hotKeyGrace(app), 0);
    EXPECT_TRUE(Peer::ignoreNextKeyUp(app));
    keys({~kF1});
    game.frame();
    EXPECT_TRUE(app.isActive());
    EXPECT_FALSE(Peer::ignoreNextKeyUp(app));
    // The next full press closes on its release.
    keys({+kF1});
    game.frame();
    EXPECT_TRUE(app.isActive());
    keys({~kF1});
    game.frame();
    EXPECT_FALSE(app.isActive());
}

TEST(ZelHotKeys, InTheHookModeOnlyTheDebugKeysAct) {
    Game game;
    startGame(game);
    ZelApplication& app = game.app();
    gIsZelAPIInUse = false;
    ZelInfoDisplay::mAllowed = true;
    keys({+kShift, +kF1});
    game.frame();
    EXPECT_FALSE(app.isActive());
    EXPECT_TRUE(app.isHotKeyPressed()) << "the tap still asks whether a hot key is held";
    keys({~kShift, ~kF1, +kControl, +kOption, +kS});
    game.frame();
    EXPECT_TRUE(app.infoDisplay()->enabled());
    keys({~kControl, ~kOption, ~kS, +kA});
    game.frame();
    EXPECT_EQ(app.animationSpeed(), 10.0f);
}

TEST(ZelHotKeys, OtherKeysAndTheHeldHotKey) {
    Game game;
    startGame(game);
    ZelApplication& app = game.app();
    keys({+kEscape, +kCaps, +kShift});
    EXPECT_TRUE(app.otherKeyPress(kShift, kF1));
    EXPECT_FALSE(app.isHotKeyPressed());
    keys({+kF2});
    EXPECT_FALSE(app.otherKeyPress(kShift, kF1));
    EXPECT_TRUE(app.isHotKeyPressed());
    // Another key for both pairs.
    keys({+kControl});
    EXPECT_FALSE(app.isHotKeyPressed());
    // The hook mode's tap flips the pins and the next frame sends the change.
    keys({~kControl, ~kF2, ~kShift, ~kEscape, ~kCaps});
    app.togglePinnedWidgets();
    EXPECT_TRUE(app.pinsVisible());
    game.frame();
    ASSERT_TRUE(game.pumpUntil(Type::TogglePins));
    EXPECT_TRUE(pinsOf(game.host().of(Type::TogglePins)[0]));
}

TEST(ZelDebugKeys, TheChordTogglesThePanelOnlyWhenAllowedAndTheKeysActWhileShown) {
    Game game;
    startGame(game);
    ZelApplication& app = game.app();
    const auto chord = [&] {
        keys({+kControl, +kOption, +kS});
        game.frame();
        keys({~kControl, ~kOption, ~kS});
        game.frame();
    };
    const auto press = [&](uint8_t key) {
        keys({static_cast<int>(key)});
        game.frame();
    };
    const auto release = [&](uint8_t key) {
        keys({~static_cast<int>(key)});
        game.frame();
    };
    chord();
    EXPECT_FALSE(app.infoDisplay()->enabled());
    // The keys do nothing while the panel is hidden.
    press(kA);
    EXPECT_EQ(app.animationSpeed(), 1.0f);
    release(kA);
    ASSERT_TRUE(game.sync());
    EXPECT_TRUE(game.host().of(Type::ZelEnableInfoWindow).empty());

    ZelInfoDisplay::mAllowed = true;
    chord();
    EXPECT_TRUE(app.infoDisplay()->enabled());
    ASSERT_TRUE(game.pumpUntil(Type::ZelEnableInfoWindow));
    EXPECT_TRUE(infoOf(game.host().of(Type::ZelEnableInfoWindow)[0]));

    press(kR);
    EXPECT_TRUE(Peer::resetPending(app));
    release(kR);
    press(kC);
    EXPECT_TRUE(app.resetContextRequested());
    game.frame();
    EXPECT_FALSE(app.resetContextRequested()) << "one frame only, even while held";
    release(kC);
    press(kD);
    EXPECT_TRUE(app.dumpTexturesRequested());
    game.frame();
    EXPECT_FALSE(app.dumpTexturesRequested());
    release(kD);
    press(kA);
    EXPECT_EQ(app.animationSpeed(), 10.0f);
    game.frame();
    EXPECT_EQ(app.animationSpeed(), 10.0f) << "held is not pressed again";
    release(kA);
    press(kA);
    EXPECT_EQ(app.animationSpeed(), 1.0f);
    release(kA);
    press(kS);
    release(kS);

    chord();
    EXPECT_FALSE(app.infoDisplay()->enabled());
    ASSERT_TRUE(game.pumpUntil(Type::ZelEnableInfoWindow, 2));
    EXPECT_FALSE(infoOf(game.host().of(Type::ZelEnableInfoWindow)[1]));
    press(kA);
    EXPECT_EQ(app.animationSpeed(), 1.0f);
    // The statistics: the chord's S that showed the panel, and S alone.
    EXPECT_EQ(count(game.log(), "ZIG Stats:"), 2u);
}

// The panel's pixels as the font table draws the text at the baseline (from the bottom).
std::vector<uint8_t> expectedLine(const std::string& text, int baseline, int& top) {
    top = ZelInfoDisplay::kHeight - baseline - ZelInfoFont::kAscent;
    std::vector<uint8_t> band(static_cast<size_t>(ZelInfoFont::kHeight) * ZelInfoDisplay::kWidth * 4);
    for (size_t i = 0; i < band.size(); i += 4) band[i + 3] = 0xFF;
    for (size_t c = 0; c < text.size(); ++c) {
        const uint8_t* rows = ZelInfoFont::glyph(text[c]);
        for (int row = 0; row < ZelInfoFont::kHeight; ++row) {
            for (int column = 0; column < 8; ++column) {
                if ((rows[row] & (0x80 >> column)) == 0) continue;
                const size_t at = (static_cast<size_t>(row) * ZelInfoDisplay::kWidth + 5 + c * 8 + column) * 4;
                band[at] = band[at + 1] = band[at + 2] = 0xFF;
            }
        }
    }
    return band;
}

// A PNG of the BGRA pixels (RGBA 8-bit, stored deflate blocks), for looking at the panel.
uint32_t crc32Of(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

std::string bigEndian(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

std::string chunk(const std::string& type, const std::string& data) {
    return bigEndian(static_cast<uint32_t>(data.size())) + type + data + bigEndian(crc32Of(type + data));
}

std::string pngOf(const std::vector<uint8_t>& bgra, int width, int height) {
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw += '\0';
        for (int x = 0; x < width; ++x) {
            const uint8_t* pixel = &bgra[(static_cast<size_t>(y) * width + x) * 4];
            raw += {static_cast<char>(pixel[2]), static_cast<char>(pixel[1]), static_cast<char>(pixel[0]),
                    static_cast<char>(pixel[3])};
        }
    }
    std::string zlib = "\x78\x01";
    uint32_t a = 1, b = 0;
    for (unsigned char byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    for (size_t at = 0; at < raw.size(); at += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        zlib += static_cast<char>(at + n == raw.size() ? 1 : 0);
        zlib += {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), static_cast<char>(~n & 0xFF),
                 static_cast<char>((~n >> 8) & 0xFF)};
        zlib += raw.substr(at, n);
    }
    zlib += bigEndian((b << 16) | a);
    const std::string header = bigEndian(width) + bigEndian(height) + std::string("\x08\x06\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) + chunk("IEND", "");
}

// Python's zlib reads the PNG back to the panel's pixels.
void keepPng(const std::vector<uint8_t>& bgra, const std::string& path) {
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr) << path;
        const std::string png = pngOf(bgra, ZelInfoDisplay::kWidth, ZelInfoDisplay::kHeight);
        ASSERT_EQ(std::fwrite(png.data(), 1, png.size(), file), png.size());
        ASSERT_EQ(std::fclose(file), 0);
    }
    const auto python = Quarn::Test::RunPython(R"PY(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
at, idat = 8, b''
while at < len(data):
    n, kind = struct.unpack('>I4s', data[at:at + 8])
    body = data[at + 8:at + 8 + n]
    assert struct.unpack('>I', data[at + 8 + n:at + 12 + n])[0] == zlib.crc32(kind + body)
    if kind == b'IHDR': w, h = struct.unpack('>II', body[:8])
    if kind == b'IDAT': idat += body
    at += 12 + n
raw = zlib.decompress(idat)
rows = [raw[y * (w * 4 + 1) + 1:(y + 1) * (w * 4 + 1)] for y in range(h)]
sys.stdout.write(b''.join(bytes([r[i + 2], r[i + 1], r[i], r[i + 3]]) for r in rows for i in range(0, len(r), 4)).hex())
)PY",
                                               {path});
    ASSERT_TRUE(python.ok()) << python.err;
    EXPECT_EQ(python.out, Quarn::Test::ToHex(std::string(bgra.begin(), bgra.end())));
}

TEST(ZelInfoPanel, NotAllowedItStaysOffAndAllowedItIsDrawnIntoWindowOne) {
    Quarn::Test::ScopedEnv noDisplay{"DISPLAY", nullptr};
    Game game;
    startGame(game);
    ZelApplication& app = game.app();
    gSurfaceCostNs = 0;
    ZelInfoDisplay& panel = *app.infoDisplay();
    panel.toggle();
    EXPECT_FALSE(panel.enabled());
    game.frame();
    EXPECT_EQ(game.order(), "0 ");

    ZelInfoDisplay::mAllowed = true;
    panel.toggle();
    game.frame();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(game.order(), "0 1 ");
    auto updates = updatesOf(1);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].width, 400);
    EXPECT_EQ(updates[0].height, 190);
    EXPECT_EQ(updates[0].flags, 511u);
    EXPECT_EQ(updates[0].size, 400 * 190 * 4);
    EXPECT_TRUE(app.getWindow(1)->alwaysVisible());

    // At 16.9 ms a frame the redraw after 1000 ms counts 60 frames; no redraw before it.
    for (int i = 0; i < 59; ++i) game.frame(16900000);
    EXPECT_EQ(updatesOf(1).size(), 1u);
    game.frame(16900000);
    updates = updatesOf(1);
    ASSERT_EQ(updates.size(), 2u);
    int top = 0;
    const std::vector<uint8_t> wanted = expectedLine("FPS: 60", 134, top);
    const size_t rowBytes = 400 * 4;
    EXPECT_TRUE(std::equal(wanted.begin(), wanted.end(), updates[1].pixels.begin() + top * rowBytes));
    // Without X there is no keyboard group.
    const std::vector<uint8_t> language = expectedLine("Kbd Language: UNDEFINED", 14, top);
    EXPECT_TRUE(std::equal(language.begin(), language.end(), updates[1].pixels.begin() + top * rowBytes));
    EXPECT_EQ(updates[1].pixels, panel.pixels());
    ::mkdir(ZEL_PICTURE_DIR, 0700);
    keepPng(panel.pixels(), ZEL_PICTURE_DIR "/info-panel.png");

    // Disabled: window 1 closes on the next frame.
    panel.toggle();
    game.frame();
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(game.order(), "0 ");
}

TEST(ZelInfoPanel, TheRightArrowMovesItToTheScreensEdgeAndNoFurther) {
    Game game;
    startGame(game);
    ZelApplication& app = game.app();
    ZelInfoDisplay::mAllowed = true;
    app.infoDisplay()->toggle();
    game.frame();
    InputKeyState()[kRightArrow] = 0x80;
    for (int i = 0; i < 10; ++i) game.frame();
    EXPECT_EQ(app.infoDisplay()->x(), 10);
    EXPECT_EQ(app.getWindow(1)->target()[POSX], 10);
    for (int i = 0; i < 1280; ++i) game.frame();
    EXPECT_EQ(app.infoDisplay()->x(), 1280 - 400);
    EXPECT_EQ(app.getWindow(1)->target()[POSX], 1280 - 400);
    EXPECT_EQ(app.infoDisplay()->y(), 0);
}

}  // namespace
