#pragma once

// What the crash dialog's QML sees of the flow: the stage it shows, the "send data" check box,
// and the two actions it reports. Qt main thread.

#include <QObject>
#include <QString>

namespace vel::apps {

// The stage once the upload has begun; empty while the user decides.
inline constexpr const char kQmlPropertyStage[] = "stage";
inline constexpr const char kStageShowProgressView[] = "showProgressView";

class FlowInterface : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString stage READ stage WRITE setStage NOTIFY stageChanged)
    Q_PROPERTY(bool sendCrashReport READ sendCrashReport WRITE setSendCrashReport NOTIFY sendCrashReportChanged)

public:
    explicit FlowInterface(QObject* parent = nullptr) : QObject(parent) {}

    QString stage() const { return mStage; }
    // Both setters signal only a change.
    void setStage(const QString& stage);
    bool sendCrashReport() const { return mSendCrashReport; }
    void setSendCrashReport(bool send);

signals:
    void stageChanged();
    void sendCrashReportChanged();
    void exitClicked();
    void restartAppClicked();

private:
    QString mStage;
    bool mSendCrashReport = false;
};

}  // namespace vel::apps
