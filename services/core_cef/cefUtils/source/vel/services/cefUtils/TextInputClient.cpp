#include <vel/services/cefUtils/TextInputClient.h>

#include <vel/services/cefQtUtils/RenderHandler.h>
#include <vel/services/cefUtils/KeyboardHandler.h>

#include <cef/CefPageHandlers.h>

#include <QGuiApplication>
#include <QInputMethod>
#include <QQuickItem>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vel::services::cefUtils {

namespace {

constexpr cef_color_t kOpaqueBlack = 0xFF000000;
// The keypad Clear key: a key-down without a character.
constexpr int kKeypadClearKeyCode = 71;

uint32_t channel(double component) {
    const double scaled = std::round(component * 255.0);
    return static_cast<uint32_t>(std::clamp(scaled, 0.0, 255.0));
}

CefCompositionUnderline underline(CefRange range, cef_color_t color, bool thick) {
    CefCompositionUnderline out;
    out.range = range;
    out.color = color;
    out.background_color = 0;
    out.thick = thick ? 1 : 0;
    out.style = CEF_CUS_SOLID;
    return out;
}

CefRefPtr<CefRenderHandler> renderHandlerOf(const CefRefPtr<CefBrowserHost>& host) {
    if (!host) return nullptr;
    CefRefPtr<CefClient> client = host->GetClient();
    return client ? client->GetRenderHandler() : nullptr;
}

}  // namespace

cefQtUtils::RenderHandler* offscreenRenderHandler(const CefRefPtr<CefBrowser>& browser) {
    return dynamic_cast<cefQtUtils::RenderHandler*>(renderHandlerOf(browser ? browser->GetHost() : nullptr).get());
}

CefRange toCefRange(InputRange range) {
    return CefRange(static_cast<uint32_t>(range.location), static_cast<uint32_t>(range.location + range.length));
}

cef_color_t toArgb(const RgbaColor& color) {
    return (channel(color.alpha) << 24) | (channel(color.red) << 16) | (channel(color.green) << 8) |
           channel(color.blue);
}

CefTextInputClientOSRMac::CefTextInputClientOSRMac(CefRefPtr<CefBrowser> browser) : browser_(std::move(browser)) {}

void CefTextInputClientOSRMac::detach() { browser_ = nullptr; }

CefRefPtr<CefBrowserHost> CefTextInputClientOSRMac::host() const { return browser_ ? browser_->GetHost() : nullptr; }

InputRange CefTextInputClientOSRMac::markedRange() const {
    return hasMarkedText_ ? markedRange_ : InputRange{kNotFound, 0};
}

InputRange CefTextInputClientOSRMac::selectedRange() const {
    if (selectedRange_.location == kNotFound || selectedRange_.length == 0) return {kNotFound, 0};
    return selectedRange_;
}

const std::vector<std::string>& CefTextInputClientOSRMac::validAttributesForMarkedText() {
    if (!validAttributesForMarkedText_) {
        validAttributesForMarkedText_ = std::vector<std::string>{
                "NSUnderline", "NSUnderlineColor", "NSMarkedClauseSegment", "NSTextInputReplacementRangeAttributeName"};
    }
    return *validAttributesForMarkedText_;
}

std::optional<AttributedString> CefTextInputClientOSRMac::attributedSubstringForProposedRange(InputRange,
                                                                                              InputRange*) const {
    return std::nullopt;
}

size_t CefTextInputClientOSRMac::characterIndexForPoint(QPointF) const { return kNotFound; }

void CefTextInputClientOSRMac::insertText(const std::string& text, InputRange replacementRange) {
    if (handlingKeyDown_) {
        textToBeInserted_.append(text);
    } else if (CefRefPtr<CefBrowserHost> h = host()) {
        h->ImeCommitText(CefString(text), toCefRange(replacementRange), 0);
    }
    hasMarkedText_ = false;
}

void CefTextInputClientOSRMac::doCommandBySelector(const std::string& selector) {
    pendingEditingSelectors_.push_back(selector);
}

