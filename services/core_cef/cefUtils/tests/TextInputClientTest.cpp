#include <vel/services/cefQtUtils/RenderHandler.h>
#include <vel/services/cefUtils/KeyboardHandler.h>
#include <vel/services/cefUtils/TextInputClient.h>
#include <vel/services/cefUtils/TextInputState.h>

#include <cef/CefBrowser.h>
#include <cef/CefKeyboard.h>
#include <cef/CefPageHandlers.h>
#include <cef/CefRequestContext.h>
#include <quarn/test/QtGuiApplication.h>

#include <QColor>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTextCharFormat>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vel::services::cefUtils;
using vel::services::cefQtUtils::RenderHandler;

const CefRange kInvalid(UINT32_MAX, UINT32_MAX);
constexpr InputRange kNone{kNotFound, 0};

CefKeyEvent keyDown(int nativeKeyCode, char16_t character, uint32_t modifiers = 0) {
    CefKeyEvent e;
    e.type = KEYEVENT_RAWKEYDOWN;
    e.native_key_code = nativeKeyCode;
    e.character = character;
    e.unmodified_character = character;
    e.modifiers = modifiers;
    return e;
}

CefCompositionUnderline underline(uint32_t from, uint32_t to, cef_color_t color, int thick) {
    CefCompositionUnderline u;
    u.range = CefRange(from, to);
    u.color = color;
    u.thick = thick;
    return u;
}

class KeyJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        cefstandin::reset();
        cefstandin::clearKeyCalls();
    }
    void TearDown() override { cefstandin::clearKeyCalls(); }

    // What the host was told since the last call.
    static std::vector<cefstandin::KeyCall> calls() {
        auto out = cefstandin::keyCalls();
        cefstandin::clearKeyCalls();
        return out;
    }
    static std::vector<std::string> names(const std::vector<cefstandin::KeyCall>& calls) {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.call);
        return out;
    }
};

class TextInputClient : public KeyJournalTest {
protected:
    void SetUp() override {
        KeyJournalTest::SetUp();
        browser = cefstandin::createBrowser(nullptr);
        client = std::make_unique<CefTextInputClientOSRMac>(browser);
    }

    // One key-down as the input context runs it: Before, what the input method does, After.
    template <class F>
    void key(const CefKeyEvent& event, F&& inputMethod) {
        client->HandleKeyEventBeforeTextInputClient();
        EXPECT_TRUE(client->handlingKeyDown());
        inputMethod();
        client->HandleKeyEventAfterTextInputClient(event);
        EXPECT_FALSE(client->handlingKeyDown());
    }

    CefRefPtr<CefBrowser> browser;
    std::unique_ptr<CefTextInputClientOSRMac> client;
};

