/*
 * Stores a full copy of a game's saves in one backup file and puts it back on disk later. The file
 * holds magic and version, the local state, then for each content a 32-bit length and its bytes.
 * Records carry no key, so writer and reader must both take the order from sortedFileKeys. Saving
 * fills a temporary file and renames it into place. Restoring checks the entire backup first, then
 * stages every file and applies them through one SaveFolderChange. loadBackup chooses between two
 * backup locations and turns to the older copy when the newer is not whole.
 */
#include <vel/services/cloudsync/LocalStateBackup.h>

#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/crypto/PiecewiseHasher.h>
#include <vel/foundation/file/RetriedFile.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utilities/IntegerParsing.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cloudsync/LocalStateFile.h>
#include <vel/services/cloudsync/RegularFiles.h>
#include <vel/services/cloudsync/SaveFolderChange.h>
#include <vel/services/cloudsync/SaveFolderFiles.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <QDataStream>
#include <QFile>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace vel::services::cloudsync {

namespace {

using vel::domain::model::cloudsync::BackupRestorationResult;
using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::personae::UserIdStr;

// Written in place of a length when a record has no bytes to offer. The largest real length is one
// less, so a content's size cannot be mistaken for this mark.
constexpr quint32 kUnreadableRecord = 0xFFFFFFFF;
// The largest content a record can say; a larger file is stored as unreadable.
constexpr uint64_t kMaxRecordSize = 0xFFFFFFFE;

// One hook for the whole process, created on first use and empty until set. Nothing here locks it,
// so it must not be replaced while another thread may be notifying.
std::function<void(SaveFileStep, const std::string&)>& stepHook() {
    static std::function<void(SaveFileStep, const std::string&)> hook;
    return hook;
}

vel::foundation::FixedLengthWait tenTries() { return vel::foundation::FixedLengthWait(10, std::chrono::seconds(1)); }

// Goes out with a default CloudId, because the functions that call it are not given the game's id.
void sendWarn(const std::string& type, const std::string& reason, const std::string& context) {
    sendBackupTelemetry("game.bkup.warn", CloudId(), type, {{"estr", reason}, {"extra_ctx", context}});
}

void restoreError(const UserIdStr& userId, const std::string& reason) {
    VEL_LOG(ERROR, "[CloudSync] Failed to restore backup of current user [{}], Error: [{}]", userId, reason);
}

// Owns a file descriptor and closes it on every way out of a scope; -1 means it owns nothing.
// Copying is forbidden because two owners would close the same number twice, the second time
// perhaps another file's.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Loops because write may take fewer bytes than offered. On failure errno holds the reason, which
// readRecord and stageRecords report.
bool writeAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        // A signal interrupted the call before anything was written; the same piece is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 does not set errno, so a value is put there for the callers'
            // messages.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// piece is the number of bytes asked for: 4 when the length itself could not be read, with length
// 0 then.
void readWarning(int piece, QDataStream::Status status, quint32 length) {
    const std::string detail =
            fmt::format("amountToRead=[{}] status=[{}] fileSize=[{}]", piece, static_cast<int>(status), length);
    VEL_LOG(WARN, "[CloudSync] reading uback filestream {}", detail);
    sendWarn("RestoreBackup", "reading uback filestream", detail);
}

void copyWarning(int error, const std::string& path) {
    const std::string detail = fmt::format("err=[{}] path=[{}]", error, path);
    VEL_LOG(WARN, "[CloudSync] Could not copy from temporary backup {}", detail);
    sendWarn("RestoreBackup", "could not copy from tmp backup", detail);
}

// Derives the map of a smaller selection from one already hashed, so no file is read twice. If a
// content lies in "a.sav" and "sub/a.sav" and just the first is in paths, the entry stays with
// that one path; an entry left without paths is dropped.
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

// A backup open for reading, its local state read, the stream at the first record.
struct OpenedBackup {
    // Declared before the stream, which points to it, so it is destroyed after the stream. The
    // struct is kept behind a unique_ptr because a QFile cannot be moved and its address must stay
    // the same.
    QFile file;
    QDataStream in;
    LocalState state;
    std::vector<std::string> keys;  // the records' order
    // The file offset of the first record; stageRecords returns here after checkRecords has read
    // to the end.
    qint64 recordsAt = 0;
};

vel::Result<std::unique_ptr<OpenedBackup>, std::string> openBackup(const std::string& path) {
    auto backup = std::make_unique<OpenedBackup>();
    const int fd = openRegularFile(path);
    // From a successful open on, the QFile owns the descriptor and closes it. If that open fails
    // the descriptor is still ours, hence the close below.
    if (fd < 0 || !backup->file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0) ::close(fd);
        return vel::makeError(std::string("Failed to open uback file"));
    }
    backup->in.setDevice(&backup->file);
    quint32 magic = 0;
    quint32 version = 0;
    backup->in >> magic >> version;
    // Any version but the current one is refused. A file too short for both numbers already fails
    // on the stream's status.
    if (backup->in.status() != QDataStream::Ok || magic != kBackupMagic ||
        version != static_cast<quint32>(kBackupVersion)) {
        return vel::makeError(
                fmt::format("Bad local state backup magic or version. Magic=[0x{:x}], Version=[{}]", magic, version));
    }
    auto read = readLocalState(backup->in);
    if (!read.isOk()) return vel::makeError(read.unwrapErrorUnchecked());
    backup->state = read.unwrapUnchecked();
    // Must be computed by the same function the writer used: a record is matched to its entry by
    // position alone.
    backup->keys = sortedFileKeys(backup->state);
    // QDataStream reads directly from its device without a buffer of its own, so the file's
    // position is exactly the end of the state.
    backup->recordsAt = backup->file.pos();
    return vel::makeOk(std::move(backup));
}