void CefTextInputClientOSRMac::setMarkedText(const std::string& text, InputRange selectedRange,
                                             InputRange replacementRange) {
    const auto length = static_cast<uint32_t>(CefString(text).length());
    underlines_ = {underline(CefRange(0, length), kOpaqueBlack, false)};
    applyMarkedText(text, selectedRange, replacementRange);
}

void CefTextInputClientOSRMac::setMarkedText(const AttributedString& text, InputRange selectedRange,
                                             InputRange replacementRange) {
    underlines_.clear();
    for (const MarkedTextRun& run : text.runs) {
        if (!run.underlineStyle) continue;
        const cef_color_t color = run.underlineColor ? toArgb(*run.underlineColor) : kOpaqueBlack;
        underlines_.push_back(underline(CefRange(run.start, run.end), color, *run.underlineStyle > 1));
    }
    applyMarkedText(text.text, selectedRange, replacementRange);
}

void CefTextInputClientOSRMac::applyMarkedText(const std::string& text, InputRange selectedRange,
                                               InputRange replacementRange) {
    selectedRange_ = selectedRange;
    markedText_ = CefString(text);
    hasMarkedText_ = markedText_.length() > 0;
    if (handlingKeyDown_) {
        setMarkedTextReplacementRange_ = toCefRange(replacementRange);
    } else if (CefRefPtr<CefBrowserHost> h = host()) {
        const auto from = static_cast<uint32_t>(selectedRange.location);
        const auto to = static_cast<uint32_t>(selectedRange.location + selectedRange.length);
        h->ImeSetComposition(markedText_, underlines_, toCefRange(replacementRange), CefRange(from, to));
    }
}

void CefTextInputClientOSRMac::unmarkText() {
    hasMarkedText_ = false;
    markedText_ = CefString();
    underlines_.clear();
    if (handlingKeyDown_) {
        unmarkTextCalled_ = true;
    } else if (CefRefPtr<CefBrowserHost> h = host()) {
        h->ImeFinishComposingText(false);
    }
}

QRectF CefTextInputClientOSRMac::firstRectForCharacterRange(InputRange range, InputRange* actualRange) {
    QRectF rect = screenRectFromViewRect(firstViewRectForCharacterRange(range, actualRange));
    rect.moveTop(rect.y() >= rect.height() ? rect.y() - rect.height() : 0);
    return rect;
}

QRectF CefTextInputClientOSRMac::firstViewRectForCharacterRange(InputRange range, InputRange* actualRange) {
    size_t index = range.location == kNotFound ? markedRange_.location : range.location;
    if (index >= markedRange_.location) index -= markedRange_.location;
    // Without bounds for the character, the item's own left edge: the input method still gets
    // a place near the text field's view.
    QRectF rect;
    if (index < composition_bounds_.size()) {
        const CefRect& r = composition_bounds_[index];
        rect = QRectF(r.x, r.y, r.width, r.height);
    } else if (auto* ours = offscreenRenderHandler(browser_); ours != nullptr && ours->item() != nullptr) {
        rect = QRectF(0, 0, 0, ours->item()->height());
    }
    if (actualRange != nullptr) *actualRange = {index, range.length};
    return rect;
}

QRectF CefTextInputClientOSRMac::screenRectFromViewRect(const QRectF& rect) {
    const int viewX = static_cast<int>(rect.x());
    const int viewY = static_cast<int>(rect.y());
    QPointF point(viewX, viewY);
    CefRefPtr<CefRenderHandler> handler = renderHandlerOf(host());
    int screenX = 0;
    int screenY = 0;
    if (handler && handler->GetScreenPoint(browser_, viewX, viewY, screenX, screenY)) {
        point = QPointF(screenX, screenY);
    } else if (auto* ours = dynamic_cast<cefQtUtils::RenderHandler*>(handler.get());
               ours != nullptr && ours->item() != nullptr) {
        // The browser left the point unset: map it through the item ourselves.
        const double scale = ours->devicePixelRatio() > 0 ? ours->devicePixelRatio() : 1.0;
        point = ours->item()->mapToGlobal(QPointF(viewX / scale, viewY / scale));
    }
    return QRectF(point, rect.size());
}

