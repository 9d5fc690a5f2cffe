/*
 * Checks how a browser page's accessibility tree reaches Qt: the tests feed JSON tree updates and
 * events into a CefQmlItem and then read the result through QAccessible interfaces, captured Qt
 * events and screen rectangles. The base fixture owns the configuration, window and item, and its
 * derived fixtures add event capture or a recording logger. Tests that need an active
 * accessibility bridge, a scale factor of 2 or a fresh process rerun themselves under a wrapper
 * command, so their SetUp runs in both processes and their body only in the inner one. The
 * handlers, configuration and environment they touch are process-wide and are put back afterwards.
 */
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cefQtUtils/AxRectMapper.h>
#include <vel/services/cefQtUtils/BrowserItemTypes.h>
#include <vel/services/cefQtUtils/CefAccessibleInterface.h>
#include <vel/services/cefQtUtils/CefQmlItem.h>
#include <vel/services/cefUtils/AccessibilityHandler.h>

#include <cef/CefValues.h>
#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/Rerun.h>
#include <quarn/test/Xvfb.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::testing::RecordingLogger;
using vel::foundation::utils::Singleton;
using vel::services::cefQtUtils::AccessibilityActivationListener;
using vel::services::cefQtUtils::AxNodeAccessibleInterface;
using vel::services::cefQtUtils::AxRectMapper;
using vel::services::cefQtUtils::CefAccessibleInterface;
using vel::services::cefQtUtils::CefQmlItem;
using vel::services::cefQtUtils::getEnvVar;
using vel::services::cefUtils::AccessibilityHandler;
using vel::services::cefUtils::AxNodeAttributes;
using vel::services::cefUtils::AxRole;

// The page every test shows: the root web area holds an ignored wrapper whose children Qt sees
// as the root's own. Nodes without state bits need a name to be seen.
constexpr char kPage[] = R"({"ax_tree_id": "T", "updates": [{"root_id": 1, "nodes": [
  {"id": 1, "role": "rootWebArea", "child_ids": [2], "attributes": {"name": "Store"},
   "location": {"x": 0.0, "y": 0.0, "width": 800.0, "height": 600.0}},
  {"id": 2, "role": "genericContainer", "state": ["ignored"], "child_ids": [3, 4, 5, 6, 7, 8, 9, 10]},
  {"id": 3, "role": "button", "state": ["focusable"], "attributes": {"name": "Sign in"},
   "location": {"x": 100.0, "y": 200.0, "width": 50.0, "height": 20.0}},
  {"id": 4, "role": "checkBox", "attributes": {"name": "Remember me", "checkedState": "true"},
   "location": {"x": 300.0, "y": 200.0, "width": 20.0, "height": 20.0}},
  {"id": 5, "role": "toggleButton", "attributes": {"name": "Mute", "checkedState": "true"}},
  {"id": 6, "role": "checkBox", "attributes": {"name": "All", "checkedState": "mixed"}},
  {"id": 7, "role": "textField", "state": ["editable"],
   "attributes": {"value": "abc", "textSelStart": 1, "textSelEnd": 3}},
  {"id": 8, "role": "slider", "attributes": {"name": "Volume", "valueForRange": 0.5}},
  {"id": 9, "role": "table", "attributes": {"name": "Games", "tableRowCount": 3, "tableColumnCount": 4}},
  {"id": 10, "role": "staticText", "attributes": {"name": "Welcome"}}
]}]})";

// Visible indexes under the root.
enum Child { kButton, kCheckBox, kToggle, kMixed, kField, kSlider, kTable, kStaticText, kChildren };

// Sends one message through a new handler over the item's tree. The nodes live in the tree and not
// in the handler, so a later message can update what an earlier one built. The ASSERT leaves only
// this helper: after unreadable JSON the calling test goes on with an unchanged tree.
void feed(CefQmlItem& item, const std::string& json) {
    CefRefPtr<AccessibilityHandler> handler = new AccessibilityHandler(&item.accessibilityTree());
    CefRefPtr<CefValue> value = cefstandin::valueFromJson(json);
    ASSERT_TRUE(value) << json;
    handler->OnAccessibilityTreeChange(value);
}

// A message with a single event and no updates: it refers to a node that tree "T" must already
// hold, and leaves the node's attributes as they were.
std::string events(const std::string& type, int id) {
    return R"({"ax_tree_id": "T", "events": [{"id": )" + std::to_string(id) + R"(, "event_type": ")" + type + R"("}]})";
}

// Qt's accessibility and the items live on this thread only; the fixture's items are made and
// destroyed here.
class CefAccessibility : public Quarn::Test::QtGuiTest {
protected:
    // The order matters: the configuration exists before the item and its interfaces, and the
    // factory is installed before the first query for the item's interface, which is what asks it.
    void SetUp() override {
        QtGuiTest::SetUp();
        config = &Singleton<ConfigSystem>::create();
        vel::services::cefQtUtils::installCefAccessibleFactory();
        window = std::make_unique<QQuickWindow>();
        window->resize(800, 600);
        // The window's content item becomes the parent, so the window would delete this item too;
        // TearDown has to get there first.
        item = new CefQmlItem(window->contentItem());
        item->setSize(QSizeF(800, 600));
    }
    void TearDown() override {
        // Before the window: once the window is gone, its content item has deleted its children
        // and this pointer would dangle. The configuration goes last, when neither item nor window
        // is left to read it.
        delete item;
        window.reset();
        Singleton<ConfigSystem>::destroy();
    }

    // The first query makes the interface, and Qt hands the same one back until it is deleted.
    QAccessibleInterface* itemInterface() const { return QAccessible::queryAccessibleInterface(item); }
    // Null until a page has been fed. node() goes through this pointer unchecked, so a test must
    // call feed before it uses node().
    QAccessibleInterface* root() const { return itemInterface()->child(0); }
    QAccessibleInterface* node(Child index) const { return root()->child(index); }

    // Borrowed from the singleton, which TearDown destroys.
    ConfigSystem* config = nullptr;
    std::unique_ptr<QQuickWindow> window;
    CefQmlItem* item = nullptr;
};