// One record's length, checked against its entry before a byte of it is read.
vel::Result<quint32, std::string> readRecordLength(OpenedBackup& backup, const std::string& key) {
    quint32 length = 0;
    backup.in >> length;
    if (backup.in.status() != QDataStream::Ok) {
        readWarning(4, backup.in.status(), 0);
        return vel::makeError(fmt::format("the record of [{}] is missing", key));
    }
    // The writer could not read this file, so there is nothing to restore for it. checkRecords
    // then fails, and the whole backup counts as not whole.
    if (length == kUnreadableRecord) return vel::makeError(fmt::format("the record of [{}] holds no file", key));
    const File& entry = backup.state.filesMap.at(key);
    // The sign is tested before the cast, since -1 would turn into a huge unsigned number. A file
    // whose size changed between hashing and backup also ends up here: an entry of 5 bytes accepts
    // a record of 5 and no other.
    if (entry.size < 0 || static_cast<uint64_t>(entry.size) != length)
        return vel::makeError(fmt::format("the record of [{}] holds [{}] bytes", key, length));
    return vel::makeOk(quint32{length});
}

// Streams the record's bytes through the one buffer to sink (may be empty) and checks them
// against the entry's digest; the length is the file's word and is never allocated. writeFailed
// tells a sink that gave up from a damaged record.
vel::Result<void, std::string> readRecord(OpenedBackup& backup, const std::string& key, quint32 length,
                                          std::vector<char>& buffer,
                                          const std::function<bool(const char*, size_t)>& sink, bool& writeFailed) {
    writeFailed = false;
    vel::foundation::TolmPiecewiseHasher hasher(vel::foundation::HashType::MD5);
    uint64_t left = length;
    while (left > 0) {
        // At most one buffer at a time, so memory use does not depend on the record: one of two
        // and a half buffers takes three pieces if each read is full.
        const int piece = static_cast<int>(std::min<uint64_t>(left, buffer.size()));
        const int read = backup.in.readRawData(buffer.data(), piece);
        // Bytes are still owed here, so the end of the file is as much a failure as a read error.
        if (read <= 0) {
            readWarning(piece, backup.in.status(), length);
            return vel::makeError(fmt::format("the record of [{}] is cut short", key));
        }
        // The hash takes the very bytes handed to the sink. The verdict comes after the last
        // piece, so on a mismatch the sink has already written the bad content; the caller must
        // discard it.
        hasher.update(buffer.data(), static_cast<size_t>(read));
        if (sink && !sink(buffer.data(), static_cast<size_t>(read))) {
            writeFailed = true;
            // Relies on the sink leaving the reason in errno, as writeAll does.
            return vel::makeError(std::string(std::strerror(errno)));
        }
        left -= static_cast<uint64_t>(read);
    }
    const std::vector<uint8_t> digest = hasher.finalize();
    // The stored md5 is base64 while the hasher gives raw bytes, so the text is decoded before
    // comparing. A record of length 0 skips the loop but must still match its digest.
    auto expected = vel::foundation::base64Decode(backup.state.filesMap.at(key).md5);
    if (!expected.isOk() || expected.peekUnchecked() != std::string(digest.begin(), digest.end()))
        return vel::makeError(fmt::format("the record of [{}] does not hold its content", key));
    return vel::makeOk();
}

