/*
 * Keeps the dialog's stage and check box value, storing a new value before signalling it, so
 * listeners read the new one.
 */
#include <vel/apps/crashReporter/FlowInterface.h>

namespace vel::apps {

void FlowInterface::setStage(const QString& stage) {
    if (stage == mStage) return;
    mStage = stage;
    emit stageChanged();
}

void FlowInterface::setSendCrashReport(bool send) {
    if (send == mSendCrashReport) return;
    mSendCrashReport = send;
    emit sendCrashReportChanged();
}

}  // namespace vel::apps