// Follows the item's interface from an item without a tree to one with a page. The checks before
// the feed matter as much as those after it: the interface is made while there is nothing to show,
// and the same object must then pick up the tree.
TEST_F(CefAccessibility, ItemInterfaceIsAClientWhoseOnlyChildIsTheRootNode) {
    QAccessibleInterface* iface = itemInterface();
    ASSERT_NE(dynamic_cast<CefAccessibleInterface*>(iface), nullptr);
    EXPECT_EQ(iface->role(), QAccessible::Client);
    EXPECT_TRUE(iface->rect().isNull());
    EXPECT_TRUE(iface->text(QAccessible::Name).isEmpty());
    EXPECT_EQ(iface->state(), QAccessible::State());
    EXPECT_EQ(iface->interface_cast(QAccessible::TextInterface), nullptr);
    // No tree yet.
    EXPECT_EQ(iface->childCount(), 0);
    // Without a tree even index 0 has no child, in step with a count of 0.
    EXPECT_EQ(iface->child(0), nullptr);
    EXPECT_EQ(iface->focusChild(), iface);

    feed(*item, kPage);
    ASSERT_EQ(iface->childCount(), 1);
    QAccessibleInterface* rootNode = iface->child(0);
    ASSERT_NE(rootNode, nullptr);
    EXPECT_EQ(iface->child(1), nullptr);
    EXPECT_EQ(iface->child(-1), nullptr);
    EXPECT_EQ(rootNode->role(), QAccessible::WebDocument);
    // The page names its root "Store", yet the root's interface gives Qt no name.
    EXPECT_TRUE(rootNode->text(QAccessible::Name).isEmpty());
    EXPECT_EQ(rootNode->parent(), iface);
    EXPECT_EQ(iface->indexOfChild(rootNode), 0);
    EXPECT_EQ(iface->indexOfChild(nullptr), -1);
    EXPECT_EQ(iface->indexOfChild(iface), -1);
    // No focused node: the item answers for itself.
    EXPECT_EQ(iface->focusChild(), iface);
    // The same interface and id on every query.
    EXPECT_EQ(iface->child(0), rootNode);
    EXPECT_EQ(QAccessible::accessibleInterface(QAccessible::uniqueId(rootNode)), rootNode);
}

// Compares each visible node with a table of its expected role and check-related state bits.
TEST_F(CefAccessibility, NodesShowRolesStatesAndNames) {
    feed(*item, kPage);
    // Eight children, the nodes 3 to 10. The ignored node 2 is the root's direct child in the page
    // but is neither counted nor shown.
    ASSERT_EQ(root()->childCount(), kChildren);

    struct Case {
        Child child;
        QAccessible::Role role;
        bool checkable, checked, pressed, mixed;
    };
    // The same checkedState "true" reads differently by role: the check box (node 4) is checked,
    // while the toggle button (node 5) is pressed and not checked. "mixed" (node 6) sets neither
    // of them, only the mixed bit. Nodes without the attribute are not even checkable.
    const Case cases[] = {
            {kButton, QAccessible::Button, false, false, false, false},
            {kCheckBox, QAccessible::CheckBox, true, true, false, false},
            {kToggle, QAccessible::Button, true, false, true, false},
            {kMixed, QAccessible::CheckBox, true, false, false, true},
            {kField, QAccessible::EditableText, false, false, false, false},
            {kSlider, QAccessible::Slider, false, false, false, false},
            {kTable, QAccessible::Table, false, false, false, false},
            {kStaticText, QAccessible::StaticText, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child);
        QAccessibleInterface* iface = node(c.child);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->role(), c.role);
        const QAccessible::State state = iface->state();
        EXPECT_EQ(bool(state.checkable), c.checkable);
        EXPECT_EQ(bool(state.checked), c.checked);
        EXPECT_EQ(bool(state.pressed), c.pressed);
        EXPECT_EQ(bool(state.checkStateMixed), c.mixed);
        EXPECT_FALSE(state.offscreen);
        // Past the ignored wrapper, straight under the root.
        EXPECT_EQ(iface->parent(), root());
    }
    EXPECT_EQ(node(kButton)->text(QAccessible::Name), "Sign in");
    EXPECT_TRUE(node(kButton)->state().focusable);
    EXPECT_EQ(node(kField)->text(QAccessible::Value), "abc");
    EXPECT_TRUE(node(kField)->text(QAccessible::Help).isEmpty());
    EXPECT_EQ(node(kStaticText)->text(QAccessible::Name), "Welcome");
}

// Asks nodes for optional interfaces. Both answers count: a node that fits gets a working
// interface, and one that does not gets null, by which Qt clients tell what a node can do.
TEST_F(CefAccessibility, NodesOfferTheInterfacesTheirRoleAndStateCallFor) {
    feed(*item, kPage);

    auto* text = static_cast<QAccessibleTextInterface*>(node(kField)->interface_cast(QAccessible::TextInterface));
    ASSERT_NE(text, nullptr);
    // The start value -1 is not an expected result, so the checks below show that selection()
    // wrote both numbers.
    int start = -1;
    int end = -1;
    text->selection(0, &start, &end);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 3);
    // There is one selection, index 0. Any values left from it, 1 and 3, must be overwritten with
    // 0 here and not left standing.
    text->selection(1, &start, &end);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(text->selectionCount(), 1);
    // The cursor is at the selection's start, 1, and not at its end, 3.
    EXPECT_EQ(text->cursorPosition(), 1);
    // The end offset is exclusive: 0 to 2 of "abc" is "ab".
    EXPECT_EQ(text->text(0, 2), "ab");
    EXPECT_EQ(text->characterCount(), 3);
    EXPECT_EQ(node(kStaticText)->interface_cast(QAccessible::TextInterface), nullptr);

    auto* value = static_cast<QAccessibleValueInterface*>(node(kSlider)->interface_cast(QAccessible::ValueInterface));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->currentValue().userType(), QMetaType::Float);
    EXPECT_FLOAT_EQ(value->currentValue().toFloat(), 0.5f);
    // The slider gives a current value but no maximum, which must show as an invalid QVariant and
    // not as a number.
    EXPECT_FALSE(value->maximumValue().isValid());
    EXPECT_EQ(node(kButton)->interface_cast(QAccessible::ValueInterface), nullptr);

    auto* table = static_cast<QAccessibleTableInterface*>(node(kTable)->interface_cast(QAccessible::TableInterface));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->columnCount(), 4);
    // The 3 by 4 size comes from the table's attributes alone. The node has no cells beneath it,
    // so a position inside that size still yields null.
    EXPECT_EQ(table->cellAt(0, 0), nullptr);
    EXPECT_EQ(node(kTable)->interface_cast(QAccessible::TableCellInterface), nullptr);

    auto* action =
            static_cast<QAccessibleActionInterface*>(node(kButton)->interface_cast(QAccessible::ActionInterface));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->actionNames(), QStringList{QAccessibleActionInterface::setFocusAction()});
    const QAccessible::State before = node(kButton)->state();
    // The action is offered because the button is focusable, but carrying it out leaves the node's
    // state unchanged.
    action->doAction(QAccessibleActionInterface::setFocusAction());
    EXPECT_EQ(node(kButton)->state(), before);
    // Not focusable: no action interface at all.
    EXPECT_EQ(node(kCheckBox)->interface_cast(QAccessible::ActionInterface), nullptr);
    EXPECT_EQ(node(kField)->interface_cast(QAccessible::EditableTextInterface), nullptr);
}

