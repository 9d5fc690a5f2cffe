#pragma once

// One attempt of an install, update, repair or language change, on the calling thread: the steps
// in their fixed order, each fed from the flow's parameters and the earlier steps' results.

#include <vel/components/contentInstall/flow/ModifyContentControl.h>
#include <vel/components/contentInstall/flow/ModifyContentFlowParams.h>
#include <vel/components/contentInstall/flow/ModifyContentFlowResult.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/domain/model/auth/AccessToken.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vel::components::contentInstall {

// The archive file of one disc of a disc install.
struct DiskFileInfo {
    uint64_t fileSize = 0;
    uint8_t diskNo = 0;      // truncated to 8 bits
    uint8_t lastDiskNo = 0;  // the archive's highest disc, truncated to 8 bits
    std::string filePath;

    bool operator==(const DiskFileInfo&) const = default;
};

// The archive path with ".zip" on the last disc and ".z{diskNo + 1:02}" on every other in place
// of its extension, when that file exists.
std::optional<DiskFileInfo> readDiskFileInfoForDiskNo(const std::string& archivePath, uint32_t diskNo,
                                                      uint16_t lastDiskNo);

// Blocks until the attempt ends: finished, paused, cancelled or the first fatal error.
ModifyContentFlowResult RunModifyContentFlowSteps(const ModifyContentFlowParams& params,
                                                  const vel::domain::model::auth::AccessToken& token,
                                                  ModifyContentControl& control, ModifyContentMonitor& monitor);

}  // namespace vel::components::contentInstall
