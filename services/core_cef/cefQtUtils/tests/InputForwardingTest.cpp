/*
 * Checks how Qt input events turn into CEF host calls, and how the helpers for zoom, addresses and
 * accessibility convert their values. An event goes from send() through a ForwardingItem handler
 * to the matching forwarding function and ends as a recorded host call. calls() returns the record
 * and empties it, so a test sees only what came after its last read. Two tests run in a copy under
 * Xvfb, because they depend on a setting read once per process or on the lock keys of a display.
 * The conversion test has no fixture and makes and destroys its own ConfigSystem.
 */
#include <vel/services/cefQtUtils/InputForwarding.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>

#include <cef/CefPageHandlers.h>
#include <cef/CefRequestContext.h>
#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <QCoreApplication>
#include <QFocusEvent>
#include <QHoverEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::utils::Singleton;
using namespace vel::services::cefQtUtils;

// Why the copies on Xvfb skip under ThreadSanitizer (the skip comes before the copy starts).
constexpr char kXcbThreads[] = "on Xvfb, Qt's X event reader thread hands it data through locks it cannot see";

// An item forwarding its input to the browser as the off-screen item does.
class ForwardingItem : public QQuickItem {
public:
    explicit ForwardingItem(CefRefPtr<CefBrowser> browser) : mBrowser(std::move(browser)) {
        // A QQuickItem accepts no mouse buttons and no hover events by default, and a window would
        // then not deliver them.
        setAcceptedMouseButtons(Qt::AllButtons);
        setAcceptHoverEvents(true);
    }

protected:
    // Only the press is given the browser as well as the host, since the back and forward buttons
    // act on the browser.
    void mousePressEvent(QMouseEvent* e) override { sendMousePress(mBrowser->GetHost(), mBrowser, *e); }
    void mouseReleaseEvent(QMouseEvent* e) override { sendMouseRelease(mBrowser->GetHost(), *e); }
    void mouseDoubleClickEvent(QMouseEvent* e) override { sendMouseDoubleClick(mBrowser->GetHost(), *e); }
    void mouseMoveEvent(QMouseEvent* e) override { sendMouseMove(mBrowser->GetHost(), *e); }
    void hoverEnterEvent(QHoverEvent* e) override { sendHoverEvent(mBrowser->GetHost(), *e); }
    void hoverMoveEvent(QHoverEvent* e) override { sendHoverEvent(mBrowser->GetHost(), *e); }
    // Enter, move and leave share one function, which has to tell a leave from the event's type.
    void hoverLeaveEvent(QHoverEvent* e) override { sendHoverEvent(mBrowser->GetHost(), *e); }
    void wheelEvent(QWheelEvent* e) override { sendWheel(mBrowser->GetHost(), *e); }
    void focusInEvent(QFocusEvent* e) override { sendFocusChange(mBrowser->GetHost(), *e); }
    void focusOutEvent(QFocusEvent* e) override { sendFocusChange(mBrowser->GetHost(), *e); }

private:
    CefRefPtr<CefBrowser> mBrowser;
};

class InputForwarding : public Quarn::Test::QtGuiTest {
protected:
    void SetUp() override {
        QtGuiTest::SetUp();
        config = &Singleton<ConfigSystem>::create();
        cefstandin::reset();
        cefstandin::clearHostCalls();
        browser = cefstandin::createBrowser(nullptr);
        item = std::make_unique<ForwardingItem>(browser);
    }
    void TearDown() override {
        item.reset();
        cefstandin::clearHostCalls();
        // Destroyed after each test so that no setting leaks into the next one, and because the
        // conversion test expects to start with no ConfigSystem at all.
        Singleton<ConfigSystem>::destroy();
    }

    // The event goes straight to the item without a window, and sendEvent returns only after the
    // handler has run, so the host call can be read at once.
    void send(QEvent&& event) { QCoreApplication::sendEvent(item.get(), &event); }
    static QMouseEvent mouse(QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons held,
                             Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // As in Qt, held is the state after the event: a press includes its own button, a release
        // no longer does.
        return QMouseEvent(type, pos, pos, pos, button, held, modifiers);
    }
    // What the host was told since the last call.
    std::vector<cefstandin::HostCall> calls() {
        auto out = cefstandin::hostCalls();
        cefstandin::clearHostCalls();
        return out;
    }

