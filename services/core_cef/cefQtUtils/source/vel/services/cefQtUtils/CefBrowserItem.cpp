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

void applyWebAction(int action) {
    using WebAction = vel::services::qml::coreBridgedEnums::WebAction;
    switch (static_cast<WebAction>(action)) {
    case WebAction::Copy:
    case WebAction::Cut:
    case WebAction::Paste:
    case WebAction::SelectAll:
    case WebAction::Undo:
    case WebAction::Redo:
        // Reaches the focused frame of the browser; there is none behind the item yet.
        return;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "unhandled case");
}

}  // namespace vel::services::cefQtUtils::detail
