#pragma once

// A window over one QML view, with an optional web view attached: most operations pass to the
// view, and the view's events come back as the window's own. Qt main thread.

#include <vel/services/windowing/IWindow.h>
#include <vel/services/windowing/QmlView.h>

#include <vel/foundation/event/Lifetime.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vel::services::windowing {

class QmlWindow : public IWindow {
public:
    using GraphicsResourcesPtr = vel::services::qtUtils::QSharedPtr<vel::services::qtUtils::GraphicsResources>;

    // view must not be null.
    QmlWindow(std::unique_ptr<QmlView> view, const GraphicsResourcesPtr& resources);
    ~QmlWindow() override;
    QmlWindow(const QmlWindow&) = delete;
    QmlWindow& operator=(const QmlWindow&) = delete;

    // Destroys the web view and lets the view go; the view ends when the event loop next runs.
    // Window operations after it are reported and do nothing.
    void release() override;
    IQmlView* getQmlView() override { return mQmlView.get(); }
    IWebView* getWebView() override { return mWebView.get(); }
    // Loads the view; only a view that loaded forwards its events.
    void init(bool reload) override;
    // Reloads the view with the delegate, then the web view.
    void setDelegate(std::unique_ptr<IWindowDelegate> delegate) override;
    IWindowDelegate* getDelegate() override;
    GraphicsResourcesPtr getGraphicsResources() override { return mGraphicsResources; }
    void show() override;
    void hide() override;
    WindowPlacement getPlacement() override;
    void setPlacement(WindowPlacement& placement) override;
    void close() override;
    void minimize() override;
    void maximize() override;
    bool isMinimized() override;
    bool isVisible() override;
    void raise() override;
    void closeToSystemTray() override;
    void normalize() override;
    bool isInitialized() override { return mInitialized; }
    void allowShowWhenModalsDisabled() override;
    bool applyWindowFlags() override;

    // Replaces the attached web view; the previous one is destroyed.
    void setWebView(std::unique_ptr<IWebView> webView);
    // Null after release.
    IWindowConfiguration* getWindowConfiguration();

private:
    // The view for a window operation; null, reported, after release.
    QmlView* liveView();

    std::string mId;
    GraphicsResourcesPtr mGraphicsResources;
    std::unique_ptr<QmlView> mQmlView;
    std::unique_ptr<IWebView> mWebView;
    bool mInitialized = false;
    uint32_t mClosedListener = 0;
    uint32_t mSecondEventListener = 0;
    uint32_t mShownListener = 0;
    uint32_t mHiddenListener = 0;
    uint32_t mFullScreenChangedListener = 0;
    // Released first by the destructor.
    std::optional<vel::foundation::Lifetime> mLifetime;
};

}  // namespace vel::services::windowing
