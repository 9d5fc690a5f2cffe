#pragma once

// The access-keys step of an attempt. Nothing here guards a game's files by key, so it only
// reports its one unit of progress.

#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/foundation/result/Result.h>

#include <string>

namespace vel::components::contentInstall::SetQuarnAccessKeys {

struct Params {
    std::string softwareId;
    std::string dipManifestRelativePath;
    std::string locale;
};

// Always succeeds here; an error would end the attempt.
vel::Result<void, ModifyContentFlowError> Run(const Params& params, ModifyContentMonitor& monitor);

}  // namespace vel::components::contentInstall::SetQuarnAccessKeys
