#pragma once

// The application's root menu in a window of its own over a main QML view. It mirrors some of
// the main view's context properties, which the main view forwards to it. Qt main thread.

#include <vel/services/windowing/IQmlView.h>

#include <QQuickView>

namespace vel::services::windowing {

class QmlView;

class AppMenuOverlay : public QQuickView, public IQmlView {
    Q_OBJECT
    Q_INTERFACES(vel::services::windowing::IQmlView)

public:
    // mainView owns the overlay; never null.
    explicit AppMenuOverlay(QmlView* mainView);

    // Does not load the menu yet.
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

private:
    QmlView* mMainView;
    bool mInitialized = false;
};

}  // namespace vel::services::windowing