// Reads every record: one per entry, each as long as its entry's size and holding its digest, and
// nothing after the last. Nothing is written.
vel::Result<void, std::string> checkRecords(OpenedBackup& backup) {
    // One buffer serves all records in turn.
    std::vector<char> buffer(kBackupCopyBufferSize);
    for (const std::string& key : backup.keys) {
        auto length = readRecordLength(backup, key);
        if (!length.isOk()) return vel::makeError(length.unwrapErrorUnchecked());
        bool writeFailed = false;
        // With an empty sink the bytes are hashed and dropped, so writeFailed stays false and any
        // error here means a damaged record.
        auto record = readRecord(backup, key, length.peekUnchecked(), buffer, {}, writeFailed);
        if (!record.isOk()) return record;
    }
    if (backup.file.pos() != backup.file.size()) return vel::makeError(std::string("bytes after the last record"));
    return vel::makeOk();
}

// The targets of the change, in record order: each local path of each entry.
std::vector<std::string> restoredPaths(const OpenedBackup& backup) {
    // The position in this list is the index stageRecords passes to createStaged. With two paths
    // in the first entry and one in the second, the targets are 0, 1 and 2; changing either loop
    // alone would put contents under wrong names.
    std::vector<std::string> paths;
    for (const std::string& key : backup.keys) {
        for (const LocalPath& local : backup.state.filesMap.at(key).localPaths) paths.push_back(local.path);
    }
    return paths;
}

void setModifyTime(int fd, const LocalPath& local) {
    // Only the modification time: the access time stays, the creation time cannot be set here.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(local.lastModified), 0}};
    // A failure costs just the time stamp: it is reported, and the restore goes on with the
    // content as written.
    if (::futimens(fd, times) != 0) {
        const std::string detail = fmt::format("err=[{}] copied=[{}] path=[{}]", errno, true, local.path);
        VEL_LOG(WARN, "[CloudSync] Failed to set modify times {}", detail);
        sendWarn("RestoreBackup", "failed to set modify times", detail);
    }
}

bool copyWhole(int from, int to) {
    std::vector<char> buffer(kBackupCopyBufferSize);
    off_t at = 0;
    for (;;) {
        // Reads at its own offset, because the descriptor's position stands at the end after the
        // file was written. The source must therefore be open for reading too.
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!writeAll(to, buffer.data(), static_cast<size_t>(n))) return false;
        at += n;
    }
}

// Returns false so that stageRecords can log and leave in one statement.
bool changedUnderneath(const std::string& reason) {
    VEL_LOG(WARN, "[CloudSync] The backup changed while it was restored: {}", reason);
    return false;
}

