// The overlay application as a game drives it (the fixture: ZelApplicationFixture.h).

#include "ZelApplicationFixture.h"

namespace {

using namespace ZelAppFixture;

// Until the start message arrives the application keeps its news to itself: frames run and a size
// is set, yet the host hears of no size, focus or reset. The start then releases the screen size
// and the focus and builds window 0, the background.
TEST(ZelApplication, BeforeStartNothingIsReportedThenStartMakesTheBackground) {
    Game game;
    game.launch();
    game.app().setScreenSize(1280, 800);
    for (int i = 0; i < 3; ++i) game.frame();
    EXPECT_FALSE(Peer::resetPending(game.app()));
    // The empty lists below prove something only after a round trip with the host. Without the
    // sync they could just mean that a message is still on its way.
    ASSERT_TRUE(game.sync());
    EXPECT_TRUE(game.host().of(Type::ScreenSize).empty());
    EXPECT_TRUE(game.host().of(Type::ZelFocus).empty());
    EXPECT_TRUE(game.host().of(Type::Reset).empty());

    // Minimum 0 x 0 keeps 1024 x 720.
    ASSERT_TRUE(game.host().send(ipc()->createMsgStart(0x38, 0x7A, 0x38, 0x78, 0, 0)));
    ASSERT_TRUE(game.pumpUntil(Type::ScreenSize));
    // The size set before the start is remembered and is the first one sent, so a game need not
    // set it again once the host is there.
    EXPECT_EQ(sizeOf(game.host().of(Type::ScreenSize)[0]), Size(1280, 800));
    EXPECT_EQ(game.app().minWidth(), 1024u);
    EXPECT_EQ(game.app().minHeight(), 720u);
    // The order string lists the window ids, each followed by a space. Only the background, id 0,
    // exists so far.
    EXPECT_EQ(game.order(), "0 ");
    const auto background = updatesOf(0);
    ASSERT_EQ(background.size(), 1u);
    EXPECT_EQ(background[0].flags, 0x1FFu);
    EXPECT_EQ(background[0].width, 32);
    EXPECT_EQ(background[0].height, 32);
    ASSERT_EQ(background[0].pixels.size(), 4096u);
    // 32 x 32 pixels of 4 bytes make the 4096 bytes, so a step of 4 visits one pixel at a time.
    // The assertion stops at the first wrong pixel and prints its byte offset.
    for (size_t i = 0; i < 4096; i += 4) {
        ASSERT_EQ(std::vector<uint8_t>(background[0].pixels.begin() + i, background[0].pixels.begin() + i + 4),
                  (std::vector<uint8_t>{0, 0, 0, 0xAD}))
                << i;
    }
    ZelWindow* window = game.app().getWindow(0);
    EXPECT_EQ(window->target()[WIDTH], 1280);
    EXPECT_EQ(window->target()[HEIGHT], 800);
    EXPECT_EQ(window->target()[CUSTOM], 1000);
    // The focus follows once started.
    ASSERT_TRUE(game.pumpUntil(Type::ZelFocus));
    EXPECT_TRUE(focusOf(game.host().of(Type::ZelFocus)[0]));

    const std::string text = game.log();
    // This line comes from the call made before the start, hence ready = 0 and an old size of 0x0.
    EXPECT_EQ(count(text, "ZelApplication screens size not used (new 1280x800 old 0x0, ready = 0)"), 1u) << text;
    EXPECT_EQ(count(text, "Setting new min resolution"), 0u) << text;
}

// Readiness and being started are two states. A start message that comes while rendering is
// disabled sets the first and stores the minimum size, but sends nothing and builds no window;
// enabling rendering later completes the start without a second message.
TEST(ZelApplication, StartWhileRenderingIsDisabledRecordsReadinessAndTheMinimumOnly) {
    Game game;
    game.launch();
    game.app().setScreenSizeAndRenderState(1280, 800, true, 2.0f);
    EXPECT_EQ(game.app().scale(), 2.0f);
    ASSERT_TRUE(game.host().send(ipc()->createMsgStart(0x3B, 0x31, 0x3B, 0x32, 1100, 760)));
    ASSERT_TRUE(game.sync());
    EXPECT_TRUE(Peer::ready(game.app()));
    EXPECT_FALSE(Peer::started(game.app()));
    EXPECT_EQ(game.app().minWidth(), 1100u);
    EXPECT_EQ(game.app().minHeight(), 760u);
    // The message carries other key values (0x3B, 0x31, 0x32), so finding 0x38 here shows that
    // they were not taken over.
    EXPECT_EQ(Peer::toggleModifier(game.app()), 0x38) << "no hot keys while rendering is disabled";
    EXPECT_TRUE(game.host().of(Type::ScreenSize).empty());
    EXPECT_EQ(game.order(), "");
    // A window message is ignored too.
    ASSERT_TRUE(game.host().send(ipc()->createMsgNewWindow(3, 0)));
    ASSERT_TRUE(game.sync());
    EXPECT_EQ(game.order(), "");

    // Rendering again: the screen size goes out at once.
    game.app().setScreenSizeAndRenderState(1280, 800, false, 1.0f);
    // Checked before any further frame: the call that enables rendering does the start itself, and
    // only the delivery to the host needs pumping.
    EXPECT_TRUE(Peer::started(game.app()));
    ASSERT_TRUE(game.pumpUntil(Type::ScreenSize));
    EXPECT_NE(count(game.log(), "Setting new min resolution: 1100 x 760"), 0u);
}

// One session of window messages, checked after each step through the order string. The steps
// build on each other: a changed position early on changes each order expected later.
TEST(ZelApplication, WindowMessagesGiveTheGovernorItsOrders) {
    Game game;
    game.launch();
    game.start();
    ASSERT_EQ(game.order(), "0 ");
    ASSERT_TRUE(game.host().send(ipc()->createMsgNewWindow(3, 0)));
    // Position 0 is the place right after the background, which stays first. Window 3 goes there,
    // then window 4 pushes it back, giving 0 4 3.
    ASSERT_TRUE(game.host().send(ipc()->createMsgNewWindow(4, 0)));
    ASSERT_TRUE(game.pumpOrder("0 4 3 "));
    // An existing id only moves.
    ASSERT_TRUE(game.host().send(ipc()->createMsgNewWindow(4, 1)));
    ASSERT_TRUE(game.pumpOrder("0 3 4 "));
    // Moving window 4 from position 1 to position 0 swaps it with window 3 again; the background
    // is not counted in these positions.
    ASSERT_TRUE(game.host().send(ipc()->createMsgMoveWindow(4, 0)));
    ASSERT_TRUE(game.pumpOrder("0 4 3 "));
    ASSERT_TRUE(game.host().send(ipc()->createMsgCloseWindow(3)));
    ASSERT_TRUE(game.pumpOrder("0 4 "));

    AnimPropertySet closing;
    closing.curves[ALPHA] = AnimCurve{CurveLinear, 100};
    // The version sent is 2 where 1 is expected, while the size is right. All three messages are
    // dropped, so the state stays AnimNone, and the log gets one line for the three of them.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(game.host().send(ipc()->createMsgWindowSetAnimation(4, 2, 1, &closing, sizeof closing)));
    }
    ASSERT_TRUE(game.sync());
    EXPECT_EQ(game.app().getWindow(4)->animState(), AnimNone);
    // The same data with version 1 is accepted, which shows that the version alone had blocked the
    // earlier ones.
    ASSERT_TRUE(game.host().send(ipc()->createMsgWindowSetAnimation(4, 1, 1, &closing, sizeof closing)));
    ASSERT_TRUE(game.sync());
    EXPECT_EQ(game.app().getWindow(4)->animState(), AnimClosed);

