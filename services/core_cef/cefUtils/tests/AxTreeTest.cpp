#include "AxTestSupport.h"

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cefUtils/AxTree.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace axtest;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::ITelemetry;
using vel::foundation::testing::RecordingTelemetry;
using vel::foundation::utils::Singleton;

constexpr char kShowIgnored[] = "cef.accessibility.showIgnoredNodes";

class AxTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = &Singleton<ConfigSystem>::create();
        telemetry = &Singleton<ITelemetry>::createDerived<RecordingTelemetry>();
        details::forgetReportedAccessibilityErrors();
    }
    void TearDown() override {
        Singleton<ITelemetry>::destroy();
        Singleton<ConfigSystem>::destroy();
    }

    void apply(const CefRefPtr<CefValue>& value) {
        ASSERT_TRUE(value && value->GetDictionary());
        handleAccessibilityTreeChange(*layout, value->GetDictionary());
    }
    void move(const CefRefPtr<CefValue>& value) {
        ASSERT_TRUE(value && value->GetList());
        handleAccessibilityLocationChange(*layout, value->GetList());
    }

    AxNode* node(int32_t id, const std::string& tree = "T") const { return layout->findNode(tree, id); }
    std::vector<int32_t> ids(const std::vector<int32_t>& wanted, bool present) const {
        std::vector<int32_t> out;
        for (int32_t id : wanted) {
            if ((node(id) != nullptr) == present) out.push_back(id);
        }
        return out;
    }
    // (child id, visible index) as forEachVisibleChild gives them.
    std::vector<std::pair<int32_t, int>> visibleChildren(int32_t id) const {
        std::vector<std::pair<int32_t, int>> out;
        const AxNode* parent = node(id);
        EXPECT_NE(parent, nullptr) << id;
        if (parent == nullptr) return out;
        parent->forEachVisibleChild([&](AxNode& child, int index) {
            out.emplace_back(child.id(), index);
            return false;
        });
        return out;
    }
    std::vector<int> ecodes() const {
        std::vector<int> out;
        for (const auto& event : telemetry->events()) {
            EXPECT_EQ(event.getTaxonomy(), "ui.a11y.erro");
            EXPECT_EQ(event.getParams().size(), 1u);
            out.push_back(event.getParams().value("ecode", -100));
        }
        return out;
    }

    ConfigSystem* config = nullptr;
    RecordingTelemetry* telemetry = nullptr;
    std::unique_ptr<AxLayout> layout = std::make_unique<AxLayout>();
    RecordingRoot root;
};

// Every reading case runs with its numbers as numbers and as decimal strings.
class AxTreeReading : public AxTreeTest, public ::testing::WithParamInterface<Numbers> {
protected:
    void apply(const std::string& file, const std::string& step) { AxTreeTest::apply(load(file, step, GetParam())); }
    void move(const std::string& file, const std::string& step) { AxTreeTest::move(load(file, step, GetParam())); }
};

INSTANTIATE_TEST_SUITE_P(Both, AxTreeReading, ::testing::Values(Numbers::Native, Numbers::DecimalStrings), numbersName);

TEST_P(AxTreeReading, PageIsMirrored) {
    apply("page.json", "page");
    EXPECT_EQ(layout->rootTreeId(), "T");
    ASSERT_NE(layout->rootNode(), nullptr);
    EXPECT_EQ(layout->rootNode()->id(), 1);
    ASSERT_NE(layout->focusedNode(), nullptr);
    EXPECT_EQ(layout->focusedNode()->id(), 2);
    const AxNode* four = node(4);
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(four->role, AxRole::StaticText);
    EXPECT_EQ(four->parent(), node(2));
    EXPECT_EQ(four->indexInParent(), 0);
    EXPECT_EQ(four->offsetContainerId, 2);
    EXPECT_EQ(four->location, (AxRect{1.5, 2.5, 50, 10}));
    EXPECT_EQ(node(2)->state, static_cast<uint32_t>(AxState::Focusable) | static_cast<uint32_t>(AxState::Linked));
    EXPECT_EQ(node(3)->offsetContainerId, 1);
    EXPECT_EQ(node(1)->parent(), nullptr);
    EXPECT_TRUE(ecodes().empty());
}

TEST_P(AxTreeReading, NotificationWithoutTreeIdChangesNothing) {
    apply("page.json", "page");
    layout->setAccessibleRoot(&root);
    const std::string before = dump(*layout, {"T", ""});
    apply("page.json", "noTreeId");
    apply("page.json", "emptyTreeId");
    EXPECT_EQ(dump(*layout, {"T", ""}), before);
    EXPECT_EQ(layout->findTree(""), nullptr);
    EXPECT_TRUE(root.events.empty());
}