// Writes every record into the staged files of its paths, checking each again on the way (the
// backup is the user's file and may change under the restore). False after a warning.
bool stageRecords(OpenedBackup& backup, SaveFolderChange& change) {
    std::vector<char> buffer(kBackupCopyBufferSize);
    // checkRecords left the file at its end; the records are now read a second time, this time to
    // be written.
    if (!backup.file.seek(backup.recordsAt)) return changedUnderneath("cannot read it again");
    // QDataStream keeps its first error until it is reset.
    backup.in.resetStatus();
    // Counts paths, not entries, and runs on across all entries in the order of restoredPaths.
    size_t target = 0;
    for (const std::string& key : backup.keys) {
        const File& entry = backup.state.filesMap.at(key);
        auto length = readRecordLength(backup, key);
        if (!length.isOk()) return changedUnderneath(length.peekErrorUnchecked());
        bool writeFailed = false;
        if (entry.localPaths.empty()) {
            // An entry without paths has no target, yet its record must be read past for the next
            // one to be found.
            auto skipped = readRecord(backup, key, length.peekUnchecked(), buffer, {}, writeFailed);
            if (!skipped.isOk()) return changedUnderneath(skipped.peekErrorUnchecked());
            continue;
        }
        // The first path gets the record's bytes, the others a copy of that file.
        Descriptor first;
        // With three paths, the first staged file is filled from the stream and the second and
        // third are copied from it, since the stream passes each record once.
        for (const LocalPath& local : entry.localPaths) {
            vel::PlatformUtils::setLastError(0);
            Descriptor staged(change.createStaged(target++));
            bool written = staged.fd >= 0;
            if (written && first.fd < 0) {
                auto record = readRecord(
                        backup, key, length.peekUnchecked(), buffer,
                        [fd = staged.fd](const char* data, size_t size) { return writeAll(fd, data, size); },
                        writeFailed);
                // A damaged record and a failed write are reported differently: the first means
                // the backup changed after it was checked, the second falls through to the copy
                // warning.
                if (!record.isOk() && !writeFailed) return changedUnderneath(record.peekErrorUnchecked());
                written = record.isOk();
            } else if (written) {
                written = copyWhole(first.fd, staged.fd);
            }
            // The content has to reach the disk before apply puts the file in place. The test
            // order matters: fsync is not called on a file that was not written.
            if (!written || ::fsync(staged.fd) != 0) {
                copyWarning(errno, local.path);
                return false;
            }
            // Done after the last write, because writing would set the modification time anew.
            setModifyTime(staged.fd, local);
            // Hands the first file's descriptor to first, which keeps it open for the copies until
            // the entry is done. staged is left with -1 and closes nothing.
            if (first.fd < 0) std::swap(first.fd, staged.fd);
        }
    }
    return true;
}

// NotWhole is the one outcome that makes loadBackup try the older copy. Error covers failures of
// planning, the journal, staging or applying. Callers outside see both as Error.
enum class Restore { NotWhole, Error, Success, NoAction };

