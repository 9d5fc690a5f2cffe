/*
 * Checks what the two browser items, CefQmlItem and CefQmlWindow, offer to QML and how they behave
 * while they have no browser. BrowserItems registers the types and makes an engine, create()
 * builds an item from a small QML document, and helpers read its meta-object into lists that are
 * compared with the expected tables. expectInert() then works an item through its methods and
 * properties by name, as QML would, and watches the recorded asserts. Two smaller parts follow:
 * the accessible factory that registration installs, and the conversion and rounding of zoom
 * factors.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/cefQtUtils/BrowserItemTypes.h>
#include <vel/services/cefQtUtils/CefAccessibleInterface.h>
#include <vel/services/cefQtUtils/CefBrowserItem.h>
#include <vel/services/cefQtUtils/CefQmlItem.h>
#include <vel/services/cefQtUtils/CefQmlWindow.h>

#include <quarn/test/QtGuiApplication.h>

#include <QAccessible>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWebChannel>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;
using vel::services::cefQtUtils::CefBrowserItem;
using vel::services::cefQtUtils::CefQmlItem;
using vel::services::cefQtUtils::CefQmlWindow;

// Why a test with a QML engine skips under ThreadSanitizer.
constexpr const char kQmlLoaderThread[] =
        "QtQml's loader thread hands its allocations to this thread through locks it cannot see";

class BrowserItems : public Quarn::Test::QtGuiTest {
protected:
    // Under ThreadSanitizer the skip comes before the engine: its loader thread starts with it.
    void SetUp() override {
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
        QtGuiTest::SetUp();
        // A local static is initialised once per process, so the types are registered by the first
        // test that gets here and not again by the next.
        static const bool registered = [] {
            vel::services::cefQtUtils::registerBrowserItemTypes();
            return true;
        }();
        (void)registered;
        engine = std::make_unique<QQmlEngine>();
    }
    void TearDown() override { engine.reset(); }

    // An item made by QML from a document importing its module.
    std::unique_ptr<QObject> create(const char* type) {
        QQmlComponent component(engine.get());
        // The module bears the name of its type: "CefQmlItem" gives an import of CefQmlItem 1.0
        // and then an empty CefQmlItem object.
        const std::string text = std::string("import QtQuick 2.0\nimport ") + type + " 1.0\n" + type + " {}\n";
        component.setData(QByteArray::fromStdString(text), QUrl());
        // The caller owns what create() returns, and the object outlives the component. It has to
        // go before the engine does, which holds for locals of a test body, as TearDown() runs
        // after them.
        std::unique_ptr<QObject> object(component.create());
        // A document that fails to compile gives null; the error text is recorded here and the
        // caller still has to check the result.
        EXPECT_TRUE(object) << component.errorString().toStdString();
        return object;
    }

    AssertRecorder asserts;
    // Made once the application is.
    std::unique_ptr<QQmlEngine> engine;
};

struct Member {
    std::string signature;
    QMetaMethod::MethodType type;
    friend bool operator==(const Member&, const Member&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Member.
// A mismatch then reads like goBack()/0 or titleChanged(QString)/1, the number being the method
// type.
void PrintTo(const Member& member, std::ostream* out) { *out << member.signature << '/' << member.type; }

std::vector<Member> ownMethods(const QMetaObject& meta) {
    std::vector<Member> members;
    // Starting at the offset leaves out what the Qt base classes declare, so the list holds just
    // the members of the class itself, in the order of its meta-object.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        EXPECT_EQ(method.access(), QMetaMethod::Public) << method.methodSignature().toStdString();
        // Nothing here may return a value to QML; a method that does fails by name, while the rest
        // is still collected.
        EXPECT_EQ(method.returnType(), QMetaType::Void) << method.methodSignature().toStdString();
        members.push_back({method.methodSignature().toStdString(), method.methodType()});
    }
    return members;
}

struct Property {
    std::string name;
    std::string type;
    bool writable;
    std::string notify;
    friend bool operator==(const Property&, const Property&) = default;
};

void PrintTo(const Property& p, std::ostream* out) {
    *out << p.name << ':' << p.type << (p.writable ? " rw" : " r") << " notify=" << p.notify;
}

// Works like ownMethods(), for properties. An empty notify stands for a property without a change
// signal, which is why the signal is asked for only when there is one.
std::vector<Property> ownProperties(const QMetaObject& meta) {
    std::vector<Property> properties;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        EXPECT_TRUE(property.isDesignable() && property.isScriptable() && property.isStored()) << property.name();
        EXPECT_TRUE(property.isReadable()) << property.name();
        properties.push_back(
                {property.name(), property.typeName(), property.isWritable(),
                 property.hasNotifySignal() ? property.notifySignal().methodSignature().toStdString() : std::string()});
    }
    return properties;
}

constexpr auto S = QMetaMethod::Signal;
// Invokable methods and slots have different types in the meta-object, so turning one of these
// methods into a slot would fail the comparison.
constexpr auto M = QMetaMethod::Method;

// Signatures are in Qt's normalised form, without spaces, const or references; another spelling
// would not compare equal.
const std::vector<Member> kCommonSignals = {
        {"pageRequestedClose()", S},  {"fullScreenRequested(bool)", S},  {"loadingStatusChanged(int,int)", S},
        {"urlChanged(QUrl,bool)", S}, {"beforeBrowse(QString,bool)", S}, {"titleChanged(QString)", S},
        {"zoomFactorChanged()", S},
};
const std::vector<Member> kWindowSignals = {
        {"nativeBrowserShown()", S},    {"toggleMenuByShortcutKeys()", S}, {"zoomInByShortcutKeys()", S},
        {"zoomOutByShortcutKeys()", S}, {"zoomActualByShortcutKeys()", S},
};
// Kept apart from toggleBrowserVisibility(bool) because the window has its resize methods between
// the two, and the comparison depends on order.
const std::vector<Member> kMethodsBeforeResize = {
        {"requestClose()", M}, {"triggerWebAction(int)", M}, {"reload()", M},       {"goBack()", M},
        {"goForward()", M},    {"resetBrowser()", M},        {"requestFocus()", M}, {"updateScreenInfo()", M},
};
// Only zoomFactor has a change signal, so a QML binding to one of the others is not re-evaluated
// by a notification.
const std::vector<Property> kCommonProperties = {
        {"canGoBack", "bool", false, ""},
        {"canGoForward", "bool", false, ""},
        {"url", "QString", true, ""},
        {"language", "QString", true, ""},
        {"zoomFactor", "double", true, "zoomFactorChanged()"},
        {"webChannel", "QWebChannel*", true, ""},
        {"isInBrowserOwnedPopup", "bool", true, ""},
};

// The first vector is taken by value, so the shared tables stay as they are. T is deduced from
// that argument alone when the second is a braced list, so the first must be a real vector.
template <class T>
std::vector<T> join(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(BrowserItems, EachTypeShowsQmlItsMembersInOrder) {
    const auto item = create("CefQmlItem");
    const auto window = create("CefQmlWindow");
    ASSERT_TRUE(item && window);
    ASSERT_NE(qobject_cast<CefQmlItem*>(item.get()), nullptr);
    ASSERT_NE(qobject_cast<CefQmlWindow*>(window.get()), nullptr);

    // Signals come before methods, since moc writes them in that order whatever the order in the
    // class.
    EXPECT_EQ(ownMethods(*item->metaObject()),
              join(join(kCommonSignals, kMethodsBeforeResize), {{"toggleBrowserVisibility(bool)", M}}));
    // resizeCefWindow can be called with or without its bool, and the meta-object lists both
    // signatures as entries of their own.
    EXPECT_EQ(ownMethods(*window->metaObject()),
              join(join(join(kCommonSignals, kWindowSignals), kMethodsBeforeResize),
                   {{"resizeCefWindow(bool)", M}, {"resizeCefWindow()", M}, {"toggleBrowserVisibility(bool)", M}}));
    EXPECT_EQ(ownProperties(*item->metaObject()), join(kCommonProperties, {{"browserWindowlessFps", "int", true, ""}}));
    EXPECT_EQ(ownProperties(*window->metaObject()), join(kCommonProperties, {{"captionBarHeight", "int", true, ""}}));

    for (QObject* object : {item.get(), window.get()}) {
        // Asks for the CefBrowserItem part by name and then by type. Both ways must lead to the
        // same address, which may differ from that of the QObject.
        void* part = object->qt_metacast("CefBrowserItem");
        EXPECT_NE(part, nullptr) << object->metaObject()->className();
        EXPECT_EQ(part, qobject_cast<CefBrowserItem*>(object));
    }
}

// What an item without a browser does: web actions, history and zoom are inert.
template <class Item>
void expectInert(Item& item, const AssertRecorder& asserts) {
    int zoomChanges = 0;
    QObject::connect(&item, &Item::zoomFactorChanged, [&] { ++zoomChanges; });

    // Invoking by name fails if the signature is unknown to the meta-object. Item and caller share
    // a thread, so the call is direct and its asserts are recorded before the next line runs.
    ASSERT_TRUE(QMetaObject::invokeMethod(&item, "triggerWebAction", Q_ARG(int, 3)));
    EXPECT_TRUE(asserts.reports().empty());
    ASSERT_TRUE(QMetaObject::invokeMethod(&item, "triggerWebAction", Q_ARG(int, 6)));
    const auto reports = asserts.reports();
    // The off-screen item checks the action only once it has a browser.
    if (item.mIsWindowed) {
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
        EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
        EXPECT_EQ(reports[0].message, "unhandled case");
    } else {
        EXPECT_TRUE(reports.empty());
    }

    ASSERT_TRUE(QMetaObject::invokeMethod(&item, "goBack"));
    ASSERT_TRUE(QMetaObject::invokeMethod(&item, "goForward"));
    EXPECT_FALSE(QQmlProperty::read(&item, "canGoBack").toBool());
    EXPECT_FALSE(QQmlProperty::read(&item, "canGoForward").toBool());
    EXPECT_EQ(QQmlProperty::read(&item, "zoomFactor").toDouble(), 1.0);
    EXPECT_TRUE(QQmlProperty::write(&item, "zoomFactor", 1.0));
    // The write itself succeeds, but without a browser the new factor is dropped: the property
    // still reads 1.0 and no change is signalled.
    EXPECT_TRUE(QQmlProperty::write(&item, "zoomFactor", 1.5));
    EXPECT_EQ(QQmlProperty::read(&item, "zoomFactor").toDouble(), 1.0);
    EXPECT_EQ(zoomChanges, 0);

    EXPECT_TRUE(QQmlProperty::write(&item, "url", QStringLiteral("https://127.0.0.1/page")));
    // Both keep the address for the browser to come; the windowed one shows its blank page
    // until then. Only the off-screen item filters native events.
    if (item.mIsWindowed) {
        EXPECT_EQ(item.url(), QStringLiteral("about::blank"));
        EXPECT_EQ(item.nativeEventFilter(), nullptr);
    } else {
        EXPECT_EQ(item.url(), QString());
        ASSERT_NE(item.nativeEventFilter(), nullptr);
        // False leaves the event to Qt. The null message shows that the filter does not need its
        // contents while there is no browser.
        EXPECT_FALSE(item.nativeEventFilter()->nativeEvent("xcb_generic_event_t", nullptr, nullptr));
    }

    // The channel property does not keep a channel alive, nor point at a dead one.
    auto channel = std::make_unique<QWebChannel>();
    EXPECT_TRUE(QQmlProperty::write(&item, "webChannel", QVariant::fromValue(channel.get())));
    EXPECT_EQ(item.webChannel(), channel.get());
    // Deleting the channel must turn the property to null by itself, as nobody tells the item.
    channel.reset();
    EXPECT_EQ(item.webChannel(), nullptr);
}

TEST_F(BrowserItems, WithoutABrowserTheyAreInertAndAnUnknownWebActionIsReported) {
    {
        // Both runs go through the same template lines, so the trace is what tells a failure of
        // one item from that of the other.
        SCOPED_TRACE("CefQmlItem");
        const auto object = create("CefQmlItem");
        ASSERT_TRUE(object);
        expectInert(*qobject_cast<CefQmlItem*>(object.get()), asserts);
    }
    // expectInert() starts by expecting no reports, so whatever the first item left must not count
    // against the second.
    asserts.clear();
    {
        SCOPED_TRACE("CefQmlWindow");
        const auto object = create("CefQmlWindow");
        ASSERT_TRUE(object);
        expectInert(*qobject_cast<CefQmlWindow*>(object.get()), asserts);
    }
}

// Unlike BrowserItems, this fixture registers nothing, so the test can look at an item before
// registration.
class OffScreenItemRegistration : public Quarn::Test::QtGuiTest {
protected:
    void SetUp() override {
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
        QtGuiTest::SetUp();
    }
};

// Without a configuration accessibility is on: the item's registration brings its accessible face.
TEST_F(OffScreenItemRegistration, InstallsTheAccessibleFactory) {
    CefQmlItem before;
    // Holds only while the process has no factory for the item yet, because QAccessible keeps
    // factories process-wide. Making an item does not install one.
    EXPECT_EQ(dynamic_cast<vel::services::cefQtUtils::CefAccessibleInterface*>(
                      QAccessible::queryAccessibleInterface(&before)),
              nullptr);
    vel::services::cefQtUtils::registerCefQmlItem();
    // A second item is needed because Qt caches the interface it has made for an object, so asking
    // again for the first could give the old answer.
    CefQmlItem after;
    EXPECT_NE(dynamic_cast<vel::services::cefQtUtils::CefAccessibleInterface*>(
                      QAccessible::queryAccessibleInterface(&after)),
              nullptr);
}

TEST(BrowserZoom, FactorsRoundHalfAwayFromZeroToTwoPlaces) {
    using namespace vel::services::cefQtUtils::detail;
    // The halves are exact in binary, so they do test the rounding: 1.125 becomes 112.5 hundredths
    // and then 113, where rounding to even would give 1.12. For -1.125 the result is -113
    // hundredths, where adding a half and taking the floor would give -112.
    const struct {
        double factor;
        double rounded;
    } cases[] = {
            {1.125, 1.13}, {-1.125, -1.13}, {0.375, 0.38}, {2.344, 2.34}, {0.994, 0.99}, {1.0, 1.0}, {3.0, 3.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(roundZoomFactor(c.factor), c.rounded) << c.factor;
    // A level is a power of 1.2: level 1 gives 1.2, and level -1 gives 1 / 1.2 = 0.8333, rounded
    // to 0.83.
    EXPECT_DOUBLE_EQ(roundZoomFactor(zoomFactorForLevel(1.0)), 1.2);
    EXPECT_DOUBLE_EQ(roundZoomFactor(zoomFactorForLevel(-1.0)), 0.83);
    // 1.44 is 1.2 squared, hence level 2. The tolerance allows for the rounding error of the
    // logarithm, while a factor of 1 must give 0.
    EXPECT_NEAR(zoomLevelForFactor(1.44), 2.0, 1e-12);
    EXPECT_DOUBLE_EQ(zoomLevelForFactor(1.0), 0.0);
}

}  // namespace
