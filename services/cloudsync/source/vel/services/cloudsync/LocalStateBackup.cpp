#include <vel/services/cloudsync/LocalStateBackup.h>

#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/file/RetriedFile.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/utilities/IntegerParsing.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cloudsync/LocalStateFile.h>
#include <vel/services/cloudsync/RegularFiles.h>
#include <vel/services/cloudsync/SaveFolderFiles.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <QDataStream>
#include <QFile>
#include <QTemporaryFile>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_set>

namespace vel::services::cloudsync {

namespace {

using vel::domain::model::cloudsync::BackupRestorationResult;
using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::personae::UserIdStr;

constexpr quint32 kUnreadableRecord = 0xFFFFFFFF;
// The largest content a record can say; a larger file is stored as unreadable.
constexpr uint64_t kMaxRecordSize = 0xFFFFFFFE;

std::function<void(SaveFileStep, const std::string&)>& stepHook() {
    static std::function<void(SaveFileStep, const std::string&)> hook;
    return hook;
}

vel::foundation::FixedLengthWait tenTries() { return vel::foundation::FixedLengthWait(10, std::chrono::seconds(1)); }

void sendWarn(const std::string& type, const std::string& reason, const std::string& context) {
    sendBackupTelemetry("game.bkup.warn", CloudId(), type, {{"estr", reason}, {"extra_ctx", context}});
}

void restoreError(const UserIdStr& userId, const std::string& reason) {
    VEL_LOG(ERROR, "[CloudSync] Failed to restore backup of current user [{}], Error: [{}]", userId, reason);
}

bool writeAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// One record's bytes into the temporary file, at most one buffer at a time: the length is the
// file's word and is never allocated. False when the stream gave out before the record's end.
bool extractFileFromBackup(QDataStream& stream, QTemporaryFile& temporary, std::vector<char>& buffer, quint32& length) {
    length = 0;
    stream >> length;
    if (stream.status() != QDataStream::Ok) {
        const std::string detail =
                fmt::format("amountToRead=[{}] status=[{}] fileSize=[{}]", 4, static_cast<int>(stream.status()), 0);
        VEL_LOG(WARN, "[CloudSync] reading uback filestream {}", detail);
        sendWarn("RestoreBackup", "reading uback filestream", detail);
        return false;
    }
    if (length == kUnreadableRecord) return true;
    uint64_t left = length;
    while (left > 0) {
        const int piece = static_cast<int>(std::min<uint64_t>(left, buffer.size()));
        const int read = stream.readRawData(buffer.data(), piece);
        if (read <= 0) {
            const std::string detail = fmt::format("amountToRead=[{}] status=[{}] fileSize=[{}]", piece,
                                                   static_cast<int>(stream.status()), length);
            VEL_LOG(WARN, "[CloudSync] reading uback filestream {}", detail);
            sendWarn("RestoreBackup", "reading uback filestream", detail);
            return false;
        }
        if (temporary.write(buffer.data(), read) != read) {
            const std::string detail = fmt::format("amountToRead=[{}] status=[{}] fileSize=[{}]", piece,
                                                   static_cast<int>(stream.status()), length);
            VEL_LOG(WARN, "[CloudSync] reading uback filestream {}", detail);
            sendWarn("RestoreBackup", "reading uback filestream", detail);
            return false;
        }
        left -= static_cast<uint64_t>(read);
    }
    return temporary.flush();
}

void copyWarning(int error, const std::string& path) {
    const std::string detail = fmt::format("err=[{}] path=[{}]", error, path);
    VEL_LOG(WARN, "[CloudSync] Could not copy from temporary backup {}", detail);
    sendWarn("RestoreBackup", "could not copy from tmp backup", detail);
}

// The temporary file's bytes as a new file at the local path; true when all of it was written.
bool restoreOne(QTemporaryFile& temporary, std::vector<char>& buffer, const SaveFileCriteria& criteria,
                const LocalPath& local) {
    vel::PlatformUtils::setLastError(0);
    auto place = placeInRoots(criteria, local.path);
    if (!place.isOk()) {
        VEL_LOG(WARN, "[CloudSync] Backup path refused [{}]: {}", local.path, place.peekErrorUnchecked());
        copyWarning(EPERM, local.path);
        return false;
    }
    const int fd = createSaveFile(place.peekUnchecked());
    if (fd < 0) {
        copyWarning(errno, local.path);
        return false;
    }
    bool written = temporary.seek(0);
    while (written) {
        const qint64 n = temporary.read(buffer.data(), static_cast<qint64>(buffer.size()));
        if (n < 0) errno = EIO;
        if (n <= 0) {
            written = n == 0;
            break;
        }
        written = writeAll(fd, buffer.data(), static_cast<size_t>(n));
    }
    if (!written) {
        const int error = errno;
        ::close(fd);
        dropCreatedSaveFile(place.peekUnchecked());
        copyWarning(error, local.path);
        return false;
    }
    // Only the modification time: the access time stays, the creation time cannot be set here.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(local.lastModified), 0}};
    if (::futimens(fd, times) != 0) {
        const std::string detail = fmt::format("err=[{}] copied=[{}] path=[{}]", errno, true, local.path);
        VEL_LOG(WARN, "[CloudSync] Failed to set modify times {}", detail);
        sendWarn("RestoreBackup", "failed to set modify times", detail);
    }
    ::close(fd);
    notifySaveFileStep(SaveFileStep::Restored, local.path);
    return true;
}

FilesMap restrictedTo(const FilesMap& map, const std::unordered_set<std::string>& paths) {
    FilesMap kept;
    for (const auto& [key, file] : map) {
        File copy{file.size, file.href, file.md5, {}};
        for (const LocalPath& local : file.localPaths) {
            if (paths.count(local.path) != 0) copy.localPaths.push_back(local);
        }
        if (!copy.localPaths.empty()) kept.emplace(key, std::move(copy));
    }
    return kept;
}

void removeSelectedFiles(const SaveFileCriteria& criteria) {
    for (const std::string& path : findFilesToSync(criteria, true)) {
        auto place = placeInRoots(criteria, path);
        if (!place.isOk()) continue;
        notifySaveFileStep(SaveFileStep::Removing, path);
        if (removeWithRetries(place.peekUnchecked()) != SaveFileRemoval::Removed)
            VEL_LOG(WARN, "[CloudSync] Failed to remove file [{}] [{}]", path, errno);
    }
}

std::string writeError(const std::string& path, int error) {
    return fmt::format("Failed to create uback file {}: {}", path, std::strerror(error));
}

}  // namespace

void sendBackupTelemetry(const char* eventId, const CloudId& cloudId, const std::string& type,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
    auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
    if (telemetry == nullptr) return;
    vel::foundation::TelemetryEvent event(eventId);
    event.setParam("cloud_id", cloudId.get());
    event.setParam("type", type);
    for (const auto& [name, value] : extra) event.setParam(name.c_str(), value);
    telemetry->logTelemetryEvent(event);
}

std::vector<std::string> sortedFileKeys(const LocalState& state) {
    std::vector<std::pair<uint64_t, std::string>> numbered;
    numbered.reserve(state.filesMap.size());
    for (const auto& [key, file] : state.filesMap) {
        uint64_t number = 0;
        const std::vector<std::string> parts = vel::foundation::split(key, '-');
        if (parts.size() < 2) {
            sendBackupTelemetry("game.bkup.erro", CloudId(), "Fingerprint",
                                {{"estr", "could not split -"}, {"extra_ctx", key}});
        } else if (auto parsed = vel::foundation::parseInteger(parts[0], true); parsed.isOk()) {
            number = parsed.peekUnchecked();
        } else {
            sendBackupTelemetry("game.bkup.erro", CloudId(), "Fingerprint",
                                {{"estr", parsed.peekErrorUnchecked()}, {"extra_ctx", key}});
        }
        numbered.emplace_back(number, key);
    }
    std::sort(numbered.begin(), numbered.end());
    std::vector<std::string> keys;
    keys.reserve(numbered.size());
    for (auto& [number, key] : numbered) keys.push_back(std::move(key));
    return keys;
}

bool saveFullLocalStateBackup(const LocalState& state, const std::string& path) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        const std::string error = std::strerror(errno);
        VEL_LOG(ERROR, "Failed to create uback file {}", error);
        sendWarn("CreateBackup", "Failed to create uback file", error);
        return false;
    }
    (void)::fchmod(fd, 0644);
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        ::unlink(temporary.c_str());
        VEL_LOG(ERROR, "Failed to create uback file {}", file.errorString().toStdString());
        sendWarn("CreateBackup", "Failed to create uback file", file.errorString().toStdString());
        return false;
    }
    const auto abandon = [&] {
        file.close();
        ::unlink(temporary.c_str());
        return false;
    };
    QDataStream out(&file);
    out << static_cast<quint32>(kBackupMagic) << static_cast<qint32>(kBackupVersion);
    auto written = writeLocalState(out, state);
    if (!written.isOk()) {
        VEL_LOG(ERROR, "Failed to save local state to backup: {}", written.peekErrorUnchecked());
        return abandon();
    }
    for (const std::string& key : sortedFileKeys(state)) {
        const File& entry = state.filesMap.at(key);
        if (entry.localPaths.empty()) {
            out << kUnreadableRecord;
            continue;
        }
        auto bytes = readRegularFile(entry.localPaths.front().path, kMaxRecordSize);
        if (bytes.isOk()) {
            const std::string& content = bytes.peekUnchecked();
            out << static_cast<quint32>(content.size());
            for (size_t at = 0; at < content.size(); at += kBackupCopyBufferSize) {
                const size_t piece = std::min(kBackupCopyBufferSize, content.size() - at);
                out.writeRawData(content.data() + at, static_cast<int>(piece));
            }
        } else if (bytes.peekErrorUnchecked().type == vel::foundation::file::ReadFileError::FileIsEmpty) {
            out << quint32{0};
        } else {
            out << kUnreadableRecord;
        }
    }
    if (out.status() != QDataStream::Ok || !file.flush() || ::fsync(file.handle()) != 0) {
        const std::string error = writeError(path, errno);
        VEL_LOG(ERROR, "{}", error);
        sendWarn("CreateBackup", "Failed to create uback file", error);
        return abandon();
    }
    file.close();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string error = writeError(path, errno);
        ::unlink(temporary.c_str());
        VEL_LOG(ERROR, "{}", error);
        sendWarn("CreateBackup", "Failed to create uback file", error);
        return false;
    }
    return true;
}

