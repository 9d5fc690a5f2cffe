#pragma once

// Cloud-save outcomes, kinds and choices. A value outside a table is reported (fatal) and its text
// is "Unknown".

#include <cstdint>
#include <string>

namespace vel::domain::model::cloudsync {

enum class SyncStatus : int32_t {
    Unknown = 0,
    Complete = 1,
    Conflict = 2,
    ConnectionError = 3,
    CloudServerError = 4,
    CorruptedDataError = 5,
    LowDiskSpaceError = 6,
    ExceededCloudQuotaError = 7,
    UnavailableLock = 8,
    LocalFileDeletionError = 9,
    Canceled = 10,
    EmptyLocalState = 11,
};

enum class CloudSyncType : int32_t { PreGameLaunch = 0, PostGameTermination = 1, ClearRemote = 2 };

enum class CloudSyncConflictResolution : int32_t { UseLocalData = 0, UseRemoteData = 1, Cancel = 2 };

enum class BackupRestorationResult : int32_t { Error = 0, Success = 1, NoAction = 2 };

std::string toString(SyncStatus status);
std::string toString(CloudSyncType type);
std::string toString(CloudSyncConflictResolution resolution);
std::string toString(BackupRestorationResult result);

// Every status but Conflict ends a synchronisation; a value outside the table is reported and
// gives false.
bool isTerminalCloudSyncStatus(SyncStatus status);

}  // namespace vel::domain::model::cloudsync