TEST_F(TextInputClient, OneAsciiCharacterTravelsAsKeyEvents) {
    const CefKeyEvent a = keyDown(38, u'a');
    key(a, [&] { client->insertText("a", kNone); });
    auto c = calls();
    ASSERT_EQ(names(c), (std::vector<std::string>{"SendKeyEvent", "SendKeyEvent"}));
    EXPECT_EQ(c[0].event.type, KEYEVENT_KEYDOWN);
    EXPECT_EQ(c[1].event.type, KEYEVENT_CHAR);
    EXPECT_EQ(c[1].event.character, u'a');
    EXPECT_EQ(c[1].event.native_key_code, 38);

    // A key that inserts nothing (an arrow) is still a key-down and a character.
    key(keyDown(113, 0), [] {});
    EXPECT_EQ(names(calls()), (std::vector<std::string>{"SendKeyEvent", "SendKeyEvent"}));

    // The keypad Clear key has no character; the same code off the keypad has.
    key(keyDown(71, 0, EVENTFLAG_IS_KEY_PAD), [] {});
    c = calls();
    ASSERT_EQ(names(c), std::vector<std::string>{"SendKeyEvent"});
    EXPECT_EQ(c[0].event.type, KEYEVENT_KEYDOWN);
    key(keyDown(71, 0), [] {});
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(TextInputClient, LongerTextIsCommitted) {
    key(keyDown(26, u'é'), [&] { client->insertText("é", kNone); });
    auto c = calls();
    ASSERT_EQ(names(c), std::vector<std::string>{"ImeCommitText"});
    EXPECT_EQ(c[0].text, u"é");
    EXPECT_EQ(c[0].replacementRange, kInvalid);
    EXPECT_EQ(c[0].relativeCursorPos, 0);

    // Two inserts during one key add up.
    key(keyDown(38, u'a'), [&] {
        client->insertText("a", kNone);
        client->insertText("b", kNone);
    });
    c = calls();
    ASSERT_EQ(names(c), std::vector<std::string>{"ImeCommitText"});
    EXPECT_EQ(c[0].text, u"ab");
}

TEST_F(TextInputClient, DeadKeyComposesThenCommits) {
    key(keyDown(21, u'´'), [&] { client->setMarkedText("´", {1, 0}, kNone); });
    auto c = calls();
    ASSERT_EQ(names(c), std::vector<std::string>{"ImeSetComposition"});
    EXPECT_EQ(c[0].text, u"´");
    EXPECT_EQ(c[0].underlines, std::vector{underline(0, 1, 0xFF000000, 0)});
    EXPECT_EQ(c[0].replacementRange, kInvalid);
    EXPECT_EQ(c[0].selectionRange, CefRange(1, 1));
    EXPECT_TRUE(client->hasMarkedText());

    key(keyDown(26, u'e'), [&] { client->insertText("é", kNone); });
    c = calls();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0].call, "ImeCommitText");
    EXPECT_EQ(c[0].text, u"é");
    // The composition that was is cancelled after the commit; no key reaches the page.
    EXPECT_EQ(names(c), (std::vector<std::string>{"ImeCommitText", "ImeCancelComposition"}));
    EXPECT_FALSE(client->hasMarkedText());
}

TEST_F(TextInputClient, EditingCommandsReplaceTheKey) {
    key(keyDown(0x33, 0x7F), [&] {
        client->insertText("x", kNone);
        client->doCommandBySelector("deleteBackward:");
    });
    auto c = calls();
    ASSERT_EQ(names(c), std::vector<std::string>{"SendKeyEvent"});
    EXPECT_EQ(c[0].event, (*keyEventsForEditingCommand("deleteBackward:"))[0]);

    key(keyDown(0x28, u'k'), [&] { client->doCommandBySelector("deleteToEndOfLine:"); });
    c = calls();
    ASSERT_EQ(names(c), (std::vector<std::string>{"SendKeyEvent", "SendKeyEvent"}));
    EXPECT_EQ(c[0].event.modifiers, uint32_t{EVENTFLAG_SHIFT_DOWN});

    // A command the table does not know leaves the key as it is.
    key(keyDown(36, u'\r'), [&] { client->doCommandBySelector("insertNewline:"); });
    c = calls();
    ASSERT_EQ(names(c), (std::vector<std::string>{"SendKeyEvent", "SendKeyEvent"}));
    EXPECT_EQ(c[1].event.type, KEYEVENT_CHAR);
    // The commands are used up by the key that asked for them.
    key(keyDown(38, u'a'), [] {});
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(TextInputClient, CompositionFinishedOrCancelled) {
    key(keyDown(57, u'n'), [&] { client->setMarkedText("ni", {2, 0}, kNone); });
    EXPECT_EQ(names(calls()), std::vector<std::string>{"ImeSetComposition"});
    key(keyDown(36, u'\r'), [&] { client->unmarkText(); });
    auto c = calls();
    ASSERT_EQ(names(c), std::vector<std::string>{"ImeFinishComposingText"});
    EXPECT_FALSE(c[0].keepSelection);

    key(keyDown(57, u'n'), [&] { client->setMarkedText("n", {1, 0}, {0, 1}); });
    c = calls();
    ASSERT_EQ(names(c), std::vector<std::string>{"ImeSetComposition"});
    EXPECT_EQ(c[0].replacementRange, CefRange(0, 1));
    key(keyDown(9, 0x1B), [] {});
    EXPECT_EQ(names(calls()), std::vector<std::string>{"ImeCancelComposition"});
    EXPECT_FALSE(client->hasMarkedText());
    // The vanished composition holds back no later key.
    key(keyDown(38, u'a'), [&] { client->insertText("a", kNone); });
    EXPECT_EQ(names(calls()), (std::vector<std::string>{"SendKeyEvent", "SendKeyEvent"}));
}

TEST_F(TextInputClient, OutsideAKeyEventCallsActAtOnce) {
    client->insertText("候補", kNone);
    auto c = calls();
    ASSERT_EQ(names(c), std::vector<std::string>{"ImeCommitText"});
    EXPECT_EQ(c[0].text, u"候補");
    EXPECT_EQ(c[0].replacementRange, kInvalid);
    client->insertText("x", {2, 3});
    c = calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].replacementRange, CefRange(2, 5));

    client->setMarkedText("ab", {1, 1}, kNone);
    c = calls();
    ASSERT_EQ(names(c), std::vector<std::string>{"ImeSetComposition"});
    EXPECT_EQ(c[0].selectionRange, CefRange(1, 2));
    EXPECT_EQ(client->selectedRange(), (InputRange{1, 1}));
    client->unmarkText();
    c = calls();
    ASSERT_EQ(names(c), std::vector<std::string>{"ImeFinishComposingText"});
    EXPECT_FALSE(c[0].keepSelection);
    EXPECT_FALSE(client->hasMarkedText());

    // An empty selection and no marked text read as none.
    client->setMarkedText("ab", {1, 0}, kNone);
    EXPECT_EQ(client->selectedRange(), kNone);
    client->setMarkedText("ab", {kNotFound, 2}, kNone);
    EXPECT_EQ(client->selectedRange(), kNone);
    client->setMarkedText("", {0, 0}, kNone);
    EXPECT_FALSE(client->hasMarkedText());
    EXPECT_EQ(client->markedRange(), kNone);
    calls();

    // Once detached, nothing reaches the browser.
    client->detach();
    client->insertText("x", kNone);
    client->unmarkText();
    EXPECT_TRUE(calls().empty());
}

