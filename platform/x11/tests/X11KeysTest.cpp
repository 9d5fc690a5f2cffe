#include <vel/platform/x11/X11Keys.h>

#include <gtest/gtest.h>

#include <string>

// After gtest: Xlib's macros (None, ...) clash with its names.
#include <X11/Xlib.h>

namespace {

using vel::platform::x11::virtualKeyForKeysym;

// The keysyms by the names libX11 gives them, against the codes the overlay's hot keys use.
TEST(X11Keys, NamedKeysymsGiveTheirVirtualKeys) {
    const struct {
        const char* name;
        int code;
    } cases[] = {
            {"Shift_L", 0x38}, {"F1", 0x7A},      {"Escape", 0x35}, {"F2", 0x78},    {"Caps_Lock", 57},
            {"Alt_L", 58},     {"Control_L", 59}, {"Left", 123},    {"Right", 124},  {"Down", 125},
            {"Up", 126},       {"a", 0},          {"s", 1},         {"d", 2},        {"c", 8},
            {"r", 15},         {"A", 0},          {"S", 1},         {"R", 15},       {"z", 6},
            {"q", 12},         {"m", 46},         {"F12", 0x6F},    {"space", 0x31}, {"Return", 0x24},
    };
    for (const auto& c : cases) {
        const KeySym keysym = XStringToKeysym(c.name);
        ASSERT_NE(keysym, static_cast<KeySym>(NoSymbol)) << c.name;
        EXPECT_EQ(virtualKeyForKeysym(static_cast<uint32_t>(keysym)), c.code) << c.name;
    }
}

TEST(X11Keys, EveryLetterHasItsOwnCodeAndOthersHaveNone) {
    bool seen[128] = {};
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        const int code = virtualKeyForKeysym(XStringToKeysym(std::string(1, letter).c_str()));
        ASSERT_GE(code, 0) << letter;
        ASSERT_LT(code, 128) << letter;
        EXPECT_FALSE(seen[code]) << letter;
        seen[code] = true;
        EXPECT_EQ(virtualKeyForKeysym(XStringToKeysym(std::string(1, letter - 32).c_str())), code) << letter;
    }
    EXPECT_EQ(virtualKeyForKeysym(XStringToKeysym("KP_Multiply")), -1);
    EXPECT_EQ(virtualKeyForKeysym(0), -1);
}

}  // namespace
