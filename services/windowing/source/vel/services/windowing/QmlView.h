#pragma once

// A window for one QML screen. It loads the file its delegate's configuration names,
// publishes that file's default context properties and the delegate's objects, and reports
// each load through telemetry. On screen, or off screen into a render control. Qt main thread.

#include <vel/services/qml/CursorPosProvider.h>
#include <vel/services/qml/EventReflector.h>
#include <vel/services/windowing/AppMenuOverlay.h>
#include <vel/services/windowing/IQmlView.h>
#include <vel/services/windowing/WindowDelegate.h>

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QShowEvent>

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
#include <utility>

class QScreen;

namespace vel::services::qtUtils {
class INativeEventFilter;
}

namespace vel::services::cefQtUtils {
class CefQmlWindow;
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
    // Null once the view let go of it.
    IWindowDelegate* delegate() const { return mDelegate.get(); }

    // Window control. Showing and raising are held back while modal windows are disabled
    // ("flags.showModalsDisabled"), unless the view was exempted.
    void showWindow();
    void hideWindow();
    void raiseWindow();
    void minimizeWindow();
    void maximizeWindow();
    void closeToSystemTray();
    bool isMinimized() const;
    bool isMaximized() const;
    void allowShowWhenModalsDisabled() { mShowWhenModalsDisabled = true; }
    WindowPlacement getWindowPlacement() override;
    // A placement of width and height both negative takes the configured geometry, written back
    // into placement. A screen other than the primary one gets its size from the event loop.
    void setWindowPlacement(WindowPlacement& placement);
    // Returns whether the window can be resized.
    bool applyWindowFlags();
    void centerWindowOnScreen();
    // Tells the QML caption bar ("captionbar") whether the root menu is open.
    void setRootMenuState(bool active);
    // The root menu's overlay, which the view then toggles, forwards its updates to and destroys
    // when it unloads; null removes it. Not initialised here.
    void setAppMenuOverlay(std::unique_ptr<AppMenuOverlay> overlay) { mAppMenuOverlay = std::move(overlay); }
    void reflectVisibility(bool visible) override;
    bool forwardNativeEvent(const QByteArray& eventType, void* message) override;

public slots:
    virtual void onQmlReady(QQuickView::Status status);
    void onMaximizeWindow();
    void onMinimizeWindow();
    void onNormalizeWindow();
    void onRaiseWindow();
    // Fires closed once per showing and closes the window once.
    void onCloseWindow();
    // The reason is not used.
    void onCloseToSystemTray(int minimizeReason);
    // A BridgedEnums WindowState value.
    void onShow(int newState);
    void onRootMenuToggled();
    void onWebEngineGoForward();
    void onWebEngineGoBack();
    void onReqZoomIn();
    void onReqZoomOut();
    void onReqZoomActual();

protected:
    bool event(QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;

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
    void queueScreenInfoUpdate();
    void updateScreenInfo();
    // The root's "webEngineView" when it holds a browser window item; else null.
    vel::services::cefQtUtils::CefQmlWindow* browser() const;
    void refocusBrowser();
    // Whether a show, raise or state change may happen now.
    bool passesModalGate() const;
    bool middleClickDropped(const QMouseEvent& event) const;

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

// Swallows right-button releases, so a page gets no context menu; passes every other event.
class DisableRightClickEventFilter : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Logs "Creating Qml view [{}]" or, with a render control, "Creating offscreen rendered Qml
// view [{}]", and builds the view. The delegate's configuration must be a QmlWindowConfiguration.
// In the Tamber mode with "tamber_qt_disable_persistence" on, the view keeps neither its GL
// context nor its scene graph while hidden.
std::unique_ptr<QmlView> createQmlView(std::unique_ptr<IWindowDelegate> delegate, std::string_view name,
                                       QQuickRenderControl* renderControl);

}  // namespace vel::services::windowing