    ConfigSystem* config = nullptr;
    CefRefPtr<CefBrowser> browser;
    std::unique_ptr<ForwardingItem> item;
};

TEST_F(InputForwarding, ButtonsClicksAndNavigation) {
    // Caps Lock or Num Lock may be on where the test runs, so their present flags are read once
    // and added to what is expected.
    const uint32_t locks = lockKeyFlags();
    send(mouse(QEvent::MouseButtonPress, {10.6, 20.4}, Qt::LeftButton, Qt::LeftButton));
    auto c = calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].call, "SendMouseClickEvent");
    EXPECT_EQ(c[0].browser, browser->GetIdentifier());
    // Positions are rounded to the nearest pixel: 10.6 becomes 11 and 20.4 becomes 20.
    EXPECT_EQ(c[0].event, (CefMouseEvent{11, 20, EVENTFLAG_LEFT_MOUSE_BUTTON | locks}));
    EXPECT_EQ(c[0].button, MBT_LEFT);
    EXPECT_FALSE(c[0].flag);
    EXPECT_EQ(c[0].clickCount, 1);
    // The call is made on the thread that sent the event, not posted to another.
    EXPECT_EQ(c[0].thread, std::this_thread::get_id());

    send(mouse(QEvent::MouseButtonRelease, {10.6, 20.4}, Qt::LeftButton, Qt::NoButton));
    c = calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].flag) << "mouse up";
    EXPECT_EQ(c[0].clickCount, 1);
    EXPECT_EQ(c[0].event.modifiers, locks);

    send(mouse(QEvent::MouseButtonDblClick, {1, 1}, Qt::LeftButton, Qt::LeftButton));
    c = calls();
    ASSERT_EQ(c.size(), 1u);
    // A double click is a press with count 2, so the flag for mouse up stays false.
    EXPECT_EQ(c[0].clickCount, 2);
    EXPECT_FALSE(c[0].flag);

    // The middle button is ignored only while its setting is off. These events may already fix
    // that setting for the whole process, which is why its own test needs a fresh one.
    for (const Qt::MouseButton ignored : {Qt::RightButton, Qt::MiddleButton}) {
        send(mouse(QEvent::MouseButtonPress, {1, 1}, ignored, ignored));
        send(mouse(QEvent::MouseButtonRelease, {1, 1}, ignored, Qt::NoButton));
        send(mouse(QEvent::MouseButtonDblClick, {1, 1}, ignored, ignored));
        EXPECT_TRUE(calls().empty()) << "button " << ignored;
    }

    send(mouse(QEvent::MouseButtonPress, {1, 1}, Qt::BackButton, Qt::BackButton));
    send(mouse(QEvent::MouseButtonRelease, {1, 1}, Qt::BackButton, Qt::NoButton));
    send(mouse(QEvent::MouseButtonPress, {1, 1}, Qt::ForwardButton, Qt::ForwardButton));
    send(mouse(QEvent::MouseButtonRelease, {1, 1}, Qt::ForwardButton, Qt::NoButton));
    c = calls();
    // Four events give two calls: navigation happens on the press, and the releases send nothing.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].call, "GoBack");
    EXPECT_EQ(c[1].call, "GoForward");
}

TEST_F(InputForwarding, ModifiersArriveWithoutTheMacSwap) {
    const uint32_t locks = lockKeyFlags();
    struct Case {
        Qt::KeyboardModifiers modifiers;
        uint32_t flags;
    };
    // Control must arrive as Control and Meta as Command, without the exchange of the two that Qt
    // makes on macOS.
    const Case cases[] = {
            {Qt::ControlModifier, EVENTFLAG_CONTROL_DOWN},
            {Qt::MetaModifier, EVENTFLAG_COMMAND_DOWN},
            {Qt::ShiftModifier | Qt::AltModifier, EVENTFLAG_SHIFT_DOWN | EVENTFLAG_ALT_DOWN},
            {Qt::KeypadModifier, EVENTFLAG_IS_KEY_PAD},
    };
    for (const Case& c : cases) {
        send(mouse(QEvent::MouseButtonPress, {0, 0}, Qt::LeftButton, Qt::LeftButton, c.modifiers));
        const auto got = calls();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].event.modifiers, EVENTFLAG_LEFT_MOUSE_BUTTON | c.flags | locks) << c.modifiers;
    }
    // The conversion alone adds neither buttons nor lock keys; those join the flags elsewhere.
    EXPECT_EQ(toCefEventFlags(Qt::NoModifier), 0u);
}