BackupRestorationResult loadFullLocalStateBackup(const UserIdStr& userId, const std::string& path,
                                                 const SaveFileCriteria& criteria) {
    const int fd = openRegularFile(path);
    QFile file;
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0) ::close(fd);
        restoreError(userId, "Failed to open uback file");
        return BackupRestorationResult::Error;
    }
    QDataStream in(&file);
    quint32 magic = 0;
    quint32 version = 0;
    in >> magic >> version;
    if (in.status() != QDataStream::Ok || magic != kBackupMagic || version != static_cast<quint32>(kBackupVersion)) {
        restoreError(userId, fmt::format("Bad local state backup magic or version. Magic=[0x{:x}], Version=[{}]", magic,
                                         version));
        return BackupRestorationResult::Error;
    }
    auto read = readLocalState(in);
    if (!read.isOk()) {
        restoreError(userId, read.peekErrorUnchecked());
        return BackupRestorationResult::Error;
    }
    const LocalState& state = read.peekUnchecked();

    const FilesMap onDisk = buildFilesMap(findFilesToSync(criteria, true));
    const FilesMap shallow = restrictedTo(onDisk, findFilesToSync(criteria, false));
    if (state.currentLocalSnapshotId == calculateSnapshotId(onDisk) ||
        state.currentLocalSnapshotId == calculateSnapshotId(shallow)) {
        VEL_LOG(INFO, "[CloudSync] Current local state is the same as what's in the backup");
        return BackupRestorationResult::NoAction;
    }

    removeSelectedFiles(criteria);

    std::vector<char> buffer(kBackupCopyBufferSize);
    size_t total = 0;
    size_t notRestored = 0;
    bool streamIntact = true;
    for (const std::string& key : sortedFileKeys(state)) {
        const File& entry = state.filesMap.at(key);
        total += entry.localPaths.size();
        if (!streamIntact) {
            // Nothing after a cut record can be trusted to be the right bytes.
            notRestored += entry.localPaths.size();
            continue;
        }
        QTemporaryFile temporary;
        if (!temporary.open()) {
            for (const LocalPath& local : entry.localPaths) copyWarning(EIO, local.path);
            notRestored += entry.localPaths.size();
            streamIntact = false;
            continue;
        }
        quint32 length = 0;
        if (!extractFileFromBackup(in, temporary, buffer, length)) {
            notRestored += entry.localPaths.size();
            streamIntact = false;
            continue;
        }
        for (const LocalPath& local : entry.localPaths) {
            if (length == kUnreadableRecord) {
                copyWarning(ENOENT, local.path);
                ++notRestored;
                continue;
            }
            if (!restoreOne(temporary, buffer, criteria, local)) ++notRestored;
        }
    }
    if (notRestored != 0) {
        VEL_LOG(ERROR, "[CloudSync] Partial restore of backup [{}]: [{}] of [{}] files not restored", path, notRestored,
                total);
        return BackupRestorationResult::Error;
    }
    return BackupRestorationResult::Success;
}

