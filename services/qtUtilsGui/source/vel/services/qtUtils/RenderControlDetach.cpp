// The only user of Qt's private QtQuick headers.
#include <vel/services/qtUtils/RenderControlDetach.h>

#include <QtQuick/private/qquickrendercontrol_p.h>

namespace vel::services::qtUtils::detail {

void detachRenderControlWindow(QQuickRenderControl* control) {
    if (control == nullptr) return;
    QQuickRenderControlPrivate::get(control)->window = nullptr;
}

}  // namespace vel::services::qtUtils::detail
