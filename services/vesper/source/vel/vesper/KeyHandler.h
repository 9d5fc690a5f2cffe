#pragma once
// "GlobalKeyState": follows one key, or one key combination, for the whole application through
// an event filter on the application object, whatever item has the focus. It never consumes an
// event. Qt main thread only.
#include <QObject>
#include <QString>

class QEvent;
class QKeyEvent;

namespace vel::vesper {

class KeyHandler : public QObject {
    Q_OBJECT
    Q_PROPERTY(int key READ key WRITE setKey NOTIFY keyChanged FINAL)
    Q_PROPERTY(QString sequence READ sequence WRITE setSequence NOTIFY sequenceChanged FINAL)
    Q_PROPERTY(bool disabled READ disabled WRITE setDisabled NOTIFY disabledChanged FINAL)
    Q_PROPERTY(bool held READ held NOTIFY heldChanged FINAL)

public:
    // Installs the filter on the application object when there is one.
    KeyHandler();
    ~KeyHandler() override;

    int key() const { return mKey; }
    QString sequence() const { return mSequence; }
    bool held() const { return mHeld; }
    bool disabled() const { return mDisabled; }

    // Each signals only when the value changes; disabling while held also releases.
    void setKey(int key);
    void setSequence(const QString& sequence);
    void setDisabled(bool disabled);

signals:
    void pressed();
    void released();
    void keyChanged();
    void sequenceChanged();
    void disabledChanged();
    void heldChanged(bool held);

protected:
    // Always false: the event goes on to its receiver.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool matches(const QKeyEvent& event) const;

    // No key event carries 0 but a synthetic one, so a handler that follows only a sequence
    // does not match through the key.
    int mKey = 0;
    QString mSequence;
    bool mHeld = false;
    bool mDisabled = false;
};

}  // namespace vel::vesper
