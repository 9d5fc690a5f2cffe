#pragma once

// What the start-up view's page binds to, as the context object "flowInterface": the page's
// state, which the flows set, and the user's answers, which reach the flows as events. GUI
// thread; the events post each subscriber's handler to the subscriber's own queue.

#include <vel/foundation/event/Event.h>

#include <QObject>
#include <QString>
#include <QVariantList>

#include <string>

namespace vel::services::ui {

class StartupViewInterface : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString stage READ stage WRITE setStage NOTIFY stageChanged)
    Q_PROPERTY(int progressNumerator READ progressNumerator WRITE setProgressNumerator NOTIFY progressNumeratorChanged)
    Q_PROPERTY(int progressDenominator READ progressDenominator WRITE setProgressDenominator NOTIFY
                       progressDenominatorChanged)
    Q_PROPERTY(QString leftButtonText READ leftButtonText WRITE setLeftButtonText NOTIFY leftButtonTextChanged)
    Q_PROPERTY(QString rightButtonText READ rightButtonText WRITE setRightButtonText NOTIFY rightButtonTextChanged)
    Q_PROPERTY(QString notificationTitleStrId READ notificationTitleStrId NOTIFY notificationTitleStrIdChanged)
    Q_PROPERTY(QString notificationBodyStrId READ notificationBodyStrId NOTIFY notificationBodyStrIdChanged)
    Q_PROPERTY(unsigned int debugFlags READ debugFlags WRITE setDebugFlags NOTIFY debugFlagsChanged)
    Q_PROPERTY(QVariantList debugValues READ debugValues NOTIFY debugValuesChanged)

public:
    enum class UserAcknowledgementStatus {
        UserHasNotAcknowledged = 0,
        UserAcknowledged = 1,
        UserPressedLeft = 2,
        UserPressedRight = 3,
    };
    Q_ENUM(UserAcknowledgementStatus)

    using QObject::QObject;

    QString stage() const { return mStage; }
    int progressNumerator() const { return mProgressNumerator; }
    int progressDenominator() const { return mProgressDenominator; }
    QString leftButtonText() const { return mLeftButtonText; }
    QString rightButtonText() const { return mRightButtonText; }
    QString notificationTitleStrId() const { return mNotificationTitleStrId; }
    QString notificationBodyStrId() const { return mNotificationBodyStrId; }
    unsigned int debugFlags() const { return mDebugFlags; }
    QVariantList debugValues() const { return mDebugValues; }

    // Each setter signals only when the value changes.
    void setStage(const QString& stage);
    void setProgressNumerator(int numerator);
    void setProgressDenominator(int denominator);
    void setLeftButtonText(const QString& text);
    void setRightButtonText(const QString& text);
    // The one writer of the two notification ids: the title is compared, stored and signalled
    // first, then the body.
    void setNotification(const QString& titleStrId, const QString& bodyStrId);
    void setDebugFlags(unsigned int flags);
    // Signals when the length differs or an element compares unequal.
    void setDebugValues(QVariantList values);

    // Fire the events below and return at once.
    Q_INVOKABLE void userAcknowledged(vel::services::ui::StartupViewInterface::UserAcknowledgementStatus status);
    Q_INVOKABLE void inspectSplashScreen(QString value);

    vel::foundation::Event<UserAcknowledgementStatus> mUserAcknowledgedEvent;
    // The value as UTF-8.
    vel::foundation::Event<std::string> mInspectSplashScreenEvent;

signals:
    void stageChanged();
    void progressNumeratorChanged();
    void progressDenominatorChanged();
    void leftButtonTextChanged();
    void rightButtonTextChanged();
    void notificationTitleStrIdChanged();
    void notificationBodyStrIdChanged();
    // Emitted by the page; the flows connect it to their close handling.
    void closeClicked();
    void debugFlagsChanged();
    void debugValuesChanged();

private:
    QString mStage;
    int mProgressNumerator = 0;
    int mProgressDenominator = 100;
    QString mLeftButtonText;
    QString mRightButtonText;
    QString mNotificationTitleStrId;
    QString mNotificationBodyStrId;
    unsigned int mDebugFlags = 0;
    QVariantList mDebugValues;
};

}  // namespace vel::services::ui
