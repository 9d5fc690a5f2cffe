/*
 * Presents the browser's accessibility tree to Qt as a tree of QAccessibleInterface objects. The
 * factory makes one CefAccessibleInterface per browser item, which registers itself as the
 * layout's root and has the page's root node as its only child; below it, accessibleInterfaceFor
 * creates one interface per node on first use and keeps it on the node. Queries read the node's
 * current role, state and attributes, while notifyEvent carries tree events the other way into Qt.
 * Creation, lookup and deletion must go through the helpers here, so that node, interface and Qt's
 * cache agree.
 */
#include <vel/services/cefQtUtils/CefAccessibleInterface.h>

#include <vel/services/cefQtUtils/CefQmlItem.h>

#include <QQuickItem>
#include <QQuickWindow>

#include <functional>

namespace vel::services::cefQtUtils {

using cefUtils::AxBoolAttribute;
using cefUtils::AxCheckedState;
using cefUtils::AxFloatAttribute;
using cefUtils::AxIntAttribute;
using cefUtils::AxRestriction;
using cefUtils::AxState;
using cefUtils::AxStringAttribute;

namespace {

bool hasState(uint32_t state, AxState bit) { return (state & static_cast<uint32_t>(bit)) != 0; }

// A missing attribute reads as 0, so callers cannot tell it from a stored 0.
int intAttribute(const AxNode* node, AxIntAttribute id) { return node->attributes.intAttribute(id).value_or(0); }

// A missing attribute gives an invalid QVariant, which stays distinct from a real 0.0.
QVariant floatValue(const AxNode* node, AxFloatAttribute id) {
    const std::optional<float> value = node->attributes.floatAttribute(id);
    return value ? QVariant(*value) : QVariant();
}

AxLayout& layoutOf(const AxNode& node) { return node.tree().layout(); }

// Null while no CefAccessibleInterface is registered with the layout, before the first query or
// after its destruction.
AxRectMapper* currentMapper(const AxNode& node) {
    cefUtils::AxAccessibleRoot* root = layoutOf(node).accessibleRoot();
    return root == nullptr ? nullptr : root->rectMapper();
}

QRect nodeRect(const AxNode& node) {
    const AxRectMapper* mapper = currentMapper(node);
    // Without a mapper there is no window to place the node in, so the rectangle is null and
    // contains no point.
    if (mapper == nullptr) return QRect();
    const cefUtils::AxRect bounds = node.absoluteBounds();
    return mapper->mapToScreen(bounds.x, bounds.y, bounds.width, bounds.height);
}

// The callback's return value steers the walk: false goes on, true stops. Indices are those the
// walk hands out, the same ones indexOfChild reports, so both must keep using this walk. An index
// past the end leaves found null.
AxNode* visibleChildAt(const AxNode& node, int index) {
    AxNode* found = nullptr;
    node.forEachVisibleChild([&](AxNode& child, int i) {
        if (i != index) return false;
        found = &child;
        return true;
    });
    return found;
}

// Depth first through the visible descendants; the first one that is the focused node.
AxNode* findFocusChild(const AxNode& node, const AxNode* focused) {
    AxNode* found = nullptr;
    node.forEachVisibleChild([&](AxNode& child, int) {
        found = &child == focused ? &child : findFocusChild(child, focused);
        return found != nullptr;
    });
    return found;
}

// Returning null tells Qt that this factory does not serve the object, so it goes on looking. A
// returned interface belongs to Qt's cache, which deletes it.
QAccessibleInterface* cefFactory(const QString&, QObject* object) {
    // The meta-object decides: the factory is asked once per class of the object's ancestry.
    CefQmlItem* item = qobject_cast<CefQmlItem*>(object);
    if (item == nullptr) return nullptr;
    return new CefAccessibleInterface(item);
}

}  // namespace

void installCefAccessibleFactory() {
    // The static's initialiser runs once per process even if several registration functions call
    // here; a second installFactory would only be redundant work for Qt.
    static const bool installed = [] {
        QAccessible::installFactory(cefFactory);
        return true;
    }();
    (void)installed;
}

// Many roles collapse into one Qt role, and the result decides more than a label:
// AxNodeAccessibleInterface::interface_cast picks the table, cell and value interfaces from it. A
// ListItem, for example, becomes a list item and so offers the cell interface. Moving a role to
// another group can therefore add or remove an interface.
QAccessible::Role toQAccessibleRole(AxRole role) {
    switch (role) {
    case AxRole::MenuBar: return QAccessible::MenuBar;
    case AxRole::ScrollBar: return QAccessible::ScrollBar;
    case AxRole::Audio: return QAccessible::Sound;
    case AxRole::Alert:
    case AxRole::AlertDialog: return QAccessible::AlertMessage;
    case AxRole::Window: return QAccessible::Window;
    case AxRole::Client: return QAccessible::Client;
    case AxRole::Menu:
    case AxRole::MenuListPopup: return QAccessible::PopupMenu;
    case AxRole::MenuItem:
    case AxRole::MenuListOption: return QAccessible::MenuItem;
    case AxRole::Tooltip: return QAccessible::ToolTip;
    case AxRole::Application:
    case AxRole::Document:
    case AxRole::GraphicsDocument:
    case AxRole::PdfRoot:
    case AxRole::TitleBar: return QAccessible::Document;
    case AxRole::Desktop:
    case AxRole::GraphicsObject:
    case AxRole::Pane:
    case AxRole::ScrollView:
    case AxRole::TabPanel: return QAccessible::Pane;
    case AxRole::Meter: return QAccessible::Chart;
    case AxRole::Dialog: return QAccessible::Dialog;
    case AxRole::ContentDeletion:
    case AxRole::ContentInsertion:
    case AxRole::Details:
    case AxRole::EmbeddedObject:
    case AxRole::Group:
    case AxRole::IframePresentational:
    case AxRole::Main:
    case AxRole::MathMLFraction:
    case AxRole::PluginObject:
    case AxRole::RadioGroup:
    case AxRole::Ruby:
    case AxRole::Subscript:
    case AxRole::Superscript: return QAccessible::Grouping;
    case AxRole::DocPageBreak:
    case AxRole::LineBreak: return QAccessible::Separator;
    case AxRole::Toolbar: return QAccessible::ToolBar;
    case AxRole::Grid:
    case AxRole::MathMLTable:
    case AxRole::Table: return QAccessible::Table;
    case AxRole::ColumnHeader: return QAccessible::ColumnHeader;
    case AxRole::RowHeader: return QAccessible::RowHeader;
    case AxRole::Column: return QAccessible::Column;
    case AxRole::MathMLTableRow:
    case AxRole::Row: return QAccessible::Row;
    case AxRole::Cell:
    case AxRole::MathMLTableCell: return QAccessible::Cell;
    case AxRole::DocBackLink:
    case AxRole::DocBiblioRef:
    case AxRole::DocGlossref:
    case AxRole::DocNoteRef:
    case AxRole::Link: return QAccessible::Link;
    case AxRole::DescriptionList:
    case AxRole::Directory:
    case AxRole::List:
    case AxRole::ListGrid: return QAccessible::List;
    case AxRole::DescriptionListTerm:
    case AxRole::DocBiblioEntry:
    case AxRole::DocEndnote:
    case AxRole::DocFootnote:
    case AxRole::ListBoxOption:
    case AxRole::ListItem: return QAccessible::ListItem;
    case AxRole::Tree:
    case AxRole::TreeGrid: return QAccessible::Tree;
    case AxRole::TreeItem: return QAccessible::TreeItem;
    case AxRole::Tab: return QAccessible::PageTab;
    case AxRole::Status: return QAccessible::Indicator;
    case AxRole::DocCover:
    case AxRole::GraphicsSymbol:
    case AxRole::Image: return QAccessible::Graphic;
    case AxRole::Abbr:
    case AxRole::Code:
    case AxRole::Emphasis:
    case AxRole::InlineTextBox:
    case AxRole::LabelText:
    case AxRole::Legend:
    case AxRole::ListMarker:
    case AxRole::Mark:
    case AxRole::MathMLIdentifier:
    case AxRole::MathMLNumber:
    case AxRole::MathMLOperator:
    case AxRole::MathMLStringLiteral:
    case AxRole::MathMLText:
    case AxRole::RubyAnnotation:
    case AxRole::StaticText:
    case AxRole::Strong:
    case AxRole::Term: return QAccessible::StaticText;
    // The role alone does not bring the text interface; that depends on the node's Editable state.
    case AxRole::SearchBox:
    case AxRole::TextField: return QAccessible::EditableText;
    // Toggle buttons share the plain button role, so toQAccessibleState reports their checked
    // state as pressed to keep them apart.
    case AxRole::Button:
    case AxRole::DisclosureTriangle:
    case AxRole::PdfActionableHighlight:
    case AxRole::Portal:
    case AxRole::Switch:
    case AxRole::ToggleButton: return QAccessible::Button;
    case AxRole::CheckBox:
    case AxRole::MenuItemCheckBox: return QAccessible::CheckBox;
    case AxRole::MenuItemRadio:
    case AxRole::RadioButton: return QAccessible::RadioButton;
    // A list box is reported as a combo box and so gets no table interface, although its options
    // map to list items that do offer the cell interface.
    case AxRole::ComboBoxGrouping:
    case AxRole::ComboBoxMenuButton:
    case AxRole::ListBox:
    case AxRole::PopUpButton:
    case AxRole::TextFieldWithComboBox: return QAccessible::ComboBox;
    case AxRole::ProgressIndicator: return QAccessible::ProgressBar;
    case AxRole::Slider: return QAccessible::Slider;
    case AxRole::InputTime:
    case AxRole::SpinButton: return QAccessible::SpinBox;
    case AxRole::Canvas: return QAccessible::Canvas;
    case AxRole::Video: return QAccessible::Animation;
    case AxRole::Math:
    case AxRole::MathMLMath: return QAccessible::Equation;
    case AxRole::TabList: return QAccessible::PageTabList;
    case AxRole::Date:
    case AxRole::DateTime:
    case AxRole::Time:
    case AxRole::Timer: return QAccessible::Clock;
    case AxRole::Splitter: return QAccessible::Splitter;
    case AxRole::Definition:
    case AxRole::DescriptionListDetail:
    case AxRole::Paragraph: return QAccessible::Paragraph;
    case AxRole::Iframe:
    case AxRole::RootWebArea:
    case AxRole::SvgRoot:
    case AxRole::WebView: return QAccessible::WebDocument;
    case AxRole::Article:
    case AxRole::Banner:
    case AxRole::Blockquote:
    case AxRole::Comment:
    case AxRole::ContentInfo:
    case AxRole::DocAbstract:
    case AxRole::DocAcknowledgments:
    case AxRole::DocAfterword:
    case AxRole::DocAppendix:
    case AxRole::DocBibliography:
    case AxRole::DocChapter:
    case AxRole::DocColophon:
    case AxRole::DocConclusion:
    case AxRole::DocCredit:
    case AxRole::DocCredits:
    case AxRole::DocDedication:
    case AxRole::DocEndnotes:
    case AxRole::DocEpigraph:
    case AxRole::DocEpilogue:
    case AxRole::DocErrata:
    case AxRole::DocExample:
    case AxRole::DocForeword:
    case AxRole::DocGlossary:
    case AxRole::DocIndex:
    case AxRole::DocIntroduction:
    case AxRole::DocNotice:
    case AxRole::DocPageList:
    case AxRole::DocPart:
    case AxRole::DocPreface:
    case AxRole::DocPrologue:
    case AxRole::DocPullquote:
    case AxRole::DocQna:
    case AxRole::DocTip:
    case AxRole::DocToc:
    case AxRole::Feed:
    case AxRole::Figure:
    case AxRole::Footer:
    case AxRole::FooterAsNonLandmark:
    case AxRole::GenericContainer:
    case AxRole::Header:
    case AxRole::HeaderAsNonLandmark:
    case AxRole::LayoutTable:
    case AxRole::LayoutTableCell:
    case AxRole::LayoutTableRow:
    case AxRole::Log:
    case AxRole::Marquee:
    case AxRole::MathMLMultiscripts:
    case AxRole::MathMLNoneScript:
    case AxRole::MathMLOver:
    case AxRole::MathMLPrescriptDelimiter:
    case AxRole::MathMLRoot:
    case AxRole::MathMLRow:
    case AxRole::MathMLSquareRoot:
    case AxRole::MathMLSub:
    case AxRole::MathMLSubSup:
    case AxRole::MathMLSup:
    case AxRole::MathMLUnder:
    case AxRole::MathMLUnderOver:
    case AxRole::Navigation:
    case AxRole::Pre:
    case AxRole::Region:
    case AxRole::RowGroup:
    case AxRole::Search:
    case AxRole::Section:
    case AxRole::Suggestion:
    case AxRole::TableHeaderContainer: return QAccessible::Section;
    case AxRole::ColorWell: return QAccessible::ColorChooser;
    case AxRole::DocPageFooter: return QAccessible::Footer;
    case AxRole::Form: return QAccessible::Form;
    case AxRole::Caption:
    case AxRole::DocPageHeader:
    case AxRole::DocSubtitle:
    case AxRole::Figcaption:
    case AxRole::Heading: return QAccessible::Heading;
    case AxRole::Note: return QAccessible::Note;
    case AxRole::Complementary: return QAccessible::ComplementaryContent;
    // A role without a mapping yields NoRole, which matches none of the role tests in
    // interface_cast.
    default: return QAccessible::NoRole;
    }
}

// Builds Qt's flags from three sources: the bit mask, the optional attributes and the two facts
// only the caller knows, offscreen and focused. Flags that are not set here keep Qt's default of
// off.
QAccessible::State toQAccessibleState(uint32_t state, AxRole role, const AxNodeAttributes& attributes, bool offscreen,
                                      bool focused) {
    QAccessible::State s;
    const std::optional<int32_t> restriction = attributes.intAttribute(AxIntAttribute::Restriction);
    // An empty optional compares unequal to any number, so a node without the attribute is neither
    // disabled nor read-only. Both flags come from one value and thus exclude each other.
    s.disabled = restriction == static_cast<int32_t>(AxRestriction::Disabled);
    s.readOnly = restriction == static_cast<int32_t>(AxRestriction::ReadOnly);
    s.focusable = hasState(state, AxState::Focusable);
    s.focused = focused;
    s.offscreen = offscreen;
    s.defaultButton = hasState(state, AxState::Default);
    s.expanded = hasState(state, AxState::Expanded);
    s.collapsed = hasState(state, AxState::Collapsed);
    s.invisible = hasState(state, AxState::Invisible);
    s.linked = hasState(state, AxState::Linked);
    s.traversed = hasState(state, AxState::Visited);
    s.multiSelectable = hasState(state, AxState::Multiselectable);
    s.passwordEdit = hasState(state, AxState::Protected);
    s.editable = hasState(state, AxState::Editable);
    s.multiLine = hasState(state, AxState::Multiline);
    s.busy = attributes.boolAttribute(AxBoolAttribute::Busy).value_or(false);
    s.modal = attributes.boolAttribute(AxBoolAttribute::Modal).value_or(false);
    const std::optional<bool> selected = attributes.boolAttribute(AxBoolAttribute::Selected);
    // Presence of the attribute makes the node selectable, its value makes it selected: a stored
    // false gives selectable without selected, a missing one gives neither.
    s.selectable = selected.has_value();
    s.selected = selected.value_or(false);
    const std::optional<int32_t> checked = attributes.intAttribute(AxIntAttribute::CheckedState);
    const bool checkedTrue = checked == static_cast<int32_t>(AxCheckedState::True);
    // As with selection, presence means checkable. A mixed value sets checkStateMixed and leaves
    // checked and pressed off.
    s.checkable = checked.has_value();
    // Exactly one of checked and pressed is set for a true value, depending on the role: a check
    // box becomes checked, a toggle button pressed.
    s.checked = checkedTrue && role != AxRole::ToggleButton;
    s.pressed = checkedTrue && role == AxRole::ToggleButton;
    s.checkStateMixed = checked == static_cast<int32_t>(AxCheckedState::Mixed);
    const int32_t popup = attributes.intAttribute(AxIntAttribute::Haspopup).value_or(0);
    // Only 1 to 6 count as a popup; 0, which also stands for a missing attribute, and anything
    // outside the range do not.
    s.hasPopup = popup >= 1 && popup <= 6;
    return s;
}

// ---- AccessibilityActivationListener

AccessibilityActivationListener::AccessibilityActivationListener() { QAccessible::installActivationObserver(this); }

// Qt keeps a plain pointer to the observer, so it has to be withdrawn before this object goes.
AccessibilityActivationListener::~AccessibilityActivationListener() { QAccessible::removeActivationObserver(this); }

void AccessibilityActivationListener::accessibilityActiveChanged(bool active) {
    // Fires once in the listener's life: turning accessibility off is ignored, and turning it on
    // again finds mActivated already set.
    if (!active || mActivated) return;
    mActivated = true;
    mActivatedEvent.notify();
}

// ---- CefAccessibleInterface

CefAccessibleInterface::CefAccessibleInterface(CefQmlItem* item) : QAccessibleObject(item), mMapper(item) {
    // From here on nodes can reach this interface, and through it the rectangle mapper, by way of
    // their layout.
    item->accessibilityTree().setAccessibleRoot(this);
}

CefAccessibleInterface::~CefAccessibleInterface() {
    // Qt also deletes the interface while the item dies; by then object() is null and the
    // layout is gone with the item.
    AxLayout* tree = layout();
    // Clears the registration only if it is still this object's own; another interface may have
    // registered with the same layout since, and its entry must stay.
    if (tree != nullptr && tree->accessibleRoot() == this) tree->setAccessibleRoot(nullptr);
}

// Null once the item is gone, so each method that goes through item() or layout() has to test the
// result.
CefQmlItem* CefAccessibleInterface::item() const { return qobject_cast<CefQmlItem*>(object()); }

AxLayout* CefAccessibleInterface::layout() const {
    CefQmlItem* owner = item();
    return owner == nullptr ? nullptr : &owner->accessibilityTree();
}

// Asks the page's root node first and falls back to this interface, so the result is never null,
// even with an empty tree or no focused node.
QAccessibleInterface* CefAccessibleInterface::focusChild() const {
    if (QAccessibleInterface* root = child(0)) {
        if (QAccessibleInterface* focus = root->focusChild()) return focus;
    }
    return const_cast<CefAccessibleInterface*>(this);
}

QAccessibleInterface* CefAccessibleInterface::parent() const {
    CefQmlItem* owner = item();
    if (owner == nullptr) return nullptr;
    // The parent item is preferred; the window is asked only when there is no parent item or it
    // has no interface.
    if (QQuickItem* parentItem = owner->parentItem()) {
        if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(parentItem)) return iface;
    }
    return owner->window() == nullptr ? nullptr : QAccessible::queryAccessibleInterface(owner->window());
}

