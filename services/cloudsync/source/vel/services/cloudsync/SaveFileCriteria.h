#pragma once

// A game's save-file selection rules, made from the catalog's criteria text and the game's install
// folder. Copyable; shared by pointer between a sync request and its session, and not changed
// once the request is made.

#include <vel/services/cloudsync/PathSubstituter.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace vel::services::cloudsync {

class SaveFileCriteria {
public:
    struct Rule {
        std::string folder;   // absolute, as expanded
        std::string pattern;  // "*" for the whole folder, else the full expanded path (may hold wildcards)

        bool operator==(const Rule&) const = default;
    };

    // context is the caller's and may be null; it is kept, never read here.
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

private:
    std::string mCriteriaXml;
    std::string mInstallFolder;
    const void* mContext = nullptr;
};

}  // namespace vel::services::cloudsync
