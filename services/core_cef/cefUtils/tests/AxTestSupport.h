#pragma once

// Fixtures of the accessibility tree tests: JSON files of named notifications, read into the
// browser's values with their numbers as numbers or as decimal strings, a recording accessible
// root, and a text dump of what a layout holds.

#include <vel/services/cefUtils/AxTree.h>

#include <cef/CefValues.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace axtest {

using namespace vel::services::cefUtils;

enum class Numbers { Native, DecimalStrings };

inline std::string numbersName(const ::testing::TestParamInfo<Numbers>& info) {
    return info.param == Numbers::Native ? "Numbers" : "DecimalStrings";
}

// Every number outside an "attributes" dictionary becomes its decimal text; attribute values are
// typed by the browser and stay as they are.
inline void numbersToStrings(nlohmann::json& json) {
    if (json.is_number_integer()) {
        json = std::to_string(json.get<long long>());
    } else if (json.is_number_float()) {
        std::ostringstream text;
        text << json.get<double>();
        json = text.str();
    } else if (json.is_object()) {
        for (auto& [key, item] : json.items()) {
            if (key != "attributes") numbersToStrings(item);
        }
    } else if (json.is_array()) {
        for (auto& item : json) numbersToStrings(item);
    }
}

inline nlohmann::json fixture(const std::string& file, const std::string& step) {
    std::ifstream in(std::string(AX_FIXTURES_DIR) + "/" + file);
    EXPECT_TRUE(in) << file;
    const nlohmann::json all = nlohmann::json::parse(in, nullptr, false);
    EXPECT_TRUE(all.contains(step)) << file << " " << step;
    return all.contains(step) ? all.at(step) : nlohmann::json();
}

inline CefRefPtr<CefValue> toValue(nlohmann::json json, Numbers numbers) {
    if (numbers == Numbers::DecimalStrings) numbersToStrings(json);
    CefRefPtr<CefValue> value = cefstandin::valueFromJson(json.dump());
    EXPECT_TRUE(value);
    return value;
}

inline CefRefPtr<CefValue> load(const std::string& file, const std::string& step, Numbers numbers) {
    return toValue(fixture(file, step), numbers);
}

class RecordingRoot : public AxAccessibleRoot {
public:
    void notifyEvent(AxNode& node, AxEvent event) override { events.emplace_back(node.id(), event); }
    AxRectMapper* rectMapper() override { return nullptr; }

    std::vector<std::pair<int32_t, AxEvent>> events;
};

// The nodes of the named trees with ids up to maxId, in id order.
inline std::string dump(const AxLayout& layout, const std::vector<std::string>& treeIds, int32_t maxId = 100) {
    std::ostringstream out;
    out << "root tree [" << layout.rootTreeId() << "]\n";
    for (const std::string& treeId : treeIds) {
        const AxTree* tree = layout.findTree(treeId);
        if (tree == nullptr) continue;
        out << "tree " << treeId << " root " << tree->rootId << " parent [" << tree->parentTreeId << "] focus "
            << tree->focusId << " [" << tree->focusedTreeId << "]\n";
        for (int32_t id = -1; id <= maxId; ++id) {
            const AxNode* node = tree->findNode(id);
            if (node == nullptr) continue;
            out << " node " << id << " role " << static_cast<int>(node->role) << " state " << node->state << " parent "
                << node->parentId() << "/" << node->indexInParent() << " container " << node->offsetContainerId
                << " at " << node->location.x << "," << node->location.y << "," << node->location.width << ","
                << node->location.height << " name ["
                << node->attributes.stringAttribute(AxStringAttribute::Name).value_or("") << "] children";
            for (int32_t child : node->childIds) out << " " << child;
            out << "\n";
        }
    }
    return out.str();
}

}  // namespace axtest
