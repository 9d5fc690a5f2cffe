#pragma once

// The one vocabulary of update failures in telemetry: a status number with its text, category
// and severity, the mappings from download and staging results, the time text of the update
// events and the destage-result event. Lookups only; any thread.

#include <vel/foundation/utilities/Clock.h>
#include <vel/services/http/downloadManager/DownloadTypes.h>
#include <vel/services/updater/stager/Stager.h>

#include <cstdint>
#include <string>

namespace vel::services::updater {

enum class TelemetryStatus : int32_t {
    Success = 0,
    EmptyResponse = 1000,
    PausedOnError = 1001,
    Canceled = 1002,
    HttpErrorFirst = 1400,  // 1400 to 1599: the HTTP status + 1000
    HttpErrorLast = 1599,
    UnknownDownloaderError = 2000,
    InsufficientDiskSpace = 2001,
    FileWriteError = 2002,
    FileRenameError = 2003,
    OldTempFileRemovalError = 2004,
    TempFolderRemovalSkipped = 2005,
    TempFolderRemovalError = 2006,
    TempFileDoneRenameError = 2007,
    UnknownNetworkError = 2008,
    SubmissionFailed = 2009,
    EscalationRequired = 2100,
    ArchiveInvalid = 2101,
    UnknownStagingError = 2103,
    ArchiveSignatureInvalid = 2104,
    ArchiveOpenFailed = 2105,
    ArchiveMapFailed = 2106,
    ArchiveEntryNameInvalid = 2107,
    DirectoryCreateFailed = 2108,
    FileCreateFailed = 2109,
    FileSignatureInvalid = 2110,
    ArchiveEmpty = 2111,
    FolderOwnerChangeFailed = 2112,
    FolderPermissionsFailed = 2113,
    StagingFolderRemoveFailed = 2114,
    StagingFolderCreateFailed = 2115,
    FileCrcUnavailable = 2116,
    FileCrcMismatch = 2117,
    OldFileRemoveFailed = 2118,
    StagedClientInvalid = 2212,
};

// Also the download manager's telemetry-code callback: called on its threads.
TelemetryStatus telemetryStatusFromDLResult(vel::services::DownloadResult result);
TelemetryStatus telemStatusFromStagingResult(StagingResultCode code);
std::string estrFromTelemetryStatus(TelemetryStatus status);
// Asked for failures only: 0 has no category.
std::string emsgFromTelemetryStatus(TelemetryStatus status);
std::string esevFromTelemetryStatus(TelemetryStatus status);
// "UPEC-0000".
std::string updateErrorCode(TelemetryStatus status);
// "2024-01-02T03:04:05.006" in UTC, milliseconds truncated.
std::string formatTelemetryTimestamp(vel::SystemTimePoint time);
// "updt.dstg.rslt" about the last destage, sent at every start.
void sendDestageResultTelemetry(int destageResult, int destageDuration);

}  // namespace vel::services::updater
