#pragma once

// The folder of one update attempt under the staging parent and the package files beside it.

#include <string>

namespace vel::domain::paths::update {

// The default folder name, before any attempt has made paths and after invalid update info.
inline constexpr const char* kDefaultStagingFolderName = "StagedQuarnDesktop";
inline constexpr const char* kClientBundleName = "Quarn app.app";

struct StagingPaths {
    std::string stagingParentPath;
    std::string folderName;

    std::string stagedFolderPath() const;
    std::string packagePath() const;    // "<folder>.zip" beside the folder
    std::string signaturePath() const;  // "<folder>.zip.sig"
    std::string clientBundlePath() const;

    bool operator==(const StagingPaths&) const = default;
};

// The folder of a staged copy's executables, the destager's among them: its top folder, as the
// install folder is flat.
std::string stagedExecutablesFolder(const std::string& stagedFolder);

}  // namespace vel::domain::paths::update