TEST_F(InputForwarding, MovesHoverWheelAndFocus) {
    const uint32_t locks = lockKeyFlags();
    // A held right button is reported with a move even though its clicks are not forwarded. 3.5
    // rounds up to 4 and 4.4 down to 4.
    send(mouse(QEvent::MouseMove, {3.5, 4.4}, Qt::NoButton, Qt::RightButton));
    send(QHoverEvent(QEvent::HoverEnter, {2.5, 2.4}, {0, 0}, Qt::ShiftModifier));
    send(QHoverEvent(QEvent::HoverMove, {6.6, 7.7}, {2.5, 2.4}));
    send(QHoverEvent(QEvent::HoverLeave, {-1, -1}, {6.6, 7.7}));
    send(QWheelEvent({5.9, -2.5}, {5.9, -2.5}, {}, {0, 120}, Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase,
                     false));
    send(QFocusEvent(QEvent::FocusIn));
    send(QFocusEvent(QEvent::FocusOut));
    const auto c = calls();
    // One call for each of the seven events, in the order sent, so the indexes below match that
    // order.
    ASSERT_EQ(c.size(), 7u);
    EXPECT_EQ(c[0].call, "SendMouseMoveEvent");
    EXPECT_EQ(c[0].event, (CefMouseEvent{4, 4, EVENTFLAG_RIGHT_MOUSE_BUTTON | locks}));
    EXPECT_FALSE(c[0].flag);
    EXPECT_EQ(c[1].event, (CefMouseEvent{3, 2, EVENTFLAG_SHIFT_DOWN | locks}));
    EXPECT_FALSE(c[1].flag);
    EXPECT_EQ(c[2].event, (CefMouseEvent{7, 8, locks}));
    EXPECT_FALSE(c[2].flag);
    EXPECT_TRUE(c[3].flag) << "hover leave";
    EXPECT_EQ(c[4].call, "SendMouseWheelEvent");
    // Unlike clicks and moves, the wheel cuts off the fraction: 5.9 becomes 5, where rounding
    // would give 6.
    EXPECT_EQ(c[4].event, (CefMouseEvent{5, -2, EVENTFLAG_CONTROL_DOWN | locks})) << "truncated toward zero";
    EXPECT_EQ(c[4].deltaX, 0);
    EXPECT_EQ(c[4].deltaY, 120);
    EXPECT_EQ(c[5].call, "SetFocus");
    EXPECT_TRUE(c[5].flag);
    EXPECT_FALSE(c[6].flag);
}

TEST_F(InputForwarding, NothingWithoutAHost) {
    // The back button is the telling case: it navigates through the browser, which is present
    // here, so the missing host must be noticed before the button is looked at.
    const QMouseEvent press = mouse(QEvent::MouseButtonPress, {1, 1}, Qt::BackButton, Qt::BackButton);
    sendMousePress(nullptr, browser, press);
    sendMouseRelease(nullptr, mouse(QEvent::MouseButtonRelease, {1, 1}, Qt::LeftButton, Qt::NoButton));
    sendMouseMove(nullptr, mouse(QEvent::MouseMove, {1, 1}, Qt::NoButton, Qt::NoButton));
    sendFocusChange(nullptr, QFocusEvent(QEvent::FocusIn));
    EXPECT_TRUE(calls().empty());
}

TEST_F(InputForwarding, MiddleButtonWithTheSetting) {
    // The setting is read once per process: the test runs again alone (the copy takes a
    // display) and sets it first.
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kXcbThreads);
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    config->set("app.enableMouseMiddleClick", "true", ConfigScope::App);
    send(mouse(QEvent::MouseButtonPress, {1, 1}, Qt::MiddleButton, Qt::MiddleButton));
    // Switched off between press and release. The release is still forwarded, so the page does not
    // keep a middle button that seems held down.
    config->set("app.enableMouseMiddleClick", "false", ConfigScope::App);
    send(mouse(QEvent::MouseButtonRelease, {1, 1}, Qt::MiddleButton, Qt::NoButton));
    send(mouse(QEvent::MouseButtonPress, {1, 1}, Qt::RightButton, Qt::RightButton));
    const auto c = calls();
    // Three events but two calls: the setting admits the middle button and leaves the right one
    // ignored.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].button, MBT_MIDDLE);
    EXPECT_EQ(c[0].event.modifiers & EVENTFLAG_MIDDLE_MOUSE_BUTTON, EVENTFLAG_MIDDLE_MOUSE_BUTTON);
    EXPECT_EQ(c[1].button, MBT_MIDDLE) << "the value read first is kept";
    EXPECT_TRUE(c[1].flag);
}