TEST_P(AxTreeReading, ClearingANode) {
    struct Case {
        const char* step;
        std::vector<int32_t> present;
        std::vector<int32_t> absent;
        int32_t rootId;
    };
    const Case cases[] = {
            // The old tree goes before the new nodes are read: node 2 comes back new.
            {"clearRootForNewRoot", {2, 10}, {1, 3, 4, 5}, 10},
            // The root stays and only loses its children.
            {"clearRootKeepingIt", {1}, {2, 3, 4, 5, 10}, 1},
            {"clearRootWithoutRootId", {1}, {2, 3, 4, 5, 10}, 1},
            // Not the root: its children go, whatever the new root.
            {"clearInnerNode", {1, 2, 3, 5}, {4, 10}, 10},
    };
    const std::vector<int32_t> all = {1, 2, 3, 4, 5, 10};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        layout = std::make_unique<AxLayout>();
        apply("page.json", "page");
        apply("page.json", c.step);
        EXPECT_EQ(ids(all, true), c.present);
        EXPECT_EQ(ids(all, false), c.absent);
        EXPECT_EQ(layout->findTree("T")->rootId, c.rootId);
    }
    layout = std::make_unique<AxLayout>();
    apply("page.json", "page");
    apply("page.json", "clearRootForNewRoot");
    EXPECT_EQ(node(2)->role, AxRole::Link);
    EXPECT_EQ(node(2)->attributes.stringAttribute(AxStringAttribute::Name), std::nullopt);
    EXPECT_EQ(node(2)->parent(), node(10));
    EXPECT_EQ(layout->rootNode(), node(10));

    layout = std::make_unique<AxLayout>();
    apply("page.json", "page");
    apply("page.json", "clearRootKeepingIt");
    EXPECT_TRUE(node(1)->childIds.empty());
    EXPECT_EQ(node(1)->role, AxRole::RootWebArea);
}

