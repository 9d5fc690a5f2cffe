#pragma once

// A game's save files as they were at one moment, in one file with the local state that describes
// them (the ".back" backup before a pull, the per-user ".uback" ones of the user swap), and
// their restore. A QDataStream: magic, version 3, the local state, then one byte-array record per
// content key in sortedFileKeys order (-1: the file could not be read). Synchronous; run on the
// cloud-sync work queues.
//
// The backup lies in the user's folders and names the paths it restores: it is read and written
// only as a regular file, never through a link, and a path is restored only inside one of the
// criteria's root folders. A restore reads and checks the whole backup (every record's length
// and bytes against its entry, one record per entry, nothing after the last) before anything on
// disk changes, and changes the save folders as SaveFolderChange does: nothing is lost when it
// fails or is stopped.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/cloudsync/CloudSyncEnums.h>
#include <vel/services/cloudsync/CloudSyncInputParams.h>
#include <vel/services/cloudsync/LocalState.h>
#include <vel/services/cloudsync/SaveFileCriteria.h>
#include <vel/services/cloudsync/SaveFolderFiles.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vel::services::cloudsync {

inline constexpr uint32_t kBackupMagic = 0x0D7654C6;
inline constexpr int32_t kBackupVersion = 3;
inline constexpr size_t kBackupCopyBufferSize = 65536;

// Sent to the installed telemetry sender, when there is one: "cloud_id", "type", then the pairs.
void sendBackupTelemetry(const char* eventId, const vel::domain::model::cloudsync::CloudId& cloudId,
                         const std::string& type, const std::vector<std::pair<std::string, std::string>>& extra);

// By the size before the key's '-', then by the key's bytes.
std::vector<std::string> sortedFileKeys(const LocalState& state);

// Replaces the file whole (written beside it and renamed); true when all of it was written.
bool saveFullLocalStateBackup(const LocalState& state, const std::string& path);
// Error, with the save files as they were, when the backup is damaged or not every file of it
// could be put in place; NoAction when the save files already are the backup's.
vel::domain::model::cloudsync::BackupRestorationResult loadFullLocalStateBackup(
        const vel::domain::model::personae::UserIdStr& userId, const std::string& path,
        const SaveFileCriteria& criteria);
// With deleteAfter the backup goes after a restore that was not an Error.
vel::domain::model::cloudsync::BackupRestorationResult restoreBackup(
        const std::string& path, const SaveFileCriteria& criteria,
        const vel::domain::model::personae::UserIdStr& userId, bool deleteAfter);
// Restores the newer of the two (pathA on equal whole seconds), the older when the newer is
// damaged; with deleteAfter both go after a restore that was not an Error. Success when neither
// exists.
vel::domain::model::cloudsync::BackupRestorationResult loadBackup(const vel::domain::model::personae::UserIdStr& userId,
                                                                  const std::string& pathA, const std::string& pathB,
                                                                  const SaveFileCriteria& criteria, bool deleteAfter);
// The ".back" of the two folders, kept; a stopped restore of the game is put right first.
vel::domain::model::cloudsync::BackupRestorationResult restoreLocalStateBackup(
        const vel::domain::model::personae::UserIdStr& userId, const CloudSyncInputParams& params);
// The newer ".back"'s modification time; 0 without one.
uint64_t getLatestLocalBackupTimestamp(const vel::domain::model::cloudsync::CloudId& cloudId,
                                       const std::string& folderA, const std::string& folderB);

// Ten tries one second apart, for every removal and copy of the backups and the swap. The
// path form logs "[CloudSync] Failed to remove file [{}]" when the file stays.
void removeWithRetries(const std::string& path);
SaveFileRemoval removeWithRetries(const SaveFilePlace& place);

// Test seam: called once the swap wrote the previous user's backup, after each save file a restore
// set aside, after each file a restore put in place, and before each save file the swap, a
// restore (what it set aside) or a pull removes.
enum class SaveFileStep { BackupWritten, Removing, Restored, SetAside };
void setSaveFileStepHook(std::function<void(SaveFileStep, const std::string& path)> hook);
void notifySaveFileStep(SaveFileStep step, const std::string& path);

}  // namespace vel::services::cloudsync