// child() and indexOfChild() must be each other's inverse, and whatever is not a direct child has
// to come back as null or -1.
TEST_F(CefAccessibility, ChildIndexesAgreeAndStayWithinTheirItem) {
    feed(*item, kPage);
    QAccessibleInterface* rootNode = root();
    for (int i = 0; i < rootNode->childCount(); ++i) {
        EXPECT_EQ(rootNode->indexOfChild(rootNode->child(i)), i);
    }
    // kChildren is 8, one past the last valid index, 7.
    EXPECT_EQ(rootNode->child(kChildren), nullptr);
    EXPECT_EQ(rootNode->child(-1), nullptr);
    EXPECT_EQ(rootNode->indexOfChild(nullptr), -1);
    EXPECT_EQ(rootNode->indexOfChild(itemInterface()), -1);
    // A node is not its own child.
    EXPECT_EQ(rootNode->indexOfChild(rootNode), -1);

    // A second item with the same page: its nodes carry the same ids but are not ours.
    auto* other = new CefQmlItem(window->contentItem());
    feed(*other, kPage);
    // Node 3 of the second item. Equal ids in the page must not make the two buttons equal, or a
    // search by id would find the wrong item's node.
    QAccessibleInterface* otherButton = QAccessible::queryAccessibleInterface(other)->child(0)->child(kButton);
    ASSERT_NE(otherButton, nullptr);
    EXPECT_NE(otherButton, node(kButton));
    EXPECT_EQ(rootNode->indexOfChild(otherButton), -1);
    delete other;
}

// Looks the button up in two ways, by the tree's focus and by a point on the screen, from the
// item, the root and the node itself.
TEST_F(CefAccessibility, FocusAndHitTestsFindTheNode) {
    feed(*item, kPage);
    // Carries tree data only. The nodes of the first message stay, and node 3, the button, becomes
    // the focused one.
    feed(*item, R"({"ax_tree_id": "T", "updates": [{"has_tree_data": true,
                    "tree_data": {"tree_id": "T", "focus_id": 3, "focused_tree_id": "T"}}]})");
    QAccessibleInterface* button = node(kButton);
    EXPECT_EQ(itemInterface()->focusChild(), button);
    EXPECT_EQ(root()->focusChild(), button);
    EXPECT_EQ(button->focusChild(), button);
    EXPECT_TRUE(button->state().focused);
    EXPECT_FALSE(node(kCheckBox)->state().focused);
    // The focus is neither on the check box nor below it, so it has nothing to answer; the item,
    // by contrast, falls back to itself when no node is focused.
    EXPECT_EQ(node(kCheckBox)->focusChild(), nullptr);

    const QRect buttonRect = button->rect();
    ASSERT_FALSE(buttonRect.isNull());
    EXPECT_EQ(root()->childAt(buttonRect.left(), buttonRect.top()), button);
    // QRect's right() is left() + width() - 1, so both corners still lie on the button. For a
    // button 50 wide starting at 100, right() is 149, and the point at 150 below is already
    // outside.
    EXPECT_EQ(root()->childAt(buttonRect.right(), buttonRect.bottom()), button);
    // Right beside the button there is no other child, and the root does not answer with itself.
    EXPECT_EQ(root()->childAt(buttonRect.right() + 1, buttonRect.bottom()), nullptr);
}

// What a test needs of one Qt event, copied out because the event is not kept after the handler
// returns. The fields from changed to value are filled only for the event type they belong to. A
// cursor of -1 and a position of 0 mean that nothing was written: the tests expect 1 and -1 there.
struct Captured {
    QAccessible::Event type = QAccessible::InvalidEvent;
    QAccessible::Id id = 0;
    QAccessible::State changed;
    int start = 0;
    int end = 0;
    int cursor = -1;
    int position = 0;
    QVariant value;
    // That the target could be looked up by its id when the event went out.
    bool registered = false;
};
// Global because Qt takes the update handler as a plain function pointer, which cannot carry a
// reference to the fixture. The fixture's SetUp empties it, so that counts start at zero.
std::vector<Captured> gCaptured;

