#pragma once

// The launch helper's two QML window delegates: the game-launch modal, a fixed 396 x 142
// frameless window over "qrc:/qml/SplashModal.qml" that the page drags, and the recovery window
// over "qrc:/qml/launch/RecoveryView.qml" whose two signals fire the delegate's events. Qt main
// thread.

#include <vel/foundation/event/Event.h>
#include <vel/services/windowing/WindowConfiguration.h>
#include <vel/services/windowing/WindowDelegate.h>

#include <QObject>

#include <functional>
#include <string>

namespace vel {

class ModalViewDelegate : public QObject, public vel::services::windowing::QmlWindowDelegateBase {
    Q_OBJECT
    Q_INTERFACES(vel::services::windowing::QmlWindowDelegateBase)

public:
    // The paths are local files; an empty one leaves the page's own picture.
    ModalViewDelegate(std::function<void()> callback, std::string artworkPath, std::string logoPath);

    void configureBindingsPostCreation() override;
    // The window's notification: runs the callback, when there is one.
    void notifyDelegate();
    // Stores both paths and applies them on the delegate's thread, the fallback picture for an
    // empty artwork path.
    void setArtwork(std::string artworkPath, std::string logoPath);

public slots:
    // Horizontally first, then vertically.
    void onWindowDragged(int deltaX, int deltaY);

private:
    std::function<void()> mCallback;
    std::string mArtworkPath;
    std::string mLogoPath;
};

class RecoveryViewDelegate : public QObject, public vel::services::windowing::QmlWindowDelegateBase {
    Q_OBJECT
    Q_INTERFACES(vel::services::windowing::QmlWindowDelegateBase)

public:
    RecoveryViewDelegate();

    void configureBindingsPostCreation() override;

    // Handlers run on the firing thread, the Qt main thread.
    vel::foundation::Event<> mConfirmEvent;
    vel::foundation::Event<> mCloseEvent;

public slots:
    void confirmCacheClear();
    void closeWindow();
};

}  // namespace vel
