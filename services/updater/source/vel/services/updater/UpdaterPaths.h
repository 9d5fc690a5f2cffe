#pragma once

// The paths the standalone updater works with, from the folder of the desktop client's
// executable. The install folder is flat: the executable folder is the installed client itself,
// and a staged copy holds its executables at its top.

#include <string>

namespace vel::services::updater {

namespace backup {

struct UpdaterPaths {
    // Trailing '/' ignored. A folder with fewer than two components (the client directly under
    // '/', or '/' itself) gives empty install paths: its parent would be the file-system root.
    explicit UpdaterPaths(const std::string& executableFolder);

    std::string installPath;           // the installed client folder
    std::string installParentPath;     // the folder that holds it
    std::string stagingRootPath;       // the shared application folder's ".temp"
    std::string stagedPath;            // stagingRootPath/StagedQuarnDesktop
    std::string packagePath;           // stagedPath + ".zip"
    std::string signaturePath;         // stagedPath + ".zip.sig"
    std::string stagedExecutablePath;  // the staged copy's executables: its top folder
};

}  // namespace backup

// False also when the path cannot be read.
bool isExistingDirectory(const std::string& path);

}  // namespace vel::services::updater
