#pragma once

// The steps of the install flow and the update method it decided on.

#include <cstdint>
#include <string>
#include <string_view>

namespace vel::domain::model::download {

enum class ModifyContentFlowStep : int32_t {
    Invalid = 0,
    PreallocateDependenciesSpace = 1,
    GetDownloadUrl = 2,
    GetArchiveInfo = 3,
    GetContentManifest = 4,
    LoadInstallManifest = 5,
    FilterArchiveFiles = 6,
    ScanningFiles = 7,
    CalculatingBase = 8,
    DownloadingDiffs = 9,
    PreallocatingFiles = 10,
    ConvertingPatchPlan = 11,
    CalculatingPatch = 12,
    MovingLocalDeltas = 13,
    Downloading = 14,
    DistributingDeltas = 15,
    Verifying = 16,
    Destaging = 17,
    Cleanup = 18,
    SetFilePermissions = 19,
    RemoveOrphanedFiles = 20,
    RunTouchup = 21,
    SetQuarnAccessKeys = 22,
    GetChangedEula = 23,
    Rollback = 24,
};

// "unknown" (after a fatal report) outside 0 to 24.
std::string toString(ModifyContentFlowStep step);
// Exact text; any other is reported (error level) and gives Invalid.
ModifyContentFlowStep toModifyContentFlowStep(std::string_view text);

enum class DecidedUpdateMethod : int32_t { Normal = 0, InPlace = 1 };

}  // namespace vel::domain::model::download