TEST_F(InputForwarding, CapsLockFromTheDisplay) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kXcbThreads);
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    QUARN_REQUIRE_TOOL("xdotool");
    send(mouse(QEvent::MouseButtonPress, {1, 1}, Qt::LeftButton, Qt::LeftButton));
    // One key stroke turns the lock on and leaves it on. The Qt events sent afterwards carry no
    // sign of it, so the flag can only come from the display.
    ASSERT_TRUE(Quarn::Test::RunCommand({"xdotool", "key", "Caps_Lock"}).ok());
    send(mouse(QEvent::MouseButtonPress, {1, 1}, Qt::LeftButton, Qt::LeftButton));
    send(QHoverEvent(QEvent::HoverMove, {1, 1}, {0, 0}));
    const auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].event.modifiers & EVENTFLAG_CAPS_LOCK_ON, 0u);
    EXPECT_EQ(c[1].event.modifiers & EVENTFLAG_CAPS_LOCK_ON, EVENTFLAG_CAPS_LOCK_ON);
    EXPECT_EQ(c[2].event.modifiers & EVENTFLAG_CAPS_LOCK_ON, EVENTFLAG_CAPS_LOCK_ON);
    // Num Lock stays off, which shows that the two locks are read separately.
    EXPECT_EQ(c[1].event.modifiers & EVENTFLAG_NUM_LOCK_ON, 0u);
}

TEST(Conversions, ZoomUrlsAndAccessibility) {
    struct Zoom {
        double in;
        double out;
    };
    // The level is the logarithm of the factor to base 1.2, rounded to hundredths: 1.5 gives
    // 2.2239, kept as 2.22, and 0.5 gives -3.80.
    for (const Zoom& z : {Zoom{1.0, 0.0}, Zoom{1.5, 2.22}, Zoom{1.2, 1.0}, Zoom{0.5, -3.8}}) {
        EXPECT_DOUBLE_EQ(zoomFactorToLevel(z.in), z.out) << z.in;
    }
    // The way back is 1.2 to the power of the level, rounded alike: level -1 gives 0.8333, kept as
    // 0.83.
    for (const Zoom& z : {Zoom{1, 1.2}, Zoom{-1, 0.83}, Zoom{0, 1.0}, Zoom{2, 1.44}}) {
        EXPECT_DOUBLE_EQ(zoomLevelToFactor(z.in), z.out) << z.in;
    }
    // Halves round away from zero on both sides. 0.125 is exact in binary, so it is a true tie and
    // must give 0.13.
    for (const Zoom& z : {Zoom{0.125, 0.13}, Zoom{-0.125, -0.13}, Zoom{2.344, 2.34}, Zoom{-2.346, -2.35}}) {
        EXPECT_DOUBLE_EQ(roundToHundredths(z.in), z.out) << z.in;
    }

    EXPECT_TRUE(toQUrl(CefString()).isEmpty());
    EXPECT_TRUE(toQUrl(CefString("")).isEmpty());
    EXPECT_EQ(toQUrl(CefString("https://x.test/a b?q=1")), QUrl("https://x.test/a%20b?q=1"));

    EXPECT_TRUE(isAccessibilityEnabled()) << "no configuration";
    auto& config = Singleton<ConfigSystem>::create();
    // A ConfigSystem without the key gives the same answer as none at all: accessibility is on
    // unless it is switched off.
    EXPECT_TRUE(isAccessibilityEnabled());
    config.set("cef.accessibility.enabled", "false", ConfigScope::App);
    EXPECT_FALSE(isAccessibilityEnabled());
    config.set("cef.accessibility.enabled", "true", ConfigScope::App);
    EXPECT_TRUE(isAccessibilityEnabled()) << "read on each call";
    Singleton<ConfigSystem>::destroy();
}

}  // namespace
