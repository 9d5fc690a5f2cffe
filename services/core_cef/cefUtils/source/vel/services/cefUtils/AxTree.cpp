/*
 * Mirrors the browser's accessibility trees in memory and answers questions about them, leaving
 * out ignored nodes. A layout owns trees by string id and a tree owns nodes by number; nodes refer
 * to each other by id, so a link to a removed node resolves to null. Changes come in through the
 * two handler functions, which apply the updates through the readers in details and then tell the
 * accessible root of events. Since the ids come from outside and may form loops, each walk
 * remembers the nodes it has met. Unexpected data is reported through telemetry, once per code.
 */
#include <vel/services/cefUtils/AxTree.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cefUtils/CefValueReaders.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <initializer_list>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace vel::services::cefUtils {

namespace {

constexpr char kShowIgnoredNodesKey[] = "cef.accessibility.showIgnoredNodes";
constexpr char kErrorTaxonomy[] = "ui.a11y.erro";

// Anomaly codes of "ui.a11y.erro".
enum ErrorCode : int {
    // The numbers are sent as "ecode" and also serve as the key for reporting once, so each
    // anomaly needs its own.
    kForeignTreeId = 0,
    kSiblingOfIgnoredNode = 1,
    kMissingChild = 2,
    kUnexpectedValueType = 3,
    kIntAttributeAsString = 4,
    kTextStyleAsString = 5,
    kListForIntAttribute = 6,
};

template <class Map>
void limitLoad(Map& map) {
    map.max_load_factor(1.0f);
}

// Returns a copy, so the result stays valid when the map changes later.
template <class Map, class Key>
auto lookUp(const Map& map, Key key) -> std::optional<typename Map::mapped_type> {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// Read at each call, so a changed setting takes effect with the next walk.
bool showIgnoredNodes() {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr && config->get<bool>(kShowIgnoredNodesKey, false);
}

bool isOneOf(int32_t id, std::initializer_list<std::pair<int32_t, int32_t>> ranges) {
    for (const auto& [first, last] : ranges) {
        // Both ends of a range belong to it, which is why a single id is written as a pair of
        // equal numbers.
        if (id >= first && id <= last) return true;
    }
    return false;
}

// Base 16 with an optional "0x", up to the first character that is no hex digit; the low 32 bits.
uint32_t parseHex(const std::string& text) {
    // "0x1fz" skips the prefix, gives 1, then 1 * 16 + 15 = 31, and stops at "z". Of nine digits
    // the first is shifted out: "123456789" leaves 0x23456789. Text without digits gives 0.
    size_t i = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
    uint32_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            break;
        }
        value = (value << 4) | digit;
    }
    return value;
}

// The codes already reported, with the mutex that guards them.
struct ReportedErrors {
    std::mutex mutex;
    std::unordered_set<int> codes;
};

ReportedErrors& reportedErrors() {
    // One record for the process, created at first use, so all layouts and trees share it.
    static ReportedErrors reported;
    return reported;
}

}  // namespace

// ---- AxNodeAttributes

AxNodeAttributes::AxNodeAttributes() {
    limitLoad(mBools);
    limitLoad(mInts);
    limitLoad(mFloats);
    limitLoad(mStrings);
}

std::optional<bool> AxNodeAttributes::boolAttribute(AxBoolAttribute id) const { return lookUp(mBools, id); }
std::optional<int32_t> AxNodeAttributes::intAttribute(AxIntAttribute id) const { return lookUp(mInts, id); }
std::optional<float> AxNodeAttributes::floatAttribute(AxFloatAttribute id) const { return lookUp(mFloats, id); }
std::optional<std::string> AxNodeAttributes::stringAttribute(AxStringAttribute id) const {
    return lookUp(mStrings, id);
}

// ---- AxNode

AxNode::AxNode(int32_t id, AxTree& tree) : mId(id), mTree(&tree) {}

AxNode::~AxNode() {
    // The accessible interface must not outlive its node, so it is deleted along with it.
    if (accessibleInterface != nullptr) cefQtUtils::deleteNodeAccessibleInterface(accessibleInterface);
}

