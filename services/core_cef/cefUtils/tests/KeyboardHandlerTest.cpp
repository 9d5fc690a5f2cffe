#include <vel/services/cefQtUtils/InputForwarding.h>
#include <vel/services/cefUtils/KeyboardHandler.h>

#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <cef/CefBrowser.h>
#include <cef/CefKeyboard.h>
#include <cef/CefPageHandlers.h>
#include <cef/CefRequestContext.h>

#include <QKeyEvent>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vel::foundation::testing::RecordingLogger;
using vel::foundation::utils::Singleton;
using namespace vel::services::cefUtils;

constexpr uint32_t kCtrl = EVENTFLAG_CONTROL_DOWN;
constexpr uint32_t kShift = EVENTFLAG_SHIFT_DOWN;
constexpr uint32_t kAlt = EVENTFLAG_ALT_DOWN;
constexpr uint32_t kCmd = EVENTFLAG_COMMAND_DOWN;

CefKeyEvent key(cef_key_event_type_t type, int windowsKeyCode, uint32_t modifiers, bool editable = false) {
    CefKeyEvent e;
    e.type = type;
    e.windows_key_code = windowsKeyCode;
    e.modifiers = modifiers;
    e.focus_on_editable_field = editable ? 1 : 0;
    return e;
}

CefKeyEvent nativeKey(int nativeKeyCode, uint32_t modifiers, cef_key_event_type_t type = KEYEVENT_KEYDOWN) {
    CefKeyEvent e;
    e.type = type;
    e.native_key_code = nativeKeyCode;
    e.modifiers = modifiers;
    return e;
}

// A mapped key as the tables give it.
CefKeyEvent mapped(int nativeKeyCode, char16_t character, uint32_t modifiers = 0) {
    CefKeyEvent e;
    e.type = KEYEVENT_KEYDOWN;
    e.native_key_code = nativeKeyCode;
    e.character = character;
    e.unmodified_character = character;
    e.modifiers = modifiers;
    return e;
}
const CefKeyEvent kHome = mapped(0x73, 0xF729);
const CefKeyEvent kShiftHome = mapped(0x73, 0xF729, kShift);
const CefKeyEvent kEnd = mapped(0x77, 0xF72B);
const CefKeyEvent kShiftEnd = mapped(0x77, 0xF72B, kShift);
const CefKeyEvent kBackspace = mapped(0x33, 0x7F);

class KeyShortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        handler = new KeyboardHandler;
        const std::vector<std::pair<const char*, vel::foundation::Event<>*>> events = {
                {"selectAll", &handler->selectAllRequested}, {"copy", &handler->copyRequested},
                {"paste", &handler->pasteRequested},         {"cut", &handler->cutRequested},
                {"undo", &handler->undoRequested},           {"redo", &handler->redoRequested},
                {"zoomReset", &handler->zoomResetRequested}, {"back", &handler->backRequested},
                {"forward", &handler->forwardRequested},
        };
        for (const auto& [name, event] : events) {
            event->addListener({[this, n = std::string(name)] { fired.push_back(n); },
                                vel::foundation::Event<>::nextId(),
                                vel::foundation::SourceLocation{__FILE__, "listener", __LINE__}});
        }
    }

    CefRefPtr<KeyboardHandler> handler;
    std::vector<std::string> fired;
};

