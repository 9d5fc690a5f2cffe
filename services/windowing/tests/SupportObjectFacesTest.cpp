/*
 * Compares what Qt's meta-object system exposes to QML for a group of services classes and
 * enumeration namespaces with a table written out by hand. The describe overloads turn one method,
 * property or enumeration into a line of text, and faceOf collects those lines for what a class
 * itself declares. The test then compares each Face with its table entry, so a renamed parameter,
 * a new slot or a moved enumeration value shows up as a readable text difference. The large menu
 * enumeration is checked by count, by numbering and by sampled keys instead of being spelled out.
 */
#include <vel/services/qml/BridgedEnums.h>
#include <vel/services/qml/CursorPosProvider.h>
#include <vel/services/qml/EventReflector.h>
#include <vel/services/qml/NativeScrimOverlay.h>
#include <vel/services/qml/QmlMenu.h>
#include <vel/services/windowing/AppMenuOverlay.h>
#include <vel/services/windowing/QmlView.h>
#include <vel/services/windowing/QmlWebView.h>

#include <QMetaEnum>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "<access> <kind> <return type> <name>(<type> <parameter>, ...)" of a method, as QML sees it.
std::string describe(const QMetaMethod& method) {
    // Indexed by QMetaMethod::MethodType, whose values run Method 0, Signal 1, Slot 2, Constructor
    // 3, so the order of these words must not change.
    static const char* const kKinds[] = {"method", "signal", "slot", "constructor"};
    // Private methods alone get a prefix. A protected one reads the same as a public one.
    std::string text = method.access() == QMetaMethod::Private ? "private " : "";
    text += kKinds[method.methodType()];
    text += std::string(" ") + method.typeName() + " " + method.name().toStdString() + "(";
    const QList<QByteArray> types = method.parameterTypes();
    // Qt returns one name per parameter, empty where the declaration gives none, so both lists can
    // share the index below. An unnamed parameter leaves a blank after its type.
    const QList<QByteArray> names = method.parameterNames();
    for (int i = 0; i < types.size(); ++i) {
        if (i > 0) text += ", ";
        text += types[i].toStdString() + " " + names[i].toStdString();
    }
    return text + ")";
}

// Adds a word for each ability the property has, as in "QColor color read write notify
// colorChanged()". The notify signal is printed from its normalised signature, which carries types
// but no parameter names.
std::string describe(const QMetaProperty& property) {
    std::string text = std::string(property.typeName()) + " " + property.name();
    if (property.isReadable()) text += " read";
    if (property.isWritable()) text += " write";
    if (property.hasNotifySignal()) text += " notify " + property.notifySignal().methodSignature().toStdString();
    return text;
}

// "<name>: <key>=<value> ..." of an enumeration.
std::string describe(const QMetaEnum& enumeration) {
    // A scoped enumeration with two keys reads "DialogType (scoped): Generic=0 Error=1". The
    // values are part of the text, so renumbering a key fails the comparison even if its name
    // stays.
    std::string text = std::string(enumeration.name()) + (enumeration.isScoped() ? " (scoped):" : ":");
    for (int i = 0; i < enumeration.keyCount(); ++i)
        text += std::string(" ") + enumeration.key(i) + "=" + std::to_string(enumeration.value(i));
    return text;
}

// One class in text form. The vectors keep meta-object order, and comparing them is sensitive to
// that order as well as to the content.
struct Face {
    std::string base;
    std::vector<std::string> methods;
    std::vector<std::string> properties;
    std::vector<std::string> enumerations;
};

// What the class itself declares, past its base.
Face faceOf(const QMetaObject& meta) {
    // The meta-object of a namespace has no superclass, which gives the empty base name that the
    // two enumeration namespaces expect.
    Face face{meta.superClass() != nullptr ? meta.superClass()->className() : "", {}, {}, {}};
    // The counts include inherited entries and the offsets tell where the class's own begin, so
    // each loop from offset to count skips what the base contributes. A class that adds nothing
    // has offset equal to count and yields an empty list.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) face.methods.push_back(describe(meta.method(i)));
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
        face.properties.push_back(describe(meta.property(i)));
    for (int i = meta.enumeratorOffset(); i < meta.enumeratorCount(); ++i)
        face.enumerations.push_back(describe(meta.enumerator(i)));
    return face;
}

