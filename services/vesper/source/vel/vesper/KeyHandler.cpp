/*
 * Watches key events through a filter on the application object and turns them into one held state
 * with pressed and released signals. A press counts only while nothing is held and a release only
 * while something is, and both must pass matches(), which tries the plain key first and then the
 * sequence. State is stored before its signal goes out, so a slot that reads a property sees the
 * new value.
 */
#include <vel/vesper/KeyHandler.h>

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>

namespace vel::vesper {
namespace {

// Flags outside this mask, such as the keypad flag, are dropped before comparing, so a keypad 5
// compares like the 5 of the main row.
constexpr Qt::KeyboardModifiers kSequenceModifiers =
        Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

bool isModifierOrUnknown(int key) {
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Meta || key == Qt::Key_Alt ||
           key == Qt::Key_unknown;
}

}  // namespace

KeyHandler::KeyHandler() : QObject(nullptr) {
    if (QCoreApplication* application = QCoreApplication::instance()) application->installEventFilter(this);
}

KeyHandler::~KeyHandler() {
    if (QCoreApplication* application = QCoreApplication::instance()) application->removeEventFilter(this);
}

void KeyHandler::setKey(int key) {
    if (key == mKey) return;
    mKey = key;
    emit keyChanged();
}

void KeyHandler::setSequence(const QString& sequence) {
    if (sequence == mSequence) return;
    mSequence = sequence;
    emit sequenceChanged();
}

void KeyHandler::setDisabled(bool disabled) {
    if (disabled == mDisabled) return;
    mDisabled = disabled;
    emit disabledChanged();
    // Once disabled, the filter ignores the real key release, so the held state has to end here.
    if (mDisabled && mHeld) {
        mHeld = false;
        emit released();
        emit heldChanged(false);
    }
}

bool KeyHandler::matches(const QKeyEvent& event) const {
    // The key matches whatever modifiers are down: with Key_A, both A and Ctrl+A count.
    if (event.key() == mKey) return true;
    // A modifier pressed alone completes no combination; it can still be followed through the key
    // above.
    if (mSequence.isEmpty() || isModifierOrUnknown(event.key())) return false;
    // Both sides written by Qt, so the user's text and the event compare in one spelling.
    const int combination = event.key() | static_cast<int>(event.modifiers() & kSequenceModifiers);
    const QString pressedText = QKeySequence(combination).toString(QKeySequence::NativeText);
    const QString followedText = QKeySequence(mSequence, QKeySequence::NativeText).toString(QKeySequence::NativeText);
    return pressedText == followedText;
}

bool KeyHandler::eventFilter(QObject* watched, QEvent* event) {
    (void)watched;
    if (mDisabled) return false;
    // The filter sees an event once for each object it is delivered to: the held state makes
    // the repeated deliveries of one press or release count once.
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease) return false;
    const auto& keyEvent = static_cast<const QKeyEvent&>(*event);
    // A key kept down may repeat as press and release pairs, which would otherwise make the held
    // state flicker.
    if (keyEvent.isAutoRepeat()) return false;
    if (!mHeld && type == QEvent::KeyPress && matches(keyEvent)) {
        mHeld = true;
        emit pressed();
        emit heldChanged(true);
    } else if (mHeld && type == QEvent::KeyRelease && matches(keyEvent)) {
        mHeld = false;
        emit released();
        emit heldChanged(false);
    }
    return false;
}

}  // namespace vel::vesper