TEST_F(KeyShortcuts, TablesInOrderWithUnnamedModifiersIgnored) {
    struct Case {
        CefKeyEvent event;
        bool handled;
        std::string fired;  // empty: none
    };
    const std::vector<Case> cases = {
            // Editable field: the editing table, whatever the type.
            {key(KEYEVENT_RAWKEYDOWN, 90, kCtrl | kShift, true), true, "redo"},
            {key(KEYEVENT_KEYDOWN, 90, kCtrl, true), true, "undo"},
            {key(KEYEVENT_KEYUP, 90, kCtrl, true), true, "undo"},
            {key(KEYEVENT_RAWKEYDOWN, 65, kCtrl, true), true, "selectAll"},
            {key(KEYEVENT_RAWKEYDOWN, 67, kCtrl | kAlt, true), true, "copy"},
            {key(KEYEVENT_RAWKEYDOWN, 86, kCtrl, true), true, "paste"},
            {key(KEYEVENT_RAWKEYDOWN, 88, kCtrl, true), true, "cut"},
            {key(KEYEVENT_RAWKEYDOWN, 67, kShift, true), false, ""},
            {key(KEYEVENT_RAWKEYDOWN, 67, kCmd, true), false, ""},
            {key(KEYEVENT_KEYUP, 37, kCtrl, true), false, ""},  // only the editing table there
            // Elsewhere: navigation on key-up only.
            {key(KEYEVENT_KEYUP, 37, kCtrl), true, "back"},
            {key(KEYEVENT_KEYUP, 39, kCtrl | kShift), true, "forward"},
            {key(KEYEVENT_KEYUP, 48, kCtrl), true, "zoomReset"},
            {key(KEYEVENT_KEYUP, 96, kCtrl), true, "zoomReset"},
            {key(KEYEVENT_RAWKEYDOWN, 37, kCtrl), false, ""},
            {key(KEYEVENT_KEYDOWN, 39, kCtrl), false, ""},
            {key(KEYEVENT_KEYDOWN, 48, kCtrl), false, ""},
            {key(KEYEVENT_KEYDOWN, 96, kCtrl), false, ""},
            {key(KEYEVENT_KEYUP, 67, kCtrl), false, ""},  // editing keys outside a field
            {key(KEYEVENT_KEYUP, 37, 0), false, ""},
    };
    CefRefPtr<CefBrowser> browser = cefstandin::createBrowser(nullptr);
    for (size_t i = 0; i < cases.size(); ++i) {
        fired.clear();
        const auto answer = cefstandin::offerPreKeyEvent(handler, browser, cases[i].event);
        EXPECT_EQ(answer.handled, cases[i].handled) << i;
        EXPECT_EQ(answer.isKeyboardShortcut, cases[i].handled) << i;
        EXPECT_EQ(fired, cases[i].fired.empty() ? std::vector<std::string>{} : std::vector{cases[i].fired}) << i;
    }
    fired.clear();
    EXPECT_TRUE(handler->OnPreKeyEvent(browser, key(KEYEVENT_KEYUP, 37, kCtrl), nullptr, nullptr))
            << "no shortcut pointer given";
    EXPECT_EQ(fired, std::vector<std::string>{"back"});
    EXPECT_FALSE(handler->OnKeyEvent(browser, key(KEYEVENT_KEYUP, 37, kCtrl), nullptr));
}

QKeyEvent qtKey(QEvent::Type type, int qtKey, Qt::KeyboardModifiers modifiers, quint32 scanCode, const QString& text) {
    return QKeyEvent(type, qtKey, modifiers, scanCode, 0, 0, text);
}