// Index 0 is the only valid one. While the item is gone or the tree has no root node the result is
// null, in step with childCount returning 0.
QAccessibleInterface* CefAccessibleInterface::child(int index) const {
    if (index != 0) return nullptr;
    AxLayout* tree = layout();
    AxNode* root = tree == nullptr ? nullptr : tree->rootNode();
    return root == nullptr ? nullptr : accessibleInterfaceFor(*root);
}

int CefAccessibleInterface::childCount() const {
    AxLayout* tree = layout();
    return tree != nullptr && tree->rootNode() != nullptr ? 1 : 0;
}

int CefAccessibleInterface::indexOfChild(const QAccessibleInterface* c) const {
    // Comparing pointers is enough because each node keeps a single interface. The call to
    // child(0) may create that interface.
    return c != nullptr && c == child(0) ? 0 : -1;
}

QString CefAccessibleInterface::text(QAccessible::Text) const { return QString(); }

// The item's own interface gives no rectangle, name or state; only the nodes below it carry these.
QRect CefAccessibleInterface::rect() const { return QRect(); }

QAccessible::Role CefAccessibleInterface::role() const { return QAccessible::Client; }

QAccessible::State CefAccessibleInterface::state() const { return QAccessible::State(); }

// Turns a tree event into the matching Qt event. The node's interface is created here if nobody
// has asked for it yet, even for an event that is then ignored. The Qt events live on the stack,
// as updateAccessibility is finished with them when it returns.
void CefAccessibleInterface::notifyEvent(AxNode& node, AxEvent event) {
    AxNodeAccessibleInterface* iface = accessibleInterfaceFor(node);
    switch (event) {
    case AxEvent::CheckedStateChanged: {
        QAccessible::State changed;
        // Here the flag means that checked has changed, not that it is now on; the new value is
        // read from state().
        changed.checked = true;
        QAccessibleStateChangeEvent qtEvent(iface, changed);
        QAccessible::updateAccessibility(&qtEvent);
        break;
    }
    case AxEvent::Focus: {
        QAccessibleEvent qtEvent(iface, QAccessible::Focus);
        QAccessible::updateAccessibility(&qtEvent);
        break;
    }
    case AxEvent::TextChanged: {
        // Position -1 and two empty strings: the event says that the text changed without saying
        // where or how.
        QAccessibleTextUpdateEvent qtEvent(iface, -1, QString(), QString());
        QAccessible::updateAccessibility(&qtEvent);
        break;
    }
    case AxEvent::TextSelectionChanged: {
        QAccessibleTextInterface* text = iface->textInterface();
        // A node that is not Editable offers no text interface, so its selection changes are
        // dropped.
        if (text == nullptr) break;
        int start = 0;
        int end = 0;
        text->selection(0, &start, &end);
        // Equal offsets are a bare caret: 5 and 5 send a cursor event at 5, while 3 and 7 send a
        // selection event from 3 to 7.
        if (start == end) {
            QAccessibleTextCursorEvent qtEvent(iface, start);
            QAccessible::updateAccessibility(&qtEvent);
        } else {
            QAccessibleTextSelectionEvent qtEvent(iface, start, end);
            QAccessible::updateAccessibility(&qtEvent);
        }
        break;
    }
    case AxEvent::ValueChanged: {
        QAccessibleValueInterface* value = iface->valueInterface();
        // A node whose role offers no value interface still sends the event, with an invalid
        // value.
        QAccessibleValueChangeEvent qtEvent(iface, value != nullptr ? value->currentValue() : QVariant());
        QAccessible::updateAccessibility(&qtEvent);
        break;
    }
    default: break;
    }
}

