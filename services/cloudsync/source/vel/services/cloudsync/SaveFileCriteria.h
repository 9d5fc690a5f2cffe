#pragma once

// A game's save-file selection rules, made from the catalog's criteria text and the game's install
// folder. Copyable; shared by pointer between a sync request and its session, and not changed
// once the request is made.

#include <vel/services/cloudsync/PathSubstituter.h>

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace Quarn::XML {
class XmlReader;
}

namespace vel::services::cloudsync {

enum class RuleType : int32_t { Include = 0, Exclude = 1 };

class SaveFileCriteria {
public:
    struct Rule {
        std::string folder;   // absolute, as expanded
        std::string pattern;  // "*" for the whole folder, else the full expanded path (may hold wildcards)

        bool operator==(const Rule&) const = default;
    };

    // Never fails: a text that does not parse or names no include rule is logged and leaves no
    // root folders, a rule that cannot be used is dropped with a telemetry event. Reads
    // "cloudsync.ignoredFileExtensions". context is the caller's and may be null; it is kept,
    // never read here.
    SaveFileCriteria(std::string criteriaXml, std::string installFolder, const void* context);

    const std::string& criteriaXml() const { return mCriteriaXml; }
    const std::string& installFolder() const { return mInstallFolder; }
    const void* context() const { return mContext; }

    // The include-rule folders that lie inside no other one; the scan starts from these.
    std::set<std::string> rootFolders;
    // Each with its dot, compared with case.
    std::unordered_set<std::string> ignoredExtensions;
    std::vector<Rule> includeRules;
    std::vector<Rule> excludeRules;
    PathSubstituter pathSubstituter;
    // Some root is the install folder or lies inside it; with no install folder, any root.
    bool hasRootInInstallFolder = false;

private:
    // One "include" or "exclude" element, the reader on its start.
    void processRule(RuleType type, const void* context, Quarn::XML::XmlReader& reader);
    void findRootFolders();

    std::string mCriteriaXml;
    std::string mInstallFolder;
    const void* mContext = nullptr;
};

}  // namespace vel::services::cloudsync