TEST(KeyConversion, QtKeyEventsBecomeBrowserKeyEvents) {
    const uint32_t locks = vel::services::cefQtUtils::lockKeyFlags();
    EXPECT_FALSE(toCefKeyEvent(nullptr));
    const QKeyEvent shortcut(QEvent::ShortcutOverride, Qt::Key_A, Qt::NoModifier, 38, 0, 0, "a");
    EXPECT_FALSE(toCefKeyEvent(&shortcut));

    struct Case {
        QKeyEvent event;
        CefKeyEvent expected;
    };
    auto expect = [&](cef_key_event_type_t type, uint32_t modifiers, int windows, int native, char16_t ch,
                      char16_t unmodified) {
        CefKeyEvent e;
        e.type = type;
        e.modifiers = modifiers | locks;
        e.windows_key_code = windows;
        e.native_key_code = native;
        e.character = ch;
        e.unmodified_character = unmodified;
        return e;
    };
    const std::vector<Case> cases = {
            {qtKey(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, "a"),
             expect(KEYEVENT_KEYDOWN, 0, 0x41, 38, u'a', u'a')},
            {qtKey(QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier, 38, "A"),
             expect(KEYEVENT_KEYDOWN, kShift, 0x41, 38, u'A', u'a')},
            {qtKey(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, 38, "\x01"),
             expect(KEYEVENT_KEYDOWN, kCtrl, 0x41, 38, 0x01, u'a')},
            {qtKey(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, "a"),
             expect(KEYEVENT_KEYUP, 0, 0x41, 38, u'a', u'a')},
            // Keypad 5 by its keycode alone, and with Qt's keypad modifier.
            {qtKey(QEvent::KeyPress, Qt::Key_5, Qt::NoModifier, 84, "5"),
             expect(KEYEVENT_KEYDOWN, EVENTFLAG_IS_KEY_PAD, 0x65, 84, u'5', u'5')},
            {qtKey(QEvent::KeyPress, Qt::Key_0, Qt::KeypadModifier | Qt::ControlModifier, 90, "0"),
             expect(KEYEVENT_KEYDOWN, EVENTFLAG_IS_KEY_PAD | kCtrl, 96, 90, u'0', u'0')},
            {qtKey(QEvent::KeyPress, Qt::Key_0, Qt::ControlModifier, 19, "0"),
             expect(KEYEVENT_KEYDOWN, kCtrl, 48, 19, u'0', u'0')},
            {qtKey(QEvent::KeyPress, Qt::Key_Left, Qt::MetaModifier, 113, ""),
             expect(KEYEVENT_KEYDOWN, kCmd, 0x25, 113, 0, 0)},
            {qtKey(QEvent::KeyPress, Qt::Key_F5, Qt::AltModifier, 71, ""),
             expect(KEYEVENT_KEYDOWN, kAlt, 0x74, 71, 0, 0)},
            {qtKey(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, 36, "\r"),
             expect(KEYEVENT_KEYDOWN, 0, 0x0D, 36, u'\r', u'\r')},
            {qtKey(QEvent::KeyPress, Qt::Key_E, Qt::NoModifier, 26, QString::fromUtf8("é")),
             expect(KEYEVENT_KEYDOWN, 0, 0x45, 26, u'é', u'e')},
            // A modifier key carries no character. xcb gives the state before the event, which
            // Qt turns into the state after it.
            {qtKey(QEvent::KeyRelease, Qt::Key_Shift, Qt::ShiftModifier, 50, ""),
             expect(KEYEVENT_KEYUP, 0, 0x10, 50, 0, 0)},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto converted = toCefKeyEvent(&cases[i].event);
        ASSERT_TRUE(converted) << i;
        EXPECT_EQ(*converted, cases[i].expected) << i;
    }

    const QKeyEvent shiftUp = qtKey(QEvent::KeyRelease, Qt::Key_Shift, Qt::ShiftModifier, 50, "");
    const QKeyEvent shiftDown = qtKey(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, 50, "");
    const QKeyEvent aUp = qtKey(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, "a");
    EXPECT_TRUE(isKeyUpEvent(&shiftUp));
    EXPECT_FALSE(isKeyUpEvent(&shiftDown));
    EXPECT_FALSE(isKeyUpEvent(&aUp));
    EXPECT_FALSE(isKeyUpEvent(nullptr));
}

class NativeKeys : public ::testing::Test {
protected:
    void SetUp() override {
        cefstandin::reset();
        cefstandin::clearKeyCalls();
        browser = cefstandin::createBrowser(nullptr);
    }
    void TearDown() override { cefstandin::clearKeyCalls(); }

    // The types and native codes sent since the last call.
    std::vector<std::pair<cef_key_event_type_t, CefKeyEvent>> sent() {
        std::vector<std::pair<cef_key_event_type_t, CefKeyEvent>> out;
        for (const auto& call : cefstandin::keyCalls()) {
            EXPECT_EQ(call.call, "SendKeyEvent");
            out.emplace_back(call.event.type, call.event);
        }
        cefstandin::clearKeyCalls();
        return out;
    }

    CefRefPtr<CefBrowser> browser;
};