    // Window 3 is closed by now, 4 is kept and 7 is new. Window 1 ends up last although the
    // message does not name it, and the background stays in front of the list.
    ASSERT_TRUE(game.host().send(ipc()->createMsgResetWindows({4, 7})));
    ASSERT_TRUE(game.pumpOrder("0 4 7 1 "));

    const std::string text = game.log();
    // Counted over the whole session: neither the repeated new-window message nor the reset logs a
    // second creation of window 4.
    EXPECT_EQ(count(text, "Create window 4"), 1u) << text;
    EXPECT_EQ(count(text, "ZelIPC::MSG_WINDOW_SET_ANIMATION mismatch data (version=2/1, size=172/172)"), 1u) << text;
    // The background is made again before the refresh.
    const size_t refresh = text.find("Refresh Zel windows");
    ASSERT_NE(refresh, std::string::npos) << text;
    EXPECT_NE(text.rfind("Move window = 0, 0", refresh), std::string::npos) << text;
    // One update came from the start, the second from the reset.
    EXPECT_EQ(updatesOf(0).size(), 2u);
}

// Follows an image from the host to the surface and back as a FrameConsumed answer, then sends
// updates whose pixels are absent or cannot be found. In those cases the window still takes its
// new place and size, while the surface keeps what it has.
TEST(ZelApplication, WindowUpdateExDeliversTheImageAndIsConsumed) {
    Game game;
    game.launch();
    game.start();
    const std::vector<uint8_t> image = Pattern(8 * 4 * 4, 3);
    // Stamped 1500 microseconds in the past, so the delay reported back is clearly above zero.
    const uint64_t stamp = NowUs() - 1500;
    ASSERT_TRUE(game.host().send(ipc()->createMsgWindowUpdate(6, false, false, false, 200, 10, 20, 8, 4, 0x3F, 7, stamp,
                                                              image.data(), image.size())));
    ASSERT_TRUE(game.pumpUntil(Type::FrameConsumed));
    auto updates = updatesOf(6);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].pixels, image);
    EXPECT_EQ(updates[0].flags, 0x3Fu);
    EXPECT_EQ(updates[0].width, 8);
    EXPECT_EQ(updates[0].height, 4);
    uint32_t frame = 0, delay = 0, processing = 0;
    ASSERT_TRUE(ipc()->parseMsgFrameConsumed(game.host().of(Type::FrameConsumed)[0].get(), frame, delay, processing));
    EXPECT_EQ(frame, 7u);
    // The delay runs from the host's stamp to the time the surface noted for its update.
    // Processing is the set cost of one surface update, turned from nanoseconds into microseconds.
    EXPECT_EQ(delay, updates[0].atUs - stamp);
    EXPECT_EQ(processing, kSurfaceUpdateNs / 1000);
    // The handle is gone: the entry is back at the host.
    ASSERT_TRUE(game.pump([&] { return game.host().outstandingImages() == 0; }));

    // Frame id 0 and time stamp 0: no FrameConsumed.
    ASSERT_TRUE(game.host().send(ipc()->createMsgWindowUpdate(6, false, false, false, 200, 10, 20, 8, 4, 0x3F, 0, 0,
                                                              image.data(), image.size())));
    ASSERT_TRUE(game.sync());
    // The second update did reach the surface. Only the answer is left out, so the count of
    // FrameConsumed messages stays at 1.
    EXPECT_EQ(updatesOf(6).size(), 2u);
    EXPECT_EQ(game.host().of(Type::FrameConsumed).size(), 1u);

    // Without an image (an empty entry) the window moves and the surface gets no pixels.
    ASSERT_TRUE(game.host().send(
            ipc()->createMsgWindowUpdate(6, false, false, false, 200, 30, 40, 16, 16, 0x3F, 8, NowUs(), nullptr, 0)));
    // Frame 8 has an id and a stamp, so it is answered even though it brought no image. That makes
    // this the second answer.
    ASSERT_TRUE(game.pumpUntil(Type::FrameConsumed, 2));
    ZelWindow* window = game.app().getWindow(6);
    EXPECT_EQ(window->target()[POSX], 30);
    EXPECT_EQ(window->target()[POSY], 40);
    EXPECT_EQ(window->target()[WIDTH], 16);
    EXPECT_EQ(window->target()[HEIGHT], 16);
    updates = updatesOf(6);
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_TRUE(updates[2].pixels.empty());
    // Of the 0x3F sent, the bits 0x2C are taken away before the surface is called: 0x3F - 0x2C =
    // 0x13. The window's own target still changes to 16 x 16.
    EXPECT_EQ(updates[2].flags, 0x13u) << "neither pixels nor a size reach the surface";

    // An entry the bin does not hold (as a reused or out-of-range one): likewise.
    game.app().handleIPCMessage(Peer::connection(game.app()),
                                own(ipc()->createMsgWindowUpdateEx(6, false, false, false, 200, 50, 60, 24, 24,
                                                                   64 * 1024, 4096, 0x3F, 9, NowUs())),
                                nullptr);
    // The message was handed straight to the handler on this thread, so its effect is there as
    // soon as the call returns and no pump is needed.
    EXPECT_EQ(window->target()[POSX], 50);
    EXPECT_EQ(window->target()[WIDTH], 24);
    updates = updatesOf(6);
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_TRUE(updates[3].pixels.empty());
    EXPECT_EQ(updates[3].flags, 0x13u);
    EXPECT_EQ(updates[3].size, 0);
}