void CefTextInputClientOSRMac::ChangeCompositionRange(CefRange range, const std::vector<CefRect>& characterBounds) {
    composition_range_ = range;
    markedRange_ = {range.from, static_cast<size_t>(range.to - range.from)};
    composition_bounds_ = characterBounds;
}

void CefTextInputClientOSRMac::cancelComposition() {
    if (!hasMarkedText_) return;
    // The input method drops its composition too.
    if (qGuiApp != nullptr) QGuiApplication::inputMethod()->reset();
    hasMarkedText_ = false;
}

void CefTextInputClientOSRMac::compositionCancelled() {
    if (!hasMarkedText_) return;
    hasMarkedText_ = false;
    markedText_ = CefString();
    underlines_.clear();
    if (CefRefPtr<CefBrowserHost> h = host()) h->ImeCancelComposition();
}

void CefTextInputClientOSRMac::HandleKeyEventBeforeTextInputClient() {
    oldHasMarkedText_ = hasMarkedText_;
    handlingKeyDown_ = true;
    textToBeInserted_.clear();
    markedText_ = CefString();
    underlines_.clear();
    pendingEditingSelectors_.clear();
    setMarkedTextReplacementRange_ = CefRange::InvalidRange();
    unmarkTextCalled_ = false;
}

void CefTextInputClientOSRMac::HandleKeyEventAfterTextInputClient(CefKeyEvent keyEvent) {
    handlingKeyDown_ = false;
    CefRefPtr<CefBrowserHost> h = host();

    // An editing command replaces the key and everything else it did.
    if (!pendingEditingSelectors_.empty()) {
        const std::vector<std::string> selectors = std::exchange(pendingEditingSelectors_, {});
        bool handled = false;
        if (h) {
            for (const std::string& selector : selectors) {
                const auto events = keyEventsForEditingCommand(selector);
                if (!events) continue;
                for (const CefKeyEvent& event : *events) h->SendKeyEvent(event);
                handled = true;
            }
        }
        if (handled) return;
    }
    if (!h) return;

    // One ASCII character travels as key events, anything longer or multi-byte as text.
    if (!hasMarkedText_ && !oldHasMarkedText_ && textToBeInserted_.size() <= 1) {
        keyEvent.type = KEYEVENT_KEYDOWN;
        h->SendKeyEvent(keyEvent);
        if ((keyEvent.modifiers & EVENTFLAG_IS_KEY_PAD) != 0 && keyEvent.native_key_code == kKeypadClearKeyCode) {
            return;
        }
        keyEvent.type = KEYEVENT_CHAR;
        h->SendKeyEvent(keyEvent);
    }

    const size_t n = textToBeInserted_.size();
    if ((hasMarkedText_ && n > 0) || (!hasMarkedText_ && n > (oldHasMarkedText_ ? 0u : 1u))) {
        h->ImeCommitText(CefString(textToBeInserted_), CefRange::InvalidRange(), 0);
        textToBeInserted_.clear();
    }

    if (hasMarkedText_ && !markedText_.empty()) {
        const auto from = static_cast<uint32_t>(selectedRange_.location);
        const auto to = static_cast<uint32_t>(selectedRange_.location + selectedRange_.length);
        h->ImeSetComposition(markedText_, underlines_, setMarkedTextReplacementRange_, CefRange(from, to));
    } else {
        // Marked text that the key emptied is over too; left set, it would hold back every
        // later key as if a composition still ran.
        hasMarkedText_ = false;
        if (oldHasMarkedText_) {
            if (unmarkTextCalled_) {
                h->ImeFinishComposingText(false);
            } else {
                h->ImeCancelComposition();
            }
        }
    }
    setMarkedTextReplacementRange_ = CefRange::InvalidRange();
}

}  // namespace vel::services::cefUtils
