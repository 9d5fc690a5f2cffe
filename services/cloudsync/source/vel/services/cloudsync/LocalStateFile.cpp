/*
 * Turns a game's local state into a compressed file and back, and builds the state a sync starts
 * from out of the save files on disk. Saving serialises into memory first, then compresses, then
 * replaces the file, so a state that cannot be encoded never touches the disk. Loading runs the
 * other way and checks the claimed size before inflating. The reader and the writer must agree
 * field by field, because the format has no tags or record lengths to resynchronise on. Errors
 * while reading collect in the QDataStream's status, which keeps the first one until the end.
 */
#include <vel/services/cloudsync/LocalStateFile.h>

#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/services/cloudsync/RegularFiles.h>
#include <vel/services/logging/Log.h>

#include <QDataStream>
#include <QDateTime>
#include <QIODevice>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace vel::services::cloudsync {

namespace {

using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::personae::UserIdStr;

// The stream version decides how Qt lays out types such as QDateTime, so reading and writing must
// set the same one.
constexpr int kStreamVersion = 12;  // QDataStream::Qt_4_6
// The version written. The reader compares against its own literals, so raising this alone would
// produce files it refuses.
constexpr int32_t kFormatVersion = 5;
constexpr quint32 kNullLength = 0xFFFFFFFF;

// Strings and byte arrays are written and read by hand: an empty text must go out with length 0
// (a null one would be 0xFFFFFFFF), and a length read from the file is checked against what is
// left before anything is allocated.
void writeString(QDataStream& out, const std::string& utf8) {
    // The length counts bytes of UTF-16, not characters: "ab" goes out as 4, then two 16-bit
    // units.
    const QString text = QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size()));
    out << static_cast<quint32>(text.size() * 2);
    for (const QChar unit : text) out << static_cast<quint16>(unit.unicode());
}

void writeBytes(QDataStream& out, std::string_view bytes) {
    out << static_cast<quint32>(bytes.size());
    if (!bytes.empty()) out.writeRawData(bytes.data(), static_cast<int>(bytes.size()));
}

// The length that follows, or none (the stream is then marked past its end) when it claims more
// than the device still holds.
std::optional<quint32> readLength(QDataStream& in) {
    quint32 length = 0;
    in >> length;
    if (in.status() != QDataStream::Ok) return std::nullopt;
    // A null QByteArray sent through operator<< carries this marker, as the fingerprint of a file
    // that cannot be read does. It counts as empty, not as a huge length.
    if (length == kNullLength) return 0;
    const QIODevice* device = in.device();
    // With 20 bytes left, a claimed length of 1000 stops here, so callers can allocate what they
    // are given.
    if (device == nullptr || static_cast<quint64>(device->bytesAvailable()) < length) {
        in.setStatus(QDataStream::ReadPastEnd);
        return std::nullopt;
    }
    return length;
}

std::string readBytes(QDataStream& in) {
    const auto length = readLength(in);
    if (!length || *length == 0) return {};
    std::string bytes(*length, '\0');
    // readRawData reports a short read only through its return value, so the status is set by hand
    // for the later checks to see it.
    if (in.readRawData(bytes.data(), static_cast<int>(*length)) != static_cast<int>(*length)) {
        in.setStatus(QDataStream::ReadPastEnd);
        return {};
    }
    return bytes;
}

std::string readString(QDataStream& in) {
    const auto length = readLength(in);
    if (!length || *length == 0) return {};
    // Text is made of two-byte units, so an odd length can only come from damaged data.
    if (*length % 2 != 0) {
        in.setStatus(QDataStream::ReadCorruptData);
        return {};
    }
    QString text;
    for (quint32 i = 0; i < *length / 2 && in.status() == QDataStream::Ok; ++i) {
        // Units are appended one by one and converted together at the end, which keeps surrogate
        // pairs whole.
        quint16 unit = 0;
        in >> unit;
        text.append(QChar(unit));
    }
    return text.toStdString();
}

int64_t secondsOf(QDataStream& in) {
    QDateTime time;
    in >> time;
    // An invalid time becomes 0 rather than an error, so one unset date does not cost the whole
    // state.
    return time.isValid() ? time.toSecsSinceEpoch() : 0;
}

std::string stateError(const char* what, const std::string& path, int error) {
    return std::string("Failed to ") + what + " local state file [" + path + "]: " + std::strerror(error);
}

