#pragma once

// A game's save-file selection rules, made from the catalog's criteria text and the game's install
// folder. Copyable; shared by pointer between a sync request and its session.

#include <string>

namespace vel::services::cloudsync {

class SaveFileCriteria {
public:
    // context is the caller's and may be null; it is kept, never read here.
    SaveFileCriteria(std::string criteriaXml, std::string installFolder, const void* context);

    const std::string& criteriaXml() const { return mCriteriaXml; }
    const std::string& installFolder() const { return mInstallFolder; }
    const void* context() const { return mContext; }

private:
    std::string mCriteriaXml;
    std::string mInstallFolder;
    const void* mContext = nullptr;
};

}  // namespace vel::services::cloudsync
