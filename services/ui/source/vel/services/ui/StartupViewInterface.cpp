/*
 * Holds the state shown by the start-up page and passes the user's answers on. Each setter
 * compares, stores and then signals, so a handler that reads the property back gets the new value.
 * Answers take the other direction, through events, and leave the state as it is.
 */
#include <vel/services/ui/StartupViewInterface.h>

#include <QVariant>

#include <utility>

namespace vel::services::ui {

namespace {

// Stores value and reports whether it changed.
template <class T>
bool store(T& member, const T& value) {
    // An equal value stops here, which also ends a loop in which a change handler writes the same
    // value back.
    if (member == value) return false;
    member = value;
    return true;
}

bool sameElements(const QVariantList& a, const QVariantList& b) {
    if (a.size() != b.size()) return false;
    // Sizes are equal by now, so i is valid in both lists.
    for (int i = 0; i < a.size(); ++i) {
        if (a.at(i) != b.at(i)) return false;
    }
    return true;
}

}  // namespace

void StartupViewInterface::setStage(const QString& stage) {
    if (store(mStage, stage)) emit stageChanged();
}

void StartupViewInterface::setProgressNumerator(int numerator) {
    if (store(mProgressNumerator, numerator)) emit progressNumeratorChanged();
}

void StartupViewInterface::setProgressDenominator(int denominator) {
    if (store(mProgressDenominator, denominator)) emit progressDenominatorChanged();
}

void StartupViewInterface::setLeftButtonText(const QString& text) {
    if (store(mLeftButtonText, text)) emit leftButtonTextChanged();
}

void StartupViewInterface::setRightButtonText(const QString& text) {
    if (store(mRightButtonText, text)) emit rightButtonTextChanged();
}

void StartupViewInterface::setNotification(const QString& titleStrId, const QString& bodyStrId) {
    // A handler called directly by this signal still reads the old body id, as that is stored
    // afterwards.
    if (store(mNotificationTitleStrId, titleStrId)) emit notificationTitleStrIdChanged();
    if (store(mNotificationBodyStrId, bodyStrId)) emit notificationBodyStrIdChanged();
}

void StartupViewInterface::setDebugFlags(unsigned int flags) {
    if (store(mDebugFlags, flags)) emit debugFlagsChanged();
}

void StartupViewInterface::setDebugValues(QVariantList values) {
    if (sameElements(mDebugValues, values)) return;
    // values is this function's own copy and is not needed after the comparison, so it can be
    // moved.
    mDebugValues = std::move(values);
    emit debugValuesChanged();
}

// Nothing is remembered or compared, so pressing the same button twice notifies twice.
void StartupViewInterface::userAcknowledged(UserAcknowledgementStatus status) { mUserAcknowledgedEvent.notify(status); }

void StartupViewInterface::inspectSplashScreen(QString value) { mInspectSplashScreenEvent.notify(value.toStdString()); }

}  // namespace vel::services::ui