// The zlib stream after the four-byte size header, inflated into at most the size it claims: more
// output than claimed, a cut or a damaged stream gives nothing, as a corrupt stream does for
// qUncompress, which would instead grow its buffer to whatever the stream inflates to.
QByteArray inflateClaimed(const std::string& bytes, uint64_t claimed) {
    // The spare byte exposes a stream longer than its claim: with a claim of 10 the buffer holds
    // 11, and filling the eleventh byte is enough to refuse it. The int casts hold because the
    // caller has already limited the claim to kMaxLocalStateDataSize.
    QByteArray out(static_cast<int>(claimed + 1), Qt::Uninitialized);
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return {};
    // The caller must have checked that there are at least four bytes, or the length below would
    // wrap. The const_cast only satisfies zlib's signature; inflate does not write to its input.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + 4));
    stream.avail_in = static_cast<uInt>(bytes.size() - 4);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(claimed + 1);
    // All input and the whole output buffer are handed over at once, so a sound stream ends in
    // this single call and another result means it is cut, damaged or too long.
    const int result = inflate(&stream, Z_FINISH);
    const uint64_t produced = claimed + 1 - stream.avail_out;
    inflateEnd(&stream);
    if (result != Z_STREAM_END || produced > claimed) return {};
    // A stream that yields less than it claimed is accepted at its real size.
    out.resize(static_cast<int>(produced));
    return out;
}

}  // namespace

QByteArray statFingerprint(const std::string& path) {
    // With no flags statx follows a symbolic link, so the values are those of its target.
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) return QByteArray();
    // The kernel sets this bit only when it filled in the birth time; without it the field must
    // not be used.
    const bool born = (info.stx_mask & STATX_BTIME) != 0;
    QByteArray record;
    QDataStream out(&record, QIODevice::WriteOnly);
    out.setVersion(kStreamVersion);
    // Five 64-bit values, a 32-bit device number and the 64-bit inode make 40 + 4 + 8 = 52 bytes.
    // The casts fix these widths whatever the platform's own types are.
    out << static_cast<qint64>(born ? info.stx_btime.tv_sec : 0)
        << static_cast<qint64>(born ? info.stx_btime.tv_nsec : 0) << static_cast<qint64>(info.stx_mtime.tv_sec)
        << static_cast<qint64>(info.stx_mtime.tv_nsec) << static_cast<qint64>(info.stx_size)
        << static_cast<qint32>(makedev(info.stx_dev_major, info.stx_dev_minor)) << static_cast<qint64>(info.stx_ino);
    return record;
}

// On an error the stream already holds the header and perhaps some entries, so the caller has to
// discard what was written.
vel::Result<void, std::string> writeLocalState(QDataStream& out, const LocalState& state) {
    out.setVersion(kStreamVersion);
    out << static_cast<quint32>(kLocalStateMagic) << static_cast<qint32>(kFormatVersion);
    static constexpr char kReservedId[16] = {};
    // The reader skips these sixteen bytes, but they must be present for the fields after them to
    // line up.
    out.writeRawData(kReservedId, sizeof kReservedId);
    qint32 entries = 0;
    // One entry is written per path, not per content: a content found at two paths counts as 2,
    // and its size and digest are repeated in both entries.
    for (const auto& [key, file] : state.filesMap) entries += static_cast<qint32>(file.localPaths.size());
    out << entries;
    for (const auto& [key, file] : state.filesMap) {
        auto digest = vel::foundation::base64Decode(file.md5);
        if (!digest.isOk()) {
            return vel::makeError("Invalid base64 encoding found in content hash: " + digest.peekErrorUnchecked());
        }
        for (const LocalPath& local : file.localPaths) {
            writeString(out, local.path);
            // Taken from the disk at the moment of writing, not from the state, so it can be newer
            // than the times written after it.
            out << statFingerprint(local.path);
            out << static_cast<qint64>(file.size);
            // The digest is stored as raw bytes; the reader encodes it to base64 again and builds
            // the map key from it.
            writeBytes(out, digest.peekUnchecked());
            out << QDateTime::fromSecsSinceEpoch(local.lastModified) << QDateTime::fromSecsSinceEpoch(local.created);
        }
    }
    writeString(out, state.currentLocalSnapshotId.get());
    out << static_cast<quint32>(state.history.size());
    for (const SnapshotId& id : state.history) writeString(out, id.get());
    writeString(out, state.userId.get());
    return vel::makeOk();
}

