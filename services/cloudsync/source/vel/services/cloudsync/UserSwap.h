#pragma once

// Several accounts of one machine play the same game, whose saves lie in the same places for all
// of them. Before a sync the swap makes the save files on disk the current user's: the files of
// the user who synced last go into that user's "{user}-{cloud}.uback" and the current user's own
// backup comes back. "{cloud}.user" in both folders names who synced last. Synchronous; runs on
// the cloud-sync work queue before the sync.

#include <vel/domain/model/Identifiers.h>
#include <vel/services/cloudsync/CloudSyncInputParams.h>
#include <vel/services/cloudsync/LocalState.h>

#include <string>

namespace vel::services::cloudsync {

// A user id read back from a file names files: one that is empty, holds '/' or NUL, or is "." or
// ".." is no user.
bool isUsableUserId(const vel::domain::model::personae::UserIdStr& userId);

std::string getUserFilePath(const std::string& folder, const vel::domain::model::cloudsync::CloudId& cloudId);
std::string getUserBackupPath(const std::string& folder, const vel::domain::model::personae::UserIdStr& userId,
                              const vel::domain::model::cloudsync::CloudId& cloudId);

void swapLocalStates(const vel::domain::model::personae::UserIdStr& currentUserId, const CloudSyncInputParams& params);
// Empty when the file is missing, not a regular file, of another version, or names no usable user.
vel::domain::model::personae::UserIdStr loadUser(const std::string& path);
// Written beside path and renamed over it, then copied to copyPath the same way.
void saveUser(const std::string& path, const std::string& copyPath, const vel::domain::model::personae::UserIdStr& user,
              const vel::domain::model::cloudsync::CloudId& cloudId);
vel::domain::model::personae::UserIdStr getPrevUserIdFromLastSync(const vel::domain::model::cloudsync::CloudId& cloudId,
                                                                  const std::string& cloudSyncFolder,
                                                                  const std::string& legacySaveFolder);

enum class PreviousUserBackup { NoSaveData, Written, Failed };
// The previous user's files into that user's backup in both folders. Nothing is removed here:
// the swap names the current user in the user files first, then removes them.
PreviousUserBackup savePreviousUserBackup(const vel::domain::model::personae::UserIdStr& previousUserId,
                                          const CloudSyncInputParams& params, const LocalState& state);
// Every local path of the state that lies inside the criteria's root folders, and only regular
// files there.
void deleteCurrentGameSaves(const LocalState& state, const SaveFileCriteria& criteria);

}  // namespace vel::services::cloudsync
