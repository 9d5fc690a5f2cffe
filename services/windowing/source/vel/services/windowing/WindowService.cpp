#include <vel/services/windowing/WindowService.h>

#include <vel/services/qtUtils/DeleteLater.h>
#include <vel/services/qtUtils/GraphicsResources.h>
#include <vel/services/qtUtils/QSharedPtr.h>
#include <vel/services/qtUtils/QtText.h>
#include <vel/services/windowing/QmlView.h>
#include <vel/services/windowing/QmlWebView.h>
#include <vel/services/windowing/QmlWindow.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>
#include <vel/services/settings/Mode.h>

#include <utility>

namespace vel::services::windowing {

namespace {

using vel::services::qtUtils::GraphicsResources;

vel::Result<std::unique_ptr<QmlWindow>, std::string> makeQmlWindow(std::unique_ptr<IWindowDelegate> delegate,
                                                                   std::string_view name) {
    if (!VEL_VERIFY(Fatal, delegate)) return vel::makeError(std::string("delegate is null"));
    auto* qmlWindowConfig = dynamic_cast<QmlWindowConfiguration*>(delegate->getConfiguration());
    if (!VEL_VERIFY(Fatal, qmlWindowConfig)) return vel::makeError(std::string("wrong configuration type"));

    QmlWindow::GraphicsResourcesPtr resources(new GraphicsResources(), vel::services::qtUtils::DeleteLater());
    if ((qmlWindowConfig->viewFlags & 2) != 0) {
        resources->renderControl = std::make_shared<vel::services::qtUtils::QtRenderControl>();
    }
    std::unique_ptr<QmlView> view = createQmlView(std::move(delegate), name, resources->renderControl.get());
    if (vel::services::settings::isTamberMode() &&
        vel::services::featureFlags::isFeatureEnabled("tamber_qt_disable_persistence", false)) {
        vel::services::qtUtils::setPersistentGraphics(*view, false);
    }
    return vel::makeOk(std::make_unique<QmlWindow>(std::move(view), resources));
}

}  // namespace

vel::Result<WindowRef, std::string> WindowService::createWebWindow(std::unique_ptr<IWindowDelegate> delegate,
                                                                   std::string_view name) {
    auto made = makeQmlWindow(std::move(delegate), name);
    if (made.isError()) {
        const std::string error = made.unwrapErrorUnchecked();
        VEL_LOG(ERROR, "Failed to create Web Window [{}], error: [{}]", name, error);
        return vel::makeError(vel::expandFormatToStr("QML window creation failed: {}", error));
    }
    std::unique_ptr<QmlWindow> window = made.unwrapUnchecked();
    auto* view = static_cast<QmlView*>(window->getQmlView());
    window->setWebView(std::make_unique<QmlWebView>(view));
    view->setObjectName(vel::services::qtUtils::toQString(name));
    window->init(false);
    if (!window->isInitialized()) {
        VEL_LOG(ERROR, "Failed to create Web Window [{}], window did not initialize", name);
        window->release();
        return vel::makeError(vel::expandFormatToStr("window [{}] did not initialize", name));
    }
    return vel::makeOk(WindowRef(std::move(window)));
}

}  // namespace vel::services::windowing