// Accepts what writeLocalState writes and two older layouts. The map keys, the hrefs and the total
// size are not stored but derived again from each entry.
vel::Result<LocalState, std::string> readLocalState(QDataStream& in) {
    in.setVersion(kStreamVersion);
    quint32 magic = 0;
    qint32 version = 0;
    in >> magic >> version;
    if (in.status() != QDataStream::Ok || magic != kLocalStateMagic)
        return vel::makeError(std::string("invalid stream or magic"));
    // Version 3 has entries without times, version 4 adds the two times, and version 5 adds the
    // snapshot id, the history and the user after the entries.
    if (version < 3 || version > 5) return vel::makeError(std::string("unsupported version"));
    char reserved[16];
    if (in.readRawData(reserved, sizeof reserved) != static_cast<int>(sizeof reserved)) {
        in.setStatus(QDataStream::ReadPastEnd);
    }
    qint32 entries = 0;
    in >> entries;

    LocalState state;
    // The count comes from the file: a negative one runs no round, and one that is too large ends
    // when the data runs out.
    for (qint32 i = 0; i < entries && in.status() == QDataStream::Ok; ++i) {
        // The fingerprint after the path is read only to move past it.
        const std::string path = readString(in);
        (void)readBytes(in);
        qint64 size = 0;
        in >> size;
        const std::string digest = readBytes(in);
        int64_t lastModified = 0;
        int64_t created = 0;
        if (version >= 4) {
            lastModified = secondsOf(in);
            created = secondsOf(in);
        }
        // Leaves before a half-read entry can enter the map; the check at the end then turns the
        // status into an error.
        if (in.status() != QDataStream::Ok) break;
        // A size of 5 gives "5-" followed by the digest in hex, so files with equal size and
        // digest share one key.
        const std::string key = std::to_string(size) + "-" + vel::foundation::toHexString(std::string_view(digest));
        LocalPath local{path, created, lastModified};
        // A further path of a known content joins its entry and adds nothing to the total: two
        // copies of a 100-byte file count as 100.
        if (auto found = state.filesMap.find(key); found != state.filesMap.end()) {
            found->second.localPaths.push_back(std::move(local));
            continue;
        }
        state.filesMap.emplace(key, File{size,
                                         "content/" + key,
                                         vel::foundation::base64Encode(std::string_view(digest)),
                                         {std::move(local)}});
        state.totalSize += static_cast<uint64_t>(size);
    }

    if (version == 5) {
        state.currentLocalSnapshotId = SnapshotId(readString(in));
        quint32 count = 0;
        in >> count;
        for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
            SnapshotId id(readString(in));
            // An id from a failed read is an empty or partial value, so it is not kept.
            if (in.status() == QDataStream::Ok) state.history.push_back(std::move(id));
        }
        state.userId = UserIdStr(readString(in));
        // Keeps the rule that the history ends with the current id: a stored A, B with current C
        // becomes A, B, C.
        if (state.history.empty() || state.history.back() != state.currentLocalSnapshotId) {
            state.history.push_back(state.currentLocalSnapshotId);
        }
    } else {
        // The older layouts store no id, so it is calculated from the files and becomes the whole
        // history. The user id keeps its default.
        state.currentLocalSnapshotId = calculateSnapshotId(state.filesMap);
        state.history = {state.currentLocalSnapshotId};
    }
    if (in.status() != QDataStream::Ok) return vel::makeError(std::string("data stream error"));
    return vel::makeOk(std::move(state));
}

vel::Result<void, std::string> saveLocalState(const std::string& path, const LocalState& state) {
    QByteArray data;
    {
        QDataStream out(&data, QIODevice::WriteOnly);
        auto written = writeLocalState(out, state);
        if (!written.isOk()) return written;
    }
    // qCompress puts the uncompressed size in four big-endian bytes before the zlib stream;
    // loadLocalState depends on that header.
    const QByteArray compressed = qCompress(data);
    auto replaced = replaceFile(path, std::string_view(compressed.constData(), static_cast<size_t>(compressed.size())));
    if (replaced.isOk()) return vel::makeOk();
    const ReplaceFileError& error = replaced.peekErrorUnchecked();
    switch (error.stage) {
    case ReplaceFileError::Open: return vel::makeError(stateError("open", path, error.errorCode));
    case ReplaceFileError::Write: return vel::makeError(stateError("write", path, error.errorCode));
    case ReplaceFileError::Commit: break;
    }
    return vel::makeError(stateError("commit", path, error.errorCode));
}