TEST_F(TextInputClient, UnderlinesFromAttributeRuns) {
    EXPECT_EQ(toCefRange(kNone), kInvalid);
    EXPECT_EQ(toCefRange({kNotFound, 3}), CefRange(UINT32_MAX, 2)) << "cut to 32 bits";
    EXPECT_EQ(toArgb({1.0, 0.5, 0.0, 0.5}), 0x80FF8000u);
    EXPECT_EQ(toArgb({1.2, -0.1, 0.999, 1.0}), 0xFFFF00FFu);
    EXPECT_EQ(toArgb({0.2, 0.4, 0.6, 0.8}), 0xCC336699u);

    AttributedString text{"abcd", {}};
    text.runs.push_back({0, 1, 2, RgbaColor{1.0, 0.5, 0.0, 0.5}});
    text.runs.push_back({1, 2, std::nullopt, RgbaColor{1, 1, 1, 1}});
    text.runs.push_back({2, 3, 1, std::nullopt});
    text.runs.push_back({3, 4, 0, std::nullopt});
    client->setMarkedText(text, {4, 0}, kNone);
    const auto c = calls();
    ASSERT_EQ(names(c), std::vector<std::string>{"ImeSetComposition"});
    EXPECT_EQ(c[0].text, u"abcd");
    EXPECT_EQ(c[0].underlines, (std::vector{underline(0, 1, 0x80FF8000, 1), underline(2, 3, 0xFF000000, 0),
                                            underline(3, 4, 0xFF000000, 0)}));
    EXPECT_EQ(c[0].selectionRange, CefRange(4, 4));

    EXPECT_EQ(client->validAttributesForMarkedText().size(), 4u);
    EXPECT_EQ(&client->validAttributesForMarkedText(), &client->validAttributesForMarkedText());
    EXPECT_EQ(client->characterIndexForPoint({1, 1}), kNotFound);
    EXPECT_FALSE(client->attributedSubstringForProposedRange({0, 1}, nullptr));
}

