/*
 * Decides whose save files are on disk and exchanges them when they are not the current user's.
 * swapLocalStates drives the rest: it learns the previous user from the user files, or else from
 * the last-sync states, and then backs up, records the new user, deletes and restores, in that
 * order. The state scanned for the backup is also the list of files deleted later, so a file that
 * appears after the scan is not removed by that step. User files and backups are written in
 * legacySaveFolder first and copied to cloudSyncFolder from there.
 */
#include <vel/services/cloudsync/UserSwap.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/cloudsync/LocalStateBackup.h>
#include <vel/services/cloudsync/LocalStateFile.h>
#include <vel/services/cloudsync/RegularFiles.h>
#include <vel/services/cloudsync/SaveFolderChange.h>
#include <vel/services/cloudsync/SaveFolderFiles.h>
#include <vel/services/logging/Log.h>
#include <vel/services/qtUtils/QtText.h>

#include <QByteArray>
#include <QDataStream>
#include <QString>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace vel::services::cloudsync {

namespace {

using vel::domain::model::cloudsync::BackupRestorationResult;
using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::personae::UserIdStr;

constexpr int kUserStreamVersion = 17;  // QDataStream::Qt_5_6
constexpr qint32 kUserFileVersion = 1;
// A version and one id; anything larger is not a user file.
constexpr uint64_t kMaxUserFileSize = 64 * 1024;

vel::foundation::FixedLengthWait tenTries() { return vel::foundation::FixedLengthWait(10, std::chrono::seconds(1)); }

void sendCopyEvent(bool copied, const CloudId& cloudId, const char* file) {
    sendBackupTelemetry(copied ? "game.bkup.succ" : "game.bkup.erro", cloudId, "CopyFile", {{"file", file}});
}

// The errno of the last failed attempt, 0 on success.
int copyWithRetries(const std::string& from, const std::string& to) {
    // Set anew by each attempt, so after the loop it belongs to the last one.
    int error = 0;
    const bool copied = vel::foundation::tryUntilOk(
            [&] {
                auto result = copyStateFile(from, to);
                error = result.isOk() ? 0 : result.peekErrorUnchecked();
                return result.isOk();
            },
            {}, tenTries());
    // EIO stands in when the attempts failed without leaving an error number, so that 0 means
    // success and nothing else.
    return copied ? 0 : (error != 0 ? error : EIO);
}

// A state that could not be loaded and one with an unusable id look the same to the caller: both
// give an empty id.
UserIdStr userFromState(const vel::Result<LocalState, std::string>& state) {
    if (!state.isOk() || !isUsableUserId(state.peekUnchecked().userId)) return {};
    return state.peekUnchecked().userId;
}

// These states describe the previous user's files. Left in place after a swap, they would still
// name that user to getPrevUserIdFromLastSync whenever the user files cannot be read.
void removeLastSyncFiles(const CloudSyncInputParams& params) {
    for (const std::string* folder : {&params.legacySaveFolder, &params.cloudSyncFolder}) {
        const std::string path = getLastSyncPath(*folder, params.cloudId);
        if (regularFileTime(path)) removeWithRetries(path);
    }
}

// The user the newer user file names (folder 1's on equal times); empty without one.
UserIdStr userOfUserFiles(const std::string& quarnUserFile, const std::string& ambrelUserFile) {
    const auto quarnTime = regularFileTime(quarnUserFile);
    const auto ambrelTime = regularFileTime(ambrelUserFile);
    // Times 100 and 100 pick the first file, 100 and 101 the second. Just the picked file is read:
    // if it names nobody the result is empty and the swap turns to the last-sync states.
    if (quarnTime && ambrelTime) return loadUser(*quarnTime < *ambrelTime ? ambrelUserFile : quarnUserFile);
    if (quarnTime || ambrelTime) return loadUser(quarnTime ? quarnUserFile : ambrelUserFile);
    return {};
}

}  // namespace

