/*
 * Turns criteria XML into include and exclude rules, a set of ignored extensions and the root
 * folders a scan starts from. The constructor drives the work in a fixed order: configured
 * extensions, then the XML's rules in document order, then the roots, which are worked out from
 * the include rules and so come last. A rule starting with '*' edits the extension set, one
 * starting with '%' is expanded to a path, and one with another start is logged and dropped.
 */
#include <vel/services/cloudsync/SaveFileCriteria.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/foundation/xml/NodeWalking.h>
#include <vel/fs/Path.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/cloudsync/CloudTelemetry.h>
#include <vel/services/logging/Log.h>

#include <quarn/xml/XmlReader.h>

#include <utility>

namespace vel::services::cloudsync {

namespace {

using Quarn::XML::XmlReader;

constexpr const char* kIgnoredExtensionsKey = "cloudsync.ignoredFileExtensions";

// With no ConfigSystem in place the list is simply empty and construction goes on.
std::unordered_set<std::string> configuredIgnoredExtensions() {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    if (config == nullptr) return {};
    std::unordered_set<std::string> extensions;
    for (std::string& item : config->get(kIgnoredExtensionsKey, std::vector<std::string>{}, ",")) {
        // An empty item ("a,,b" or a trailing comma) would ignore every file without an extension.
        if (!item.empty()) extensions.insert(std::move(item));
    }
    return extensions;
}

// Only machines with the maker's development setup report a rule the catalog got wrong as fatal.
void reportOnRetailOverrides(const char* function, const std::string& message) {
    if (!vel::gRetailOverridesEnabled.load()) return;
    vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "not::gRetailOverridesEnabled", "",
                                          __LINE__, function, 0, message);
}

// The last argument makes the comparison ignore case, so two different strings can each count as
// inside the other.
bool isSameOrInside(const std::string& outer, const std::string& inner) {
    return vel::fs::isSameOrSubPath(vel::fs::Path(outer), vel::fs::Path(inner), true);
}

}  // namespace

// Members initialise in declaration order: pathSubstituter is declared before mInstallFolder and
// so reads installFolder before the move empties it. Reordering the header would break that.
SaveFileCriteria::SaveFileCriteria(std::string criteriaXml, std::string installFolder, const void* context)
    : pathSubstituter(installFolder, context),
      mCriteriaXml(std::move(criteriaXml)),
      mInstallFolder(std::move(installFolder)),
      mContext(context) {
    // Must come before the parse: an include rule "*.log" takes ".log" out of this list, and
    // filling it afterwards would lose that.
    ignoredExtensions = configuredIgnoredExtensions();

    XmlReader reader;
    // Reads the member, since the parameter has been moved from by now.
    reader.AddInputBuffer(mCriteriaXml.data(), mCriteriaXml.size(), Quarn::XML::kEncodingAuto, nullptr, false);
    const vel::foundation::xml::NodeMap handlers = {
            {"include", [&](XmlReader& at) { processRule(RuleType::Include, context, at); }},
            {"exclude", [&](XmlReader& at) { processRule(RuleType::Exclude, context, at); }},
    };
    if (!vel::foundation::xml::processNodes(reader, "saveFileCriteria", handlers)) {
        VEL_LOG(ERROR, "Failed to parse SaveFileCriteria xml [{}]", mCriteriaXml);
        return;
    }
    // An include such as "*.sav" only edits ignoredExtensions, so criteria made of such rules
    // alone end here too.
    if (includeRules.empty()) {
        VEL_LOG(ERROR, "SaveFileCriteria must contain at least one include rule");
        return;
    }
    findRootFolders();
    for (const std::string& root : rootFolders) {
        if (isSameOrInside(mInstallFolder, root)) {
            hasRootInInstallFolder = true;
            break;
        }
    }
}

// Includes on /s/a, /s/a/b and /s/c leave /s/a and /s/c as roots. Identical folder strings are
// skipped in the comparison and merged by the set.
void SaveFileCriteria::findRootFolders() {
    for (size_t i = 0; i < includeRules.size(); ++i) {
        const std::string& folder = includeRules[i].folder;
        bool root = true;
        for (size_t j = 0; j < includeRules.size() && root; ++j) {
            const std::string& other = includeRules[j].folder;
            if (other == folder || !isSameOrInside(other, folder)) continue;
            // Two spellings of one folder: the first stays a root, else neither would be one.
            const bool sameIgnoringCase = isSameOrInside(folder, other);
            // With /Save at 0 and /save at 1, index 0 stays a root (j > i) and index 1 does not. A
            // true parent makes this false at either position.
            root = sameIgnoringCase && j > i;
        }
        if (root) rootFolders.insert(folder);
    }
}

void SaveFileCriteria::processRule(RuleType type, const void* /*context*/, XmlReader& reader) {
    const std::string rule = vel::foundation::xml::getNodeValue(reader);
    VEL_ASSERT(Fatal, !rule.empty(), "SaveFileCriteria rule must not be empty");

    if (!rule.empty() && rule.front() == '*') {
        std::string extension = rule.substr(1);
        // Document order: a later rule undoes an earlier one or the configured list.
        if (type == RuleType::Exclude) {
            ignoredExtensions.insert(std::move(extension));
        } else {
            ignoredExtensions.erase(extension);
        }
        return;
    }

    if (!rule.empty() && rule.front() == '%') {
        auto expanded = pathSubstituter.expand(rule);
        if (expanded.isError()) {
            sendCloudEvent("game.cloud.erro", "unable to expand path", rule);
            reportOnRetailOverrides(__func__, "A cloud rule could not be expanded " + rule);
            return;
        }
        std::string path = expanded.unwrapUnchecked();
        Rule made;
        // "/u/saves/" becomes that folder with "*", while "/u/saves/slot*.dat" becomes its parent
        // folder with the full path as pattern.
        if (!path.empty() && path.back() == '/') {
            made.folder = std::move(path);
            made.pattern = std::string("*");  // not the literal: g++ 12 -O2 sees an overlap (-Wrestrict)
        } else {
            // The parent is taken first, because the next line moves path away.
            made.folder = vel::fs::parentPath(path);
            made.pattern = std::move(path);
        }
        (type == RuleType::Include ? includeRules : excludeRules).push_back(std::move(made));
        return;
    }

    VEL_LOG(ERROR, "Unrecognized saveFileCriteria rule=[{}]", rule);
    sendCloudEvent("game.cloud.warn", "unrecognized rule", rule);
    reportOnRetailOverrides(__func__, "A cloud rule could not be parsed " + rule);
}

}  // namespace vel::services::cloudsync