// Only events about page nodes: Qt's bridge sends its own about windows.
void capture(QAccessibleEvent* event) {
    if (dynamic_cast<AxNodeAccessibleInterface*>(event->accessibleInterface()) == nullptr) return;
    Captured c;
    c.type = event->type();
    c.id = event->uniqueId();
    c.registered = QAccessible::accessibleInterface(event->uniqueId()) != nullptr;
    if (event->type() == QAccessible::StateChanged) {
        // The type decides which subclass the event is, so each cast here must stay under the
        // check of its own type.
        c.changed = static_cast<QAccessibleStateChangeEvent*>(event)->changedStates();
    } else if (event->type() == QAccessible::TextSelectionChanged) {
        c.start = static_cast<QAccessibleTextSelectionEvent*>(event)->selectionStart();
        c.end = static_cast<QAccessibleTextSelectionEvent*>(event)->selectionEnd();
    } else if (event->type() == QAccessible::TextCaretMoved) {
        c.cursor = static_cast<QAccessibleTextCursorEvent*>(event)->cursorPosition();
    } else if (event->type() == QAccessible::TextUpdated) {
        c.position = static_cast<QAccessibleTextUpdateEvent*>(event)->changePosition();
    } else if (event->type() == QAccessible::ValueChanged) {
        c.value = static_cast<QAccessibleValueChangeEvent*>(event)->value();
    }
    gCaptured.push_back(c);
}

// Why the tests that run on Xvfb skip under ThreadSanitizer.
constexpr char kXcbThreads[] = "on Xvfb, Qt's X event reader and bus threads hand it data through locks it cannot see";

// Qt hands accessibility events on only while a platform bridge is active, and the offscreen
// platform has none: the test reruns itself on Xvfb inside a session bus with the accessibility
// bus launcher, where Qt's AT-SPI bridge comes on without a screen reader.
std::string busLauncher() {
    // The first path that exists wins; distributions install the launcher in different folders.
    for (const char* path : {"/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"}) {
        if (std::filesystem::exists(path)) return path;
    }
    // Empty makes UNDER_ACCESSIBILITY_BUS skip the test and not fail it.
    return {};
}

// The launcher's socket lies in the runtime folder (else in ~/.cache, shared by every test that
// runs at the same time): each run gets its own.
std::vector<std::string> accessibilityBusWrapper(const std::string& launcher, const std::string& runtimeDir) {
    // The launcher's name is on the bus before Qt asks it for the accessibility bus.
    const std::string script =
            "\"$0\" --launch-immediately & n=0; "
            "until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus | grep -q true; do "
            "n=$((n+1)); [ $n -lt 1200 ] || exit 3; sleep 0.05; done; exec \"$@\"";
    // With "sh -c script", the word after the script becomes $0, here the launcher, and whatever
    // follows becomes "$@", here the Xvfb wrapper and the command to rerun. The script polls up to
    // 1200 times with 0.05 s between tries, so at least 60 s, and then gives up with status 3. The
    // final exec replaces the shell, so the rerun's exit status is passed straight on.
    std::vector<std::string> wrapper{
            "env", "XDG_RUNTIME_DIR=" + runtimeDir, "dbus-run-session", "--", "sh", "-c", script, launcher};
    std::vector<std::string> xvfb = Quarn::Test::xvfbWrapper();
    // Goes in behind the wrapper's first word, which has to stay in front as the command to run.
    xvfb.insert(xvfb.begin() + 1, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    wrapper.insert(wrapper.end(), xvfb.begin(), xvfb.end());
    return wrapper;
}

// Has to be the first statement of a test body. In the outer process it checks the tools, starts
// the rerun and returns from the test, so nothing below it runs there; in the rerun it does
// nothing and the body goes on. It contains return and skip statements, so it works only in a
// function that returns void. The runtime folder is a local variable and therefore lives until the
// rerun statement is done.
#define UNDER_ACCESSIBILITY_BUS()                                                                  \
    do {                                                                                           \
        if (!::Quarn::Test::InRerun()) {                                                           \
            QUARN_REQUIRE_TOOL("xvfb-run");                                                        \
            QUARN_REQUIRE_TOOL("dbus-run-session");                                                \
            QUARN_REQUIRE_TOOL("dbus-send");                                                       \
            const std::string launcher = busLauncher();                                            \
            if (launcher.empty()) GTEST_SKIP() << "no at-spi-bus-launcher (package at-spi2-core)"; \
            const ::Quarn::Test::TempDir runtimeDir("a11y-runtime");                               \
            QUARN_RERUN_THROUGH(accessibilityBusWrapper(launcher, runtimeDir.path()));             \
            return;                                                                                \
        }                                                                                          \
    } while (0)

// Adds a captured event stream to the base fixture. Its SetUp also runs in the outer process,
// where no bridge exists, so it waits for one only in the rerun.
class CefAccessibilityEvents : public CefAccessibility {
protected:
    void SetUp() override {
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kXcbThreads);
        CefAccessibility::SetUp();
        if (Quarn::Test::InRerun()) {
            // The bridge turns on once it has reached the accessibility bus.
            const QDeadlineTimer deadline(60000);
            // The bridge is switched on by messages that arrive through the event loop, so
            // sleeping alone would never see it. Each pass handles events for up to 50 ms, and the
            // wait gives up after 60 s.
            while (!QAccessible::isActive() && !deadline.hasExpired()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            }
            ASSERT_TRUE(QAccessible::isActive());
        }
        gCaptured.clear();
        // Installed before the page is fed. The tests expect exact numbers of events, so loading a
        // page must not send any about its nodes.
        previous = QAccessible::installUpdateHandler(capture);
        feed(*item, kPage);
        // Called for its effect: it makes the item's interface, the parent of the page's nodes. No
        // node is asked for, so the nodes have no interfaces of their own when the test begins.
        itemInterface();
    }
    void TearDown() override {
        // Before the base fixture deletes the item, so that events sent during its destruction no
        // longer reach capture.
        QAccessible::installUpdateHandler(previous);
        CefAccessibility::TearDown();
    }

    // The handler that capture replaced, to be put back in TearDown.
    QAccessible::UpdateHandler previous = nullptr;
};

// A focus event can arrive for a node whose interface was never requested. The interface must be
// made and registered before the Qt event goes out, because a client looks the node up by the id
// in the event.
TEST_F(CefAccessibilityEvents, FocusOnANodeQtNeverAskedForRegistersItFirst) {
    UNDER_ACCESSIBILITY_BUS();
    auto* button = item->accessibilityTree().rootTree()->findNode(3);
    ASSERT_NE(button, nullptr);
    // Proves the starting point: without this check an interface made earlier would let the test
    // pass for the wrong reason.
    ASSERT_EQ(button->accessibleInterface, nullptr);
    feed(*item, events("focus", 3));
    ASSERT_NE(button->accessibleInterface, nullptr);
    ASSERT_EQ(gCaptured.size(), 1u);
    EXPECT_EQ(gCaptured[0].type, QAccessible::Focus);
    EXPECT_EQ(gCaptured[0].id, button->accessibleInterface->id());
    EXPECT_NE(gCaptured[0].id, 0u);
    EXPECT_TRUE(gCaptured[0].registered);
}