TEST(SupportObjectFaces, EachClassShowsQmlExactlyItsSignalsSlotsAndProperties) {
    using namespace vel::services;
    // The entries follow the order in which moc records them, with signals ahead of slots and
    // invokable methods. A method with a default argument is recorded a second time without it,
    // which is why endResize is listed both with and without forceResize.
    const struct {
        const char* name;
        const QMetaObject& meta;
        Face face;
    } cases[] = {
            {"EventReflector",
             qml::EventReflector::staticMetaObject,
             {"QQuickItem",
              {"signal void altKeyPressed()", "signal void closeRootMenu()",
               "signal void setMaximizedButton(bool isMaximized)", "signal void beginResize()",
               "signal void endResize(bool forceResize)", "signal void endResize()",
               "signal void mouseBackButtonPressed()", "signal void mouseForwardButtonPressed()",
               "signal void requestCloseWindow()", "signal void requestReconnect()", "signal void requestSignIn()",
               "signal void visibilityChanged(bool isVisible)", "signal void screenInfoChanged()"},
              {},
              {}}},
            {"QmlMenu", qml::QmlMenu::staticMetaObject, {"QObject", {}, {}, {}}},
            {"AppMenuOverlay",
             windowing::AppMenuOverlay::staticMetaObject,
             {"QQuickView", {"slot void onOpenRootMenu()", "slot void onCloseRootMenu()"}, {}, {}}},
            {"CursorPosProvider",
             windowing::CursorPosProvider::staticMetaObject,
             {"QObject", {"method QPointF cursorPos()"}, {}, {}}},
            {"NativeScrimOverlay",
             windowing::NativeScrimOverlay::staticMetaObject,
             {"QQuickItem",
              {"signal void colorChanged()", "method void restack()"},
              {"QColor color read write notify colorChanged()"},
              {}}},
            {"QmlView",
             windowing::QmlView::staticMetaObject,
             {"QQuickView",
              {"slot void onQmlReady(QQuickView::Status status)", "slot void onMaximizeWindow()",
               "slot void onMinimizeWindow()", "slot void onNormalizeWindow()", "slot void onRaiseWindow()",
               "slot void onCloseWindow()", "slot void onCloseToSystemTray(int minimizeReason)",
               "slot void onShow(int newState)", "slot void onRootMenuToggled()", "slot void onWebEngineGoForward()",
               "slot void onWebEngineGoBack()", "slot void onReqZoomIn()", "slot void onReqZoomOut()",
               "slot void onReqZoomActual()"},
              {},
              {}}},
            {"QmlWebView",
             windowing::QmlWebView::staticMetaObject,
             {"QObject",
              {"private slot void onPageLoadingStatusChanged(QUrl url, int status, int code)",
               "private slot void onUrlChanged(QUrl url, bool isMainFrame)",
               "private slot void onBeforeBrowse(QString url, bool isMainFrame)",
               "private slot void onTitleChanged(QString title)", "private slot void onPageRequestedClose()"},
              {},
              {}}},
            {"bridgedEnums",
             qml::bridgedEnums::staticMetaObject,
             {"",
              {},
              {},
              {"WindowState (scoped): WindowNoState=0 WindowMinimized=1 WindowMaximized=2 WindowFullScreen=3 "
               "WindowActive=4",
               "ViewType (scoped): SpaWebView=0 AuthWebView=1 ExternalWebView=2 ZelWebView=3 "
               "SpaWebViewWithoutMenu=4 RedirectWebView=5 SpaTamberView=6",
               "DialogType (scoped): Generic=0 Error=1", "TitleTextIconType (scoped): None=0 Warning=1",
               "TitleTextIconColor (scoped): ColorNeutral=0 ColorSystemWarning=1 ColorSystemError=2",
               "SysTrayMinimizedReason (scoped): ClosePressed=0 GameStarted=1 SysTrayIconCreate=2",
               "ShutdownOption (scoped): Shutdown=0 RestartClient=1 RestartClientAndBgs=2 RestartAndApplyUpdate=3 "
               "GoOffline=4",
               "UserStatus (scoped): Online=0 Away=1 Invisible=2"}}},
            {"coreBridgedEnums",
             qml::coreBridgedEnums::staticMetaObject,
             {"",
              {},
              {},
              {"PageLoadingStatus (scoped): Started=0 Stopped=1 Succeeded=2 Failed=3 Unknown=4",
               "WebAction (scoped): Copy=0 Cut=1 Paste=2 SelectAll=3 Undo=4 Redo=5"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Face face = faceOf(c.meta);
        // The menu's enumeration is walked on its own below.
        if (std::string(c.name) == "QmlMenu") face.enumerations.clear();
        // These are expectations rather than assertions, so one run reports each differing part of
        // each class.
        EXPECT_EQ(face.base, c.face.base);
        EXPECT_EQ(face.methods, c.face.methods);
        EXPECT_EQ(face.properties, c.face.properties);
        EXPECT_EQ(face.enumerations, c.face.enumerations);
    }

    const QMetaObject& menu = qml::QmlMenu::staticMetaObject;
    // The lookup below takes the first enumeration past the inherited ones, so exactly one must
    // exist for it to be the right one.
    ASSERT_EQ(menu.enumeratorCount() - menu.enumeratorOffset(), 1);
    const QMetaEnum actions = menu.enumerator(menu.enumeratorOffset());
    EXPECT_STREQ(actions.name(), "MainMenu");
    EXPECT_TRUE(actions.isScoped());
    ASSERT_EQ(actions.keyCount(), 230);
    // Key i must have value i, so the values run from 0 to 229 without gaps or repeats. A key
    // inserted in the middle moves each later one up.
    for (int i = 0; i < actions.keyCount(); ++i) EXPECT_EQ(actions.value(i), i) << actions.key(i);
    const struct {
        int value;
        // Samples spread over the range catch what the count and numbering cannot: adding a key
        // near the start and dropping one at the end still gives 230 keys, but value 110 would
        // then name a different action. The spelling has to match letter for letter, mixed case
        // included.
        const char* key;
    } keys[] = {{0, "SETTINGS"},
                {7, "SIGN_OUT"},
                {40, "ATTRIBUTIONS"},
                {41, "DEBUG_LAUNCH_THORNFALL"},
                {110, "DEBUG_DOWNLOAD_TILEBURST"},
                {140, "DEBUG_GAME_ERROR_PENDINGEULAs"},
                {190, "DEBUG_TOAST_AlWAYS_ON"},
                {229, "DEBUG_UNINSTALL_COM_SERVER"}};
    for (const auto& k : keys) EXPECT_STREQ(actions.valueToKey(k.value), k.key);
}

}  // namespace
