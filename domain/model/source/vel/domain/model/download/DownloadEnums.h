#pragma once

// The steps of the install flow, the phases they fall in, and the update method it decided on.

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

// What the progress publication looks at: it sends at once when the phase changes and measures the
// rate only while Downloading.
enum class ModifyContentPhase : int32_t {
    Invalid = 0,
    Preparing = 1,
    Scanning = 2,
    DownloadingPatchPlan = 3,
    PreallocatingFiles = 4,
    CalculatingPatch = 5,
    MovingLocalDeltas = 6,
    Downloading = 7,
    DistributingDeltas = 8,
    ValidatingFiles = 9,
    Finalizing = 10,
};

// "Invalid" (after a fatal report) outside 0 to 10.
std::string toString(ModifyContentPhase phase);
// The phase of a step; outside 0 to 24 a fatal report and Invalid.
ModifyContentPhase stepToPhase(ModifyContentFlowStep step);

enum class DecidedUpdateMethod : int32_t { Normal = 0, InPlace = 1 };

}  // namespace vel::domain::model::download