// The overlay's visibility has a requested and a shown state, and the host is told of each change.
// A screen below the minimum ends the overlay just as a hide message does, and also sends a reset.
TEST(ZelApplication, SetZelModeShowsAndHidesAndASmallScreenHides) {
    Game game;
    game.launch();
    game.start();
    ASSERT_TRUE(game.host().send(ipc()->createMsgSetZelMode(true)));
    ASSERT_TRUE(game.pumpUntil(Type::ZelMode));
    EXPECT_TRUE(modeOf(game.host().of(Type::ZelMode)[0]));
    EXPECT_TRUE(Peer::shown(game.app()));
    ZelApplication& app = game.app();
    ASSERT_EQ(gVisibility.size(), 2u);
    // The request is raised first and the shown flag follows. Each change of mode adds these two
    // entries, so after the hide there are four and index 3 is the shown flag again.
    EXPECT_EQ(gVisibility[0], std::make_pair(Peer::requestFlag(app), true));
    EXPECT_EQ(gVisibility[1], std::make_pair(Peer::shownFlag(app), true));

    ASSERT_TRUE(game.host().send(ipc()->createMsgSetZelMode(false)));
    ASSERT_TRUE(game.pumpUntil(Type::ZelMode, 2));
    EXPECT_FALSE(modeOf(game.host().of(Type::ZelMode)[1]));
    EXPECT_FALSE(Peer::shown(app));
    ASSERT_EQ(gVisibility.size(), 4u);
    EXPECT_EQ(gVisibility[3], std::make_pair(Peer::shownFlag(app), false));

    // Shown again, then the screen becomes too small: hidden, and a reset with the new size.
    ASSERT_TRUE(game.host().send(ipc()->createMsgSetZelMode(true)));
    ASSERT_TRUE(game.pumpUntil(Type::ZelMode, 3));
    // Earlier resets are counted first, since the one caused by the small screen is recognised by
    // its index alone.
    const size_t resets = game.host().of(Type::Reset).size();
    // 1000 x 700 lies below the minimum of 1024 x 720 in both directions. The overlay stops being
    // active within this call, before a frame runs; the messages to the host follow with the
    // frames.
    app.setScreenSize(1000, 700);
    EXPECT_FALSE(app.isActive());
    ASSERT_TRUE(game.pumpUntil(Type::ZelMode, 4));
    EXPECT_FALSE(modeOf(game.host().of(Type::ZelMode)[3]));
    ASSERT_TRUE(game.pumpUntil(Type::Reset, resets + 1));
    EXPECT_EQ(sizeOf(game.host().of(Type::Reset)[resets], true), Size(1000, 700));
    EXPECT_NE(count(game.log(), "ZelApplication reset (1000/700) - will clear windows"), 0u);
}