// The id becomes part of a file name, where '/' would lead into another folder and a NUL would end
// the path early in a system call.
bool isUsableUserId(const UserIdStr& userId) {
    const std::string& id = userId.get();
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

std::string getUserFilePath(const std::string& folder, const CloudId& cloudId) {
    return vel::fs::joinPath(folder, cloudId.get() + ".user");
}

// User "1000" and cloud "cloud" give "1000-cloud.uback" in the folder. The name depends on both,
// so users of one game never share a backup.
std::string getUserBackupPath(const std::string& folder, const UserIdStr& userId, const CloudId& cloudId) {
    return vel::fs::joinPath(folder, userId.get() + "-" + cloudId.get() + ".uback");
}

UserIdStr loadUser(const std::string& path) {
    auto read = readRegularFile(path, kMaxUserFileSize);
    if (!read.isOk()) {
        VEL_LOG(ERROR, "[CloudSync] No user swapper information found");
        return {};
    }
    // The size limit above keeps the cast to int from overflowing.
    QByteArray bytes(read.peekUnchecked().data(), static_cast<int>(read.peekUnchecked().size()));
    QDataStream in(bytes);
    // Must be the stream version saveUser writes with, or the bytes may be read differently.
    in.setVersion(kUserStreamVersion);
    qint32 version = 0;
    QString user;
    in >> version >> user;
    // A file cut short sets the stream's status, and version and user then hold nothing to rely
    // on.
    if (in.status() != QDataStream::Ok || version != kUserFileVersion) return {};
    UserIdStr id(vel::services::qtUtils::toStdString(user));
    return isUsableUserId(id) ? id : UserIdStr();
}

void saveUser(const std::string& path, const std::string& copyPath, const UserIdStr& user, const CloudId& cloudId) {
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(kUserStreamVersion);
        out << kUserFileVersion << QString::fromUtf8(user.get().data(), static_cast<int>(user.get().size()));
    }
    // Nothing is copied when this fails: both folders keep the user file they had. The function
    // returns no result, so a caller that depends on the new name has to read it back, as
    // swapLocalStates does.
    auto written = replaceFile(path, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    if (!written.isOk()) {
        VEL_LOG(ERROR, "[CloudSync] Failed to save user swapper information err=[{}]",
                std::strerror(written.peekErrorUnchecked().errorCode));
        return;
    }
    vel::PlatformUtils::setLastError(0);
    // The copy is taken from the file just written, so it can never name a user that path does
    // not. When it fails, the other folder keeps its older file or none.
    const int error = copyWithRetries(path, copyPath);
    if (error != 0)
        VEL_LOG(WARN, "[CloudSync] Failed to copy user file err=[{}] from [{}] to [{}]", error, path, copyPath);
    sendCopyEvent(error == 0, cloudId, "QuarnAppUserFile");
}

UserIdStr getPrevUserIdFromLastSync(const CloudId& cloudId, const std::string& cloudSyncFolder,
                                    const std::string& legacySaveFolder) {
    const auto quarnState = loadLocalState(getLastSyncPath(cloudSyncFolder, cloudId));
    const auto ambrelState = loadLocalState(getLastSyncPath(legacySaveFolder, cloudId));
    if (!quarnState.isOk() && !ambrelState.isOk()) {
        VEL_LOG(WARN, "[CloudSync] could not get previous userId from last sync estate=[{}]",
                quarnState.peekErrorUnchecked());
        return {};
    }
    // A state naming no usable user counts as unread.
    const UserIdStr quarnUser = userFromState(quarnState);
    const UserIdStr ambrelUser = userFromState(ambrelState);
    // When both are empty this returns quarnUser, which is the empty id as well.
    if (ambrelUser.get().empty()) return quarnUser;
    if (quarnUser.get().empty()) return ambrelUser;
    // Both ids are set here, and userFromState sets one only for a loaded state, so reading both
    // states unchecked is valid. On equal times the state in cloudSyncFolder wins.
    const bool quarnNewer =
            newestLastModified(quarnState.peekUnchecked()) >= newestLastModified(ambrelState.peekUnchecked());
    return quarnNewer ? quarnUser : ambrelUser;
}

PreviousUserBackup savePreviousUserBackup(const UserIdStr& previousUserId, const CloudSyncInputParams& params,
                                          const LocalState& state) {
    // An empty scan writes no backup, so one made earlier for this user stays as it was instead of
    // being replaced by an empty one.
    if (state.filesMap.empty()) {
        VEL_LOG(INFO, "[CloudSync] No game save data found for previous user [{}]", previousUserId);
        return PreviousUserBackup::NoSaveData;
    }
    const std::string path = getUserBackupPath(params.legacySaveFolder, previousUserId, params.cloudId);
    // This first backup alone decides between Written and Failed. The swap deletes files on the
    // strength of it, so it has to be complete before the copy below is tried.
    if (!saveFullLocalStateBackup(state, path)) {
        VEL_LOG(ERROR, "[CloudSync] Failure to create backup for previous user [{}]", previousUserId);
        sendBackupTelemetry("game.bkup.erro", params.cloudId, "CreateBackup", {});
        return PreviousUserBackup::Failed;
    }
    sendBackupTelemetry("game.bkup.succ", params.cloudId, "CreateBackup", {});
    const std::string copyPath = getUserBackupPath(params.cloudSyncFolder, previousUserId, params.cloudId);
    const int error = copyWithRetries(path, copyPath);
    // Still Written: one full backup exists in legacySaveFolder, and loadBackup is given the paths
    // in both folders when that user comes back.
    if (error != 0) VEL_LOG(WARN, "[CloudSync] Failed to copy backup file from [{}] to [{}]", path, copyPath);
    sendCopyEvent(error == 0, params.cloudId, "QuarnAppBackupFile");
    VEL_LOG(INFO, "[CloudSync] Backed up game save data for previous user [{}]", previousUserId);
    return PreviousUserBackup::Written;
}

void deleteCurrentGameSaves(const LocalState& state, const SaveFileCriteria& criteria) {
    for (const auto& [key, file] : state.filesMap) {
        // One entry can stand for several paths, and each of them has to go. A path that is
        // refused or cannot be removed is logged and the loop goes on with the others.
        for (const LocalPath& local : file.localPaths) {
            // The state's paths are checked against the roots again here, since a removal outside
            // them could not be undone.
            auto place = placeInRoots(criteria, local.path);
            if (!place.isOk()) {
                VEL_LOG(WARN, "[CloudSync] Failed to remove file [{}]", local.path);
                continue;
            }
            notifySaveFileStep(SaveFileStep::Removing, local.path);
            if (removeWithRetries(place.peekUnchecked()) != SaveFileRemoval::Removed)
                VEL_LOG(WARN, "[CloudSync] Failed to remove file [{}]", local.path);
        }
    }
}

void swapLocalStates(const UserIdStr& currentUserId, const CloudSyncInputParams& params) {
    if (currentUserId.get().empty()) {
        vel::foundation::detail::assertFailed(
                vel::foundation::AssertLevel::Error, "not currentUserId.get().empty()", "", __LINE__, "swapLocalStates",
                0, vel::foundation::detail::assertMessage("[CloudSync] Must have a valid UserId to swap"));
    } else if (!isUsableUserId(currentUserId)) {
        // It would name the backup files.
        VEL_LOG(ERROR, "[CloudSync] Cannot swap to user id [{}]", currentUserId);
        return;
    }
    // Without criteria there are no root folders, so no file could be scanned, removed or
    // restored.
    if (!params.saveFileCriteria) {
        VEL_LOG(ERROR, "[CloudSync] No save file criteria to swap for CloudId=[{}]", params.cloudId);
        return;
    }
    // The files on disk decide who they belong to: a restore stopped part way goes first.
    recoverInterruptedRestores(*params.saveFileCriteria, params.cloudId, params.cloudSyncFolder,
                               params.legacySaveFolder);
    const std::string quarnUserFile = getUserFilePath(params.cloudSyncFolder, params.cloudId);
    const std::string ambrelUserFile = getUserFilePath(params.legacySaveFolder, params.cloudId);
    UserIdStr previous = userOfUserFiles(quarnUserFile, ambrelUserFile);
    // The usual case of one user playing again: neither the scan nor a backup is made, and the
    // user files keep their times.
    if (!previous.get().empty() && previous == currentUserId) {
        VEL_LOG(DEBUG, "[CloudSync] Last run was the same user, so nothing to swap");
        return;
    }
    if (previous.get().empty())
        previous = getPrevUserIdFromLastSync(params.cloudId, params.cloudSyncFolder, params.legacySaveFolder);
    // With no known previous user the files on disk are taken to be the current user's. On a first
    // run with "slot.sav" present and no user files, the swap just records the user and leaves
    // "slot.sav" alone.
    if (previous.get().empty() || previous == currentUserId) {
        saveUser(ambrelUserFile, quarnUserFile, currentUserId, params.cloudId);
        return;
    }

    VEL_LOG(INFO, "[CloudSync] Swapping out local game save data from previous user [{}] to current user [{}]",
            previous, currentUserId);
    const SaveFileCriteria& criteria = *params.saveFileCriteria;
    // Scanned under the previous user's id, because the files still belong to that user at this
    // point.
    const LocalState state =
            retrieveLocalState(criteria, params.cloudId, previous, params.cloudSyncFolder, params.legacySaveFolder);
    const PreviousUserBackup backup = savePreviousUserBackup(previous, params, state);
    // Without a copy of the previous user's files the restore would delete them: the next sync
    // tries again.
    if (backup == PreviousUserBackup::Failed) return;
    if (backup == PreviousUserBackup::Written) notifySaveFileStep(SaveFileStep::BackupWritten, {});
    // The user files name the current user before anything is removed: a swap stopped part way
    // must never run again over the files then on disk and replace the backup just written.
    saveUser(ambrelUserFile, quarnUserFile, currentUserId, params.cloudId);
    // saveUser reports no failure, and an old user file left by a failed copy could still win the
    // comparison of times. Reading the answer back the way the next run will is the test, and
    // stopping here has removed nothing.
    if (userOfUserFiles(quarnUserFile, ambrelUserFile) != currentUserId) {
        VEL_LOG(ERROR, "[CloudSync] The user files do not name user [{}]; the swap stops", currentUserId);
        return;
    }
    // NoSaveData means the scan found no files, so there is nothing to delete and the last-sync
    // files stay; the current user's backup is still restored below.
    if (backup == PreviousUserBackup::Written) {
        deleteCurrentGameSaves(state, criteria);
        removeLastSyncFiles(params);
    }
    // Comes after the deletion, so the restored files are not among those removed. The current
    // user's id picks the backup, in both folders.
    const BackupRestorationResult restored =
            loadBackup(currentUserId, getUserBackupPath(params.cloudSyncFolder, currentUserId, params.cloudId),
                       getUserBackupPath(params.legacySaveFolder, currentUserId, params.cloudId), criteria, true);
    // Every result other than Error is reported as a success.
    sendBackupTelemetry(restored == BackupRestorationResult::Error ? "game.bkup.erro" : "game.bkup.succ",
                        params.cloudId, "RestoreBackup", {});
}

}  // namespace vel::services::cloudsync
