#include <vel/services/cefQtUtils/CefBrowserItem.h>

#include <vel/services/qml/BridgedEnums.h>

#include <vel/foundation/assert/Assert.h>

#include <cmath>

namespace vel::services::cefQtUtils::detail {

namespace {
constexpr double kZoomStep = 1.2;
}

double roundZoomFactor(double factor) { return std::round(factor * 100.0) / 100.0; }

double zoomLevelForFactor(double factor) { return std::log(factor) / std::log(kZoomStep); }

double zoomFactorForLevel(double level) { return std::pow(kZoomStep, level); }

void applyWebAction(int action, CefRefPtr<CefBrowser> browser) {
    using WebAction = vel::services::qml::coreBridgedEnums::WebAction;
    CefRefPtr<CefFrame> frame = browser ? browser->GetFocusedFrame() : nullptr;
    switch (static_cast<WebAction>(action)) {
    case WebAction::Copy:
        if (frame) frame->Copy();
        return;
    case WebAction::Cut:
        if (frame) frame->Cut();
        return;
    case WebAction::Paste:
        if (frame) frame->Paste();
        return;
    case WebAction::SelectAll:
        if (frame) frame->SelectAll();
        return;
    case WebAction::Undo:
        if (frame) frame->Undo();
        return;
    case WebAction::Redo:
        if (frame) frame->Redo();
        return;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "unhandled case");
}

}  // namespace vel::services::cefQtUtils::detail