// Reads and checks the whole backup before anything on disk changes; NotWhole when it is not a
// backup that can be restored as it stands, so that the other copy may be tried.
Restore restoreFrom(const UserIdStr& userId, const std::string& path, const SaveFileCriteria& criteria) {
    // Comes before everything else: an earlier restore that stopped halfway must be settled before
    // the save folder is hashed and compared.
    recoverInterruptedRestore(path, criteria);
    auto opened = openBackup(path);
    if (!opened.isOk()) {
        restoreError(userId, opened.peekErrorUnchecked());
        return Restore::NotWhole;
    }
    OpenedBackup& backup = *opened.peekUnchecked();

    // The stored id may match the files selected with or without recursion, so both sets are
    // tried. The files are hashed once and the smaller set is derived from the result.
    const FilesMap onDisk = buildFilesMap(findFilesToSync(criteria, true));
    const FilesMap shallow = restrictedTo(onDisk, findFilesToSync(criteria, false));
    if (backup.state.currentLocalSnapshotId == calculateSnapshotId(onDisk) ||
        backup.state.currentLocalSnapshotId == calculateSnapshotId(shallow)) {
        VEL_LOG(INFO, "[CloudSync] Current local state is the same as what's in the backup");
        // Decided before the records are read, so this result says nothing about whether they are
        // intact.
        return Restore::NoAction;
    }

    // The whole backup is read and verified here, before any target is planned or staged, so that
    // a damaged one is recognized while the other copy can still be used.
    auto checked = checkRecords(backup);
    if (!checked.isOk()) {
        restoreError(userId, fmt::format("The backup [{}] is damaged: {}", path, checked.peekErrorUnchecked()));
        return Restore::NotWhole;
    }
    auto planned = SaveFolderChange::plan(criteria, restoredPaths(backup));
    if (!planned.isOk()) {
        restoreError(userId,
                     fmt::format("The backup [{}] cannot be put in place: {}", path, planned.peekErrorUnchecked()));
        return Restore::Error;
    }
    SaveFolderChange& change = *planned.peekUnchecked();
    // The journal's name comes from the backup's path, the same path recoverInterruptedRestore is
    // given at the next start of a restore.
    auto begun = change.begin(path + kRestoreJournalSuffix, criteria);
    if (!begun.isOk()) {
        restoreError(userId, begun.peekErrorUnchecked());
        return Restore::Error;
    }
    // Every file is staged before any is put in place, and the short circuit keeps apply from
    // running after a failed staging.
    if (!stageRecords(backup, change) || !change.apply()) {
        restoreError(userId,
                     fmt::format("The backup [{}] was not restored; nothing it would replace was removed", path));
        return Restore::Error;
    }
    return Restore::Success;
}

BackupRestorationResult resultOf(Restore restore) {
    switch (restore) {
    case Restore::Success: return BackupRestorationResult::Success;
    case Restore::NoAction: return BackupRestorationResult::NoAction;
    case Restore::NotWhole:
    case Restore::Error: break;
    }
    return BackupRestorationResult::Error;
}

std::string writeError(const std::string& path, int error) {
    return fmt::format("Failed to create uback file {}: {}", path, std::strerror(error));
}

}  // namespace

void sendBackupTelemetry(const char* eventId, const CloudId& cloudId, const std::string& type,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
    auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
    // Without an installed telemetry object the event is dropped.
    if (telemetry == nullptr) return;
    vel::foundation::TelemetryEvent event(eventId);
    event.setParam("cloud_id", cloudId.get());
    event.setParam("type", type);
    for (const auto& [name, value] : extra) event.setParam(name.c_str(), value);
    telemetry->logTelemetryEvent(event);
}

// Sorts by the number before the '-', then by the whole key: "10-cd", "9-ab" and "10-aa" become
// "9-ab", "10-aa", "10-cd", where plain text order would put "9-ab" last. This order is part of
// the backup format; another one would assign the records of existing backups to the wrong
// entries.
std::vector<std::string> sortedFileKeys(const LocalState& state) {
    std::vector<std::pair<uint64_t, std::string>> numbered;
    numbered.reserve(state.filesMap.size());
    for (const auto& [key, file] : state.filesMap) {
        // A key without a readable number is reported but kept, sorted as 0, so that each entry
        // still has its place among the records.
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
    // Placed beside the target, so the rename below stays within one folder and can replace the
    // old backup in one step.
    std::string temporary = path + ".XXXXXX";
    // Replaces the X's in temporary with the name it chose. The file starts out readable by its
    // owner alone, which the fchmod below widens.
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
    // Drops the unfinished file and returns false for the caller to pass on. An older backup at
    // path is untouched, as nothing has been renamed yet.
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
        // The first path is enough, since all paths of an entry hold the same content. The file is
        // read into memory as a whole.
        auto bytes = readRegularFile(entry.localPaths.front().path, kMaxRecordSize);
        if (bytes.isOk()) {
            const std::string& content = bytes.peekUnchecked();
            out << static_cast<quint32>(content.size());
            // Written in pieces because writeRawData takes an int here, which the largest allowed
            // content would not fit.
            for (size_t at = 0; at < content.size(); at += kBackupCopyBufferSize) {
                const size_t piece = std::min(kBackupCopyBufferSize, content.size() - at);
                out.writeRawData(content.data() + at, static_cast<int>(piece));
            }
        } else if (bytes.peekErrorUnchecked().type == vel::foundation::file::ReadFileError::FileIsEmpty) {
            // readRegularFile reports an empty file as an error, but it is a valid content: a
            // length of 0 with no bytes after it.
            out << quint32{0};
        } else {
            out << kUnreadableRecord;
        }
    }
    // Checks the stream, empties QFile's buffer, then forces the data to disk, in that order.
    // Renaming earlier could leave a crash with the good old backup replaced by an incomplete one.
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
    return resultOf(restoreFrom(userId, path, criteria));
}