// Game and overlay each keep a keyboard layout of their own, swapped whenever the overlay shows or
// hides. The test changes real layouts, so it needs an X server of its own and the setxkbmap tool.
TEST(ZelApplication, TheKeyboardGroupFollowsTheOverlayUnderXvfb) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    QUARN_REQUIRE_TOOL("setxkbmap");
    // The overlay's own X connection is open before the layout changes.
    const int32_t us = Ambrel::Mac::CurrentInputSource();
    ASSERT_EQ(us, Ambrel::Mac::GetHashCode("English (US)"));
    ASSERT_TRUE(Quarn::Test::RunCommand({"setxkbmap", "-layout", "us,de"}).ok());
    const int32_t german = Ambrel::Mac::GetHashCode("German");

    Game game;
    game.launch();
    game.start();
    // Collects the layouts reported so far in the order of arrival, which the last check relies
    // on.
    const auto languages = [&] {
        std::vector<int64_t> layouts;
        for (const auto& message : game.host().of(Type::ZelKeyboardLanguage)) {
            int64_t layout = 0;
            ipc()->parseMsgZelKeyboardLanguage(message.get(), layout);
            layouts.push_back(layout);
        }
        return layouts;
    };
    ASSERT_TRUE(game.host().send(ipc()->createMsgSetZelMode(true)));
    ASSERT_TRUE(game.pumpUntil(Type::ZelMode));
    // The overlay's layout is not known yet; the player picks German in it.
    EXPECT_TRUE(languages().empty());
    // Picked while the overlay is shown, German becomes the overlay's layout. Hiding has to store
    // it before it puts the game's layout back, or the next show could not bring it up.
    ASSERT_TRUE(Ambrel::Mac::SetInputSource(german));
    ASSERT_TRUE(game.host().send(ipc()->createMsgSetZelMode(false)));
    ASSERT_TRUE(game.pumpUntil(Type::ZelMode, 2));
    EXPECT_EQ(Ambrel::Mac::CurrentInputSource(), us) << "the game's layout back";
    ASSERT_TRUE(game.host().send(ipc()->createMsgSetZelMode(true)));
    ASSERT_TRUE(game.pumpUntil(Type::ZelMode, 3));
    EXPECT_EQ(Ambrel::Mac::CurrentInputSource(), german) << "the overlay's layout";
    ASSERT_TRUE(game.host().send(ipc()->createMsgSetZelMode(false)));
    ASSERT_TRUE(game.pumpUntil(Type::ZelMode, 4));
    EXPECT_EQ(Ambrel::Mac::CurrentInputSource(), us);
    ASSERT_TRUE(game.sync());
    // Four switches give three reports. The first show has no stored layout and reports nothing;
    // then hide, show and hide report us, german and us.
    EXPECT_EQ(languages(), (std::vector<int64_t>{us, german, us}));
}