// The parent is looked up by id at each call, so a removed parent gives null and not a dangling
// pointer.
AxNode* AxNode::parent() const { return mParentId == -1 ? nullptr : mTree->findNode(mParentId); }

// The order of the checks decides. The setting beats everything; then the focused node of the
// focused tree is kept visible, even if marked ignored, so that focus always has a node to stand
// on.
bool AxNode::isIgnored() const {
    if (showIgnoredNodes()) return false;
    if (mId == mTree->focusId && mTree->layout().focusedTree() == mTree) return false;
    if (hasState(AxState::Ignored) || role == AxRole::None) return true;
    // Any state other than Ignored makes a node worth showing, even without a name.
    if (state != 0) return false;
    for (AxStringAttribute named : {AxStringAttribute::Name, AxStringAttribute::Description, AxStringAttribute::Value,
                                    AxStringAttribute::KeyShortcuts}) {
        // Presence counts, not content: a name set to an empty string still keeps the node
        // visible.
        if (attributes.stringAttribute(named)) return false;
    }
    return true;
}

AxNode* AxNode::firstVisibleChild() const {
    // Depth first through ignored children, without recursion; a node met twice is skipped, and
    // an id the tree lacks ends the list it stands in.
    struct Frame {
        const AxNode* node;
        size_t next;
    };
    // Starts with this node, so children that loop back to it never yield the node as its own
    // child.
    std::unordered_set<const AxNode*> met{this};
    std::vector<Frame> stack{{this, 0}};
    while (!stack.empty()) {
        // This reference is good only until the push_back at the end of the loop, which may move
        // the stack's storage; the next round fetches it anew.
        Frame& frame = stack.back();
        if (frame.next >= frame.node->childIds.size()) {
            stack.pop_back();
            continue;
        }
        AxNode* child = mTree->findNode(frame.node->childIds[frame.next++]);
        if (child == nullptr) {
            stack.pop_back();
            continue;
        }
        if (!met.insert(child).second) continue;
        if (!child->isIgnored()) return child;
        // An ignored child is replaced by its own children. With children G and D, where G is
        // ignored and holds B, the walk enters G and returns B before it ever looks at D.
        stack.push_back({child, 0});
    }
    return nullptr;
}

AxNode* AxNode::nextSibling() const {
    const AxNode* parentNode = parent();
    // The index is the place the parent's list gave this node when it was last read; a negative
    // one means no place is known.
    if (parentNode == nullptr || mIndexInParent < 0) return nullptr;
    const size_t next = static_cast<size_t>(mIndexInParent) + 1;
    if (next >= parentNode->childIds.size()) return nullptr;
    return mTree->findNode(parentNode->childIds[next]);
}

// Ignored nodes are treated as if their children stood in their place. Take a visible P with
// children A, G, D and an ignored G with children B, C. From A the next is G, so the walk goes
// down and returns B. From C there is no sibling, so it climbs to G and returns D. From D it
// stops, because P is visible.
AxNode* AxNode::nextVisibleSibling() const {
    if (isIgnored()) {
        // An ignored node has no place among the visible ones, so the question itself is reported
        // as an anomaly.
        reportAccessibilityError(kSiblingOfIgnoredNode);
        return nullptr;
    }
    // Each node the walk continues from is new, or the links loop and there is no answer.
    std::unordered_set<const AxNode*> continuedFrom{this};
    const AxNode* current = this;
    while (true) {
        AxNode* sibling = current->nextSibling();
        if (sibling == nullptr) {
            AxNode* parentNode = current->parent();
            // A visible parent ends its list of children, so the walk climbs only through ignored
            // ones.
            if (parentNode == nullptr || !parentNode->isIgnored()) return nullptr;
            if (!continuedFrom.insert(parentNode).second) return nullptr;
            current = parentNode;
            continue;
        }
        if (!sibling->isIgnored()) return sibling;
        // Down through first children while they are ignored; an ignored node without (present)
        // children is where the walk goes on.
        std::unordered_set<const AxNode*> descended{sibling};
        AxNode* down = sibling;
        while (true) {
            AxNode* first = down->childIds.empty() ? nullptr : mTree->findNode(down->childIds.front());
            if (first == nullptr) break;
            // Only the first child matters on the way down; the later ones are reached as siblings
            // when the walk goes on from there.
            if (!first->isIgnored()) return first;
            if (!descended.insert(first).second) return nullptr;
            down = first;
        }
        if (!continuedFrom.insert(down).second) return nullptr;
        current = down;
    }
}

