#include <vel/services/cefUtils/TextInputState.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/cefQtUtils/RenderHandler.h>
#include <vel/services/cefUtils/KeyboardHandler.h>

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QQuickItem>
#include <QTextCharFormat>

#include <algorithm>

namespace vel::services::cefUtils {

namespace {

// Text a key inserts: none for control characters (Return, Backspace, Control+A and the like),
// which reach the browser as the key itself.
bool insertsText(const QString& text) {
    if (text.isEmpty()) return false;
    const char16_t first = text.at(0).unicode();
    return first >= 0x20 && first != 0x7F;
}

}  // namespace

TextInputState::TextInputState() = default;
TextInputState::~TextInputState() = default;

void TextInputState::ensureTextInputContext(CefRefPtr<CefBrowser> browser) {
    VEL_ASSERT(Error, browser, "");
    if (!browser) return;
    if (mTextInputClient && browser == mBrowser) return;
    mBrowser = browser;
    mTextInputClient = std::make_unique<CefTextInputClientOSRMac>(browser);
}

void TextInputState::handleEvent(CefRefPtr<CefBrowser> browser, const QKeyEvent* nativeEvent) {
    VEL_ASSERT(Error, nativeEvent, "");
    const std::optional<CefKeyEvent> key = toCefKeyEvent(nativeEvent);
    if (!key || !browser) return;
    ensureTextInputContext(browser);
    VEL_ASSERT(Error, mTextInputClient, "");
    if (!mTextInputClient) return;
    CefRefPtr<CefBrowserHost> host = browser->GetHost();
    if (!host) return;

    // Modifier keys stand for the flags-changed events X does not have.
    if (isModifierKey(nativeEvent->key()) || key->type == KEYEVENT_KEYUP) {
        host->SendKeyEvent(*key);
        return;
    }
    // Qt has already run the key through the input method: what it left is the key's text.
    mTextInputClient->HandleKeyEventBeforeTextInputClient();
    if (insertsText(nativeEvent->text()))
        mTextInputClient->insertText(nativeEvent->text().toStdString(), {kNotFound, 0});
    mTextInputClient->HandleKeyEventAfterTextInputClient(*key);
}

void TextInputState::inputMethodEvent(CefRefPtr<CefBrowser> browser, const QInputMethodEvent& event) {
    if (!browser) return;
    ensureTextInputContext(browser);
    if (!mTextInputClient) return;
    CefTextInputClientOSRMac& client = *mTextInputClient;

    if (!event.commitString().isEmpty()) client.insertText(event.commitString().toStdString(), {kNotFound, 0});

    const QString preedit = event.preeditString();
    if (preedit.isEmpty()) {
        if (event.commitString().isEmpty()) client.compositionCancelled();
        return;
    }
    AttributedString marked{preedit.toStdString(), {}};
    InputRange selected{static_cast<size_t>(preedit.size()), 0};
    bool formatted = false;
    for (const QInputMethodEvent::Attribute& attribute : event.attributes()) {
        if (attribute.type == QInputMethodEvent::Cursor) {
            selected = {static_cast<size_t>(std::max(0, attribute.start)), 0};
        } else if (attribute.type == QInputMethodEvent::TextFormat) {
            formatted = true;
            const QTextCharFormat format = attribute.value.value<QTextFormat>().toCharFormat();
            MarkedTextRun run;
            run.start = static_cast<uint32_t>(std::max(0, attribute.start));
            run.end = run.start + static_cast<uint32_t>(std::max(0, attribute.length));
            // Qt has no thick underline: every underlined run is a single one.
            if (format.underlineStyle() != QTextCharFormat::NoUnderline) run.underlineStyle = 1;
            if (const QColor color = format.underlineColor(); color.isValid()) {
                run.underlineColor = RgbaColor{color.redF(), color.greenF(), color.blueF(), color.alphaF()};
            }
            marked.runs.push_back(run);
        }
    }
    if (formatted) {
        client.setMarkedText(marked, selected, {kNotFound, 0});
    } else {
        client.setMarkedText(marked.text, selected, {kNotFound, 0});
    }
}

QVariant TextInputState::inputMethodQuery(Qt::InputMethodQuery query) const {
    if (query != Qt::ImCursorRectangle || !mTextInputClient) return {};
    // The client's first rectangle on the screen, without the flip to a bottom-left origin,
    // back in the item's coordinates as Qt wants it.
    CefTextInputClientOSRMac& client = *mTextInputClient;
    const QRectF screen = client.screenRectFromViewRect(client.firstViewRectForCharacterRange({kNotFound, 0}, nullptr));
    cefQtUtils::RenderHandler* handler = offscreenRenderHandler(mBrowser);
    if (handler == nullptr || handler->item() == nullptr) return screen;
    return QRectF(handler->item()->mapFromGlobal(screen.topLeft()), screen.size());
}

}  // namespace vel::services::cefUtils
