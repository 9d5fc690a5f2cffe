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
    // Published under name at every init of the view. An empty name, a null object and a name
    // declared before are reported and not stored; the first object keeps the name.
    void declareQmlContextObject(const QString& name, QObject* object);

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

template <class Config>
void WindowDelegateBase<Config>::declareQmlContextObject(const QString& name, QObject* object) {
    if (!VEL_VERIFY(Fatal, !name.isEmpty(), "QML context object name must not be empty")) return;
    if (!VEL_VERIFY(Fatal, object, "QML context object[{}] must not be null", name.toStdString())) return;
    if (!VEL_VERIFY(Fatal, !mContextObjects.contains(name), "QML context object[{}] was declared twice",
                    name.toStdString())) {
        return;
    }
    mContextObjects.insert(name, object);
}

// The delegate base of a plain QML window, as QObject delegates name it to qt_metacast.
using QmlWindowDelegateBase = WindowDelegateBase<QmlWindowConfiguration>;

}  // namespace vel::services::windowing

#define QmlWindowDelegateBase_iid "vel::services::windowing::QmlWindowDelegateBase"
Q_DECLARE_INTERFACE(vel::services::windowing::QmlWindowDelegateBase, QmlWindowDelegateBase_iid)