// Returns true if the callback stopped the walk by returning true, and false if the children ran
// out. The index counts visible children only. The next sibling is looked up from the child after
// the callback returns, so the callback must not remove that child.
bool AxNode::forEachVisibleChild(const std::function<bool(AxNode& child, int index)>& callback) const {
    std::unordered_set<const AxNode*> listed{this};
    int index = 0;
    for (AxNode* child = firstVisibleChild(); child != nullptr && listed.insert(child).second;
         child = child->nextVisibleSibling(), ++index) {
        if (callback(*child, index)) return true;
    }
    return false;
}

AxNode* AxNode::offsetContainer() const {
    // -1 stands for the tree's root, and the root itself has no container, which ends the chain.
    // An id the tree lacks also gives null.
    if (offsetContainerId == -1) {
        AxNode* root = mTree->rootNode();
        return root == this ? nullptr : root;
    }
    return mTree->findNode(offsetContainerId);
}

// A location is relative to its container, so the containers' positions are added up and their
// scroll offsets taken off. A node at x 10 in a container at x 100 scrolled by 30 lies at 10 + 100
// - 30 = 80. Width and height stay as they are.
AxRect AxNode::absoluteBounds() const {
    AxRect bounds = location;
    // Ends the sum when containers refer to each other in a circle.
    std::unordered_set<const AxNode*> passed{this};
    for (const AxNode* container = offsetContainer(); container != nullptr && passed.insert(container).second;
         container = container->offsetContainer()) {
        bounds.x += container->location.x - container->attributes.intAttribute(AxIntAttribute::ScrollX).value_or(0);
        bounds.y += container->location.y - container->attributes.intAttribute(AxIntAttribute::ScrollY).value_or(0);
    }
    return bounds;
}

// ---- AxTree

AxTree::AxTree(std::string id, AxLayout& layout) : mId(std::move(id)), mLayout(&layout) { limitLoad(mNodes); }

AxNode* AxTree::findNode(int32_t id) const {
    const auto it = mNodes.find(id);
    return it == mNodes.end() ? nullptr : it->second.get();
}

AxNode& AxTree::getOrCreateNode(int32_t id) {
    auto& slot = mNodes[id];
    // A new slot is null until it is filled here. Nodes are held by pointer, so their addresses
    // stay the same when the map grows.
    if (!slot) slot = std::make_unique<AxNode>(id, *this);
    return *slot;
}

void AxTree::removeNode(int32_t id) { removeSubtrees({id}, nullptr); }

// Removes the nodes with these ids and all their descendants. Node 1 with children 2 and 3, and 4
// below 2, is erased in the order 4, 2, 3, 1.
void AxTree::removeSubtrees(const std::vector<int32_t>& ids, const AxNode* kept) {
    // Collected children first, in order, then erased; a node is taken once however many lists
    // name it, so a loop in the lists ends.
    struct Frame {
        const AxNode* node;
        size_t next;
    };
    std::unordered_set<int32_t> taken;
    // Marking the kept node as taken keeps it out of the order and also stops the walk from going
    // through it to its children.
    if (kept != nullptr) taken.insert(kept->id());
    std::vector<int32_t> order;
    for (int32_t id : ids) {
        const AxNode* top = findNode(id);
        // Skips ids the tree lacks, repeated ids, and those already collected below an earlier
        // one.
        if (top == nullptr || !taken.insert(id).second) continue;
        std::vector<Frame> stack{{top, 0}};
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next < frame.node->childIds.size()) {
                // The position is moved on before the push, which may invalidate the frame
                // reference.
                const int32_t childId = frame.node->childIds[frame.next++];
                const AxNode* child = findNode(childId);
                if (child != nullptr && taken.insert(childId).second) stack.push_back({child, 0});
            } else {
                order.push_back(frame.node->id());
                stack.pop_back();
            }
        }
    }
    for (int32_t id : order) {
        // The lookup can't miss: each id was found in the map above and stands in the order once.
        const auto it = mNodes.find(id);
        // Emptied before the node goes, so that its interface, deleted in the destructor, sees no
        // ids of children already erased.
        it->second->childIds.clear();
        mNodes.erase(it);
    }
}