// ---- Node interfaces

AxNodeAccessibleInterface* accessibleInterfaceFor(AxNode& node) {
    // The pointer on the node is the single source of truth: it makes repeated calls return the
    // same object, on which the pointer comparison in indexOfChild relies.
    if (node.accessibleInterface == nullptr) {
        auto* iface = new AxNodeAccessibleInterface(&node);
        node.accessibleInterface = iface;
        // Registration puts the interface into Qt's cache, which then owns it. The id is kept
        // because deletion has to go through that cache.
        iface->setId(QAccessible::registerAccessibleInterface(iface));
    }
    return node.accessibleInterface;
}

void deleteNodeAccessibleInterface(AxNodeAccessibleInterface* iface) {
    const QAccessible::Id id = iface->id();
    // The id is taken out before deletion, as iface no longer exists once Qt has deleted it and
    // must not be touched afterwards.
    iface->setId(0);
    // A registered interface is deleted by Qt, which also drops its cache entry; a direct delete
    // would leave that entry dangling. Id 0 means it is not registered, so it is deleted here.
    if (id != 0) {
        QAccessible::deleteAccessibleInterface(id);
    } else {
        delete iface;
    }
}

AxNodeAccessibleInterface::AxNodeAccessibleInterface(AxNode* node)
    : mNode(node), mAction(node), mTable(node), mText(node, this), mValue(node), mObject(std::make_unique<QObject>()) {}