SaveFileRemoval removeWithRetries(const SaveFilePlace& place) {
    SaveFileRemoval removal = SaveFileRemoval::Failed;
    (void)vel::foundation::tryUntilOk(
            [&] {
                removal = removeSaveFile(place);
                return removal != SaveFileRemoval::Failed;
            },
            {}, tenTries());
    return removal;
}

void removeWithRetries(const std::string& path) {
    if (!vel::foundation::file::tryRemoveFile(vel::fs::Path(path), {}, tenTries()))
        VEL_LOG(WARN, "[CloudSync] Failed to remove file [{}]", path);
}

BackupRestorationResult restoreBackup(const std::string& path, const SaveFileCriteria& criteria,
                                      const UserIdStr& userId, bool deleteAfter) {
    const BackupRestorationResult result = loadFullLocalStateBackup(userId, path, criteria);
    if (result != BackupRestorationResult::Error && deleteAfter) removeWithRetries(path);
    return result;
}

BackupRestorationResult loadBackup(const UserIdStr& userId, const std::string& pathA, const std::string& pathB,
                                   const SaveFileCriteria& criteria, bool deleteAfter) {
    const auto timeA = regularFileTime(pathA);
    const auto timeB = regularFileTime(pathB);
    if (!timeA && !timeB) {
        VEL_LOG(INFO, "[CloudSync] No backup found for current user [{}]", userId);
        return BackupRestorationResult::Success;
    }
    if (!timeA || !timeB) return restoreBackup(timeA ? pathA : pathB, criteria, userId, deleteAfter);
    const bool bNewer = *timeA < *timeB;
    const BackupRestorationResult result = restoreBackup(bNewer ? pathB : pathA, criteria, userId, deleteAfter);
    if (result != BackupRestorationResult::Error && deleteAfter) removeWithRetries(bNewer ? pathA : pathB);
    return result;
}

