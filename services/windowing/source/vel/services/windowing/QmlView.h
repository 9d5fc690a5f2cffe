#pragma once

// A window for one QML screen. It loads the file its delegate's configuration names,
// publishes that file's default context properties and the delegate's objects, and reports
// each load through telemetry. On screen, or off screen into a render control. Qt main thread.

#include <vel/services/qml/CursorPosProvider.h>
#include <vel/services/qml/EventReflector.h>
#include <vel/services/windowing/AppMenuOverlay.h>
#include <vel/services/windowing/IQmlView.h>
#include <vel/services/windowing/WindowDelegate.h>

#include <QColor>
#include <QHash>
#include <QMetaObject>
#include <QQuickRenderControl>
#include <QQuickView>
#include <QSet>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QScreen;

namespace vel::services::qtUtils {
class INativeEventFilter;
}

namespace vel::services::windowing {

namespace detail {
// The number of the next view: taken from one process-wide 16-bit counter, then incremented.
uint16_t nextViewNumber();
}  // namespace detail

class QmlView : public QQuickView, public IQmlView {
    Q_OBJECT
    Q_INTERFACES(vel::services::windowing::IQmlView)

public:
    // renderControl null: on screen.
    QmlView(std::unique_ptr<IWindowDelegate> delegate, std::string_view name, QQuickRenderControl* renderControl);
    ~QmlView() override;
    QmlView(const QmlView&) = delete;
    QmlView& operator=(const QmlView&) = delete;

    // The first init, and every init(true), loads the QML; later ones apply the configuration.
    void init(bool reload) override;
    QQuickView* getQuickView() override { return this; }
    void setQmlSource(const std::string& url) override;
    bool updateContextProperty(const QString& name, const QVariant& value) override;
    bool updateContextProperty(const QString& name, QObject* object) override;
    bool updateContextProperties(const QHash<QString, QVariant>& values) override;
    QVariant getContextProperty(const QString& name) override;

    // Unloads, installs delegate, reloads, and only then destroys the old delegate.
    void setDelegate(std::unique_ptr<IWindowDelegate> delegate);
    void unloadQmlTrees();
    IWindowConfiguration* getWindowConfiguration();
    // Not owned; null removes it.
    void setNativeEventHandler(vel::services::qtUtils::INativeEventFilter* handler) { mNativeEventHandler = handler; }
    // "<number>: <name>".
    const std::string& id() const { return mId; }
    bool isInitialized() const { return mInitialized; }

public slots:
    virtual void onQmlReady(QQuickView::Status status);

private:
    using DefaultProperties = void (QmlView::*)();

    void setDefaultContextProperties();
    bool applyDelegateObjectBindings(const QHash<QString, QObject*>& objects);
    void clearContextObjectMonitors();
    QColor backgroundColor();
    void reportLoadFailure(bool override);

    // Window control: the root's signals, the screen handler and the centring.
    void connectWindowControlSignals();
    void bindQmlWindowShortcutSignals();
    void onScreenChanged(QScreen* screen);
    void centerWindowOnScreen();

    void setSpaWebViewProperties();
    void setModalDialogProperties();
    void setFlowInterfaceProperties();
    void setCrashReporterDialogProperties();
    void setErrorReporterDialogProperties();
    void setContentInstallAppProperties();

    std::unique_ptr<IWindowDelegate> mDelegate;
    QmlWindowConfiguration* mQmlWindowConfig = nullptr;
    bool mResizable = true;
    bool mRestoreMaximized = false;
    bool mShowWhenModalsDisabled = false;
    bool mInitialized = false;
    CursorPosProvider mCursorPosProvider;
    std::unique_ptr<vel::services::qml::EventReflector> mEventReflector;
    vel::services::qtUtils::INativeEventFilter* mNativeEventHandler = nullptr;
    std::optional<QMetaObject::Connection> mScreenDpiConnection;
    std::string mId;
    bool mAltPressedAlone = false;
    bool mCloseNotified = false;
    bool mClosing = false;
    bool mDestroying = false;
    QSet<QString> mMonitoredContextObjects;
    QHash<QString, QMetaObject::Connection> mContextObjectConnections;
    std::chrono::steady_clock::time_point mLoadStart;
    bool mOffscreen;
    std::unique_ptr<AppMenuOverlay> mAppMenuOverlay;
};

// Logs "Creating Qml view [{}]" or, with a render control, "Creating offscreen rendered Qml
// view [{}]", and builds the view. The delegate's configuration must be a QmlWindowConfiguration.
std::unique_ptr<QmlView> createQmlView(std::unique_ptr<IWindowDelegate> delegate, std::string_view name,
                                       QQuickRenderControl* renderControl);

}  // namespace vel::services::windowing