// Sends browser events of several kinds and compares the Qt events in the order sent. The total is
// checked first, so an event too many fails the test before any index is used.
TEST_F(CefAccessibilityEvents, BrowserEventsBecomeQtEvents) {
    UNDER_ACCESSIBILITY_BUS();
    feed(*item, events("textSelectionChanged", 7));
    feed(*item, events("checkedStateChanged", 4));
    feed(*item, events("valueChanged", 8));
    feed(*item, events("textChanged", 7));
    // Not passed on: other types, and a selection change of a node without text.
    feed(*item, events("hover", 3));
    // Node 10 is static text, which offers no text interface and so has no selection to report.
    feed(*item, events("textSelectionChanged", 10));
    ASSERT_EQ(gCaptured.size(), 4u);

    EXPECT_EQ(gCaptured[0].type, QAccessible::TextSelectionChanged);
    EXPECT_EQ(gCaptured[0].start, 1);
    EXPECT_EQ(gCaptured[0].end, 3);
    EXPECT_EQ(gCaptured[0].id, QAccessible::uniqueId(node(kField)));

    // The event lists the fields that changed, not the node's full state: the check box is
    // checkable too, but only checked may be set here.
    QAccessible::State onlyChecked;
    onlyChecked.checked = true;
    EXPECT_EQ(gCaptured[1].type, QAccessible::StateChanged);
    EXPECT_EQ(gCaptured[1].changed, onlyChecked);

    EXPECT_EQ(gCaptured[2].type, QAccessible::ValueChanged);
    EXPECT_FLOAT_EQ(gCaptured[2].value.toFloat(), 0.5f);

    EXPECT_EQ(gCaptured[3].type, QAccessible::TextUpdated);
    // The update names no place in the text: -1 stands where an offset would be.
    EXPECT_EQ(gCaptured[3].position, -1);

    // A collapsed selection moves the cursor instead.
    gCaptured.clear();
    // The update leaves textSelStart out, so it stays at 1; with textSelEnd now 1 as well, the
    // selection runs from 1 to 1 and is empty. The update and the event share a message, and the
    // event must already see the new end.
    feed(*item, R"({"ax_tree_id": "T", "updates": [{"nodes": [{"id": 7, "attributes": {"textSelEnd": 1}}]}],
                    "events": [{"id": 7, "event_type": "textSelectionChanged"}]})");
    ASSERT_EQ(gCaptured.size(), 1u);
    EXPECT_EQ(gCaptured[0].type, QAccessible::TextCaretMoved);
    EXPECT_EQ(gCaptured[0].cursor, 1);
}

// Node interfaces belong to the tree's nodes and not to the item's interface. Pointers to them
// must stay usable when that interface goes away, with answers that are empty until a new one
// exists.
TEST_F(CefAccessibility, NodeInterfacesOutliveTheItemInterfaceSafely) {
    feed(*item, kPage);
    QAccessibleInterface* rootNode = root();
    QAccessibleInterface* button = node(kButton);
    // The rectangle is real at first, so the null ones further down have a cause.
    ASSERT_FALSE(button->rect().isNull());

    // Qt may drop the item's interface whenever it likes; node rectangles then have no mapper.
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(itemInterface()));
    EXPECT_EQ(item->accessibilityTree().accessibleRoot(), nullptr);
    EXPECT_TRUE(button->rect().isNull());
    // The root's parent was the deleted interface; it must read as null and not as a stale
    // pointer.
    EXPECT_EQ(rootNode->parent(), nullptr);

    // A new item interface takes over.
    QAccessibleInterface* again = itemInterface();
    // The tree points to the new interface, and through it the old button pointer gets its
    // rectangle back without being fetched again.
    EXPECT_EQ(item->accessibilityTree().accessibleRoot(), dynamic_cast<CefAccessibleInterface*>(again));
    EXPECT_FALSE(button->rect().isNull());

    // Out of the window: no screen to place it on.
    item->setParentItem(nullptr);
    EXPECT_TRUE(button->rect().isNull());
}

// When an update drops nodes from the tree, their interfaces must leave Qt's registry as well. The
// test keeps ids and not pointers, since the interfaces behind the pointers are gone after the
// update.
TEST_F(CefAccessibility, RemovedNodesTakeTheirInterfacesWithThem) {
    feed(*item, kPage);
    const QAccessible::Id buttonId = QAccessible::uniqueId(node(kButton));
    const QAccessible::Id fieldId = QAccessible::uniqueId(node(kField));
    // Node 2 keeps only child 4, so node 3 (the button) and nodes 5 to 10 are removed, and the
    // root is left with the check box alone.
    feed(*item, R"({"ax_tree_id": "T", "updates": [{"nodes": [{"id": 2, "child_ids": [4]}]}]})");
    EXPECT_EQ(QAccessible::accessibleInterface(buttonId), nullptr);
    EXPECT_EQ(QAccessible::accessibleInterface(fieldId), nullptr);
    EXPECT_EQ(root()->childCount(), 1);
}

// The factory is asked about every kind of object, so it has to leave an ordinary item and the
// window itself to others.
TEST_F(CefAccessibility, FactoryAnswersOnlyForTheBrowserItem) {
    // A local item, destroyed at the end of the test body and so before TearDown resets the
    // window.
    QQuickItem plain(window->contentItem());
    EXPECT_EQ(dynamic_cast<CefAccessibleInterface*>(QAccessible::queryAccessibleInterface(&plain)), nullptr);
    EXPECT_EQ(dynamic_cast<CefAccessibleInterface*>(QAccessible::queryAccessibleInterface(window.get())), nullptr);
}