// Losing the focus must not lose the player's wish to see the overlay. Even if the screen size
// hides it in between, the return of the focus activates it again.
TEST(ZelApplication, FocusLostAndRegainedShowsTheOverlayAgain) {
    Game game;
    game.launch();
    game.start();
    ASSERT_TRUE(game.host().send(ipc()->createMsgSetZelMode(true)));
    ASSERT_TRUE(game.pumpUntil(Type::ZelMode));
    SetFrontProcessOverride(0);
    ASSERT_TRUE(game.pumpUntil(Type::ZelFocus, 2));
    EXPECT_FALSE(focusOf(game.host().of(Type::ZelFocus)[1]));
    // Hidden meanwhile by a screen too small for it, which then grows again.
    game.app().setScreenSize(800, 600);
    game.frame();
    game.app().setScreenSize(1280, 800);
    // A screen that is large enough again does not bring the overlay back by itself; that happens
    // only when the focus returns.
    EXPECT_FALSE(game.app().isActive());
    SetFrontProcessOverride(1);
    ASSERT_TRUE(game.pumpUntil(Type::ZelFocus, 3));
    EXPECT_TRUE(focusOf(game.host().of(Type::ZelFocus)[2]));
    EXPECT_TRUE(game.app().isActive());
    // Being active and being shown are separate: the first holds as soon as the focus message has
    // arrived, the second may take further frames.
    ASSERT_TRUE(game.pump([&] { return Peer::shown(game.app()); }));
    const std::string text = game.log();
    EXPECT_EQ(count(text, "ZelApplication lost focus - releasing cursor/input capture"), 1u) << text;
    EXPECT_EQ(count(text, "Re-enable ZIG after lost focus"), 1u) << text;
    EXPECT_NE(count(text, "ZelApplication refresh (1280/800)"), 0u) << text;
}

// A focus change counts as reported only when its message was accepted by the connection. The test
// blocks the host, fills the queue, changes the focus and expects the message after the queue
// drains.
TEST(ZelApplication, AFocusMessageThatCannotBeSentIsSentAgain) {
    Game game;
    game.launch();
    game.start();
    // The host's thread stays in its handler, so nothing the game sends is taken any more: once it
    // is inside it (a queue found full before it got there would have room again for the focus).
    game.host().hold();
    ZelIPCClient* connection = Peer::connection(game.app());
    // This first message draws the host's thread into its held handler. The wait below must
    // succeed before the queue is filled.
    ASSERT_TRUE(connection->send(own(ipc()->createMsgGameStats(0, 0))));
    ASSERT_TRUE(game.host().waitInHandler()) << "the host's thread inside its handler";
    bool full = false;
    // Stops at the first refused send. The limit of a million keeps a queue that never fills from
    // hanging the test, and the assertion after it then fails.
    for (int i = 0; i < 1000000 && !full; ++i) full = !connection->send(own(ipc()->createMsgGameStats(0, 0)));
    ASSERT_TRUE(full);
    SetFrontProcessOverride(0);
    // Two frames with a full queue lose the focus message twice, which is the minimum that the log
    // count at the end asks for.
    game.frame();
    game.frame();
    // Taken while the host is still held, so the focus message awaited after the release must be a
    // later one.
    const size_t focus = game.host().of(Type::ZelFocus).size();
    game.host().release();
    ASSERT_TRUE(game.pumpUntil(Type::ZelFocus, focus + 1));
    EXPECT_FALSE(focusOf(game.host().of(Type::ZelFocus).back()));
    const std::string text = game.log();
    // Lost at least while the host was held (and maybe while it catches up).
    EXPECT_GE(count(text, "ZelApplication focus message was lost!"), 2u) << text;
}

// In full screen the render size stays as set and the window's size only yields an offset; in
// windowed mode the window's size replaces it. No host is involved, so the values are read
// directly from the application.
TEST(ZelApplication, FullScreenCentresTheRenderAreaInTheWindow) {
    Game game;
    game.create();
    ZelApplication& app = game.app();
    app.setScreenSize(1280, 800);
    app.setWindowedMode(false);
    app.setWindowScreenSize(1440, 900);
    app.setWindowScreenSize(1440, 900);
    // Render size minus window size: 1280 - 1440 = -160 and 800 - 900 = -100.
    EXPECT_EQ(app.offsetX(), -160);
    EXPECT_EQ(app.offsetY(), -100);
    EXPECT_EQ(app.screenWidth(), 1280u);
    EXPECT_EQ(app.screenHeight(), 800u);
    // Windowed: the window's size, no offset.
    app.setWindowedMode(true);
    app.setWindowScreenSize(1440, 900);
    EXPECT_EQ(app.offsetX(), 0);
    EXPECT_EQ(app.screenWidth(), 1440u);
    const std::string text = game.log();
    for (const char* line :
         {"ZelApplication mWindowed = 0", "ZelApplication window screens size (new) = 1440x900",
          "ZelApplication window screens size (set) = 1280x800", "ZelApplication window screens offset = -160  -100",
          "ZelApplication window screens scaling = 1000000  1000000"}) {
        // The window size is set three times with the same values, yet each line appears once: a
        // call that changes nothing must not fill the log.
        EXPECT_EQ(count(text, line), 1u) << line << "\n" << text;
    }
    EXPECT_EQ(count(text, "ZelApplication mWindowed = 1"), 0u);
}