AxNodeAccessibleInterface::~AxNodeAccessibleInterface() {
    // Qt's cache may delete the interface before the node goes (at its own end); the node then
    // must not hand it out again.
    if (mNode->accessibleInterface == this) mNode->accessibleInterface = nullptr;
}

// Returns this interface if the node has the focus, else the interface of the focused visible
// descendant. Null means the focus lies elsewhere or nowhere, and
// CefAccessibleInterface::focusChild depends on that null for its fallback.
QAccessibleInterface* AxNodeAccessibleInterface::focusChild() const {
    const AxNode* focused = layoutOf(*mNode).focusedNode();
    if (focused == nullptr) return nullptr;
    if (focused == mNode) return const_cast<AxNodeAccessibleInterface*>(this);
    AxNode* found = findFocusChild(*mNode, focused);
    return found == nullptr ? nullptr : accessibleInterfaceFor(*found);
}

// Looks at the direct visible children only, in screen coordinates. Where children overlap, the
// first in walk order wins.
QAccessibleInterface* AxNodeAccessibleInterface::childAt(int x, int y) const {
    AxNode* hit = nullptr;
    mNode->forEachVisibleChild([&](AxNode& child, int) {
        if (!nodeRect(child).contains(x, y)) return false;
        hit = &child;
        return true;
    });
    return hit == nullptr ? nullptr : accessibleInterfaceFor(*hit);
}