// Each listener reports the first activation once, however often accessibility is switched
// afterwards, and the two do not use up each other's event.
TEST_F(CefAccessibility, ActivationFiresOncePerListener) {
    AccessibilityActivationListener first;
    AccessibilityActivationListener second;
    int firstFired = 0;
    int secondFired = 0;
    first.onActivated().addListener({[&] { ++firstFired; }, vel::foundation::Event<>::nextId(), {}});
    second.onActivated().addListener({[&] { ++secondFired; }, vel::foundation::Event<>::nextId(), {}});
    EXPECT_FALSE(first.isActivated());

    // Starts from a known state, whatever was active before, and shows that switching off does not
    // count as an activation.
    QAccessible::setActive(false);
    EXPECT_EQ(firstFired, 0);
    // On, off and on again: two activations, but one call for each listener.
    QAccessible::setActive(true);
    QAccessible::setActive(false);
    QAccessible::setActive(true);
    EXPECT_EQ(firstFired, 1);
    EXPECT_EQ(secondFired, 1);
    EXPECT_TRUE(first.isActivated());
}

// Goes from the browser's role name through axRoleFromString to the Qt role, so a wrong entry in
// either conversion fails here. The failing name is printed with the check.
TEST(CefAccessibleRoles, RolesMapByTheirGroupAndUnknownsToNoRole) {
    using vel::services::cefQtUtils::toQAccessibleRole;
    const std::vector<std::pair<const char*, QAccessible::Role>> cases = {
            {"unknown", QAccessible::NoRole},
            {"none", QAccessible::NoRole},
            {"abbr", QAccessible::StaticText},
            {"window", QAccessible::Window},
            {"alertDialog", QAccessible::AlertMessage},
            {"menuListPopup", QAccessible::PopupMenu},
            {"titleBar", QAccessible::Document},
            {"tabPanel", QAccessible::Pane},
            {"radioGroup", QAccessible::Grouping},
            {"docGlossref", QAccessible::Link},
            {"listGrid", QAccessible::List},
            {"listBoxOption", QAccessible::ListItem},
            {"treeGrid", QAccessible::Tree},
            {"switch", QAccessible::Button},
            {"listBox", QAccessible::ComboBox},
            {"inputTime", QAccessible::SpinBox},
            {"timer", QAccessible::Clock},
            {"iframe", QAccessible::WebDocument},
            {"webView", QAccessible::WebDocument},
            {"genericContainer", QAccessible::Section},
            {"tableHeaderContainer", QAccessible::Section},
            {"docPageFooter", QAccessible::Footer},
            {"figcaption", QAccessible::Heading},
            {"complementary", QAccessible::ComplementaryContent},
            {"mathMLTableCell", QAccessible::Cell},
            {"colorWell", QAccessible::ColorChooser},
    };
    for (const auto& [name, role] : cases) {
        EXPECT_EQ(toQAccessibleRole(vel::services::cefUtils::axRoleFromString(name)), role) << name;
    }
    EXPECT_EQ(toQAccessibleRole(AxRole::Window), QAccessible::Window);
    // Numbers cast straight to the enum, one of them negative: the mapping must answer NoRole for
    // a value it does not know.
    EXPECT_EQ(toQAccessibleRole(static_cast<AxRole>(210)), QAccessible::NoRole);
    EXPECT_EQ(toQAccessibleRole(static_cast<AxRole>(-1)), QAccessible::NoRole);
}

// Checks how single attributes turn into Qt state fields, and then how state bits and the two
// flags combine.
TEST(CefAccessibleStates, AttributesSetTheirStateFields) {
    using vel::services::cefQtUtils::toQAccessibleState;
    using vel::services::cefUtils::AxBoolAttribute;
    using vel::services::cefUtils::AxIntAttribute;
    // set writes one attribute into an empty set; holds tests the resulting state, including the
    // fields that must stay clear.
    struct Case {
        const char* name;
        std::function<void(AxNodeAttributes&)> set;
        std::function<bool(const QAccessible::State&)> holds;
    };
    // Being present can matter as much as the value: a Selected of false still makes the node
    // selectable, and a CheckedState of 1 makes it checkable without checking it. Haspopup counts
    // from 1 to 6, so the cases 0, 1, 6 and 7 sit on both sides of each limit.
    const std::vector<Case> cases = {
            {"disabled", [](auto& a) { a.setInt(AxIntAttribute::Restriction, 2); },
             [](const auto& s) { return s.disabled && !s.readOnly; }},
            {"readOnly", [](auto& a) { a.setInt(AxIntAttribute::Restriction, 1); },
             [](const auto& s) { return s.readOnly && !s.disabled; }},
            {"selected false", [](auto& a) { a.setBool(AxBoolAttribute::Selected, false); },
             [](const auto& s) { return s.selectable && !s.selected; }},
            {"selected true", [](auto& a) { a.setBool(AxBoolAttribute::Selected, true); },
             [](const auto& s) { return s.selectable && s.selected; }},
            {"busy false", [](auto& a) { a.setBool(AxBoolAttribute::Busy, false); },
             [](const auto& s) { return !s.busy; }},
            {"modal", [](auto& a) { a.setBool(AxBoolAttribute::Modal, true); }, [](const auto& s) { return s.modal; }},
            {"checked false", [](auto& a) { a.setInt(AxIntAttribute::CheckedState, 1); },
             [](const auto& s) { return s.checkable && !s.checked && !s.pressed; }},
            {"popup 0", [](auto& a) { a.setInt(AxIntAttribute::Haspopup, 0); },
             [](const auto& s) { return !s.hasPopup; }},
            {"popup 1", [](auto& a) { a.setInt(AxIntAttribute::Haspopup, 1); },
             [](const auto& s) { return s.hasPopup; }},
            {"popup 6", [](auto& a) { a.setInt(AxIntAttribute::Haspopup, 6); },
             [](const auto& s) { return s.hasPopup; }},
            {"popup 7", [](auto& a) { a.setInt(AxIntAttribute::Haspopup, 7); },
             [](const auto& s) { return !s.hasPopup; }},
    };
    for (const Case& c : cases) {
        AxNodeAttributes attributes;
        c.set(attributes);
        // No state bits and both flags off, so whatever is set comes from the attribute or the
        // role.
        EXPECT_TRUE(c.holds(toQAccessibleState(0, AxRole::Button, attributes, false, false))) << c.name;
    }

    using vel::services::cefUtils::AxState;
    // Protected becomes passwordEdit and Visited becomes traversed. Required and Hovered have no
    // counterpart in the expected state, and comparing whole states shows that they set nothing.
    const uint32_t bits = static_cast<uint32_t>(AxState::Protected) | static_cast<uint32_t>(AxState::Visited) |
                          static_cast<uint32_t>(AxState::Required) | static_cast<uint32_t>(AxState::Hovered);
    // The last two arguments are what sets offscreen and focused.
    const QAccessible::State s = toQAccessibleState(bits, AxRole::TextField, AxNodeAttributes(), true, true);
    QAccessible::State expected;
    expected.passwordEdit = true;
    expected.traversed = true;
    expected.offscreen = true;
    expected.focused = true;
    EXPECT_EQ(s, expected);
}

}  // namespace