BackupRestorationResult restoreLocalStateBackup(const UserIdStr& userId, const CloudSyncInputParams& params) {
    if (!params.saveFileCriteria) {
        restoreError(userId, "no save file criteria");
        return BackupRestorationResult::Error;
    }
    return loadBackup(userId, getBackupPath(params.cloudSyncFolder, params.cloudId),
                      getBackupPath(params.legacySaveFolder, params.cloudId), *params.saveFileCriteria, false);
}

uint64_t getLatestLocalBackupTimestamp(const CloudId& cloudId, const std::string& folderA, const std::string& folderB) {
    const auto timeA = regularFileTime(getBackupPath(folderA, cloudId));
    const auto timeB = regularFileTime(getBackupPath(folderB, cloudId));
    if (!timeA && !timeB) {
        VEL_LOG(INFO, "[CloudSync] No backup found for cloudId=[{}]", cloudId);
        return 0;
    }
    return static_cast<uint64_t>(std::max(timeA.value_or(0), timeB.value_or(0)));
}

void setSaveFileStepHook(std::function<void(SaveFileStep, const std::string&)> hook) { stepHook() = std::move(hook); }

void notifySaveFileStep(SaveFileStep step, const std::string& path) {
    if (stepHook()) stepHook()(step, path);
}

}  // namespace vel::services::cloudsync