QAccessibleInterface* AxNodeAccessibleInterface::parent() const {
    AxNode* parentNode = mNode->parent();
    if (parentNode == nullptr) {
        // The top node's parent is the browser item's interface. The layout knows it only as its
        // accessible root, hence the cast; with no root registered the result is null.
        return dynamic_cast<CefAccessibleInterface*>(layoutOf(*mNode).accessibleRoot());
    }
    AxNodeAccessibleInterface* iface = accessibleInterfaceFor(*parentNode);
    // An ignored parent is passed over by asking its own interface for a parent, so the recursion
    // ends at the nearest ancestor that is not ignored or at the item's interface.
    return parentNode->isIgnored() ? iface->parent() : iface;
}

QAccessibleInterface* AxNodeAccessibleInterface::child(int index) const {
    // Only the lower bound needs a test; an index that is too large simply finds no child.
    if (index < 0) return nullptr;
    AxNode* node = visibleChildAt(*mNode, index);
    return node == nullptr ? nullptr : accessibleInterfaceFor(*node);
}

// Counts by walking, since the callback never stops the walk. The cost grows with the number of
// children on every call.
int AxNodeAccessibleInterface::childCount() const {
    int count = 0;
    mNode->forEachVisibleChild([&](AxNode&, int) {
        ++count;
        return false;
    });
    return count;
}