namespace {

// Rectangles at a device pixel ratio of 2: Qt takes the scale factor only when its application
// starts, so each test reruns itself on Xvfb with it.
#define UNDER_SCALE_FACTOR_TWO()                                             \
    do {                                                                     \
        if (!::Quarn::Test::InRerun()) {                                     \
            QUARN_REQUIRE_TOOL("xvfb-run");                                  \
            std::vector<std::string> wrapper = ::Quarn::Test::xvfbWrapper(); \
            wrapper.insert(wrapper.begin() + 1, "QT_SCALE_FACTOR=2");        \
            QUARN_RERUN_THROUGH(wrapper);                                    \
            return;                                                          \
        }                                                                    \
        ASSERT_EQ(window->devicePixelRatio(), 2.0);                          \
    } while (0)

// Has a say in the mapper's shift decision. The environment belongs to the whole process, so the
// fixture clears the variable before and after each test.
constexpr char kVariable[] = "QUARN_APP_SD_CEF_VK_WORKAROUND_DISABLED";

// Fixture for rectangles on the screen. It puts the item off the window's origin and records log
// lines, since reading the variable can log.
class CefAccessibleRects : public CefAccessibility {
protected:
    void SetUp() override {
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kXcbThreads);
        CefAccessibility::SetUp();
        logger = &Singleton<vel::ILogger>::createDerived<RecordingLogger>();
        // Away from (0, 0), so that a mapping that forgot the item's own position would give a
        // wrong rectangle.
        item->setPosition(QPointF(30, 20));
        unsetenv(kVariable);
    }
    void TearDown() override {
        unsetenv(kVariable);
        Singleton<vel::ILogger>::destroy();
        CefAccessibility::TearDown();
    }

    // The button's bounds: (100, 200) device pixels, 50 x 20.
    QRect buttonRect(const AxRectMapper& mapper) const { return mapper.mapToScreen(100, 200, 50, 20); }
    // The expected rectangle without a shift, worked out apart from the mapper: at a ratio of 2,
    // (100, 200) becomes (50, 100) in the item and 50 x 20 becomes 25 x 10.
    QRect unshifted() const { return QRect(item->mapToGlobal(QPointF(50, 100)).toPoint(), QSize(25, 10)); }

    // Borrowed from the logger singleton, which TearDown destroys.
    RecordingLogger* logger = nullptr;
};

// Checks the conversion from device pixels to Qt's screen coordinates, first through a node and
// then on the mapper directly with odd numbers that expose the rounding.
TEST_F(CefAccessibleRects, DevicePixelsMapThroughTheItemAndRoundAsQtDoes) {
    UNDER_SCALE_FACTOR_TWO();
    feed(*item, kPage);
    // Through the node's interface, as Qt sees it.
    EXPECT_EQ(node(kButton)->rect(), unshifted());
    EXPECT_EQ(node(kButton)->rect().size(), QSize(25, 10));

    const AxRectMapper mapper(item);
    const QPointF origin = item->mapToGlobal(QPointF(0, 0));
    // The sums below use whole pixels. A fractional origin would mix its own rounding into them,
    // so the test insists on a whole one.
    ASSERT_EQ(origin, origin.toPoint());
    const QPoint o = origin.toPoint();
    // Halves: 2.5 rounds up to 3, -2.5 up to -2; the right and bottom edges lie one pixel in.
    EXPECT_EQ(mapper.mapToScreen(5, 5, 10, 10), QRect(o + QPoint(3, 3), o + QPoint(7, 7)));
    // The far edge is -5 + 10 = 5, halved to 2.5 and rounded to 3; one pixel in gives 2.
    EXPECT_EQ(mapper.mapToScreen(-5, -5, 10, 10), QRect(o + QPoint(-2, -2), o + QPoint(2, 2)));
    // The near edge 0.5 rounds to 1. The far edge 1.5 rounds to 2 and lies one pixel in, at 1,
    // which leaves a rectangle of a single pixel.
    EXPECT_EQ(mapper.mapToScreen(1, 1, 2, 2), QRect(o + QPoint(1, 1), o + QPoint(1, 1)));
}

