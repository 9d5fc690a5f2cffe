#pragma once

// The window through which flows handle one screen: its view, its optional web view, its
// delegate and the window operations, and six events that mirror its view's. Qt main thread.

#include <vel/services/qtUtils/GraphicsResources.h>
#include <vel/services/qtUtils/QSharedPtr.h>
#include <vel/services/windowing/IQmlView.h>
#include <vel/services/windowing/IView.h>
#include <vel/services/windowing/IWebView.h>
#include <vel/services/windowing/WindowDelegate.h>

#include <vel/foundation/event/Event.h>

#include <memory>

namespace vel::services::windowing {

class IWindow : public IView {
public:
    // Lets go of the view and the web view; nothing in the base.
    virtual void release() {}
    virtual IQmlView* getQmlView() = 0;
    virtual IWebView* getWebView() = 0;
    virtual void init(bool reload) = 0;
    virtual void setDelegate(std::unique_ptr<IWindowDelegate> delegate) = 0;
    virtual IWindowDelegate* getDelegate() = 0;
    virtual vel::services::qtUtils::QSharedPtr<vel::services::qtUtils::GraphicsResources> getGraphicsResources() = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual WindowPlacement getPlacement() = 0;
    // A placement of width and height -1 takes the configured geometry, written back into it.
    virtual void setPlacement(WindowPlacement& placement) = 0;
    virtual void close() = 0;
    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual bool isMinimized() = 0;
    virtual bool isVisible() = 0;
    virtual void raise() = 0;
    virtual void closeToSystemTray() = 0;
    virtual void normalize() = 0;
    virtual bool isInitialized() = 0;
    // Exempts the window from the switch that holds back modal windows.
    virtual void allowShowWhenModalsDisabled() = 0;
    virtual bool applyWindowFlags() = 0;

    vel::foundation::Event<> closed;
    // Mirrors the view's; never fired, like the view's.
    vel::foundation::Event<> secondEvent;
    // Never fired.
    vel::foundation::Event<> thirdEvent;
    vel::foundation::Event<> shown;
    vel::foundation::Event<> hidden;
    vel::foundation::Event<bool> fullScreenChanged;
};

}  // namespace vel::services::windowing
