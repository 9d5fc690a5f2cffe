#pragma once

// The developer's view of the start-up screens: the start-up view ("LaunchHelperDebug") beside a
// control window ("qrc:/qml/launch/Debugger.qml") whose stage, notification texts and layout aids
// are copied into the start-up view's model at each of its updates. Nothing in the process makes
// one; Qt main thread throughout.

#include <vel/foundation/flows/IFlow.h>
#include <vel/services/ui/StartupViewInterface.h>
#include <vel/services/windowing/WindowService.h>

#include <QObject>
#include <QQuickView>

#include <memory>

namespace vel::apps {

class DebugFlow : public QObject, public vel::foundation::flows::IFlow {
    Q_OBJECT

public:
    static constexpr const char* kQmlPropertyStage = "stage";
    static constexpr const char* kInitialStage = "Connecting";

    DebugFlow();
    // The launcher view first, then the model, then the control window.
    ~DebugFlow() override;

    // The control window, then the start-up view beside it.
    void start() override;
    void update() override {}

    // For tests: the model the control window drives, and the two windows.
    vel::services::ui::StartupViewInterface& flowInterface();
    QQuickView& debugView();
    vel::services::windowing::IWindow* launcherView();

public slots:
    // Copies the control window's properties into the model.
    void onUpdated();
    // Moves the control window: x first, then y.
    void onWindowDragged(int deltaX, int deltaY);

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vel::apps
