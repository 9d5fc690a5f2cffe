#pragma once

// The crash dialog's window: a fixed 594 x 430 frameless QML window over
// "qrc:/qml/CrashReporterDialog.qml", which sees the flow as the context object "FlowInterface"
// and the multi-instance mode as "EnableMultipleInstanceMode". Qt main thread.

#include <vel/apps/crashReporter/FlowInterface.h>
#include <vel/services/windowing/WindowConfiguration.h>
#include <vel/services/windowing/WindowDelegate.h>

#include <QString>

namespace vel::apps {

// The "send data" consent the dialog starts with: on only where "machine.belongsToEuropeanUnion"
// says false.
bool defaultSendCrashReport();

class FlowViewDelegate
    : public vel::services::windowing::WindowDelegateBase<vel::services::windowing::QmlWindowConfiguration> {
public:
    static constexpr int kWidth = 594;
    static constexpr int kHeight = 430;

    // Publishes flowInterface (not owned; it must outlive the window) and sets its stage.
    FlowViewDelegate(const QString& stage, FlowInterface* flowInterface);

    // The check box starts checked only where "machine.belongsToEuropeanUnion" says false.
    void configureBindingsPreCreation() override;

    const vel::services::windowing::QmlWindowConfiguration& configuration() const { return mWindowConfiguration; }

private:
    FlowInterface* mFlowInterface;
};

}  // namespace vel::apps