TEST_F(NativeKeys, KeyDownThenCharacterAndControlKeysUnmapped) {
    const QKeyEvent a = qtKey(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, "a");
    sendNativeKeyEvent(browser, &a);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].first, KEYEVENT_KEYDOWN);
    EXPECT_EQ(s[1].first, KEYEVENT_CHAR);
    CefKeyEvent asChar = *toCefKeyEvent(&a);
    asChar.type = KEYEVENT_CHAR;
    EXPECT_EQ(s[1].second, asChar);

    const QKeyEvent arrow = qtKey(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier, 113, "");
    sendNativeKeyEvent(browser, &arrow);
    s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].first, KEYEVENT_KEYDOWN);
    EXPECT_EQ(s[0].second.windows_key_code, 0x25);

    const QKeyEvent up = qtKey(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, "a");
    sendNativeKeyEvent(browser, &up);
    s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].first, KEYEVENT_KEYUP);

    // Control+A stays select-all for the page: never the macOS binding to Home.
    const QKeyEvent ctrlA = qtKey(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, 38, "\x01");
    sendNativeKeyEvent(browser, &ctrlA);
    s = sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].first, KEYEVENT_KEYDOWN);
    EXPECT_EQ(s[0].second.windows_key_code, 0x41);
    EXPECT_NE(s[0].second.modifiers & kCtrl, 0u);
    EXPECT_NE(s[0].second.native_key_code, kHome.native_key_code);
    EXPECT_EQ(s[1].first, KEYEVENT_CHAR);

    sendNativeKeyEvent(browser, nullptr);
    sendNativeKeyEvent(nullptr, &a);
    EXPECT_TRUE(sent().empty());
}

class KeyTables : public ::testing::Test {
protected:
    void SetUp() override { logger = &Singleton<vel::ILogger>::createDerived<RecordingLogger>(); }
    void TearDown() override { Singleton<vel::ILogger>::destroy(); }

    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& line : logger->lines()) {
            EXPECT_EQ(line.severity, vel::LogSeverity::INFO);
            out.push_back(line.message);
        }
        logger->clear();
        return out;
    }

    RecordingLogger* logger = nullptr;
};

using Events = std::optional<std::vector<CefKeyEvent>>;