int AxNodeAccessibleInterface::indexOfChild(const QAccessibleInterface* c) const {
    const auto* other = dynamic_cast<const AxNodeAccessibleInterface*>(c);
    // Covers null as well as interfaces of other kinds, because dynamic_cast gives null for both.
    if (other == nullptr) return -1;
    // The node itself, not only its id: another item's node may carry the same id.
    int found = -1;
    mNode->forEachVisibleChild([&](AxNode& child, int index) {
        if (&child != other->node()) return false;
        found = index;
        return true;
    });
    return found;
}

QString AxNodeAccessibleInterface::text(QAccessible::Text t) const {
    // Page roots give no text of any kind, not even a name or value.
    if (mNode->role == AxRole::RootWebArea || mNode->role == AxRole::WebView) return QString();
    AxStringAttribute id = AxStringAttribute::None;
    switch (t) {
    case QAccessible::Name: id = AxStringAttribute::Name; break;
    case QAccessible::Description: id = AxStringAttribute::Description; break;
    case QAccessible::Value: id = AxStringAttribute::Value; break;
    case QAccessible::Accelerator: id = AxStringAttribute::KeyShortcuts; break;
    default: return QString();
    }
    // A missing attribute becomes an empty string, so callers cannot tell it from an attribute
    // that is empty.
    return QString::fromStdString(mNode->attributes.stringAttribute(id).value_or(std::string()));
}