// When the host dies, all windows go, the background included, and the client tries again at fixed
// intervals. A new host finds an application that waits for a start message, just as after launch.
TEST(ZelApplication, AKilledHostDeletesTheWindowsAndANewOneIsReachedLater) {
    Game game;
    game.launch();
    game.start();
    ASSERT_TRUE(game.host().send(ipc()->createMsgNewWindow(3, 0)));
    ASSERT_TRUE(game.pumpOrder("0 3 "));
    // Only deletions from here on are to be counted.
    gSurface.clear();
    // Surfaces exist once a window was updated.
    const std::vector<uint8_t> image = Pattern(16, 1);
    ASSERT_TRUE(game.host().send(ipc()->createMsgWindowUpdate(3, false, false, false, 255, 0, 0, 2, 2, 0x3F, 1, NowUs(),
                                                              image.data(), image.size())));
    ASSERT_TRUE(game.pumpUntil(Type::FrameConsumed));

    game.killHost();
    ASSERT_TRUE(game.pump([&] { return game.order().empty(); }));
    size_t deleted = 0;
    for (const SurfaceEvent& event : gSurface) deleted += event.what == "delete" ? 1 : 0;
    // One surface for the background and one for window 3.
    EXPECT_EQ(deleted, 2u);
    EXPECT_FALSE(game.connected());

    // An attempt while no host serves: 10 s after the last one, whenever that was.
    gNowNs += 10000000000ull;
    game.frame();
    EXPECT_FALSE(game.connected());
    game.restartHost();
    // Within 10 s of the last attempt nothing is tried.
    for (int i = 0; i < 400; ++i) game.frame();
    EXPECT_FALSE(game.connected());
    // The new host's own count confirms that no attempt reached it in that time.
    EXPECT_EQ(game.host().connects(), 0);
    ASSERT_TRUE(game.pump([&] { return game.connected(); }));
    ASSERT_TRUE(game.waitConnected(1));
    // Changed after the connection is made but before the start: the size is held back, and the
    // start then sends this one and not the 1280 x 800 from before.
    game.app().setScreenSize(1280, 720);
    ASSERT_TRUE(game.sync());
    EXPECT_TRUE(game.host().of(Type::ScreenSize).empty());
    EXPECT_TRUE(game.host().of(Type::ZelFocus).empty());
    ASSERT_TRUE(game.host().send(ipc()->createMsgStart(0x38, 0x7A, 0x38, 0x78, 0, 0)));
    ASSERT_TRUE(game.pumpUntil(Type::ScreenSize));
    EXPECT_EQ(sizeOf(game.host().of(Type::ScreenSize)[0]), Size(1280, 720));
    ASSERT_TRUE(game.pumpUntil(Type::ZelFocus));
}

// The frame rate sent is an average over 60 slots, and slots not filled yet count as zero. It
// therefore climbs from 1 to 50 over the first sixty frames instead of being right at once.
TEST(ZelApplication, GameStatsAverageTheLastSixtyFrames) {
    Game game;
    game.launch();
    for (int i = 0; i < 70; ++i) game.frame();
    // Every frame sends its stats: frames until the host has those of one more (a sync's answer
    // may reach the host before the stats its frame sends after it).
    ASSERT_TRUE(game.pumpUntil(Type::GameStats, 71));
    std::vector<int32_t> values;
    for (const auto& message : game.host().of(Type::GameStats)) {
        int32_t fps = 0, renderer = 0;
        ASSERT_TRUE(ipc()->parseMsgGameStats(message.get(), fps, renderer));
        EXPECT_EQ(renderer, 9);
        values.push_back(fps);
    }
    ASSERT_GE(values.size(), 71u);
    for (size_t k = 1; k <= values.size(); ++k) {
        // The k-th frame's average holds k entries of 50.
        const int32_t wanted = k >= 60 ? 50 : static_cast<int32_t>(50.0 * static_cast<double>(k) / 60.0 + 0.5);
        EXPECT_EQ(values[k - 1], wanted) << k;
    }
    EXPECT_STREQ(ZelApplication::rendererString(TelemetryRenderer::Mantle), "Unknown");
    EXPECT_STREQ(ZelApplication::rendererString(TelemetryRenderer::OpenGL), "OGL");
    EXPECT_STREQ(ZelApplication::rendererString(TelemetryRenderer::Callback), "CALLBACK");
    EXPECT_STREQ(ZelApplication::rendererString(TelemetryRenderer::Metal), "Metal");
}

// The wrong thread is reported but not stopped: the window is still created.
TEST(ZelApplication, AWindowOperationFromAnotherThreadIsLoggedAndCarriedOut) {
    Game game;
    game.create();
    // Rendering once on this thread makes it the graphics thread that later calls are compared
    // with.
    game.app().render(nullptr);
    EXPECT_TRUE(ZelApplication::isThreadSafe());
    uint32_t other = 0;
    bool safe = true;
    std::thread([&] {
        other = static_cast<uint32_t>(::gettid());
        safe = ZelApplication::isThreadSafe();
        game.app().getWindow(9);
    }).join();
    EXPECT_FALSE(safe);
    // The lookup created window 9. There is no background before it because the application was
    // never started.
    EXPECT_EQ(game.order(), "9 ");
    const std::string text = game.log();
    EXPECT_EQ(count(text, "Zel is called from the wrong thread (calling thread " + std::to_string(other) +
                                  " - GFX thread " + std::to_string(::gettid()) + ")"),
              1u)
            << text;
}

