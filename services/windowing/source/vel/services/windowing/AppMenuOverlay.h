#pragma once

// The application's root menu, "qrc:/qml/AppMenu.qml", in a frameless transparent tool window
// laid over a main QML view. The menu's QML opens and closes it (openRootMenu(),
// closeRootMenu()); the overlay then covers the main view or hides, and tells the main view's
// caption bar. It mirrors 16 of the main view's context properties, which the main view
// forwards to it. Qt main thread.

#include <vel/services/windowing/IQmlView.h>

#include <QKeyEvent>
#include <QMetaObject>
#include <QQuickView>
#include <QString>

#include <array>

namespace vel::services::windowing {

class QmlView;

// The main view's context properties the menu sees, copied at every load.
inline const std::array<QString, 16> kAppMenuContextProperties = {
        QStringLiteral("EnableAppCacheClear"),
        QStringLiteral("EnableCheckForUpdates"),
        QStringLiteral("EnableGreyOutMenuOptionsOffline"),
        QStringLiteral("EnableNewOfflineExperience"),
        QStringLiteral("IsMainWindow"),
        QStringLiteral("IsOfflineMode"),
        QStringLiteral("languageStr"),
        QStringLiteral("ShowDebugMenu"),
        QStringLiteral("ShowDevTool"),
        QStringLiteral("ShowFullMenu"),
        QStringLiteral("UnderAgedUser"),
        QStringLiteral("UserStatus"),
        QStringLiteral("ViewType"),
        QStringLiteral("RefreshOnLanguageChange"),
        QStringLiteral("ShowOfflineOverlay"),
        QStringLiteral("SystemNetworkConnected"),
};

class AppMenuOverlay : public QQuickView, public IQmlView {
    Q_OBJECT
    Q_INTERFACES(vel::services::windowing::IQmlView)

public:
    // mainView owns the overlay; never null.
    explicit AppMenuOverlay(QmlView* mainView);
    // Sets the main view's menu state back when shown.
    ~AppMenuOverlay() override;
    AppMenuOverlay(const AppMenuOverlay&) = delete;
    AppMenuOverlay& operator=(const AppMenuOverlay&) = delete;

    // Loads the menu and copies the mirrored properties; once, unless forced.
    void init(bool force) override;
    QQuickView* getQuickView() override { return this; }
    void setQmlSource(const std::string& url) override;
    // False, silently, for a name the overlay does not hold.
    bool updateContextProperty(const QString& name, const QVariant& value) override;
    bool updateContextProperty(const QString& name, QObject* object) override;
    // Takes the entries it holds, skips the others; true.
    bool updateContextProperties(const QHash<QString, QVariant>& values) override;
    QVariant getContextProperty(const QString& name) override;
    // Ask the menu's QML to open or close ("toggleMenu"); nothing before the menu loaded, or
    // when it already is in that state.
    void openMenu();
    void closeMenu();

public slots:
    // Over the main view, on its screen and with its geometry.
    void onOpenRootMenu();
    void onCloseRootMenu();

protected:
    // The window takes no focus: key presses go down the focus chain by hand, then up the parents.
    void keyPressEvent(QKeyEvent* event) override;

private:
    QmlView* mMainView;
    bool mInitialized = false;
    QMetaObject::Connection mOpenRootMenuConnection;
    QMetaObject::Connection mCloseRootMenuConnection;
};

}  // namespace vel::services::windowing