// ---- AxLayout

AxLayout::AxLayout() { limitLoad(mTrees); }

// Trees are held by pointer like nodes, so a tree's address stays good while others are added.
AxTree& AxLayout::getOrCreateTree(const std::string& id) {
    auto& slot = mTrees[id];
    if (!slot) slot = std::make_unique<AxTree>(id, *this);
    return *slot;
}

AxTree* AxLayout::findTree(const std::string& id) const {
    const auto it = mTrees.find(id);
    return it == mTrees.end() ? nullptr : it->second.get();
}

// An empty id means that no tree has been made the root yet.
AxTree* AxLayout::rootTree() const { return mRootTreeId.empty() ? nullptr : findTree(mRootTreeId); }

AxNode* AxLayout::rootNode() const {
    const AxTree* tree = rootTree();
    return tree == nullptr ? nullptr : tree->rootNode();
}

// The root tree names the focused one; a focus id in any other tree has no effect until the root
// tree points to that tree.
AxTree* AxLayout::focusedTree() const {
    const AxTree* root = rootTree();
    if (root == nullptr || root->focusedTreeId.empty()) return nullptr;
    return findTree(root->focusedTreeId);
}

AxNode* AxLayout::focusedNode() const {
    const AxTree* tree = focusedTree();
    return tree == nullptr ? nullptr : tree->findNode(tree->focusId);
}

AxNode* AxLayout::findNode(const std::string& treeId, int32_t nodeId) const {
    if (treeId.empty()) return nullptr;
    const AxTree* tree = findTree(treeId);
    return tree == nullptr ? nullptr : tree->findNode(nodeId);
}

// ---- Readers

void handleAccessibilityTreeChange(AxLayout& layout, const CefRefPtr<CefDictionaryValue>& change) {
    if (!change) return;
    const std::string treeId = getString(change, "ax_tree_id", "");
    if (treeId.empty()) return;
    // The tree is created on first mention, before its updates are read, so a change without
    // updates still leaves an empty tree behind.
    AxTree& tree = layout.getOrCreateTree(treeId);
    forEachDictionary(change->GetList("updates"),
                      [&](CefRefPtr<CefDictionaryValue> update) { details::applyTreeUpdate(tree, update); });
    // After the updates, so that tree data they carry counts.
    if (tree.parentTreeId.empty()) layout.setRootTreeId(treeId);
    // Events come last because they may name nodes that the updates of this same change have only
    // just added. An event for an unknown node or of an unknown type is dropped.
    forEachDictionary(change->GetList("events"), [&](CefRefPtr<CefDictionaryValue> event) {
        AxNode* node = tree.findNode(getInt(event, "id", -1));
        if (node == nullptr) return;
        const AxEvent type = axEventFromString(getString(event, "event_type", ""));
        if (type == AxEvent::None) return;
        // Qt has not asked for the item's interface yet: nobody to tell.
        if (AxAccessibleRoot* root = layout.accessibleRoot()) root->notifyEvent(*node, type);
    });
}

