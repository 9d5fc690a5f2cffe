#pragma once

// After an update: the files the installed version listed in its install manifest and the new
// version no longer lists are removed. An entry that leaves the install folder, lexically or
// through a link, is left alone. Per-file problems are warnings. Runs on the flow's thread.

#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/foundation/result/Result.h>

#include <filesystem>
#include <string>
#include <unordered_set>

namespace vel::components::contentInstall {

namespace RemoveOrphanedFiles {

using FileSet = std::unordered_set<std::filesystem::path>;

struct Params {
    std::string installFolder;
    const FileSet* previousFiles = nullptr;  // the caller's; null: none
    const FileSet* currentFiles = nullptr;
};

using Results = vel::Result<void, ModifyContentFlowError>;

Results Run(const Params& params, ModifyContentMonitor& monitor);

}  // namespace RemoveOrphanedFiles

}  // namespace vel::components::contentInstall
