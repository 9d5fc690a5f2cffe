/*
 * Builds windows from delegates in steps: check the configuration, create graphics resources, view
 * and window, then initialize. Both kinds share makeQmlWindow; a web window also needs a ready web
 * runtime and gets its web view between construction and init. Failures before init come back as
 * an error or a null window, and only createWebWindow also treats a failed init as an error.
 */
#include <vel/services/windowing/WindowService.h>

#include <vel/services/cefUtils/CefRuntime.h>
#include <vel/services/qtUtils/DeleteLater.h>
#include <vel/services/qtUtils/GraphicsResources.h>
#include <vel/services/qtUtils/QSharedPtr.h>
#include <vel/services/qtUtils/QtText.h>
#include <vel/services/windowing/QmlView.h>
#include <vel/services/windowing/QmlWebView.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>

#include <utility>

namespace vel::services::windowing {

using vel::services::qtUtils::GraphicsResources;

// The pointer returned belongs to the delegate and must not be used after it. The cast also
// accepts derived configurations such as WebWindowConfiguration, and turns a null configuration
// into the same error as a wrong type.
vel::Result<QmlWindowConfiguration*, std::string> getQmlWindowConfiguration(IWindowDelegate* delegate) {
    if (!VEL_VERIFY(Fatal, delegate)) return vel::makeError(std::string("delegate is null"));
    auto* qmlWindowConfig = dynamic_cast<QmlWindowConfiguration*>(delegate->getConfiguration());
    if (!VEL_VERIFY(Fatal, qmlWindowConfig)) return vel::makeError(std::string("wrong configuration type"));
    return vel::makeOk(qmlWindowConfig);
}

vel::Result<std::unique_ptr<QmlWindow>, std::string> makeQmlWindow(std::unique_ptr<IWindowDelegate> delegate,
                                                                   std::string_view name) {
    auto config = getQmlWindowConfiguration(delegate.get());
    if (config.isError()) return vel::makeError(config.unwrapErrorUnchecked());
    // Points into the delegate, so it is read only before the delegate is moved into
    // createQmlView.
    const QmlWindowConfiguration* qmlWindowConfig = config.unwrapUnchecked();

    QmlWindow::GraphicsResourcesPtr resources(new GraphicsResources(), vel::services::qtUtils::DeleteLater());
    // Bit 2 asks for off-screen rendering. Flags of 28 give 28 & 2 = 0 and no new render control;
    // 30 gives 2 and creates one.
    if ((qmlWindowConfig->viewFlags & 2) != 0) {
        resources->renderControl = std::make_shared<vel::services::qtUtils::QtRenderControl>();
    }
    // The view receives a bare pointer to the render control; the window shares ownership of the
    // resources that hold it.
    std::unique_ptr<QmlView> view = createQmlView(std::move(delegate), name, resources->renderControl.get());
    return vel::makeOk(std::make_unique<QmlWindow>(std::move(view), resources));
}

// Null means that the window could not be built. A window whose view did not load is still
// returned, so callers have to ask isInitialized.
WindowRef WindowService::createQmlWindow(std::unique_ptr<IWindowDelegate> delegate, std::string_view name) {
    auto made = makeQmlWindow(std::move(delegate), name);
    if (made.isError()) {
        VEL_LOG(ERROR, "Failed to create QML Window [{}], error: [{}]", name, made.peekErrorUnchecked());
        return nullptr;
    }
    std::unique_ptr<QmlWindow> window = made.unwrapUnchecked();
    window->init(false);
    return window;
}

vel::Result<WindowRef, std::string> WindowService::createWebWindow(std::unique_ptr<IWindowDelegate> delegate,
                                                                   std::string_view name) {
    // Before anything is built: a window without its browser would show an empty page.
    auto ready = vel::services::cefUtils::ensureWebRuntimeReady();
    if (ready.isError()) {
        const std::string reason = ready.peekErrorUnchecked().message;
        VEL_LOG(ERROR, "Failed to create Web Window [{}], web runtime is not ready, error: [{}]", name, reason);
        VEL_ASSERT_UNCONDITIONAL(Error, "Failed to create Web Window [{}], web runtime is not ready, error: [{}]", name,
                                 reason);
        return vel::makeError(vel::expandFormatToStr("web runtime is not ready: {}", reason));
    }
    auto made = makeQmlWindow(std::move(delegate), name);
    if (made.isError()) {
        const std::string error = made.unwrapErrorUnchecked();
        VEL_LOG(ERROR, "Failed to create Web Window [{}], error: [{}]", name, error);
        return vel::makeError(vel::expandFormatToStr("QML window creation failed: {}", error));
    }
    std::unique_ptr<QmlWindow> window = made.unwrapUnchecked();
    // The downcast holds because makeQmlWindow builds each window over a QmlView.
    auto* view = static_cast<QmlView*>(window->getQmlView());
    // Attached before init, which then loads the web view right after the view; the browser item
    // it looks for exists only in a loaded page.
    window->setWebView(std::make_unique<QmlWebView>(view));
    view->setObjectName(vel::services::qtUtils::toQString(name));
    window->init(false);
    if (!window->isInitialized()) {
        VEL_LOG(ERROR, "Failed to create Web Window [{}], window did not initialize", name);
        // Ends the web view now and leaves the view to the event loop, where the window's
        // destructor alone would delete the view at once.
        window->release();
        return vel::makeError(vel::expandFormatToStr("window [{}] did not initialize", name));
    }
    return vel::makeOk(WindowRef(std::move(window)));
}

}  // namespace vel::services::windowing