void handleAccessibilityLocationChange(AxLayout& layout, const CefRefPtr<CefListValue>& changes) {
    forEachDictionary(changes, [&](CefRefPtr<CefDictionaryValue> change) {
        const int id = getInt(change, "id", -1);
        const std::string treeId = getString(change, "ax_tree_id", "");
        if (id == -1 || treeId.empty()) return;
        // Looks up and never creates: a location for a tree or node that is not mirrored is
        // dropped.
        AxNode* node = layout.findNode(treeId, id);
        if (node == nullptr) return;
        if (CefRefPtr<CefDictionaryValue> location = change->GetDictionary("new_location")) {
            details::readLocation(*node, location);
        }
    });
}

void reportAccessibilityError(int code) {
    ReportedErrors& reported = reportedErrors();
    {
        std::lock_guard lock(reported.mutex);
        // Only the first report of a code gets past this line. The code is marked before telemetry
        // is looked up, so one met while there is no telemetry counts as reported too.
        if (!reported.codes.insert(code).second) return;
    }
    // The lock is released by now, so the telemetry call runs without holding it.
    if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        vel::foundation::TelemetryEvent event(kErrorTaxonomy);
        event.setParam("ecode", static_cast<int32_t>(code));
        telemetry->logTelemetryEvent(event);
    }
}

