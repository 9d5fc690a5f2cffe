// The cursor state on a fake window system: the counts of hides and shows, the remembered
// position, the buttons, the pointer grab, the shapes, the first placement and the lock rule.

#include <input/ZelCursorState.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// One pointer, a hide level (visible at 0 or below, as the system counts), a cursor per window.
class FakeWindowSystem final : public ZelCursorPlatform {
public:
    bool queryPointer(ZelPoint& position, uint32_t& pressed) override {
        position = pointer;
        pressed = buttons;
        return true;
    }
    bool warpPointer(ZelPoint position) override {
        pointer = position;
        warps.push_back(position);
        return true;
    }
    bool canShowHide() override { return showHide; }
    bool cursorVisible() override { return hideLevel <= 0; }
    bool showCursor() override {
        if (stuckHidden) return true;
        --hideLevel;
        return true;
    }
    void hideCursor() override { ++hideLevel; }
    void associateMouseAndCursor(bool associated) override { associations.push_back(associated); }
    void postButtonUp(int button, ZelPoint position) override { buttonUps.emplace_back(button, position); }
    void setShape(ZelCursorShape shape) override { shapes.emplace_back(cursorShapeName(shape)); }
    std::optional<ZelGameCursor> currentGameCursor() override { return gameCursor; }
    void setGameCursor(const ZelGameCursor& cursor) override {
        gameCursor = cursor;
        restoredCursors.push_back(cursor);
    }
    double screenHeight() override { return 1080; }

    ZelPoint pointer{100, 100};
    uint32_t buttons = 0;
    bool showHide = true;
    bool stuckHidden = false;
    int hideLevel = 0;
    std::vector<ZelPoint> warps;
    std::vector<bool> associations;
    std::vector<std::pair<int, ZelPoint>> buttonUps;
    std::vector<std::string> shapes;
    std::optional<ZelGameCursor> gameCursor = ZelGameCursor{7, 0};
    std::vector<ZelGameCursor> restoredCursors;
};

// Set up and focused, the view 1280 x 720 at (100, 200) from the screen's bottom-left.
struct Cursor {
    Cursor() : state(&ws) {
        state.SetupComplete(true);
        state.SetFocus(true);
        state.SetWindowInfo(100, 200, 1280, 720);
    }
    void show(bool skip = false) { state.SetZelEnabled(true, false, skip); }
    void hide(bool skip = false) { state.SetZelEnabled(false, false, skip); }

    FakeWindowSystem ws;
    ZelCursorState state;
};