QRect AxNodeAccessibleInterface::rect() const { return nodeRect(*mNode); }

QAccessible::Role AxNodeAccessibleInterface::role() const { return toQAccessibleRole(mNode->role); }

QAccessible::State AxNodeAccessibleInterface::state() const {
    // Offscreen is always passed as false from here. Focus comes from the layout, not from the
    // node's state bits, so at most one node of a layout reports it.
    return toQAccessibleState(mNode->state, mNode->role, mNode->attributes, false,
                              layoutOf(*mNode).focusedNode() == mNode);
}

// Tells Qt which extra interfaces the node offers right now; the answer follows its current state
// and role and may change with them. The pointers refer to members of this object, so they live as
// long as it does and must not be deleted. Each static_cast is needed because the result travels
// as void*: Qt casts it back to exactly that interface type.
void* AxNodeAccessibleInterface::interface_cast(QAccessible::InterfaceType type) {
    const QAccessible::Role r = role();
    switch (type) {
    case QAccessible::TextInterface:
        return hasState(mNode->state, AxState::Editable) ? static_cast<QAccessibleTextInterface*>(&mText) : nullptr;
    case QAccessible::ValueInterface:
        return r == QAccessible::ScrollBar || r == QAccessible::ProgressBar || r == QAccessible::Slider ||
                               r == QAccessible::SpinBox
                       ? static_cast<QAccessibleValueInterface*>(&mValue)
                       : nullptr;
    case QAccessible::ActionInterface:
        // A node that cannot take the focus has no actions and so does not offer the interface at
        // all.
        return mAction.actionNames().isEmpty() ? nullptr : static_cast<QAccessibleActionInterface*>(&mAction);
    case QAccessible::TableInterface:
        // One member serves as both table and cell. Its two base classes may sit at different
        // addresses, so this case and the next must each cast to their own type.
        return r == QAccessible::Table || r == QAccessible::List || r == QAccessible::Tree
                       ? static_cast<QAccessibleTableInterface*>(&mTable)
                       : nullptr;
    case QAccessible::TableCellInterface:
        return r == QAccessible::Cell || r == QAccessible::ListItem || r == QAccessible::TreeItem
                       ? static_cast<QAccessibleTableCellInterface*>(&mTable)
                       : nullptr;
    default: return nullptr;
    }
}

