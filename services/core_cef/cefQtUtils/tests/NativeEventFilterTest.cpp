/*
 * Checks that NativeEventFilter remembers the last xcb event and tells whether a Qt key event came
 * from it. The first test feeds hand-built events straight into the filter. The second opens a
 * window on an X server, lets xdotool press a key and click, and has the window pass its native
 * events to the filter before Qt turns them into key and mouse events.
 */
#include <vel/services/cefQtUtils/NativeEventFilter.h>

#include <vel/foundation/testing/AssertRecorder.h>

#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace {

using vel::services::cefQtUtils::NativeEventFilter;

// An X11 core event is 32 bytes long, with the type in byte 0 and the detail, a keycode or button
// number, in byte 1. The rest stays zero.
std::array<uint8_t, 32> xEvent(uint8_t type, uint8_t detail) {
    std::array<uint8_t, 32> bytes{};
    bytes[0] = type;
    bytes[1] = detail;
    return bytes;
}

// Under xcb the native scan code is the X keycode, so this is the value that has to equal the
// event's detail byte.
QKeyEvent keyWithScanCode(quint32 scanCode) {
    return QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, scanCode, 0, 0, "a");
}

TEST(NativeEventFilters, MatchOnlyTheKeyEventBehindTheQtKey) {
    struct Case {
        const char* name;
        uint8_t type;
        uint8_t detail;
        bool matches;
    };
    // Type and detail must both fit: 38 in a button press is no key, and 39 is another key. X sets
    // the top bit on events sent by a client, so 2 | 0x80 = 130 still has to count as a press.
    const Case cases[] = {
            {"press", 2, 38, true},      {"release", 3, 38, true},       {"sent by a client", 2 | 0x80, 38, true},
            {"other key", 2, 39, false}, {"button press", 4, 38, false}, {"motion", 6, 38, false},
    };
    const QKeyEvent key = keyWithScanCode(38);
    for (const auto& c : cases) {
        NativeEventFilter filter(nullptr);
        auto event = xEvent(c.type, c.detail);
        // False means the event is not consumed and goes on to Qt.
        EXPECT_FALSE(filter.nativeEvent("xcb_generic_event_t", event.data(), nullptr)) << c.name;
        EXPECT_EQ(filter.matchesLastEvent(&key), c.matches) << c.name;
        ASSERT_NE(filter.lastEvent(), nullptr);
        // The record keeps the bytes as they came, with the 0x80 bit still set and for non-key
        // events too.
        EXPECT_EQ(filter.lastEvent()->bytes, event) << c.name;
    }

    NativeEventFilter filter(nullptr, nullptr);
    EXPECT_FALSE(filter.matchesLastEvent(&key)) << "nothing recorded";
    EXPECT_EQ(filter.lastEvent(), nullptr);
    auto press = xEvent(2, 38);
    filter.nativeEvent("xcb_generic_event_t", press.data(), nullptr);
    auto click = xEvent(4, 1);
    filter.nativeEvent("xcb_generic_event_t", click.data(), nullptr);
    EXPECT_FALSE(filter.matchesLastEvent(&key)) << "the last event decides";
    // Events of another platform are not read.
    filter.nativeEvent("windows_generic_MSG", press.data(), nullptr);
    // Had the press been recorded under the foreign type name, it would have replaced the click
    // here.
    EXPECT_EQ(filter.lastEvent()->bytes, click);

    vel::foundation::testing::AssertRecorder asserts;
    // A null key raises a Fatal assert, and the call still returns false.
    EXPECT_FALSE(filter.matchesLastEvent(nullptr));
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "keyEvent");
    EXPECT_EQ(reports[0].function, "matchesLastEvent");
}

// Offers its native events to the filter first, as the QML view does.
class FilteredWindow : public QWindow {
public:
    bool nativeEvent(const QByteArray& type, void* message, long* result) override {
        return filter.nativeEvent(type, message, result);
    }
    void keyPressEvent(QKeyEvent* event) override {
        // Keeps the answer for the first key press; later ones cannot overwrite it. The empty
        // optional is what the test waits on.
        if (!keyMatched) {
            keyMatched = filter.matchesLastEvent(event);
            scanCode = event->nativeScanCode();
        }
    }
    void mousePressEvent(QMouseEvent*) override { clicked = true; }

    NativeEventFilter filter{nullptr};
    std::optional<bool> keyMatched;
    quint32 scanCode = 0;
    bool clicked = false;
};

bool spinUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(NativeEventFilterOnX11, RealKeyPressMatchesAndAClickDoesNot) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER("Qt's xcb event reader thread");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::Off);
    QUARN_REQUIRE_TOOL("xdotool");
    Quarn::Test::GuiApplication();
    FilteredWindow window;
    window.resize(200, 200);
    window.show();
    window.requestActivate();
    // xdotool sends the key to whichever window has the focus, so the window must be active first.
    ASSERT_TRUE(spinUntil([&] { return window.isExposed() && window.isActive(); }));
    const std::string id = std::to_string(window.winId());

    ASSERT_EQ(Quarn::Test::RunCommand({"xdotool", "key", "a"}).status, 0);
    ASSERT_TRUE(spinUntil([&] { return window.keyMatched.has_value(); }));
    EXPECT_TRUE(*window.keyMatched);

    ASSERT_EQ(Quarn::Test::RunCommand({"xdotool", "mousemove", "--window", id, "20", "20", "click", "1"}).status, 0);
    ASSERT_TRUE(spinUntil([&] { return window.clicked; }));
    // Carries the scan code that matched before, so the changed answer can come only from the
    // newer event in the filter.
    const QKeyEvent same = keyWithScanCode(window.scanCode);
    EXPECT_FALSE(window.filter.matchesLastEvent(&same));
}

}  // namespace
