#pragma once

// After the files are written: each archive entry gets the permissions the archive records,
// widened so that every user may read and write it, and the install folder and every folder
// below it are opened to all users. Links are never followed. Per-file problems are warnings;
// the step never fails. Runs on the flow's thread.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/foundation/result/Result.h>

#include <string>
#include <vector>

namespace vel::components::contentInstall {

namespace SetFilePermissions {

struct Params {
    std::string installFolder;
    const std::vector<vel::archive::ZipFileInfo>* archiveFiles = nullptr;  // the caller's; null: none
};

using Results = vel::Result<void, ModifyContentFlowError>;

// The bits an entry of this archive mode gets: read and write for all, execute as recorded, and
// never setuid, setgid or sticky.
constexpr unsigned installedMode(unsigned archiveMode) { return (archiveMode | 0666u) & 0777u; }

Results Run(const Params& params, ModifyContentMonitor& monitor);

}  // namespace SetFilePermissions

}  // namespace vel::components::contentInstall
