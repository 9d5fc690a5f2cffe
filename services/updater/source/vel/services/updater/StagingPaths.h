#pragma once

// The folder of one update attempt under the staging parent and the package files beside it.
// The one place that says where a staged copy keeps its package and its executables: the
// stager's parameters, the service's hand-over, the standalone updater and the destager all take
// their paths from here.

#include <string>

namespace vel::domain::paths::update {

// The default folder name, before any attempt has made paths and after invalid update info.
inline constexpr const char* kDefaultStagingFolderName = "StagedQuarnDesktop";

struct StagingPaths {
    std::string stagingParentPath;
    std::string folderName;

    std::string stagedFolderPath() const;
    std::string packagePath() const;    // "<folder>.zip" beside the folder
    std::string signaturePath() const;  // "<folder>.zip.sig"
    // The install folder is flat: the staged folder is the client itself, with its version under
    // "Contents" and its executables, the destager's among them, at its top.
    std::string clientBundlePath() const;
    std::string executablesFolderPath() const;

    // The staged copy whose executables lie in folder, as the destager finds itself: the inverse
    // of executablesFolderPath. A trailing '/' is ignored.
    static StagingPaths fromExecutablesFolder(const std::string& folder);

    bool operator==(const StagingPaths&) const = default;
};

}  // namespace vel::domain::paths::update