TEST_P(AxTreeReading, NodeListedByTwoParentsBelongsToTheLaterOne) {
    const struct {
        const char* step;
        int32_t parent;
        int32_t index;
    } cases[] = {{"moveToThree", 3, 1}, {"moveToTwo", 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        layout = std::make_unique<AxLayout>();
        apply("page.json", "page");
        apply("page.json", c.step);
        ASSERT_NE(node(4), nullptr);
        EXPECT_EQ(node(4)->parentId(), c.parent);
        EXPECT_EQ(node(4)->indexInParent(), c.index);
        EXPECT_EQ(node(5), nullptr);  // 3 no longer lists it
    }
}

TEST_P(AxTreeReading, DroppedChildrenGoWithTheirSubtrees) {
    apply("page.json", "page");
    apply("page.json", "dropButton");
    EXPECT_EQ(ids({1, 2, 3, 4, 5, 7}, true), (std::vector<int32_t>{1, 3, 5, 7}));
    EXPECT_EQ(node(3)->indexInParent(), 0);
    EXPECT_EQ(node(7)->parent(), node(1));
}

TEST_P(AxTreeReading, LaterUpdatesMergeAttributesAndReplaceTheStateOnlyWithAList) {
    apply("page.json", "page");
    apply("page.json", "laterUpdate");
    AxNode* two = node(2);
    EXPECT_EQ(two->attributes.stringAttribute(AxStringAttribute::Name), "OK");
    EXPECT_EQ(two->attributes.stringAttribute(AxStringAttribute::Description), "d");
    EXPECT_EQ(two->state, static_cast<uint32_t>(AxState::Invisible));
    EXPECT_EQ(two->role, AxRole::Button);
    EXPECT_EQ(two->childIds, std::vector<int32_t>{4});

    apply("page.json", "bareUpdate");
    EXPECT_EQ(two->state, static_cast<uint32_t>(AxState::Invisible));
    EXPECT_EQ(two->childIds, std::vector<int32_t>{4});
    EXPECT_EQ(two->location, (AxRect{10, 20, 100, 30}));
    // Every node update carries its container; none given is none.
    EXPECT_EQ(node(4)->offsetContainerId, -1);
}

TEST_P(AxTreeReading, LocationChangesReplaceOnlyWhatTheyCarry) {
    apply("page.json", "page");
    move("page.json", "moveNodeFour");
    EXPECT_EQ(node(4)->location, (AxRect{5, 2.5, 50, 10}));
    EXPECT_EQ(node(4)->offsetContainerId, 2);
    move("page.json", "moveNodeFourFully");
    EXPECT_EQ(node(4)->location, (AxRect{5, 6, 7, 8}));
    EXPECT_EQ(node(4)->offsetContainerId, 3);

    const std::string before = dump(*layout, {"T", "X"});
    move("page.json", "moveElsewhere");
    EXPECT_EQ(dump(*layout, {"T", "X"}), before);
    EXPECT_EQ(layout->findTree("X"), nullptr);
}

TEST_P(AxTreeReading, RootTreeIsTheLastUpdatedTreeWithoutAParent) {
    apply("page.json", "page");
    EXPECT_EQ(layout->rootTreeId(), "T");
    apply("trees.json", "frame");
    EXPECT_EQ(layout->rootTreeId(), "T");
    EXPECT_EQ(layout->findTree("F")->parentTreeId, "T");
    apply("trees.json", "frameWithoutTreeData");
    EXPECT_EQ(layout->rootTreeId(), "G");
    apply("trees.json", "treeDataNotRead");
    EXPECT_EQ(layout->rootTreeId(), "H");
    apply("page.json", "page");
    EXPECT_EQ(layout->rootTreeId(), "T");
    EXPECT_TRUE(ecodes().empty());

    apply("trees.json", "foreignTreeId");
    EXPECT_EQ(ecodes(), std::vector<int>{0});
    EXPECT_EQ(layout->rootTreeId(), "T");
    EXPECT_EQ(layout->findTree("Z"), nullptr);
}

TEST_P(AxTreeReading, ChildIdWithoutANodeIsReportedOnce) {
    apply("trees.json", "missingChild");
    EXPECT_EQ(ecodes(), std::vector<int>{2});
    EXPECT_EQ(node(2)->parent(), node(1));
}

TEST_P(AxTreeReading, EventsReachTheAccessibleRoot) {
    apply("page.json", "page");
    apply("page.json", "events");
    layout->setAccessibleRoot(&root);
    apply("page.json", "events");
    const std::vector<std::pair<int32_t, AxEvent>> expected = {{5, AxEvent::Focus}, {4, AxEvent::ValueChanged}};
    EXPECT_EQ(root.events, expected);
}

TEST_P(AxTreeReading, WhichNodesAreIgnored) {
    apply("visibility.json", "kinds");
    const struct {
        int32_t id;
        bool ignored;
    } cases[] = {
            {10, true},   // no state, no name
            {11, false},  // a name
            {12, false},  // a description
            {13, false},  // a value
            {14, false},  // key shortcuts
            {15, true},   // only a class name
            {16, true},   // the ignored state beats a name
            {17, true},   // role none beats a state
            {18, false},  // ignored, but the focus of the focused tree
            {19, false},  // a state bit other than ignored
            {20, true},   // names in the wrong case read as nothing
    };
    for (const auto& c : cases) EXPECT_EQ(node(c.id)->isIgnored(), c.ignored) << c.id;

    apply("visibility.json", "focusElsewhere");
    EXPECT_TRUE(node(18)->isIgnored());

    config->set(kShowIgnored, true, ConfigScope::App);
    for (const auto& c : cases) EXPECT_FALSE(node(c.id)->isIgnored()) << c.id;
    config->set(kShowIgnored, false, ConfigScope::App);
    EXPECT_TRUE(node(17)->isIgnored());
}

TEST_P(AxTreeReading, IgnoredWrappersAreFlattenedInDocumentOrder) {
    apply("visibility.json", "wrappers");
    const std::vector<std::pair<int32_t, int>> flattened = {{3, 0}, {6, 1}, {5, 2}};
    EXPECT_EQ(visibleChildren(1), flattened);
    EXPECT_EQ(node(1)->firstVisibleChild(), node(3));
    EXPECT_EQ(node(3)->nextVisibleSibling(), node(6));
    EXPECT_EQ(node(6)->nextVisibleSibling(), node(5));
    EXPECT_EQ(node(5)->nextVisibleSibling(), nullptr);

    int calls = 0;
    EXPECT_TRUE(node(1)->forEachVisibleChild([&](AxNode&, int index) {
        ++calls;
        return index == 1;
    }));
    EXPECT_EQ(calls, 2);

    EXPECT_TRUE(ecodes().empty());
    EXPECT_EQ(node(2)->nextVisibleSibling(), nullptr);
    EXPECT_EQ(ecodes(), std::vector<int>{1});

    config->set(kShowIgnored, true, ConfigScope::App);
    const std::vector<std::pair<int32_t, int>> unflattened = {{2, 0}, {5, 1}};
    EXPECT_EQ(visibleChildren(1), unflattened);
    const std::vector<std::pair<int32_t, int>> wrapperChildren = {{3, 0}, {4, 1}};
    EXPECT_EQ(visibleChildren(2), wrapperChildren);
}

TEST_P(AxTreeReading, AbsoluteBoundsSumTheContainerChain) {
    apply("visibility.json", "bounds");
    // 4 in 3 in 2 in the root: each container adds its place less its scroll offsets.
    EXPECT_EQ(node(4)->absoluteBounds(), (AxRect{1 + (10 - 4) + (100 - 5) + 7, 2 + 20 + (50 - 30) + (0 - 2), 30, 40}));
    EXPECT_EQ(node(2)->absoluteBounds(), (AxRect{100 + 7, 50 - 2, 400, 300}));
    EXPECT_EQ(node(1)->absoluteBounds(), (AxRect{7, 0, 800, 600}));
    EXPECT_EQ(node(1)->offsetContainer(), nullptr);
}

// Input that is no tree: nothing missing is touched and every walk ends.
TEST_P(AxTreeReading, NodeWithoutIdIsSkipped) {
    apply("malformed.json", "nodeWithoutId");
    EXPECT_EQ(layout->findTree("T")->nodeCount(), 1u);
    EXPECT_EQ(node(0), nullptr);
    EXPECT_EQ(layout->rootNode(), node(1));
    EXPECT_EQ(node(1)->role, AxRole::RootWebArea);
}

TEST_P(AxTreeReading, LoopingChildListsAndContainersEnd) {
    apply("malformed.json", "loops");
    EXPECT_EQ(visibleChildren(1), (std::vector<std::pair<int32_t, int>>{{3, 0}}));
    EXPECT_EQ(visibleChildren(8), (std::vector<std::pair<int32_t, int>>{{7, 0}}));
    EXPECT_TRUE(visibleChildren(3).empty());
    (void)node(7)->nextVisibleSibling();
    (void)node(1)->nextVisibleSibling();
    EXPECT_EQ(node(20)->absoluteBounds(), (AxRect{1 + 2, 10 + 20, 0, 0}));

    // A node that drops itself stays; one read earlier in the update and dropped later goes.
    apply("malformed.json", "dropLoopingChildren");
    EXPECT_EQ(ids({1, 2, 3, 7, 8, 9, 20, 21}, false), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(node(1)->parent(), nullptr);
    EXPECT_EQ(node(8)->parent(), node(1));
    EXPECT_EQ(visibleChildren(1), (std::vector<std::pair<int32_t, int>>{{7, 0}}));

    apply("malformed.json", "clearLoopingRoot");
    EXPECT_EQ(ids({1, 7, 8, 9, 20, 21, 50}, true), (std::vector<int32_t>{20, 21, 50}));
    EXPECT_EQ(layout->rootNode(), node(50));
}

TEST_P(AxTreeReading, AbsentChildrenEndTheirList) {
    apply("malformed.json", "absentChildren");
    EXPECT_EQ(ecodes(), std::vector<int>{2});
    EXPECT_EQ(node(31)->firstVisibleChild(), nullptr);
    EXPECT_EQ(node(32)->nextVisibleSibling(), nullptr);
    EXPECT_EQ(visibleChildren(1), (std::vector<std::pair<int32_t, int>>{{32, 0}}));
}

TEST_P(AxTreeReading, EventBeforeAnyAccessibleRootIsDropped) {
    apply("malformed.json", "nodeWithoutId");
    apply("malformed.json", "eventForNodeOne");
    layout->setAccessibleRoot(&root);
    EXPECT_TRUE(root.events.empty());
    apply("malformed.json", "eventForNodeOne");
    EXPECT_EQ(root.events, (std::vector<std::pair<int32_t, AxEvent>>{{1, AxEvent::Focus}}));
}

// Attribute values by their type; each row reads one node's attributes on a fresh layout->
TEST_F(AxTreeTest, AttributesAreStoredByValueType) {
    using Check = std::function<void(const AxNodeAttributes&)>;
    const auto intIs = [](AxIntAttribute id, std::optional<int32_t> value) -> Check {
        return [=](const AxNodeAttributes& a) { EXPECT_EQ(a.intAttribute(id), value); };
    };
    const struct {
        const char* attributes;
        Check check;
        std::vector<int> ecodes;
    } cases[] = {
            {R"({"restriction": "none"})", intIs(AxIntAttribute::Restriction, std::nullopt), {}},
            {R"({"restriction": "readOnly"})", intIs(AxIntAttribute::Restriction, 1), {}},
            {R"({"checkedState": "none"})", intIs(AxIntAttribute::CheckedState, std::nullopt), {}},
            {R"({"checkedState": "mixed"})", intIs(AxIntAttribute::CheckedState, 3), {}},
            {R"({"color": "0xff00ff"})", intIs(AxIntAttribute::Color, 0xff00ff), {}},
            {R"({"backgroundColor": "FFFFFFFF"})", intIs(AxIntAttribute::BackgroundColor, -1), {}},
            {R"({"colorValue": "0x1000000ab"})", intIs(AxIntAttribute::ColorValue, 0xab), {}},
            {R"({"colorValue": "zz"})", intIs(AxIntAttribute::ColorValue, 0), {}},
            {R"({"textStyle": ["bold", "underline"]})", intIs(AxIntAttribute::TextStyle, 5), {}},
            {R"({"textStyle": ["none", 3]})", intIs(AxIntAttribute::TextStyle, std::nullopt), {}},
            {R"({"textStyle": "bold"})", intIs(AxIntAttribute::TextStyle, std::nullopt), {5}},
            {R"({"scrollX": "10"})", intIs(AxIntAttribute::ScrollX, std::nullopt), {4}},
            {R"({"domNodeId": "10"})", intIs(AxIntAttribute::DomNodeId, std::nullopt), {4}},
            {R"({"defaultActionVerb": "click"})", intIs(AxIntAttribute::DefaultActionVerb, std::nullopt), {}},
            {R"({"scrollY": [1]})", intIs(AxIntAttribute::ScrollY, std::nullopt), {6}},
            {R"({"scrollX": 7, "text-align": 3, "textAlign": 4})",
             [](const AxNodeAttributes& a) {
                 EXPECT_EQ(a.intAttribute(AxIntAttribute::ScrollX), 7);
                 EXPECT_EQ(a.intAttribute(AxIntAttribute::TextAlign), 3);
             },
             {}},
            {R"({"name": {"a": 1}, "value": null})",
             [](const AxNodeAttributes& a) { EXPECT_FALSE(a.hasStringAttributes()); },
             {3}},
            {R"({"fontSize": 12.5, "fontWeight": 700, "busy": true, "modal": 1})",
             [](const AxNodeAttributes& a) {
                 EXPECT_EQ(a.floatAttribute(AxFloatAttribute::FontSize), 12.5f);
                 EXPECT_EQ(a.floatAttribute(AxFloatAttribute::FontWeight), std::nullopt);
                 EXPECT_EQ(a.boolAttribute(AxBoolAttribute::Busy), true);
                 EXPECT_EQ(a.boolAttribute(AxBoolAttribute::Modal), std::nullopt);
             },
             {}},
            {R"({"role": "button", "appId": "a", "madeUp": "x"})",
             [](const AxNodeAttributes& a) {
                 EXPECT_EQ(a.stringAttribute(AxStringAttribute::Role), "button");
                 EXPECT_EQ(a.stringAttribute(AxStringAttribute::AppId), "a");
             },
             {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        details::forgetReportedAccessibilityErrors();
        Singleton<ITelemetry>::destroy();
        telemetry = &Singleton<ITelemetry>::createDerived<RecordingTelemetry>();
        layout = std::make_unique<AxLayout>();
        nlohmann::json change = {
                {"ax_tree_id", "T"},
                {"updates", {{{"nodes", {{{"id", 1}, {"attributes", nlohmann::json::parse(c.attributes)}}}}}}}};
        AxTreeTest::apply(toValue(change, Numbers::Native));
        ASSERT_NE(node(1), nullptr);
        c.check(node(1)->attributes);
        EXPECT_EQ(ecodes(), c.ecodes);
    }
}

TEST_F(AxTreeTest, EachAnomalyIsSentOncePerProcess) {
    const nlohmann::json change = {
            {"ax_tree_id", "T"},
            {"updates", {{{"nodes", {{{"id", 1}, {"attributes", {{"scrollX", "10"}, {"scrollY", {1}}}}}}}}}}};
    AxTreeTest::apply(toValue(change, Numbers::Native));
    EXPECT_EQ(ecodes(), (std::vector<int>{4, 6}));
    AxTreeTest::apply(toValue(change, Numbers::Native));
    EXPECT_EQ(ecodes(), (std::vector<int>{4, 6}));

    // Without a telemetry instance the code still counts as sent.
    Singleton<ITelemetry>::destroy();
    reportAccessibilityError(3);
    telemetry = &Singleton<ITelemetry>::createDerived<RecordingTelemetry>();
    reportAccessibilityError(3);
    reportAccessibilityError(4);
    EXPECT_TRUE(ecodes().empty());
    reportAccessibilityError(5);
    EXPECT_EQ(ecodes(), std::vector<int>{5});
}

}  // namespace
