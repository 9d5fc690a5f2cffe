/*
 * Exercises a KeyHandler by sending key events to a window the handler is never told about, which
 * shows that it watches the whole application. The fixture records the handler's signals by name
 * in one list, and each step compares and empties that list, so both the signals and their order
 * are checked. The tests cover following a key, following a sequence, disabling, change signals
 * and the property interface QML sees. Helpers beside QTest send the events it does not offer
 * directly, such as automatic repeats.
 */
#include "VesperTestSupport.h"

#include <vel/vesper/KeyHandler.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using vel::vesper::KeyHandler;

// A window that counts the key events it is given.
struct KeyWindow : QWindow {
    // Shows whether events still arrive at the window while a handler is watching them.
    int presses = 0;
    int releases = 0;
    void keyPressEvent(QKeyEvent* event) override {
        ++presses;
        event->accept();
    }
    void keyReleaseEvent(QKeyEvent* event) override {
        ++releases;
        event->accept();
    }
};

// Each test begins with a shown window and a new handler whose signals are already being recorded.
// Tests that set a key or sequence first call take() to discard the resulting change signal.
class GlobalKeyState : public vespertest::VesperTest {
protected:
    void SetUp() override {
        VesperTest::SetUp();
        window = std::make_unique<KeyWindow>();
        window->resize(200, 100);
        window->show();
        handler = std::make_unique<KeyHandler>();
        follow(*handler, seen);
    }

    // Every signal of the handler, in the order they come.
    static void follow(KeyHandler& h, std::vector<std::string>& into) {
        QObject::connect(&h, &KeyHandler::pressed, [&into] { into.push_back("pressed"); });
        QObject::connect(&h, &KeyHandler::released, [&into] { into.push_back("released"); });
        QObject::connect(&h, &KeyHandler::keyChanged, [&into] { into.push_back("keyChanged"); });
        QObject::connect(&h, &KeyHandler::sequenceChanged, [&into] { into.push_back("sequenceChanged"); });
        QObject::connect(&h, &KeyHandler::disabledChanged, [&into] { into.push_back("disabledChanged"); });
        // The argument goes into the recorded text, so a held signal with the wrong value fails
        // the comparison too.
        QObject::connect(&h, &KeyHandler::heldChanged,
                         [&into](bool held) { into.push_back(held ? "held:true" : "held:false"); });
    }

    // An automatic repeat, as the platform sends it while a key stays down.
    void sendRepeat(QEvent::Type type, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent event(type, key, modifiers, QString(), true);
        // sendEvent delivers before it returns, so the signals are already in the list when the
        // next line looks at it.
        QCoreApplication::sendEvent(window.get(), &event);
    }
    // Sends exactly one event with the given code and modifiers, with no separate events for the
    // modifier keys. That makes key code 0, Key_unknown and the keypad modifier testable.
    void sendKey(QEvent::Type type, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent event(type, key, modifiers);
        QCoreApplication::sendEvent(window.get(), &event);
    }

    // Leaves the list empty, so each comparison covers only the signals since the one before.
    // Comparing with an empty list is how a test states that nothing was emitted.
    std::vector<std::string> take() { return std::exchange(seen, {}); }

    std::unique_ptr<KeyWindow> window;  // made once the application is
    std::unique_ptr<KeyHandler> handler;
    std::vector<std::string> seen;
};

using Signals = std::vector<std::string>;

TEST_F(GlobalKeyState, PressAndReleaseOfTheKeyCountOnceAndReachTheirReceiver) {
    // A new handler follows key code 0 and no sequence; a later test relies on that default.
    EXPECT_EQ(handler->key(), 0);
    EXPECT_TRUE(handler->sequence().isEmpty());
    handler->setKey(Qt::Key_A);
    take();
    QSignalSpy held(handler.get(), &KeyHandler::heldChanged);

    // A key that is not followed passes without a signal, though the window still counts it below.
    QTest::keyPress(window.get(), Qt::Key_B);
    QTest::keyRelease(window.get(), Qt::Key_B);
    EXPECT_EQ(take(), Signals{});

    QTest::keyPress(window.get(), Qt::Key_A);
    // The press signal comes before the held change, and the release below keeps the same order.
    EXPECT_EQ(take(), (Signals{"pressed", "held:true"}));
    EXPECT_TRUE(handler->held());

    // Repeats of the held key and a second press while it is held change nothing.
    sendRepeat(QEvent::KeyPress, Qt::Key_A);
    sendRepeat(QEvent::KeyRelease, Qt::Key_A);
    sendRepeat(QEvent::KeyPress, Qt::Key_A);
    QTest::keyPress(window.get(), Qt::Key_A);
    EXPECT_EQ(take(), Signals{});
    EXPECT_TRUE(handler->held());

    QTest::keyRelease(window.get(), Qt::Key_A);
    EXPECT_EQ(take(), (Signals{"released", "held:false"}));
    EXPECT_FALSE(handler->held());
    // A release while nothing is held is silent, so pressed and released stay paired.
    QTest::keyRelease(window.get(), Qt::Key_A);
    EXPECT_EQ(take(), Signals{});

    // One change to true and one to false, although eight events of the followed key were sent.
    ASSERT_EQ(held.count(), 2);
    EXPECT_EQ(held.at(0).at(0).toBool(), true);
    EXPECT_EQ(held.at(1).at(0).toBool(), false);
    // Nothing was taken from the window.
    EXPECT_EQ(window->presses, 5);
    // B once, A's repeat once and A's two plain releases make 4; the 5 presses are B, two plain
    // ones of A and two repeats.
    EXPECT_EQ(window->releases, 4);
}

