#pragma once

// The mirror of a browser item's accessibility trees (a page and its frames) as the browser
// reports them, with the navigation the Qt accessibility bridge asks of it: the root and focused
// nodes, the visible children of a node (ignored nodes flattened away) and a node's place in the
// page. No lock: the browser's callbacks and the Qt queries all run on the Qt main thread.
//
// The incoming data is trusted to be well formed only as far as it can be checked cheaply: a node
// dictionary without an id is skipped, every look-up of a node by id tests its presence, and the
// removals, the visible walks and the bounds sum remember where they have been, so child lists or
// offset-container chains that loop back end instead of recursing without end.

#include <vel/services/cefUtils/AxNames.h>

#include <cef/CefValues.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vel::services::cefQtUtils {

class AxRectMapper;
class AxNodeAccessibleInterface;
// The Qt bridge's: unregisters the interface from Qt accessibility and deletes it.
void deleteNodeAccessibleInterface(AxNodeAccessibleInterface* iface);

}  // namespace vel::services::cefQtUtils

namespace vel::services::cefUtils {

class AxLayout;
class AxNode;
class AxTree;
using cefQtUtils::AxNodeAccessibleInterface;
using cefQtUtils::AxRectMapper;

// The item's Qt accessible interface, the root of what Qt sees.
class AxAccessibleRoot {
public:
    virtual ~AxAccessibleRoot() = default;
    virtual void notifyEvent(AxNode& node, AxEvent event) = 0;
    virtual AxRectMapper* rectMapper() = 0;
};

struct AxRect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    friend bool operator==(const AxRect&, const AxRect&) = default;
};

// Attributes by id; a later update adds or replaces values and never clears one.
class AxNodeAttributes {
public:
    AxNodeAttributes();

    std::optional<bool> boolAttribute(AxBoolAttribute id) const;
    std::optional<int32_t> intAttribute(AxIntAttribute id) const;
    std::optional<float> floatAttribute(AxFloatAttribute id) const;
    std::optional<std::string> stringAttribute(AxStringAttribute id) const;
    bool hasStringAttributes() const { return !mStrings.empty(); }

    void setBool(AxBoolAttribute id, bool value) { mBools[id] = value; }
    void setInt(AxIntAttribute id, int32_t value) { mInts[id] = value; }
    void setFloat(AxFloatAttribute id, float value) { mFloats[id] = value; }
    void setString(AxStringAttribute id, std::string value) { mStrings[id] = std::move(value); }

private:
    std::unordered_map<AxBoolAttribute, bool> mBools;
    std::unordered_map<AxIntAttribute, int32_t> mInts;
    std::unordered_map<AxFloatAttribute, float> mFloats;
    std::unordered_map<AxStringAttribute, std::string> mStrings;
};

class AxNode {
public:
    AxNode(int32_t id, AxTree& tree);
    // Deletes the node's Qt interface.
    ~AxNode();
    AxNode(const AxNode&) = delete;
    AxNode& operator=(const AxNode&) = delete;

    int32_t id() const { return mId; }
    AxTree& tree() const { return *mTree; }
    // The node that last listed this one among its children; null for a root, a node not yet
    // linked, or one whose parent is gone. Kept as an id, so a removed parent never dangles.
    AxNode* parent() const;
    int32_t parentId() const { return mParentId; }
    int32_t indexInParent() const { return mIndexInParent; }
    void setParent(int32_t parentId, int32_t index) {
        mParentId = parentId;
        mIndexInParent = index;
    }

    // Reads "cef.accessibility.showIgnoredNodes" at every call.
    bool isIgnored() const;
    AxNode* firstVisibleChild() const;
    AxNode* nextSibling() const;
    AxNode* nextVisibleSibling() const;
    // Calls back with each visible child and its visible index until the callback returns true;
    // true when it did.
    bool forEachVisibleChild(const std::function<bool(AxNode& child, int index)>& callback) const;
    AxNode* offsetContainer() const;
    // In the browser view's device pixels.
    AxRect absoluteBounds() const;