// Statistics are recorded per number of windows, up to three records for each. A second host takes
// the telemetry, and the texts are compared only once the session's end record has arrived.
TEST(ZelApplication, WindowStatisticsGoToTelemetryAtMostThreeTimesACount) {
    Game game;
    // Every frame takes exactly 20 ms here.
    gSurfaceCostNs = 0;
    Host telemetry(ZelIPC::kTelemetryServiceName, ZelIPC::kTelemetryImageBinSize);
    ASSERT_TRUE(telemetry.started());
    TelemetryDispatcher::instance().BeginSession();
    TelemetryDispatcher::instance().RecordSession();
    game.launch();
    game.start();
    // Five frames with the background alone, more than the three that may be recorded for a count
    // of one; the five after the update do the same for two windows.
    for (int i = 0; i < 5; ++i) game.frame();
    const std::vector<uint8_t> image = Pattern(2 * 2 * 4, 1);
    ASSERT_TRUE(game.host().send(ipc()->createMsgWindowUpdate(3, false, false, false, 255, 0, 0, 2, 2, 0x3F, 1, NowUs(),
                                                              image.data(), image.size())));
    ASSERT_TRUE(game.pumpUntil(Type::FrameConsumed));
    for (int i = 0; i < 5; ++i) game.frame();
    // The end record comes after every statistics record.
    TelemetryDispatcher::instance().EndSession();
    // Real time and not the test's clock, because the telemetry arrives independently of the
    // frames.
    const auto end = std::chrono::steady_clock::now() + kBound;
    std::vector<std::string> texts;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < end) {
        texts.clear();
        for (const auto& record : telemetry.of(static_cast<Type>(TelemetryDispatcher::kRecordType))) {
            // Keeps the reads at offsets 48 and 76 inside the record.
            if (record->size() < TelemetryDispatcher::kRecordSize) continue;
            int32_t fcn = 0;
            std::memcpy(&fcn, record->data() + 48, 4);
            // What earlier games in this process queued goes before this session's begin.
            if (fcn == 0) texts.clear();
            if (fcn == 3) ended = true;
            if (fcn == 4) texts.emplace_back(reinterpret_cast<const char*>(record->data() + 76));
        }
        std::this_thread::yield();
    }
    ASSERT_TRUE(ended);
    // 20 ms are 20000 microseconds. One window counts 1280 x 800 x 4 = 4096000 bytes, and the 2 x
    // 2 window adds 16, giving 4096016; the last field is the number of windows.
    std::vector<std::string> wanted(3, "20000.000000, 4096000, 1280, 800, 1");
    wanted.insert(wanted.end(), 3, "20000.000000, 4096016, 1280, 800, 2");
    EXPECT_EQ(texts, wanted);
}

