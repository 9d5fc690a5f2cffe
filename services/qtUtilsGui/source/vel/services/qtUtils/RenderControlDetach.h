#pragma once

class QQuickRenderControl;

namespace vel::services::qtUtils::detail {

// The render control's private record forgets its window, so that neither side reaches the
// other any more. Null is left alone.
void detachRenderControlWindow(QQuickRenderControl* control);

}  // namespace vel::services::qtUtils::detail