// Runs the mapper's choice between shifted and unshifted through its inputs, and checks what each
// one logs.
TEST_F(CefAccessibleRects, HandheldShiftIsDecidedOnceInItsOrder) {
    UNDER_SCALE_FACTOR_TWO();
    struct Case {
        const char* name;
        bool force, steamDeck, disabled;
        const char* variable;  // null: not set
        bool shifted;
        vel::LogSeverity logged;  // VERBOSE: nothing
    };
    constexpr auto kNone = vel::LogSeverity::VERBOSE;
    // force wins over everything else. Without it a machine that is not a handheld is never
    // shifted, and its variable is not even read: "true" logs nothing there. On a handheld, the
    // variable "1" or the disabled key turns the shift off. An unusable value counts as not
    // disabled, so the shift stays: eight characters still fit and are merely unrecognized (WARN),
    // while nine are too long (ERROR).
    const Case cases[] = {
            {"no keys", false, false, false, nullptr, false, kNone},
            {"handheld", false, true, false, nullptr, true, kNone},
            {"handheld, variable 1", false, true, false, "1", false, kNone},
            {"handheld, variable 0", false, true, false, "0", true, kNone},
            {"handheld, variable true", false, true, false, "true", true, vel::LogSeverity::WARN},
            {"handheld, nine characters", false, true, false, "123456789", true, vel::LogSeverity::ERROR},
            {"handheld, eight characters", false, true, false, "12345678", true, vel::LogSeverity::WARN},
            {"handheld, disabled", false, true, true, nullptr, false, kNone},
            {"not a handheld, variable true", false, false, false, "true", false, kNone},
            {"force over disabled and 1", true, false, true, "1", true, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three keys and the variable are set anew for each case, so nothing carries over from
        // the one before.
        config->set("cef.steamDeckVkWorkaround.force", c.force, ConfigScope::App);
        config->set("machine.isSteamDeck", c.steamDeck, ConfigScope::App);
        config->set("cef.steamDeckVkWorkaround.disabled", c.disabled, ConfigScope::App);
        if (c.variable != nullptr) {
            setenv(kVariable, c.variable, 1);
        } else {
            unsetenv(kVariable);
        }
        logger->clear();
        // Built after the settings, since the constructor takes the decision, and after the logger
        // was cleared, so the lines read below are its own.
        const AxRectMapper mapper(item);
        // Without configured offsets the shift is 40 up and nothing sideways.
        EXPECT_EQ(buttonRect(mapper), c.shifted ? unshifted().translated(0, -40) : unshifted());
        const auto lines = logger->lines();
        if (c.logged == kNone) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, c.logged);
        EXPECT_EQ(lines[0].function, "bool getEnvVar(const std::string &, const bool)");
        if (c.logged == vel::LogSeverity::WARN) {
            EXPECT_EQ(lines[0].message, std::string("Unrecognized value for environment variable[") + kVariable +
                                                "], expected '0' or '1' but received [" + c.variable + "]");
        } else {
            // rfind with position 0 can match only at the start, so this compares the beginning of
            // the message and leaves the rest of its text open.
            EXPECT_EQ(lines[0].message.rfind(
                              std::string("Insufficient buffer space for environment variable[") + kVariable + "]", 0),
                      0u)
                    << lines[0].message;
        }
    }
}

// Separates what a mapper fixes when it is built, whether to shift, from what it reads at each
// query, how far.
TEST_F(CefAccessibleRects, OffsetsApplyAtEveryQueryTheDecisionDoesNot) {
    UNDER_SCALE_FACTOR_TWO();
    config->set("machine.isSteamDeck", true, ConfigScope::App);
    const AxRectMapper shifting(item);
    config->set("cef.steamDeckVkWorkaround.offsetX", "7", ConfigScope::App);
    config->set("cef.steamDeckVkWorkaround.offsetY", "-10", ConfigScope::App);
    // The mapper is older than both offsets, yet it uses 7 and -10 in place of the default 0 and
    // -40.
    EXPECT_EQ(buttonRect(shifting), unshifted().translated(7, -10));
    // Turning it off later leaves this mapper as it was.
    config->set("machine.isSteamDeck", false, ConfigScope::App);
    EXPECT_EQ(buttonRect(shifting), unshifted().translated(7, -10));

    const AxRectMapper plain(item);
    config->set("cef.steamDeckVkWorkaround.force", true, ConfigScope::App);
    // Built while the shift was off, this mapper stays unshifted even though force would win for a
    // new one.
    EXPECT_EQ(buttonRect(plain), unshifted());
}

// Only exactly "1" and "0" are recognized; an unset variable or any other text gives the fallback.
TEST(CefAccessibleEnvironment, VariablesReadAsBooleans) {
    const char* name = "QUARN_TEST_ACCESSIBLE_FLAG";
    unsetenv(name);
    EXPECT_TRUE(getEnvVar(name, true));
    EXPECT_FALSE(getEnvVar(name, false));
    // The fallback for "1" and "0" is the opposite of the expected result, so it cannot be what
    // was returned. Nothing is trimmed or cut: " 1" and "10" are not "1" and give their fallbacks,
    // false and true, as does the empty string.
    for (const auto& [value, fallback, expected] : std::vector<std::tuple<const char*, bool, bool>>{
                 {"1", false, true}, {"0", true, false}, {"", true, true}, {" 1", false, false}, {"10", true, true}}) {
        setenv(name, value, 1);
        EXPECT_EQ(getEnvVar(name, fallback), expected) << "[" << value << "]";
    }
    unsetenv(name);
}

// A fresh process, so that no earlier test has installed the factory.
TEST(CefAccessibleRegistration, FactoryComesOnlyWithAccessibilityEnabled) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kXcbThreads);
    if (!Quarn::Test::InRerun()) {
        QUARN_REQUIRE_TOOL("xvfb-run");
        QUARN_RERUN_THROUGH(Quarn::Test::xvfbWrapper());
        return;
    }
    // Qt needs its application object before the window below can be made.
    Quarn::Test::GuiApplication();
    ConfigSystem& config = Singleton<ConfigSystem>::create();
    QQuickWindow window;
    config.set("cef.accessibility.enabled", false, ConfigScope::App);
    // With the key off, registering must leave the accessibility factory out, so the item gets no
    // interface of ours.
    vel::services::cefQtUtils::registerBrowserItemTypes();
    CefQmlItem first(window.contentItem());
    EXPECT_EQ(dynamic_cast<CefAccessibleInterface*>(QAccessible::queryAccessibleInterface(&first)), nullptr);

    config.set("cef.accessibility.enabled", true, ConfigScope::App);
    // A second registration reads the key again and now installs the factory.
    vel::services::cefQtUtils::registerBrowserItemTypes();
    // A new item, because Qt keeps the interface it has found for an object, and asking about the
    // first one again could return the earlier answer.
    CefQmlItem second(window.contentItem());
    EXPECT_NE(dynamic_cast<CefAccessibleInterface*>(QAccessible::queryAccessibleInterface(&second)), nullptr);
    Singleton<ConfigSystem>::destroy();
}

}  // namespace