vel::Result<LocalState, std::string> loadLocalState(const std::string& path) {
    auto read = readRegularFile(path, kMaxLocalStateFileSize);
    if (!read.isOk()) return vel::makeError(vel::foundation::file::toString(read.peekErrorUnchecked()));
    const std::string& bytes = read.peekUnchecked();
    // The first four bytes claim the size; nothing larger is allocated or inflated.
    if (bytes.size() < 4) return vel::makeError(std::string("invalid stream or magic"));
    // The bytes 00 01 00 00 claim 65536. The cast to uint8_t comes first because a signed char of
    // 0x80 or more would otherwise spread its sign over the upper bits.
    const uint64_t claimed = (uint64_t{static_cast<uint8_t>(bytes[0])} << 24) |
                             (uint64_t{static_cast<uint8_t>(bytes[1])} << 16) |
                             (uint64_t{static_cast<uint8_t>(bytes[2])} << 8) | uint64_t{static_cast<uint8_t>(bytes[3])};
    if (claimed > kMaxLocalStateDataSize) return vel::makeError(std::string("invalid stream or magic"));
    // A failed inflate gives an empty array, which readLocalState then reports as an invalid
    // stream or magic.
    QByteArray data = inflateClaimed(bytes, claimed);
    QDataStream in(&data, QIODevice::ReadOnly);
    return readLocalState(in);
}

std::vector<SnapshotId> retrieveLocalStateHistory(const CloudId& cloudId, const UserIdStr& userId,
                                                  const std::string& applicationFolder,
                                                  const std::string& legacyFolder) {
    auto quarnState = loadLocalState(getLastSyncPath(applicationFolder, cloudId));
    auto ambrelState = loadLocalState(getLastSyncPath(legacyFolder, cloudId));
    if (!quarnState.isOk() && !ambrelState.isOk()) {
        VEL_LOG(INFO, "[CloudSync] history truncated quarnState=[{}], ambrelState=[{}]",
                quarnState.peekErrorUnchecked(), ambrelState.peekErrorUnchecked());
        return {};
    }
    // isOk has to come first, as the value may only be looked at when there is one. A stored state
    // of another user counts as no state here.
    const bool quarnMatches = quarnState.isOk() && quarnState.peekUnchecked().userId == userId;
    const bool ambrelMatches = ambrelState.isOk() && ambrelState.peekUnchecked().userId == userId;
    if (quarnMatches && ambrelMatches) {
        // The state with the most recently modified save file wins; on a tie the one from
        // applicationFolder is used.
        const bool ambrelNewer =
                newestLastModified(ambrelState.peekUnchecked()) > newestLastModified(quarnState.peekUnchecked());
        return ambrelNewer ? ambrelState.peekUnchecked().history : quarnState.peekUnchecked().history;
    }
    if (quarnMatches) return quarnState.peekUnchecked().history;
    if (ambrelMatches) return ambrelState.peekUnchecked().history;
    VEL_LOG(INFO, "[CloudSync] cloudsync save was for different userId, history truncated");
    return {};
}

LocalState retrieveLocalState(const SaveFileCriteria& criteria, const CloudId& cloudId, const UserIdStr& userId,
                              const std::string& applicationFolder, const std::string& legacyFolder) {
    LocalState state;
    state.userId = userId;
    // Only the ids come from the stored state. The files are taken from the disk below, and the
    // new current id is not appended to this history.
    state.history = retrieveLocalStateHistory(cloudId, userId, applicationFolder, legacyFolder);
    const auto files = findFilesToSync(criteria, true);
    if (files.empty()) VEL_LOG(INFO, "[CloudSync] No files could be extracted from SaveFileCriteria to sync.");
    state.filesMap = buildFilesMap(files);
    for (const auto& [key, file] : state.filesMap) {
        // Counted once per content, as in readLocalState, however many paths share it.
        state.totalSize += static_cast<uint64_t>(file.size);
        VEL_LOG(INFO,
                "[CloudSync] New file added to the LocalState filesMap. File path [{}], file size [{}], LocalState "
                "totalSize [{}]",
                file.localPaths.front().path, file.size, state.totalSize);
    }
    const auto shallow = findFilesToSync(criteria, false);
    FilesMap incomplete;
    for (const auto& [key, file] : state.filesMap) {
        // Reuses the size and hash already worked out and keeps just the paths the second search
        // also found. A content left without a path is dropped, so it does not count towards the
        // incomplete id.
        File kept{file.size, file.href, file.md5, {}};
        for (const LocalPath& local : file.localPaths) {
            if (shallow.count(local.path) != 0) kept.localPaths.push_back(local);
        }
        if (!kept.localPaths.empty()) incomplete.emplace(key, std::move(kept));
    }
    state.currentLocalSnapshotId = calculateSnapshotId(state.filesMap);
    state.incompleteLocalSnapshotId = calculateSnapshotId(incomplete);
    return state;
}

}  // namespace vel::services::cloudsync