QStringList AxNodeActionInterface::actionNames() const {
    // Setting the focus is the only action, and only for nodes marked Focusable.
    if (!hasState(mNode->state, AxState::Focusable)) return {};
    return {QAccessibleActionInterface::setFocusAction()};
}

// These four report 0 when the attribute is missing, so an unknown count looks like an empty table
// and an unknown index like the first row or column.
int AxNodeTableInterface::columnCount() const { return intAttribute(mNode, AxIntAttribute::TableColumnCount); }
int AxNodeTableInterface::rowCount() const { return intAttribute(mNode, AxIntAttribute::TableRowCount); }
int AxNodeTableInterface::columnIndex() const { return intAttribute(mNode, AxIntAttribute::TableCellColumnIndex); }
int AxNodeTableInterface::rowIndex() const { return intAttribute(mNode, AxIntAttribute::TableCellRowIndex); }

// Only selection 0 exists; any other index yields 0 and 0. Either pointer may be null. For a bare
// caret both offsets are equal, which notifyEvent uses to choose its event.
void AxNodeTextInterface::selection(int selectionIndex, int* startOffset, int* endOffset) const {
    const bool first = selectionIndex == 0;
    if (startOffset != nullptr) *startOffset = first ? intAttribute(mNode, AxIntAttribute::TextSelStart) : 0;
    if (endOffset != nullptr) *endOffset = first ? intAttribute(mNode, AxIntAttribute::TextSelEnd) : 0;
}

int AxNodeTextInterface::selectionCount() const {
    // Equal offsets are a caret and count as no selection.
    return intAttribute(mNode, AxIntAttribute::TextSelStart) != intAttribute(mNode, AxIntAttribute::TextSelEnd) ? 1 : 0;
}

// The cursor is taken to be at the start of the selection, so with 3 to 7 selected it is reported
// at 3.
int AxNodeTextInterface::cursorPosition() const { return intAttribute(mNode, AxIntAttribute::TextSelStart); }

QString AxNodeTextInterface::text(int startOffset, int endOffset) const {
    // The end offset is exclusive and mid takes a length: for "hello", 1 and 3 give mid(1, 2),
    // which is "el".
    return mOwner->text(QAccessible::Value).mid(startOffset, endOffset - startOffset);
}

// Counts the UTF-16 units of the same Value string that text() cuts from, so the offsets of both
// agree.
int AxNodeTextInterface::characterCount() const { return mOwner->text(QAccessible::Value).size(); }

QString AxNodeTextInterface::attributes(int offset, int* startOffset, int* endOffset) const {
    // No text attributes are provided: the answer is an empty string for an empty range at the
    // asked offset.
    if (startOffset != nullptr) *startOffset = offset;
    if (endOffset != nullptr) *endOffset = offset;
    return QString();
}

// An absent range attribute makes these four return an invalid QVariant rather than 0.
QVariant AxNodeValueInterface::currentValue() const { return floatValue(mNode, AxFloatAttribute::ValueForRange); }
QVariant AxNodeValueInterface::maximumValue() const { return floatValue(mNode, AxFloatAttribute::MaxValueForRange); }
QVariant AxNodeValueInterface::minimumValue() const { return floatValue(mNode, AxFloatAttribute::MinValueForRange); }
QVariant AxNodeValueInterface::minimumStepSize() const {
    return floatValue(mNode, AxFloatAttribute::StepValueForRange);
}

}  // namespace vel::services::cefQtUtils
