#pragma once

// The delegate through which an owner configures a QML window: its configuration, the QObjects
// it publishes into the QML context, and its hooks before and after the QML root is made.

#include <vel/services/windowing/WindowConfiguration.h>

#include <vel/foundation/assert/Assert.h>

#include <QHash>
#include <QObject>
#include <QQuickView>
#include <QString>

namespace vel::services::windowing {

class IQmlView;
class IWindow;

class IWindowDelegate {
public:
    virtual ~IWindowDelegate() = default;
    virtual IWindowConfiguration* getConfiguration() = 0;
    virtual void setQmlView(IQmlView* view) = 0;
    // Names and objects to publish; each name must have a placeholder among the view's defaults.
    virtual const QHash<QString, QObject*>& getContextObjects() const = 0;
    virtual void configureBindingsPreCreation() = 0;
    // Null removes the window.
    virtual void setWindow(IWindow* window) = 0;
    virtual void configureBindingsPostCreation() = 0;
};

template <class Config>
class WindowDelegateBase : public IWindowDelegate {
public:
    IWindowConfiguration* getConfiguration() override { return &mWindowConfiguration; }
    void setQmlView(IQmlView* view) override;
    const QHash<QString, QObject*>& getContextObjects() const override { return mContextObjects; }
    void configureBindingsPreCreation() override {}
    void setWindow(IWindow* window) override { mWindow = window; }
    void configureBindingsPostCreation() override {}

protected:
    // Published under name at every init of the view.
    void declareQmlContextObject(const QString& name, QObject* object) { mContextObjects.insert(name, object); }

    Config mWindowConfiguration;
    IQmlView* mQmlView = nullptr;
    QQuickView* mQuickView = nullptr;
    IWindow* mWindow = nullptr;
    QHash<QString, QObject*> mContextObjects;
};

}  // namespace vel::services::windowing

#include <vel/services/windowing/IQmlView.h>

namespace vel::services::windowing {

template <class Config>
void WindowDelegateBase<Config>::setQmlView(IQmlView* view) {
    mQmlView = view;
    mQuickView = view != nullptr ? view->getQuickView() : nullptr;
    VEL_ASSERT(Fatal, mQuickView);
}

}  // namespace vel::services::windowing
