#pragma once

// The delegate of the start-up view: a fixed 480 x 480 frameless window over
// "qrc:/qml/launch/MinimumUpdate.qml", the flow interface published to it as "flowInterface" and
// the page's own dragging of its window. GUI thread.

#include <vel/services/ui/StartupViewInterface.h>
#include <vel/services/windowing/WindowConfiguration.h>
#include <vel/services/windowing/WindowDelegate.h>

#include <QObject>

namespace vel::services::ui {

class StartupViewDelegate : public QObject, public vel::services::windowing::QmlWindowDelegateBase {
    Q_OBJECT
    Q_INTERFACES(vel::services::windowing::QmlWindowDelegateBase)

public:
    // The flows own flowInterface; it must outlive the window.
    explicit StartupViewDelegate(StartupViewInterface* flowInterface);

    // Registers the interface as the uncreatable QML type FlowInterface 1.0 (module
    // "FlowInterface"), so the page can name its values before it is compiled.
    void configureBindingsPreCreation() override;
    // Connects the root's windowDragged(int, int) to onWindowDragged; a root without it is an
    // Error report and a window that cannot be dragged.
    void configureBindingsPostCreation() override;

public slots:
    // Horizontally first, then vertically.
    void onWindowDragged(int deltaX, int deltaY);

private:
    StartupViewInterface* mFlowInterface;
};

}  // namespace vel::services::ui
