/*
 * Describes the crash dialog's window and supplies the values its QML starts with. The constructor
 * fills the window configuration and publishes the flow object; configureBindingsPreCreation then
 * sets the check box and the multi-instance property. The check box and defaultSendCrashReport
 * read the same key with the same default, so a flow without a window follows the same consent.
 */
#include <vel/apps/crashReporter/FlowViewDelegate.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/windowing/IQmlView.h>

#include <QHash>
#include <QVariant>
#include <Qt>

#include <string>

namespace vel::apps {

namespace {

// Without a configuration system the caller's default decides.
bool configFlag(const std::string& key, bool defaultValue) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<bool>(key, defaultValue, false) : defaultValue;
}

}  // namespace

// The key defaults to true, so a machine whose region is not known starts without consent.
bool defaultSendCrashReport() { return !configFlag("machine.belongsToEuropeanUnion", true); }

FlowViewDelegate::FlowViewDelegate(const QString& stage, FlowInterface* flowInterface) : mFlowInterface(flowInterface) {
    auto& config = mWindowConfiguration;
    config.x = 0;
    config.y = 0;
    // Equal minimum and maximum sizes keep the window from being resized.
    config.minimumWidth = kWidth;
    config.minimumHeight = kHeight;
    config.maximumWidth = kWidth;
    config.maximumHeight = kHeight;
    config.width = kWidth;
    config.height = kHeight;
    config.factor = 1.0f;
    config.windowFlags = Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
    config.source = "qrc:/qml/CrashReporterDialog.qml";
    // Bit 2 clear: on screen.
    config.viewFlags = 60;
    config.titleId = "ERROR_DIALOG_CRASH_TITLE";
    declareQmlContextObject(QStringLiteral("FlowInterface"), mFlowInterface);
    if (mFlowInterface != nullptr) mFlowInterface->setStage(stage);
}

void FlowViewDelegate::configureBindingsPreCreation() {
    const bool inEuropeanUnion = configFlag("machine.belongsToEuropeanUnion", true);
    VEL_LOG(INFO, "Belongs to European Union ? {}",
            inEuropeanUnion ? "yes => clear 'send data' checkbox" : "no => check 'send data' checkbox");
    // Replaces whatever value the flow object held before, so a choice must not be stored there
    // earlier.
    if (mFlowInterface != nullptr) mFlowInterface->setSendCrashReport(!inEuropeanUnion);
    if (mQmlView != nullptr) {
        const QHash<QString, QVariant> values = {
                {QStringLiteral("EnableMultipleInstanceMode"), configFlag("app.multipleInstances", false)}};
        mQmlView->updateContextProperties(values);
    }
}

}  // namespace vel::apps