TEST_F(TextInputClient, CompositionBoundsGiveTheCharacterRectangles) {
    client->ChangeCompositionRange(CefRange(3, 5), {CefRect{10, 20, 8, 16}, CefRect{18, 20, 9, 16}});
    InputRange actual;
    EXPECT_EQ(client->firstViewRectForCharacterRange({4, 1}, &actual), QRectF(18, 20, 9, 16));
    EXPECT_EQ(actual, (InputRange{1, 1}));
    EXPECT_EQ(client->firstViewRectForCharacterRange(kNone, &actual), QRectF(10, 20, 8, 16));
    EXPECT_EQ(actual, (InputRange{0, 0}));
    // Without a render handler the point stays as it is; y moves up by the height.
    EXPECT_EQ(client->firstRectForCharacterRange({4, 1}, nullptr), QRectF(18, 4, 9, 16));
    client->setMarkedText("ab", {2, 0}, kNone);
    EXPECT_EQ(client->markedRange(), (InputRange{3, 2}));
}

// An off-screen item's render handler, optionally answering GetScreenPoint itself.
class PointHandler : public RenderHandler {
public:
    PointHandler(QQuickItem* item, bool answers) : RenderHandler(nullptr, item, nullptr), mAnswers(answers) {}
    bool GetScreenPoint(CefRefPtr<CefBrowser>, int viewX, int viewY, int& screenX, int& screenY) override {
        if (!mAnswers) return false;
        screenX = viewX + 1000;
        screenY = viewY + 2000;
        return true;
    }

private:
    const bool mAnswers;
};

class ItemClient : public CefClient {
public:
    explicit ItemClient(CefRefPtr<CefRenderHandler> handler) : mHandler(std::move(handler)) {}
    CefRefPtr<CefRenderHandler> GetRenderHandler() override { return mHandler; }

private:
    CefRefPtr<CefRenderHandler> mHandler;
    IMPLEMENT_REFCOUNTING(ItemClient);
};

class TextInputOnItem : public KeyJournalTest {
protected:
    void SetUp() override {
        Quarn::Test::GuiApplication();
        KeyJournalTest::SetUp();
        window = std::make_unique<QQuickWindow>();
        window->setGeometry(100, 50, 640, 480);
        item = new QQuickItem(window->contentItem());
        item->setPosition(QPointF(30, 200));
        item->setSize(QSizeF(300, 40));
    }
    void TearDown() override {
        KeyJournalTest::TearDown();
        window.reset();
    }
    CefRefPtr<CefBrowser> browserWith(bool answersScreenPoint) {
        return cefstandin::createBrowser(new ItemClient(new PointHandler(item, answersScreenPoint)));
    }

    std::unique_ptr<QQuickWindow> window;
    QQuickItem* item = nullptr;  // owned by the window
};

TEST_F(TextInputOnItem, RectanglesThroughTheItemOrTheBrowser) {
    CefTextInputClientOSRMac client(browserWith(false));
    // No composition bounds: the item's left edge, its height.
    EXPECT_EQ(client.firstViewRectForCharacterRange(kNone, nullptr), QRectF(0, 0, 0, 40));
    const QPointF origin = item->mapToGlobal(QPointF(0, 0));
    ASSERT_GE(origin.y(), 40.0);
    EXPECT_EQ(client.firstRectForCharacterRange(kNone, nullptr), QRectF(origin.x(), origin.y() - 40, 0, 40));
    // GetScreenPoint answered false: the point goes through the item.
    EXPECT_EQ(client.screenRectFromViewRect(QRectF(20.7, 10.2, 5, 6)),
              QRectF(item->mapToGlobal(QPointF(20, 10)), QSizeF(5, 6)));

    CefTextInputClientOSRMac answered(browserWith(true));
    EXPECT_EQ(answered.screenRectFromViewRect(QRectF(20, 10, 5, 6)), QRectF(1020, 2010, 5, 6));
}