SaveFileRemoval removeWithRetries(const SaveFilePlace& place) {
    // Kept outside the lambda, which reports just whether to stop, so the last outcome can be
    // returned. Any result but Failed ends the tries.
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
    // NoAction deletes as well: the disk already matches the backup. After an Error the file is
    // kept for another attempt.
    if (result != BackupRestorationResult::Error && deleteAfter) removeWithRetries(path);
    return result;
}

BackupRestorationResult loadBackup(const UserIdStr& userId, const std::string& pathA, const std::string& pathB,
                                   const SaveFileCriteria& criteria, bool deleteAfter) {
    const auto timeA = regularFileTime(pathA);
    const auto timeB = regularFileTime(pathB);
    if (!timeA && !timeB) {
        VEL_LOG(INFO, "[CloudSync] No backup found for current user [{}]", userId);
        // Having nothing to restore counts as success, not as a failure.
        return BackupRestorationResult::Success;
    }
    // With a single copy there is nothing to fall back on.
    if (!timeA || !timeB) return restoreBackup(timeA ? pathA : pathB, criteria, userId, deleteAfter);
    // On equal times pathA counts as the newer one.
    const bool bNewer = *timeA < *timeB;
    const std::string& newer = bNewer ? pathB : pathA;
    const std::string& older = bNewer ? pathA : pathB;
    Restore restored = restoreFrom(userId, newer, criteria);
    // Just a backup that is not whole leads to the older copy. After an Error the older one is not
    // tried, because the trouble arose while putting files in place.
    if (restored == Restore::NotWhole) {
        VEL_LOG(WARN, "[CloudSync] Restoring the older backup [{}] in place of the damaged [{}]", older, newer);
        restored = restoreFrom(userId, older, criteria);
    }
    const BackupRestorationResult result = resultOf(restored);
    if (result != BackupRestorationResult::Error && deleteAfter) {
        // Both go, even if just one was used: a copy left behind would be the sole backup at the
        // next call and could put old saves over newer ones.
        removeWithRetries(newer);
        removeWithRetries(older);
    }
    return result;
}

BackupRestorationResult restoreLocalStateBackup(const UserIdStr& userId, const CloudSyncInputParams& params) {
    if (!params.saveFileCriteria) {
        restoreError(userId, "no save file criteria");
        return BackupRestorationResult::Error;
    }
    // Done for both folders up front, because loadBackup returns before any recovery when it finds
    // no backup file.
    recoverInterruptedRestores(*params.saveFileCriteria, params.cloudId, params.cloudSyncFolder,
                               params.legacySaveFolder);
    // The cloud sync folder comes first and so wins when both copies have the same time. The final
    // false leaves both files in place.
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
    // A missing copy counts as 0, so the existing one wins the max.
    return static_cast<uint64_t>(std::max(timeA.value_or(0), timeB.value_or(0)));
}

void setSaveFileStepHook(std::function<void(SaveFileStep, const std::string&)> hook) { stepHook() = std::move(hook); }

void notifySaveFileStep(SaveFileStep step, const std::string& path) {
    // Does nothing until a hook is set; setting an empty function turns the notices off again.
    if (stepHook()) stepHook()(step, path);
}

}  // namespace vel::services::cloudsync