TEST(CursorState, HideAndShowCountsTable) {
    struct Case {
        const char* name;
        int hiddenBefore;
        int gameHides, gameShows;
        bool asksVisibility;
        int showOffset;
        int hiddenAfter;
    };
    const Case cases[] = {
            // The shows the overlay made are taken back.
            {"hidden once before", 1, 0, 0, false, 1, 1},
            {"hidden twice before", 2, 0, 0, false, 2, 2},
            // Without asking, the game's own hides while shown are not replayed.
            {"hides while shown, never asked", 0, 2, 0, false, 0, 0},
            // Asked: the game's hides while shown count instead of the overlay's shows.
            {"two hides while shown, then asked", 0, 2, 0, true, 0, 2},
            {"shows never go below zero", 0, 1, 3, true, 0, 0},
            // The overlay's uncovering show is not taken back once the game asked.
            {"hidden before, asked after a hide", 1, 1, 0, true, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cursor cursor;
        cursor.ws.hideLevel = c.hiddenBefore;
        cursor.show();
        EXPECT_TRUE(cursor.ws.cursorVisible());
        EXPECT_EQ(cursor.state.snapshot().showOffset, c.showOffset);
        for (int i = 0; i < c.gameHides; ++i) EXPECT_EQ(cursor.state.GameHideCursor(), ZelCursorCall::Handled);
        for (int i = 0; i < c.gameShows; ++i) EXPECT_EQ(cursor.state.GameShowCursor(), ZelCursorCall::Handled);
        if (c.asksVisibility) {
            bool visible = true;
            EXPECT_EQ(cursor.state.GameCursorIsVisible(visible), ZelCursorCall::Handled);
            EXPECT_EQ(visible, c.gameHides <= c.gameShows);
        }
        EXPECT_TRUE(cursor.ws.cursorVisible());  // the game's calls while shown reach nothing
        cursor.hide();
        EXPECT_EQ(cursor.ws.hideLevel, c.hiddenAfter);
        // Hidden again, the game's calls are the system's.
        EXPECT_EQ(cursor.state.GameHideCursor(), ZelCursorCall::Forward);
    }
}

TEST(CursorState, ACursorThatCannotBeUncoveredGetsItsShowsBack) {
    Cursor cursor;
    cursor.ws.hideLevel = 3;
    cursor.ws.stuckHidden = true;
    cursor.show();
    EXPECT_EQ(cursor.state.snapshot().showOffset, 0);
    EXPECT_EQ(cursor.ws.hideLevel, 3 + ZelCursorState::kMaxShowOffset);  // the fake's shows did nothing
    cursor.ws.hideLevel = 3;
    cursor.hide();
    EXPECT_EQ(cursor.ws.hideLevel, 3);
}

TEST(CursorState, TheGamesWarpsMoveOnlyTheRememberedPosition) {
    Cursor cursor;
    cursor.ws.pointer = {40, 50};
    cursor.show();
    // The first showing: the view's centre, its y turned from the screen's bottom to its top.
    EXPECT_EQ(cursor.ws.pointer, (ZelPoint{740, 520}));
    EXPECT_EQ(cursor.state.GameWarpPointer({300, 200}, false), ZelCursorCall::Handled);
    EXPECT_EQ(cursor.state.GameWarpPointer({10, -5}, true), ZelCursorCall::Handled);
    EXPECT_EQ(cursor.ws.pointer, (ZelPoint{740, 520}));
    ZelPoint answer;
    uint32_t buttons = 9;
    EXPECT_EQ(cursor.state.GameQueryPointer(answer, buttons), ZelCursorCall::Handled);
    EXPECT_EQ(answer, (ZelPoint{310, 195}));
    EXPECT_EQ(buttons, 0u);

    cursor.ws.pointer = {900, 600};  // the user moves the overlay's cursor
    cursor.hide();
    EXPECT_EQ(cursor.ws.pointer, (ZelPoint{310, 195}));
    EXPECT_EQ(cursor.state.GameQueryPointer(answer, buttons), ZelCursorCall::Forward);
    EXPECT_EQ(cursor.state.GameWarpPointer({5, 6}, false), ZelCursorCall::Forward);
    cursor.ws.pointer = {5, 6};  // the real function the interposer forwards to

    // Later showings go back to where the overlay's cursor was at closing.
    cursor.show();
    EXPECT_EQ(cursor.ws.pointer, (ZelPoint{900, 600}));
    EXPECT_EQ(cursor.state.snapshot().lastCursorPosition, (ZelPoint{5, 6}));
}

TEST(CursorState, SkippingTheRestoreLeavesThePointerAlone) {
    Cursor cursor;
    cursor.ws.hideLevel = 1;
    cursor.show(true);
    cursor.state.GameWarpPointer({300, 200}, false);
    cursor.hide(true);
    EXPECT_TRUE(cursor.ws.warps.empty());
    EXPECT_TRUE(cursor.state.snapshot().initialCursorPositionSet);
}

TEST(CursorState, ButtonsHeldAtOpeningAreReleasedForTheGame) {
    struct Case {
        uint32_t atOpening, atClosing;
        std::vector<int> released;
    };
    const uint32_t left = ZelCursorPlatform::kLeftButton, right = ZelCursorPlatform::kRightButton;
    const Case cases[] = {
            {left, 0, {0}}, {left | right, right, {0}}, {left | right, 0, {0, 1}}, {right, right, {}},
            {0, left, {}},  // pressed while shown: the game never saw it go down
    };
    for (const Case& c : cases) {
        Cursor cursor;
        cursor.ws.buttons = c.atOpening;
        cursor.show();
        ZelPoint answer;
        uint32_t buttons = 0;
        cursor.state.GameQueryPointer(answer, buttons);
        EXPECT_EQ(buttons, c.atOpening);
        cursor.state.GameWarpPointer({10, 20}, false);
        cursor.ws.buttons = c.atClosing;
        cursor.hide();
        std::vector<int> released;
        for (const auto& [button, where] : cursor.ws.buttonUps) {
            released.push_back(button);
            EXPECT_EQ(where, (ZelPoint{10, 20}));
        }
        EXPECT_EQ(released, c.released);
    }
}

TEST(CursorState, TheGamesPointerGrabIsReleasedWhileShown) {
    Cursor cursor;
    EXPECT_EQ(cursor.state.GameAssociateMouseAndCursor(false), ZelCursorCall::Forward);  // the game grabs
    cursor.show();
    EXPECT_EQ(cursor.ws.associations, (std::vector<bool>{true}));
    // While shown the game's ungrab and grab are only remembered.
    EXPECT_EQ(cursor.state.GameAssociateMouseAndCursor(true), ZelCursorCall::Handled);
    EXPECT_EQ(cursor.state.GameAssociateMouseAndCursor(false), ZelCursorCall::Handled);
    cursor.hide();
    EXPECT_EQ(cursor.ws.associations, (std::vector<bool>{true, false}));

    Cursor ungrabbed;
    ungrabbed.state.GameAssociateMouseAndCursor(false);
    ungrabbed.show();
    ungrabbed.state.GameAssociateMouseAndCursor(true);
    ungrabbed.hide();
    EXPECT_EQ(ungrabbed.ws.associations, (std::vector<bool>{true}));
}

TEST(CursorState, ADetachedCursorIsReportedOnce) {
    Cursor cursor;
    cursor.show();
    cursor.state.NotifyCursorDetachedFromMouse();
    cursor.state.NotifyCursorDetachedFromMouse();
    EXPECT_EQ(cursor.ws.associations, (std::vector<bool>{true}));
    cursor.hide();
    EXPECT_EQ(cursor.ws.associations, (std::vector<bool>{true, false}));
    EXPECT_FALSE(cursor.state.snapshot().lastAssociateMouseAndCursor);
}

TEST(CursorState, ShapesOfTheHostsCursorTypes) {
    const char* const names[] = {"left_ptr",
                                 "left_ptr",
                                 "crosshair",
                                 "hand2",
                                 "xterm",
                                 "fleur",
                                 "bottom_left_corner",
                                 "sb_v_double_arrow",
                                 "bottom_right_corner",
                                 "sb_h_double_arrow"};
    for (const bool api : {false, true}) {
        Cursor cursor;
        for (uint32_t type = 0; type < 12; ++type) cursor.state.SetZelCursor(type, api);
        cursor.state.SetZelCursor(0xFFFFFFFFu, api);
        EXPECT_EQ(cursor.ws.shapes, std::vector<std::string>(std::begin(names), std::end(names)));
    }
    // The hook mode changes nothing before its set-up is complete; the API mode needs none.
    FakeWindowSystem ws;
    ZelCursorState state(&ws);
    state.SetZelCursor(ZelIPC::CursorIBeam, false);
    EXPECT_TRUE(ws.shapes.empty());
    state.SetZelCursor(ZelIPC::CursorIBeam, true);
    EXPECT_EQ(ws.shapes, std::vector<std::string>{"xterm"});
}

TEST(CursorState, TheGamesCursorIsKeptAndSetAgainAtClosing) {
    Cursor cursor;
    cursor.show();
    EXPECT_EQ(cursor.ws.shapes, std::vector<std::string>{"left_ptr"});
    cursor.state.SetZelCursor(ZelIPC::CursorHand, false);
    EXPECT_EQ(cursor.state.GameDefineCursor({7, 41}), ZelCursorCall::Handled);
    cursor.hide();
    EXPECT_EQ(cursor.ws.restoredCursors, (std::vector<ZelGameCursor>{{7, 41}}));
    // Hidden, the game's cursor goes through and is remembered for the next showing.
    EXPECT_EQ(cursor.state.GameDefineCursor({7, 42}), ZelCursorCall::Forward);
    cursor.show();
    cursor.hide();
    EXPECT_EQ(cursor.ws.restoredCursors.back(), (ZelGameCursor{7, 42}));

    // A game that set none gets back the cursor its window had at opening.
    Cursor fresh;
    fresh.ws.gameCursor = ZelGameCursor{9, 0};
    fresh.show();
    fresh.hide();
    EXPECT_EQ(fresh.ws.restoredCursors, (std::vector<ZelGameCursor>{{9, 0}}));
}

TEST(CursorState, NothingIsTakenBeforeSetUpOrWithoutFocus) {
    FakeWindowSystem ws;
    ZelCursorState state(&ws);
    state.SetFocus(true);  // not ready: ignored
    state.SetZelEnabled(true, false, false);
    EXPECT_FALSE(state.IsZelEnabled());
    EXPECT_EQ(state.GameWarpPointer({1, 2}, false), ZelCursorCall::Forward);
    EXPECT_EQ(state.GameHideCursor(), ZelCursorCall::Forward);
    EXPECT_TRUE(ws.warps.empty());

    Cursor unfocused;
    unfocused.show();
    unfocused.state.SetFocus(false);
    EXPECT_EQ(unfocused.state.GameWarpPointer({1, 2}, false), ZelCursorCall::Forward);
    EXPECT_EQ(unfocused.state.GameDefineCursor({7, 3}), ZelCursorCall::Forward);
    ZelPoint answer;
    uint32_t buttons = 0;
    EXPECT_EQ(unfocused.state.GameQueryPointer(answer, buttons), ZelCursorCall::Forward);
    // Hides are counted whatever the focus.
    EXPECT_EQ(unfocused.state.GameHideCursor(), ZelCursorCall::Handled);
}

// A thread holds the state's lock past the game's wait: the game's calls go to the system and
// change nothing, though the overlay is shown.
TEST(CursorState, AGameCallThatCannotTakeTheLockForwardsAndChangesNothing) {
    Cursor cursor;
    cursor.show();
    const ZelCursorState::Snapshot before = cursor.state.snapshot();
    std::promise<void> held, done;
    std::thread holder([&] {
        ZelCursorState::Hold hold(cursor.state);
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_EQ(cursor.state.GameWarpPointer({300, 200}, false), ZelCursorCall::Forward);
    EXPECT_EQ(cursor.state.GameHideCursor(), ZelCursorCall::Forward);
    EXPECT_EQ(cursor.state.GameAssociateMouseAndCursor(false), ZelCursorCall::Forward);
    bool visible = false;
    EXPECT_EQ(cursor.state.GameCursorIsVisible(visible), ZelCursorCall::Forward);
    done.set_value();
    holder.join();

    const ZelCursorState::Snapshot after = cursor.state.snapshot();
    EXPECT_EQ(after.lastCursorPosition, before.lastCursorPosition);
    EXPECT_EQ(after.showCnt, before.showCnt);
    EXPECT_EQ(after.visibilityChecked, before.visibilityChecked);
    EXPECT_EQ(after.mouseAndCursorAssociationSet, before.mouseAndCursorAssociationSet);
    // Free again, the same call is the overlay's.
    EXPECT_EQ(cursor.state.GameWarpPointer({300, 200}, false), ZelCursorCall::Handled);
}

TEST(CursorState, TheApplicationsCallsReachTheProcessState) {
    FakeWindowSystem ws;
    ZelCursorState& state = ZelCursorState::instance();
    state.SetPlatform(&ws);
    EXPECT_TRUE(SetupCursorHooks());
    EnableCursorHooks(true);
    SetCursorFocusState(true);
    SetCursorWindowInfo(0, 0, 1920, 1080);
    SetCursorZelState(true, false, false);
    EXPECT_TRUE(IsZelEnabled());
    SetZelCursor(ZelIPC::CursorIBeam, false);
    EXPECT_EQ(ws.shapes, (std::vector<std::string>{"left_ptr", "xterm"}));
    SetCursorZelState(false, false, false);
    EXPECT_FALSE(IsZelEnabled());
    SetCursorFocusState(false);
    CleanupCursorHooks();
    state.SetPlatform(nullptr);
}

}  // namespace
