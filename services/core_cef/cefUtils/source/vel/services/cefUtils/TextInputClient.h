#pragma once

// The text input client of an off-screen browser, which has no native view for input methods
// to talk to. Between the two bracket calls of a key-down it records what the input method
// reported (inserted text, marked text, editing commands) and then replays it to the browser
// as key events, committed text or composition changes; outside a key event it acts on the
// browser at once. Ranges use the input method's convention: a location and a length, with
// kNotFound (the input method's NSNotFound) for none. Main thread only.

#include <cef/CefBrowser.h>
#include <cef/CefKeyboard.h>

#include <QRectF>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vel::services::cefQtUtils {
class RenderHandler;
}

namespace vel::services::cefUtils {

inline constexpr size_t kNotFound = static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max());

struct InputRange {
    size_t location = 0;
    size_t length = 0;
    friend bool operator==(const InputRange&, const InputRange&) = default;
};

// from = location, to = location + length, each cut to 32 bits: kNotFound gives the invalid range.
CefRange toCefRange(InputRange range);

// A colour in device RGB, each component nominally 0 to 1.
struct RgbaColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
};

// One attribute run of marked text, over UTF-16 units [start, end).
struct MarkedTextRun {
    uint32_t start = 0;
    uint32_t end = 0;
    std::optional<int> underlineStyle;  // none: the run is not underlined
    std::optional<RgbaColor> underlineColor;
};

struct AttributedString {
    std::string text;  // UTF-8
    std::vector<MarkedTextRun> runs;
};

// Rounded to the nearest of 0 to 255 and clamped, packed as ARGB.
cef_color_t toArgb(const RgbaColor& color);

// The browser's render handler when it is the off-screen item's, else null.
cefQtUtils::RenderHandler* offscreenRenderHandler(const CefRefPtr<CefBrowser>& browser);

class CefTextInputClientOSRMac {
public:
    explicit CefTextInputClientOSRMac(CefRefPtr<CefBrowser> browser);

    void detach();
    bool handlingKeyDown() const { return handlingKeyDown_; }
    void setHandlingKeyDown(bool handling) { handlingKeyDown_ = handling; }

    bool hasMarkedText() const { return hasMarkedText_; }
    InputRange markedRange() const;
    // {kNotFound, 0} for an empty selection.
    InputRange selectedRange() const;
    const std::vector<std::string>& validAttributesForMarkedText();
    std::optional<AttributedString> attributedSubstringForProposedRange(InputRange range,
                                                                        InputRange* actualRange) const;
    size_t characterIndexForPoint(QPointF point) const;

    void insertText(const std::string& text, InputRange replacementRange);
    void doCommandBySelector(const std::string& selector);
    // A plain string gets one thin opaque-black underline; an attributed one an underline per
    // underlined run.
    void setMarkedText(const std::string& text, InputRange selectedRange, InputRange replacementRange);
    void setMarkedText(const AttributedString& text, InputRange selectedRange, InputRange replacementRange);
    void unmarkText();
    // On the screen; y moved up by the height, as the input method expects it.
    QRectF firstRectForCharacterRange(InputRange range, InputRange* actualRange);

    // The composed character's bounds, or the item's left edge (zero width, the item's height)
    // when there are none, in view coordinates.
    QRectF firstViewRectForCharacterRange(InputRange range, InputRange* actualRange);
    // Through the render handler's GetScreenPoint; when it answers false, through its item.
    QRectF screenRectFromViewRect(const QRectF& rect);
    void ChangeCompositionRange(CefRange range, const std::vector<CefRect>& characterBounds);
    void cancelComposition();
    // The input method dropped its composition without committing it (Qt's empty input-method
    // event): the browser's composition is cancelled too.
    void compositionCancelled();

    // Bracket one key-down.
    void HandleKeyEventBeforeTextInputClient();
    void HandleKeyEventAfterTextInputClient(CefKeyEvent keyEvent);

private:
    void applyMarkedText(const std::string& text, InputRange selectedRange, InputRange replacementRange);
    CefRefPtr<CefBrowserHost> host() const;

    InputRange markedRange_;
    CefRange composition_range_;
    std::vector<CefRect> composition_bounds_;
    std::optional<std::vector<std::string>> validAttributesForMarkedText_;
    bool handlingKeyDown_ = false;
    bool hasMarkedText_ = false;
    bool oldHasMarkedText_ = false;
    bool unmarkTextCalled_ = false;
    InputRange selectedRange_;
    std::string textToBeInserted_;
    CefString markedText_;
    std::vector<CefCompositionUnderline> underlines_;
    CefRange setMarkedTextReplacementRange_;
    std::vector<std::string> pendingEditingSelectors_;
    CefRefPtr<CefBrowser> browser_;
};

}  // namespace vel::services::cefUtils