TEST_F(GlobalKeyState, ASequenceStaysHeldUntilAMatchingRelease) {
    // Built by Qt rather than written out, because the native text of a combination differs
    // between platforms.
    const QString ctrlS = QKeySequence(int(Qt::CTRL) | Qt::Key_S).toString(QKeySequence::NativeText);
    handler->setSequence(ctrlS);
    take();

    // S alone, and the modifier alone, are not the sequence.
    QTest::keyClick(window.get(), Qt::Key_S);
    EXPECT_EQ(take(), Signals{});

    // Ctrl goes down, then S with it.
    QTest::keyPress(window.get(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(take(), (Signals{"pressed", "held:true"}));

    // Ctrl comes up first: the release of S alone is not the sequence's.
    QTest::keyRelease(window.get(), Qt::Key_Control, Qt::ControlModifier);
    // Without Control in its modifiers this release does not match, so the handler goes on being
    // held even though both keys are up.
    QTest::keyRelease(window.get(), Qt::Key_S);
    EXPECT_EQ(take(), Signals{});
    EXPECT_TRUE(handler->held());

    // Only a release that carries Control again ends the hold.
    QTest::keyRelease(window.get(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(take(), (Signals{"released", "held:false"}));

    // The keypad modifier is not part of the combination.
    sendKey(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier | Qt::KeypadModifier);
    EXPECT_EQ(take(), (Signals{"pressed", "held:true"}));
}

// A modifier key pressed alone arrives with its own modifier set, for example Key_Shift with
// ShiftModifier. A handler following the key reacts to it, while one following the matching
// sequence must stay silent.
TEST_F(GlobalKeyState, ModifierKeysMatchThroughTheKeyButNeverThroughTheSequence) {
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifier modifier;
    };
    for (const Case c : {Case{Qt::Key_Shift, Qt::ShiftModifier}, Case{Qt::Key_Control, Qt::ControlModifier},
                         Case{Qt::Key_Alt, Qt::AltModifier}, Case{Qt::Key_Meta, Qt::MetaModifier}}) {
        SCOPED_TRACE(c.key);
        KeyHandler bySequence;
        Signals sequenceSignals;
        // Combines the modifier with its own key, the same pair that the events below carry.
        bySequence.setSequence(QKeySequence(static_cast<int>(c.modifier) | c.key).toString(QKeySequence::NativeText));
        // Connected after the setter, so the change signal of the setup is not recorded.
        follow(bySequence, sequenceSignals);
        KeyHandler byKey;
        Signals keySignals;
        byKey.setKey(c.key);
        follow(byKey, keySignals);

        QTest::keyPress(window.get(), c.key, c.modifier);
        QTest::keyRelease(window.get(), c.key, c.modifier);
        EXPECT_EQ(sequenceSignals, Signals{});
        EXPECT_EQ(keySignals, (Signals{"pressed", "held:true", "released", "held:false"}));
    }
    // Nor does the code of an unrecognised key, although its text is empty like that of a
    // sequence Qt cannot read back.
    const QString unreadable = QKeySequence(int(Qt::SHIFT) | Qt::Key_Shift).toString(QKeySequence::NativeText);
    // This and the next check confirm the premise: the text itself is not empty, yet once read
    // back it gives the same text as an unknown key. If Qt behaved otherwise, the silence tested
    // below would prove nothing.
    ASSERT_FALSE(unreadable.isEmpty());
    ASSERT_EQ(QKeySequence(unreadable, QKeySequence::NativeText).toString(QKeySequence::NativeText),
              QKeySequence(Qt::Key_unknown).toString(QKeySequence::NativeText));
    KeyHandler unknown;
    Signals unknownSignals;
    // A real key is followed, so a match could only come through the sequence.
    unknown.setKey(Qt::Key_A);
    unknown.setSequence(unreadable);
    follow(unknown, unknownSignals);
    sendKey(QEvent::KeyPress, Qt::Key_unknown);
    EXPECT_EQ(unknownSignals, Signals{});
}

// The handler's key stays 0 until it is set, and an event with code 0 equals it. Setting a
// sequence adds a second way to match without switching off the first.
TEST_F(GlobalKeyState, AHandlerThatFollowsOnlyASequenceMatchesKeyCodeZero) {
    // Nothing set: only the key code 0 matches.
    sendKey(QEvent::KeyPress, Qt::Key_Z);
    EXPECT_EQ(take(), Signals{});
    sendKey(QEvent::KeyPress, 0);
    sendKey(QEvent::KeyRelease, 0);
    EXPECT_EQ(take(), (Signals{"pressed", "held:true", "released", "held:false"}));

    // Only the sequence is set; the key remains 0, so the same events match as before.
    handler->setSequence(QKeySequence(int(Qt::CTRL) | Qt::Key_S).toString(QKeySequence::NativeText));
    take();
    sendKey(QEvent::KeyPress, Qt::Key_Z);
    EXPECT_EQ(take(), Signals{});
    sendKey(QEvent::KeyPress, 0);
    EXPECT_EQ(take(), (Signals{"pressed", "held:true"}));
    sendKey(QEvent::KeyRelease, 0);
    EXPECT_EQ(take(), (Signals{"released", "held:false"}));
}

// The hold has to end when the handler is disabled, since the real release would be ignored and
// held would otherwise stay true.
TEST_F(GlobalKeyState, DisablingReleasesAHeldKeyAndIgnoresEventsUntilEnabled) {
    handler->setKey(Qt::Key_Space);
    take();
    QTest::keyPress(window.get(), Qt::Key_Space);
    EXPECT_EQ(take(), (Signals{"pressed", "held:true"}));

    handler->setDisabled(true);
    // The flag's own signal comes first, then the release that disabling brings about.
    EXPECT_EQ(take(), (Signals{"disabledChanged", "released", "held:false"}));
    handler->setDisabled(true);
    EXPECT_EQ(take(), Signals{});

    // A press while disabled, then enabling: nothing but the flag.
    QTest::keyRelease(window.get(), Qt::Key_Space);
    QTest::keyPress(window.get(), Qt::Key_Space);
    handler->setDisabled(false);
    // The press before it was ignored, so this release finds nothing held and emits nothing.
    QTest::keyRelease(window.get(), Qt::Key_Space);
    EXPECT_EQ(take(), Signals{"disabledChanged"});
    EXPECT_FALSE(handler->held());

    // The next press starts a new cycle.
    QTest::keyPress(window.get(), Qt::Key_Space);
    EXPECT_EQ(take(), (Signals{"pressed", "held:true"}));

    // Changing what is followed while held leaves it held.
    handler->setKey(Qt::Key_Tab);
    // No release is emitted for the old key; the hold outlasts the change.
    EXPECT_EQ(take(), Signals{"keyChanged"});
    EXPECT_TRUE(handler->held());
}

TEST_F(GlobalKeyState, WritesSignalOnlyWhenTheValueChanges) {
    handler->setKey(Qt::Key_F1);
    handler->setKey(Qt::Key_F1);
    handler->setSequence(QStringLiteral("Ctrl+S"));
    handler->setSequence(QStringLiteral("Ctrl+S"));
    // The same combination in other letter case still counts as a change, because the texts are
    // compared as written.
    handler->setSequence(QStringLiteral("ctrl+s"));
    // The handler starts enabled, so this write changes nothing.
    handler->setDisabled(false);
    handler->setDisabled(true);
    handler->setDisabled(true);
    // Eight writes give four signals: one for the key, two for the sequence and one for the flag.
    EXPECT_EQ(take(), (Signals{"keyChanged", "sequenceChanged", "sequenceChanged", "disabledChanged"}));

    // Through the meta-object, as QML writes them.
    EXPECT_TRUE(handler->setProperty("key", int(Qt::Key_F2)));
    // Returns true although the value is the same: the result says that the property could be
    // written, not that it changed.
    EXPECT_TRUE(handler->setProperty("key", int(Qt::Key_F2)));
    // held has no setter; only key events and disabling move it.
    EXPECT_FALSE(handler->setProperty("held", true));
    EXPECT_EQ(take(), Signals{"keyChanged"});
    EXPECT_FALSE(handler->held());
}

// Fixes names, types, access and order as the meta-object lists them, so a renamed, reordered or
// added member fails here.
TEST_F(GlobalKeyState, QmlInterfaceInItsOrder) {
    const QMetaObject& meta = KeyHandler::staticMetaObject;
    EXPECT_STREQ(meta.className(), "vel::vesper::KeyHandler");
    std::vector<std::string> methods;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        // The handler has no slots or invokable methods of its own; QML drives it through its
        // properties alone.
        EXPECT_EQ(meta.method(i).methodType(), QMetaMethod::Signal);
        methods.push_back(meta.method(i).methodSignature().toStdString());
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"pressed()", "released()", "keyChanged()", "sequenceChanged()",
                                                 "disabledChanged()", "heldChanged(bool)"}));
    std::vector<std::string> properties;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty p = meta.property(i);
        EXPECT_TRUE(p.isFinal()) << p.name();
        // Packs a property into one text, such as "held:bool:r:heldChanged", so a single
        // comparison covers its name, type, access and notify signal.
        properties.push_back(std::string(p.name()) + ":" + p.typeName() + ":" + (p.isWritable() ? "rw" : "r") + ":" +
                             p.notifySignal().name().toStdString());
    }
    EXPECT_EQ(properties, (std::vector<std::string>{"key:int:rw:keyChanged", "sequence:QString:rw:sequenceChanged",
                                                    "disabled:bool:rw:disabledChanged", "held:bool:r:heldChanged"}));
}

}  // namespace