TEST_F(TextInputOnItem, InputMethodEventsReachTheBrowser) {
    CefRefPtr<CefBrowser> browser = browserWith(false);
    TextInputState state;
    EXPECT_EQ(state.client(), nullptr);
    EXPECT_FALSE(state.inputMethodQuery(Qt::ImCursorRectangle).isValid());

    state.inputMethodEvent(browser, QInputMethodEvent("ni", {}));
    auto c = calls();
    ASSERT_EQ(names(c), std::vector<std::string>{"ImeSetComposition"});
    EXPECT_EQ(c[0].text, u"ni");
    EXPECT_EQ(c[0].underlines, std::vector{underline(0, 2, 0xFF000000, 0)});
    EXPECT_EQ(c[0].replacementRange, kInvalid);
    EXPECT_EQ(c[0].selectionRange, CefRange(2, 2));

    QInputMethodEvent commit;
    commit.setCommitString(QString::fromUtf8("你"));
    state.inputMethodEvent(browser, commit);
    c = calls();
    ASSERT_EQ(names(c), std::vector<std::string>{"ImeCommitText"});
    EXPECT_EQ(c[0].text, u"你");
    EXPECT_EQ(c[0].replacementRange, kInvalid);

    // The input method's own formats and cursor.
    QTextCharFormat format;
    format.setUnderlineStyle(QTextCharFormat::SingleUnderline);
    format.setUnderlineColor(QColor(255, 0, 0, 128));
    QInputMethodEvent formatted("zhong", {{QInputMethodEvent::TextFormat, 0, 3, format},
                                          {QInputMethodEvent::TextFormat, 3, 2, QTextCharFormat()},
                                          {QInputMethodEvent::Cursor, 3, 1, QVariant()}});
    state.inputMethodEvent(browser, formatted);
    c = calls();
    ASSERT_EQ(names(c), std::vector<std::string>{"ImeSetComposition"});
    EXPECT_EQ(c[0].underlines, std::vector{underline(0, 3, 0x80FF0000, 0)});
    EXPECT_EQ(c[0].selectionRange, CefRange(3, 3));

    // The preedit dropped without a commit.
    state.inputMethodEvent(browser, QInputMethodEvent());
    EXPECT_EQ(names(calls()), std::vector<std::string>{"ImeCancelComposition"});
    state.inputMethodEvent(browser, QInputMethodEvent());
    EXPECT_TRUE(calls().empty());

    EXPECT_EQ(state.inputMethodQuery(Qt::ImCursorRectangle).toRectF(), QRectF(0, 0, 0, 40));
    EXPECT_FALSE(state.inputMethodQuery(Qt::ImSurroundingText).isValid());
}

TEST_F(TextInputOnItem, KeysThroughTheClient) {
    CefRefPtr<CefBrowser> browser = browserWith(false);
    TextInputState state;
    auto send = [&](QEvent::Type type, int qtKey, Qt::KeyboardModifiers modifiers, quint32 code, const QString& text) {
        const QKeyEvent event(type, qtKey, modifiers, code, 0, 0, text);
        state.handleEvent(browser, &event);
        return calls();
    };
    auto c = send(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, "a");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].event.type, KEYEVENT_KEYDOWN);
    EXPECT_EQ(c[1].event.type, KEYEVENT_CHAR);
    EXPECT_EQ(c[1].event.windows_key_code, 0x41);

    c = send(QEvent::KeyPress, Qt::Key_Eacute, Qt::NoModifier, 26, QString::fromUtf8("é"));
    ASSERT_EQ(names(c), std::vector<std::string>{"ImeCommitText"});
    EXPECT_EQ(c[0].text, u"é");

    // Return's control character is the key itself.
    c = send(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, 36, "\r");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].event.character, u'\r');

    c = send(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, "a");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].event.type, KEYEVENT_KEYUP);
    c = send(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, 50, "");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].event.type, KEYEVENT_KEYDOWN);
    EXPECT_EQ(c[0].event.character, 0);

    // A new browser gets a new client.
    CefTextInputClientOSRMac* first = state.client();
    ASSERT_NE(first, nullptr);
    state.ensureTextInputContext(browser);
    EXPECT_EQ(state.client(), first);
    CefRefPtr<CefBrowser> other = browserWith(false);
    send(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, "a");
    const QKeyEvent a(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0, "a");
    state.handleEvent(other, &a);
    c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].browser, other->GetIdentifier());
}

}  // namespace
