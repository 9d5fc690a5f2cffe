#pragma once

// The installer-dependency hook of an attempt: phase 0 before the download, phase 1 after it
// and on cancel. Games here bring no installer dependencies, so it has nothing to do.

#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <string>

namespace vel::components::contentInstall {

// Always succeeds here; an error would end the attempt.
vel::Result<void, ModifyContentFlowError> prepareDependencySpace(const std::string& cacheFolder, int32_t phase,
                                                                 ModifyContentMonitor& monitor);

}  // namespace vel::components::contentInstall