TEST_F(KeyTables, ControlAndCommandKeys) {
    const CefKeyEvent left = mapped(0x7B, 0xF702);
    const CefKeyEvent right = mapped(0x7C, 0xF703);
    const CefKeyEvent upKey = mapped(0x7E, 0xF700);
    const CefKeyEvent downKey = mapped(0x7D, 0xF701);
    const CefKeyEvent forwardDelete = mapped(0x75, 0xF728);
    const std::vector<std::pair<CefKeyEvent, Events>> cases = {
            {nativeKey(0x00, kCtrl), std::vector{kHome}},
            {nativeKey(0x0E, kCtrl), std::vector{kEnd}},
            {nativeKey(0x0B, kCtrl), std::vector{left}},
            {nativeKey(0x03, kCtrl), std::vector{right}},
            {nativeKey(0x23, kCtrl), std::vector{upKey}},
            {nativeKey(0x2D, kCtrl), std::vector{downKey}},
            {nativeKey(0x02, kCtrl), std::vector{forwardDelete}},
            {nativeKey(0x04, kCtrl), std::vector{kBackspace}},
            {nativeKey(0x28, kCtrl), std::vector{kShiftEnd, kBackspace}},
            {nativeKey(0x28, kCtrl | kShift), std::nullopt},
            {nativeKey(0x28, kCtrl | kAlt), std::nullopt},
            {nativeKey(0x28, kCtrl | kCmd), std::nullopt},
            {nativeKey(0x01, kCtrl), std::nullopt},
            {nativeKey(0x33, kCmd), std::vector{kShiftHome, kBackspace}},
            {nativeKey(0x33, kCmd | kShift), std::nullopt},
            {nativeKey(0x7C, kCmd), std::vector{kEnd}},
            {nativeKey(0x7B, kCmd), std::vector{kHome}},
            {nativeKey(0x7B, kCmd | kShift), std::vector{kShiftHome}},
            {nativeKey(0x7C, kCmd | kShift), std::vector{kShiftEnd}},
            {nativeKey(0x7B, kCmd | kAlt), std::nullopt},
            {nativeKey(0x00, 0), std::nullopt},
            {nativeKey(0x28, kCtrl, KEYEVENT_KEYUP), std::nullopt},
            {nativeKey(0x28, kCtrl, KEYEVENT_RAWKEYDOWN), std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(keyEventsForControlKey(cases[i].first), cases[i].second) << i;
    EXPECT_TRUE(messages().empty());

    // Dropped, and said once only.
    EXPECT_EQ(keyEventsForControlKey(nativeKey(0x10, kCtrl)), Events(std::vector<CefKeyEvent>{}));
    EXPECT_EQ(messages(), std::vector<std::string>{"Unmapped macOS editing command [Ctrl+Y]"});
    EXPECT_EQ(keyEventsForControlKey(nativeKey(0x10, kCtrl)), Events(std::vector<CefKeyEvent>{}));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(keyEventsForControlKey(nativeKey(0x11, kCtrl)), Events(std::vector<CefKeyEvent>{}));
    EXPECT_EQ(messages(), std::vector<std::string>{"Unmapped macOS editing command [Ctrl+T]"});
}

TEST_F(KeyTables, EditingCommands) {
    const std::vector<std::pair<std::string, Events>> cases = {
            {"moveToBeginningOfParagraph:", std::vector{kHome}},
            {"moveToBeginningOfLine:", std::vector{kHome}},
            {"moveToEndOfParagraph:", std::vector{kEnd}},
            {"moveToEndOfLine:", std::vector{kEnd}},
            {"moveLeft:", std::vector{mapped(0x7B, 0xF702)}},
            {"moveBackward:", std::vector{mapped(0x7B, 0xF702)}},
            {"moveRight:", std::vector{mapped(0x7C, 0xF703)}},
            {"moveForward:", std::vector{mapped(0x7C, 0xF703)}},
            {"moveUp:", std::vector{mapped(0x7E, 0xF700)}},
            {"moveDown:", std::vector{mapped(0x7D, 0xF701)}},
            {"moveToBeginningOfParagraphAndModifySelection:", std::vector{kShiftHome}},
            {"moveToBeginningOfLineAndModifySelection:", std::vector{kShiftHome}},
            {"moveToEndOfParagraphAndModifySelection:", std::vector{kShiftEnd}},
            {"moveToEndOfLineAndModifySelection:", std::vector{kShiftEnd}},
            {"moveLeftAndModifySelection:", std::vector{mapped(0x7B, 0xF702, kShift)}},
            {"moveBackwardAndModifySelection:", std::vector{mapped(0x7B, 0xF702, kShift)}},
            {"moveRightAndModifySelection:", std::vector{mapped(0x7C, 0xF703, kShift)}},
            {"moveForwardAndModifySelection:", std::vector{mapped(0x7C, 0xF703, kShift)}},
            {"moveUpAndModifySelection:", std::vector{mapped(0x7E, 0xF700, kShift)}},
            {"moveDownAndModifySelection:", std::vector{mapped(0x7D, 0xF701, kShift)}},
            {"deleteForward:", std::vector{mapped(0x75, 0xF728)}},
            {"deleteBackward:", std::vector{kBackspace}},
            {"deleteToEndOfLine:", std::vector{kShiftEnd, kBackspace}},
            {"deleteToEndOfParagraph:", std::vector{kShiftEnd, kBackspace}},
            {"deleteToBeginningOfLine:", std::vector{kShiftHome, kBackspace}},
            {"deleteToBeginningOfParagraph:", std::vector{kShiftHome, kBackspace}},
    };
    for (const auto& [command, events] : cases) EXPECT_EQ(keyEventsForEditingCommand(command), events) << command;
    // Known to the browser without us: no events, no line.
    for (const char* quiet :
         {"insertNewline:", "insertNewlineIgnoringFieldEditor:", "insertLineBreak:", "insertParagraphSeparator:",
          "insertTab:", "insertBacktab:", "insertTabIgnoringFieldEditor:", "cancelOperation:", "noop:"}) {
        EXPECT_EQ(keyEventsForEditingCommand(quiet), std::nullopt) << quiet;
    }
    EXPECT_TRUE(messages().empty());
    // Exact names only, each unknown one logged the first time.
    EXPECT_EQ(keyEventsForEditingCommand("transposeWordsForKeyTablesTest:"), std::nullopt);
    EXPECT_EQ(keyEventsForEditingCommand("deletebackward:"), std::nullopt);
    EXPECT_EQ(keyEventsForEditingCommand("transposeWordsForKeyTablesTest:"), std::nullopt);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Unmapped macOS editing command [transposeWordsForKeyTablesTest:]",
                                                    "Unmapped macOS editing command [deletebackward:]"}));
}

}  // namespace