// The host sends the game's texts and then a completion message; only after that does the game
// send them all back, closed by an empty message. The broadcast senders are checked on the same
// session.
TEST(ZelApplication, GameInformationIsAnsweredInItsOrder) {
    Game game;
    game.launch();
    game.start();
    ASSERT_TRUE(game.sync());
    for (Type type : {Type::GameProductId, Type::GameTitle}) EXPECT_TRUE(game.host().of(type).empty());

    const std::vector<std::pair<Type, std::string>> texts = {
            {Type::GameProductId, "QRN-0001"},
            {Type::GameAchievementSetId, "ACH"},
            {Type::GameExecutablePath, "/opt/game"},
            {Type::GameDefaultURL, "https://127.0.0.1/"},
            {Type::GameTitle, "Title"},
            {Type::GameMasterTitle, "Master"},
            {Type::GameMasterTitleOverride, "Over"},
    };
    // Widens each character with a zero high byte, low byte first: "ACH" becomes 41 00 43 00 48
    // 00. This holds for plain ASCII, which is all the table uses.
    const auto utf16 = [](const std::string& text) {
        std::vector<uint8_t> bytes;
        for (const char c : text) bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0});
        return bytes;
    };
    for (const auto& [type, text] : texts) {
        const auto bytes = utf16(text);
        ASSERT_TRUE(game.host().send(ipc()->createMessage(type, bytes.data(), bytes.size())));
    }
    ASSERT_TRUE(game.host().send(ipc()->createMsgGameInitialInfoComplete()));
    // The game answers only in its frames, and none runs between the sends and the sync, so the
    // whole answer lies behind this index.
    const size_t before = game.host().received().size();
    ASSERT_TRUE(game.sync());
    EXPECT_TRUE(AmbrelZel::gameInfo().isValid());
    std::vector<std::pair<Type, std::vector<uint8_t>>> answer;
    const auto all = game.host().received();
    for (size_t i = before; i < all.size(); ++i) {
        const Type type = all[i]->type();
        // These types can turn up between the answers at any frame and would disturb the
        // comparison of the order.
        if (type == Type::GameStats || type == Type::ZelFocus || type == Type::Reset) continue;
        answer.emplace_back(type, std::vector<uint8_t>(all[i]->data(), all[i]->data() + all[i]->size()));
    }
    std::vector<std::pair<Type, std::vector<uint8_t>>> wanted;
    for (const auto& [type, text] : texts) wanted.emplace_back(type, utf16(text));
    wanted.emplace_back(Type::GameRequestInfoComplete, std::vector<uint8_t>{});
    EXPECT_EQ(answer, wanted);

    // The broadcast senders.
    const char16_t statsText[] = u"stats";
    AmbrelZel::gameInfo().setBroadcastStats(true, 77, statsText, 1, 2);
    game.app().sendBroadcastStatus(true, false, "live", "now");
    game.app().sendBroadcastStreamInfo(5);
    game.app().sendBroadcastError(6, 7);
    game.app().sendBroadcastOptEncoderAvailable(true);
    ASSERT_TRUE(game.sync());
    EXPECT_EQ(game.host().of(Type::BroadcastStats).size(), 2u);
    // Both flags begin as the opposite of what is expected, so a parse that writes nothing fails
    // the checks.
    bool flag1 = false, flag2 = true;
    std::string text1, text2;
    ASSERT_EQ(game.host().of(Type::BroadcastStatus).size(), 1u);
    ipc()->parseMsgBroadcastStatus(game.host().of(Type::BroadcastStatus)[0].get(), flag1, flag2, text1, text2);
    EXPECT_TRUE(flag1);
    EXPECT_FALSE(flag2);
    EXPECT_EQ(text1, "live");
    EXPECT_EQ(text2, "now");
    int32_t value1 = 0, value2 = 0;
    ASSERT_EQ(game.host().of(Type::BroadcastStreamInfo).size(), 1u);
    ipc()->parseMsgBroadcastStreamInfo(game.host().of(Type::BroadcastStreamInfo)[0].get(), value1);
    EXPECT_EQ(value1, 5);
    ASSERT_EQ(game.host().of(Type::BroadcastError).size(), 1u);
    ipc()->parseMsgBroadcastError(game.host().of(Type::BroadcastError)[0].get(), value1, value2);
    EXPECT_EQ(std::make_pair(value1, value2), std::make_pair(6, 7));
    bool available = false;
    ASSERT_EQ(game.host().of(Type::BroadcastOptEncoderAvailable).size(), 1u);
    ipc()->parseMsgBroadcastOptEncoderAvailable(game.host().of(Type::BroadcastOptEncoderAvailable)[0].get(), available);
    EXPECT_TRUE(available);
}

}  // namespace

namespace {

using namespace ZelAppFixture;

// Ten minutes of frames without a host: a handful of log lines, not two a frame (the reset's),
// and a host that comes later is still reached at the client's next attempt and gets the reset.
TEST(ZelApplication, WithoutAHostTheLogStaysSmallAndALaterHostIsReached) {
    Game game;
    game.create();
    game.app().setScreenSize(1280, 800);
    // 30000 frames of 20 ms are 600 s on the test's clock.
    for (int i = 0; i < 30000; ++i) game.frame();
    EXPECT_FALSE(game.connected());
    game.restartHost();
    const uint64_t restarted = gNowNs;
    ASSERT_TRUE(game.pump([&] { return game.connected(); }));
    // The attempt can only happen in a frame, so the wait may exceed the interval by at most one
    // frame.
    EXPECT_LE(gNowNs - restarted, ZelIPCClient::kAttemptIntervalMs * 1000000ull + kFrameNs);
    ASSERT_TRUE(game.waitConnected(1));
    ASSERT_TRUE(game.pumpUntil(Type::Reset));
    EXPECT_EQ(sizeOf(game.host().of(Type::Reset)[0], true), Size(1280, 800));

    const std::string text = game.log();
    const size_t answered = text.find("the overlay host answers, after ");
    // Resets are counted only up to the host's answer, since those after it belong to the new
    // connection.
    const size_t resets = count(text.substr(0, answered), "ZelApplication reset (1280/800)");
    EXPECT_GE(resets, 1u);
    EXPECT_LE(resets, 20u);
    EXPECT_LE(Quarn::Test::Lines(text).size(), 80u) << text.substr(0, 2000);
    EXPECT_EQ(count(text, "no overlay host answers"), 1u) << text.substr(0, 2000);
    EXPECT_EQ(count(text, "the overlay host answers"), 1u) << text.substr(0, 2000);
}

}  // namespace