namespace details {

void applyTreeUpdate(AxTree& tree, const CefRefPtr<CefDictionaryValue>& update) {
    // Kept aside until the end, because the clearing below has to compare it with the root still
    // in force. Without a "root_id" the old root stays.
    const int32_t newRoot = getInt(update, "root_id", tree.rootId);
    if (update->HasKey("node_id_to_clear")) {
        if (AxNode* cleared = tree.findNode(readInt(update->GetValue("node_id_to_clear")))) {
            // Clearing normally drops everything below the node but keeps the node itself. Only
            // when the current root is cleared and another root takes over does the node go as
            // well.
            if (cleared != tree.rootNode() || newRoot == tree.rootId) {
                const std::vector<int32_t> children = std::move(cleared->childIds);
                // The list was moved out because removeSubtrees needs it while the node's own list
                // must be empty; the clear makes that certain after the move.
                cleared->childIds.clear();
                tree.removeSubtrees(children, cleared);
            } else {
                tree.removeNode(cleared->id());
            }
        }
    }
    updateTreeNodes(tree, update->GetList("nodes"));
    if (getBool(update, "has_tree_data", false)) {
        if (CefRefPtr<CefDictionaryValue> data = update->GetDictionary("tree_data")) updateTreeData(tree, data);
    }
    // Set only after the nodes were read, so the new root is normally in the tree by the time
    // rootNode can ask for it.
    tree.rootId = newRoot;
}

void updateTreeNodes(AxTree& tree, const CefRefPtr<CefListValue>& nodes) {
    // Ids, not nodes: a later entry may drop a node read earlier.
    std::vector<int32_t> updated;
    forEachDictionary(nodes, [&](CefRefPtr<CefDictionaryValue> data) {
        if (!data->HasKey("id")) return;
        AxNode& node = tree.getOrCreateNode(readInt(data->GetValue("id")));
        updateNode(node, data);
        updated.push_back(node.id());
    });
    for (int32_t id : updated) {
        const AxNode* node = tree.findNode(id);
        // The node was read in the first pass but has been dropped since by a later entry.
        if (node == nullptr) continue;
        for (size_t i = 0; i < node->childIds.size(); ++i) {
            if (AxNode* child = tree.findNode(node->childIds[i])) {
                // Records the position in the list as well, which nextSibling relies on.
                child->setParent(node->id(), static_cast<int32_t>(i));
            } else {
                // A missing child stays in the list and is only reported; the walks cope with ids
                // the tree lacks.
                reportAccessibilityError(kMissingChild);
            }
        }
    }
}

void updateNode(AxNode& node, const CefRefPtr<CefDictionaryValue>& data) {
    if (data->HasKey("child_ids")) {
        // The old list is kept for comparison, since a child missing from the new one has to be
        // removed. Without "child_ids" in the data the children stay untouched.
        const std::vector<int32_t> oldChildIds = std::move(node.childIds);
        node.childIds.clear();
        if (CefRefPtr<CefListValue> ids = data->GetList("child_ids")) {
            node.childIds.reserve(ids->GetSize());
            // If the value is no list, this is skipped and the node is left without children, so
            // all the old ones are dropped below.
            for (size_t i = 0; i < ids->GetSize(); ++i) node.childIds.push_back(readInt(ids->GetValue(i)));
        }
        removeDroppedChildren(node, oldChildIds);
    }
    if (data->HasKey("role")) node.role = axRoleFromString(data->GetString("role").ToString());
    if (CefRefPtr<CefDictionaryValue> attributes = data->GetDictionary("attributes")) {
        updateAttributes(node, attributes);
    }
    if (CefRefPtr<CefDictionaryValue> location = data->GetDictionary("location")) {
        readDoubleInto(location, "x", node.location.x);
        readDoubleInto(location, "y", node.location.y);
        readDoubleInto(location, "width", node.location.width);
        readDoubleInto(location, "height", node.location.height);
    }
    if (CefRefPtr<CefListValue> states = data->GetList("state")) {
        // States are collected from zero and replace the old set as a whole, so a state missing
        // from the list is switched off. Without a list the old set stays.
        uint32_t state = 0;
        forEachString(states, [&](const CefString& name) {
            state |= static_cast<uint32_t>(axStateFromString(name.ToString()));
        });
        node.state = state;
    }
    // Unlike the other fields, this one is reset when the data lacks it, so the node falls back to
    // the root as its container.
    node.offsetContainerId = getInt(data, "offset_container_id", -1);
}

void removeDroppedChildren(AxNode& node, const std::vector<int32_t>& oldChildIds) {
    const std::unordered_set<int32_t> current(node.childIds.begin(), node.childIds.end());
    std::vector<int32_t> dropped;
    for (int32_t id : oldChildIds) {
        // Old children 2, 3, 4 against new children 3, 5 leave 2 and 4 to be removed with their
        // subtrees.
        if (current.count(id) == 0) dropped.push_back(id);
    }
    // The node being read stays even when a dropped subtree loops back to it.
    node.tree().removeSubtrees(dropped, &node);
}

// Sets only the attributes the update names; others the node already has are not removed here.
void updateAttributes(AxNode& node, const CefRefPtr<CefDictionaryValue>& attributes) {
    std::vector<CefString> keys;
    attributes->GetKeys(keys);
    for (const CefString& key : keys) {
        if (CefRefPtr<CefValue> value = attributes->GetValue(key)) setAttribute(node, key.ToString(), value);
    }
}

// The type of the value chooses which set of names is searched. A name unknown to that set is
// ignored without a report.
void setAttribute(AxNode& node, const std::string& name, const CefRefPtr<CefValue>& value) {
    switch (value->GetType()) {
    case VTYPE_BOOL:
        if (const AxBoolAttribute id = axBoolAttributeFromString(name); id != AxBoolAttribute::None) {
            node.attributes.setBool(id, value->GetBool());
        }
        break;
    case VTYPE_INT:
        if (const AxIntAttribute id = axIntAttributeFromString(name); id != AxIntAttribute::None) {
            node.attributes.setInt(id, value->GetInt());
        }
        break;
    case VTYPE_DOUBLE:
        if (const AxFloatAttribute id = axFloatAttributeFromString(name); id != AxFloatAttribute::None) {
            node.attributes.setFloat(id, static_cast<float>(value->GetDouble()));
        }
        break;
    case VTYPE_STRING: {
        std::string text = value->GetString().ToString();
        if (const AxStringAttribute id = axStringAttributeFromString(name); id != AxStringAttribute::None) {
            node.attributes.setString(id, std::move(text));
        } else if (const AxIntAttribute intId = axIntAttributeFromString(name); intId != AxIntAttribute::None) {
            if (const std::optional<int32_t> parsed = parseIntAttributeString(intId, text)) {
                node.attributes.setInt(intId, *parsed);
            }
        }
        break;
    }
    case VTYPE_LIST: {
        const AxIntAttribute id = axIntAttributeFromString(name);
        const CefRefPtr<CefListValue> list = value->GetList();
        if (id == AxIntAttribute::None || !list) break;
        // Text style is the one integer attribute that may come as a list, each item adding its
        // bit to the value.
        if (id != AxIntAttribute::TextStyle) {
            reportAccessibilityError(kListForIntAttribute);
            break;
        }
        uint32_t style = 0;
        forEachString(list, [&](const CefString& item) {
            style |= static_cast<uint32_t>(axTextStyleFromString(item.ToString()));
        });
        // A list without a known style leaves the attribute as it was and does not set it to 0.
        if (style != 0) node.attributes.setInt(id, static_cast<int32_t>(style));
        break;
    }
    default: reportAccessibilityError(kUnexpectedValueType); break;
    }
}

// Turns the text form of an integer attribute into its number; no value means that the attribute
// is left alone.
std::optional<int32_t> parseIntAttributeString(AxIntAttribute id, const std::string& text) {
    switch (id) {
    case AxIntAttribute::Restriction:
        if (const AxRestriction value = axRestrictionFromString(text); value != AxRestriction::None) {
            return static_cast<int32_t>(value);
        }
        return std::nullopt;
    case AxIntAttribute::CheckedState:
        if (const AxCheckedState value = axCheckedStateFromString(text); value != AxCheckedState::None) {
            return static_cast<int32_t>(value);
        }
        return std::nullopt;
    case AxIntAttribute::ColorValue:
    case AxIntAttribute::BackgroundColor:
    // Colours use all 32 bits, so one with the top bit set is stored as a negative number:
    // "ff00ff00" becomes -16711936 with the same bits.
    case AxIntAttribute::Color: return static_cast<int32_t>(parseHex(text));
    case AxIntAttribute::TextStyle: reportAccessibilityError(kTextStyleAsString); return std::nullopt;
    default: break;
    }
    // Attributes that only ever hold numbers or node ids: a string is an anomaly.
    if (isOneOf(static_cast<int32_t>(id),
                {{2, 11}, {13, 14}, {16, 26}, {28, 28}, {31, 37}, {39, 40}, {45, 45}, {57, 60}})) {
        // The ranges are the enum's own numbers, so they must be kept in step when AxIntAttribute
        // changes. An id outside them, such as 12 or 15, gives no value and no report.
        reportAccessibilityError(kIntAttributeAsString);
    }
    return std::nullopt;
}

void updateTreeData(AxTree& tree, const CefRefPtr<CefDictionaryValue>& data) {
    // Replaced on every call: data without a parent id makes the tree parentless, and
    // handleAccessibilityTreeChange then takes it as the layout's root. A missing "focus_id", by
    // contrast, keeps the old focus.
    tree.parentTreeId = getString(data, "parent_tree_id", "");
    if (data->HasKey("focus_id")) tree.focusId = readInt(data->GetValue("focus_id"));
    readString(data, "focused_tree_id", tree.focusedTreeId);
    // A differing id is only reported; the data read above stays in this tree.
    if (data->HasKey("tree_id") && data->GetString("tree_id").ToString() != tree.id()) {
        reportAccessibilityError(kForeignTreeId);
    }
}

void readLocation(AxNode& node, const CefRefPtr<CefDictionaryValue>& location) {
    // A location change without a container keeps the old one, whereas updateNode resets it to -1.
    if (location->HasKey("offset_container_id")) {
        node.offsetContainerId = readInt(location->GetValue("offset_container_id"));
    }
    if (CefRefPtr<CefDictionaryValue> bounds = location->GetDictionary("bounds")) {
        readDoubleInto(bounds, "x", node.location.x);
        readDoubleInto(bounds, "y", node.location.y);
        readDoubleInto(bounds, "width", node.location.width);
        readDoubleInto(bounds, "height", node.location.height);
    }
}

// After this each code can be reported once more.
void forgetReportedAccessibilityErrors() {
    ReportedErrors& reported = reportedErrors();
    std::lock_guard lock(reported.mutex);
    reported.codes.clear();
}

}  // namespace details

}  // namespace vel::services::cefUtils
