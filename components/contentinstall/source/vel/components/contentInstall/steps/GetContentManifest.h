#pragma once

// The content manifest step: finds "installerdata.xml" among the archive's entries, reads its
// bytes (two ranges of the remote archive, or the staged copy of a local source), inflates and
// parses them. Runs on the flow's thread; a PAUSE abandons the remote read.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/components/contentInstall/flow/ModifyContentControl.h>
#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/domain/model/content/ContentManifest.h>
#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vel::components::contentInstall::GetContentManifest {

inline constexpr const char* kManifestFileName = "installerdata.xml";
// A local source holds each extracted file under its archive path with this suffix.
inline constexpr const char* kStagedSuffix = "_DiP_Staged";
// What an archive entry may make us read or inflate for a manifest.
inline constexpr uint64_t kMaxManifestBytes = 64ull << 20;

struct Params {
    std::vector<vel::archive::ZipFileInfo> files;
    std::string source;  // the archive's URL; for a local source its folder
    bool isLocalSource = false;
};

vel::Result<vel::domain::model::content::ContentManifest, ModifyContentFlowError> Run(const Params& params,
                                                                                      ModifyContentMonitor& monitor,
                                                                                      ModifyContentControl& control);

}  // namespace vel::components::contentInstall::GetContentManifest