    std::vector<int32_t> childIds;
    AxRole role = AxRole::Unknown;
    uint32_t state = 0;
    AxNodeAttributes attributes;
    int32_t offsetContainerId = -1;
    AxRect location;
    // Filled and released by the Qt bridge, which owns the interface.
    AxNodeAccessibleInterface* accessibleInterface = nullptr;

private:
    bool hasState(AxState bit) const { return (state & static_cast<uint32_t>(bit)) != 0; }

    int32_t mId;
    AxTree* mTree;
    int32_t mParentId = -1;
    int32_t mIndexInParent = -1;
};

class AxTree {
public:
    AxTree(std::string id, AxLayout& layout);
    AxTree(const AxTree&) = delete;
    AxTree& operator=(const AxTree&) = delete;

    const std::string& id() const { return mId; }
    AxLayout& layout() const { return *mLayout; }

    AxNode* findNode(int32_t id) const;
    AxNode& getOrCreateNode(int32_t id);
    AxNode* rootNode() const { return findNode(rootId); }
    size_t nodeCount() const { return mNodes.size(); }
    // Removes the node and, depth first, the subtrees of its child ids. Its id stays in its
    // parent's child ids until the parent's next update.
    void removeNode(int32_t id);
    // Removes the subtrees of the ids but never the node kept, which a child list that loops back
    // may reach.
    void removeSubtrees(const std::vector<int32_t>& ids, const AxNode* kept);

    int32_t rootId = -1;
    std::string parentTreeId;
    int32_t focusId = -1;
    std::string focusedTreeId;

private:
    std::string mId;
    AxLayout* mLayout;
    std::unordered_map<int32_t, std::unique_ptr<AxNode>> mNodes;
};

class AxLayout {
public:
    AxLayout();
    AxLayout(const AxLayout&) = delete;
    AxLayout& operator=(const AxLayout&) = delete;

    AxTree& getOrCreateTree(const std::string& id);
    AxTree* findTree(const std::string& id) const;
    AxTree* rootTree() const;
    AxNode* rootNode() const;
    AxTree* focusedTree() const;
    AxNode* focusedNode() const;
    // Null for an empty tree id, a tree not held or a node the tree lacks.
    AxNode* findNode(const std::string& treeId, int32_t nodeId) const;

    const std::string& rootTreeId() const { return mRootTreeId; }
    void setRootTreeId(std::string id) { mRootTreeId = std::move(id); }
    AxAccessibleRoot* accessibleRoot() const { return mAccessibleRoot; }
    void setAccessibleRoot(AxAccessibleRoot* root) { mAccessibleRoot = root; }

private:
    std::string mRootTreeId;
    std::unordered_map<std::string, std::unique_ptr<AxTree>> mTrees;
    AxAccessibleRoot* mAccessibleRoot = nullptr;
};

// The readers of the browser's notifications.
void handleAccessibilityTreeChange(AxLayout& layout, const CefRefPtr<CefDictionaryValue>& change);
void handleAccessibilityLocationChange(AxLayout& layout, const CefRefPtr<CefListValue>& changes);

// Sends "ui.a11y.erro" with the code once per code and process; a code counts as sent also
// when no telemetry instance is installed.
void reportAccessibilityError(int code);

namespace details {

void applyTreeUpdate(AxTree& tree, const CefRefPtr<CefDictionaryValue>& update);
void updateTreeNodes(AxTree& tree, const CefRefPtr<CefListValue>& nodes);
void updateNode(AxNode& node, const CefRefPtr<CefDictionaryValue>& data);
void removeDroppedChildren(AxNode& node, const std::vector<int32_t>& oldChildIds);
void updateAttributes(AxNode& node, const CefRefPtr<CefDictionaryValue>& attributes);
void setAttribute(AxNode& node, const std::string& name, const CefRefPtr<CefValue>& value);
std::optional<int32_t> parseIntAttributeString(AxIntAttribute id, const std::string& text);
void updateTreeData(AxTree& tree, const CefRefPtr<CefDictionaryValue>& data);
void readLocation(AxNode& node, const CefRefPtr<CefDictionaryValue>& location);

// Tests only: every code may be sent again.
void forgetReportedAccessibilityErrors();

}  // namespace details

}  // namespace vel::services::cefUtils
