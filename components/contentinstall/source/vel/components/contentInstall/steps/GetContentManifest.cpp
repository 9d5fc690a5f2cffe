/*
 * Finds the content manifest among an archive's entries, fetches its bytes and parses them. For a
 * remote source Run first reads the entry's local header to learn where the data starts, then the
 * data itself; a PAUSE ends either wait. For a local source it reads the staged file, already
 * unpacked, in one blocking call. Both ways meet in parse, which checks the length, unpacks if
 * needed and fills the manifest. The sizes the directory declares are held to a limit before any
 * read.
 */
#include <vel/components/contentInstall/steps/GetContentManifest.h>

#include <vel/archive/ZlibStream.h>
#include <vel/domain/model/download/DownloadEnums.h>
#include <vel/domain/serialize/content/ContentManifestReader.h>
#include <vel/foundation/event/AsyncOperationContext.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/downloader/FileIoUtil.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace vel::components::contentInstall::GetContentManifest {

namespace {

namespace FileIoUtil = vel::services::downloader::FileIoUtil;
using vel::archive::FileOffsets;
using vel::archive::FileRangeError;
using vel::archive::ZipFileInfo;
using vel::domain::model::content::ContentManifest;
using vel::domain::model::download::ModifyContentFlowStep;
using Bytes = std::vector<uint8_t>;
using StepResult = vel::Result<ContentManifest, ModifyContentFlowError>;

// The fixed part of a zip local file header; the name and the extra field follow it.
constexpr uint64_t kLocalHeaderSize = 30;

// Also the form of what the step finds wrong before or around a read.
ModifyContentFlowError readError(const std::string& reason, std::optional<int32_t> code = std::nullopt) {
    ModifyContentFlowError error =
            prepareError(PrepareErrorCode::IOFailure, fmt::format("Failed to get manifest. {}", reason));
    // A code means the range reader itself failed, which makes the error external; without one the
    // step found the problem on its own.
    error.isExternal = code.has_value();
    error.externalCode = code ? std::optional<int64_t>(*code) : std::nullopt;
    return error;
}

// Category Unknown with code 0 sets a pause apart from the step's real failures, which carry a
// PrepareErrorCode.
ModifyContentFlowError pausedError() {
    ModifyContentFlowError error;
    error.category = InstallFlowErrorCategory::Unknown;
    error.errorCode = 0;
    error.message = "Content manifest request canceled due to flow pausing";
    return error;
}

// The first match in directory order wins. Only the end of the normalized name is compared, so the
// manifest may lie under any folder. The pointer refers into files and lives no longer than that
// vector.
const ZipFileInfo* findManifest(const std::vector<ZipFileInfo>& files) {
    for (const ZipFileInfo& file : files) {
        if (vel::foundation::endsWith(vel::fs::normalizePath(file.fileName, false), kManifestFileName)) return &file;
    }
    return nullptr;
}

// Nothing when a PAUSE ended the wait; dropping the context then discards a late answer.
std::optional<FileIoUtil::RangeResult> readRemoteRange(const std::string& url, FileOffsets range,
                                                       ModifyContentControl& control) {
    auto context = vel::foundation::concurrency::toFutureContext<FileIoUtil::RangeRequest, FileIoUtil::RangeResult>(
            FileIoUtil::getAsyncFileRange(), FileIoUtil::RangeRequest{url, range});
    return vel::foundation::concurrency::awaitWithCancel<FileIoUtil::RangeResult>(
            *context, control.commandChanged, [&control] { return control.getCommand() == AsyncCommand::PAUSE; });
}

// Zip fields are little-endian: 0x50 0x4B reads as 0x4B50. No bounds are checked, so the caller
// must know that at + 1 is inside bytes.
uint16_t le16(const Bytes& bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | static_cast<uint16_t>(bytes[at + 1]) << 8);
}

uint32_t le32(const Bytes& bytes, size_t at) {
    return static_cast<uint32_t>(le16(bytes, at)) | static_cast<uint32_t>(le16(bytes, at + 2)) << 16;
}

// The bytes of length at first, or the failure; a length of 0 reads nothing.
vel::Result<Bytes, ModifyContentFlowError> readRemote(const std::string& url, uint64_t first, uint64_t length,
                                                      ModifyContentControl& control) {
    // An inclusive range cannot express zero bytes, and length - 1 would wrap.
    if (length == 0) return vel::makeOk(Bytes{});
    uint64_t last = 0;
    // Offset and length come from the archive's own records. 50 bytes at 100 give the range {100,
    // 149}; a sum that overflows is refused rather than wrapped to an end before its start.
    if (__builtin_add_overflow(first, length - 1, &last))
        return vel::makeError(readError(fmt::format("Range of [{}] bytes at [{}] is out of bounds", length, first)));
    auto read = readRemoteRange(url, {first, last}, control);
    // No result at all means the wait was paused, which is kept distinct from a read that failed.
    if (!read) return vel::makeError(pausedError());
    if (read->isError()) {
        const FileRangeError& error = read->peekErrorUnchecked();
        return vel::makeError(readError(error.message, error.code));
    }
    return vel::makeOk(read->unwrapUnchecked());
}

// The entry's data starts after its local header, whose name and extra field may differ in
// length from the directory's: the directory's own estimate is wrong after data descriptors.
vel::Result<uint64_t, ModifyContentFlowError> remoteDataOffset(const std::string& url, const ZipFileInfo& entry,
                                                               ModifyContentControl& control) {
    const uint64_t header = entry.offsetOfLocalHeader;
    auto read = readRemote(url, header, kLocalHeaderSize, control);
    if (read.isError()) return vel::makeError(read.unwrapErrorUnchecked());
    const Bytes bytes = read.unwrapUnchecked();
    // The size is tested first, so the signature here and the lengths at 26 and 28 are read only
    // from a full 30 bytes.
    if (bytes.size() != kLocalHeaderSize || le32(bytes, 0) != vel::archive::kLocalFileHeaderSignature) {
        return vel::makeError(
                readError(fmt::format("No local file header for [{}] at offset [{}]", entry.fileName, header)));
    }
    uint64_t data = 0;
    // Offsets 26 and 28 hold the lengths of the name and the extra field. A header at 1000 with a
    // name of 20 and an extra field of 4 puts the data at 1054.
    if (__builtin_add_overflow(header, kLocalHeaderSize + le16(bytes, 26) + le16(bytes, 28), &data))
        return vel::makeError(readError(fmt::format("Data of [{}] lies beyond any archive", entry.fileName)));
    return vel::makeOk(data);
}

vel::Result<Bytes, ModifyContentFlowError> readLocal(const std::string& folder, const ZipFileInfo& entry) {
    // Entry names may use either separator; the suffix is the one the file carries while it is
    // staged.
    const std::string staged = vel::fs::replacePathSeparators(entry.fileName, '/') + kStagedSuffix;
    // The name comes from the archive, so it is resolved against the folder, and a failure there
    // ends the read before a file is opened.
    auto path = vel::fs::resolveInside(folder, staged);
    if (path.isError()) return vel::makeError(readError(path.unwrapErrorUnchecked()));
    if (entry.uncompressedSize == 0) return vel::makeOk(Bytes{});
    // The staged file holds unpacked data, so the range spans uncompressedSize, not
    // compressedSize.
    auto read = FileIoUtil::getFileRange(path.peekUnchecked(), {0, entry.uncompressedSize - 1});
    if (read.isError()) {
        const FileRangeError& error = read.peekErrorUnchecked();
        return vel::makeError(readError(error.message, error.code));
    }
    return vel::makeOk(read.unwrapUnchecked());
}

StepResult parse(Bytes bytes, uint64_t expected, bool compressed, const ZipFileInfo& entry) {
    if (bytes.size() != expected) {
        ModifyContentFlowError error =
                prepareError(PrepareErrorCode::IOFailure,
                             fmt::format("Failed to download manifest. Read size error. requested=[{}], received=[{}]",
                                         expected, bytes.size()));
        // Receiving nothing counts as an external failure; a partial or oversized answer does not.
        error.isExternal = bytes.empty();
        return vel::makeError(std::move(error));
    }
    if (compressed) {
        // An empty result is taken as a failure to unpack.
        bytes = vel::archive::unpackHeaderlessZip(bytes.data(), bytes.size(), entry.uncompressedSize);
        if (bytes.empty())
            return vel::makeError(prepareError(PrepareErrorCode::ManifestParseFailure, "Failed to unpack manifest"));
    }
    ContentManifest manifest;
    if (!vel::domain::serialize::content::readContentManifest(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                                                              manifest)) {
        return vel::makeError(prepareError(PrepareErrorCode::ManifestParseFailure, "Failed to parse manifest"));
    }
    // Derived from the parsed manifest, so it has to follow the read.
    manifest.launcherSummary = vel::domain::model::content::getLauncherSummary(manifest);
    return vel::makeOk(std::move(manifest));
}

}  // namespace

StepResult Run(const Params& params, ModifyContentMonitor& monitor, ModifyContentControl& control) {
    monitor.setProgress({ModifyContentFlowStep::GetContentManifest, 0, 1});

    const ZipFileInfo* entry = findManifest(params.files);
    if (entry == nullptr)
        return vel::makeError(prepareError(PrepareErrorCode::ManifestFindError, "DiP manifest file not found"));

    const bool local = params.isLocalSource;
    // The larger of the two sizes is checked, as both the download and the unpacked data are held
    // in memory. A local read never touches packed data, so compressedSize is left out there.
    const uint64_t declared = std::max(entry->uncompressedSize, local ? 0 : entry->compressedSize);
    if (declared > kMaxManifestBytes) {
        return vel::makeError(readError(fmt::format("Manifest [{}] declares [{}] bytes, more than the [{}] allowed",
                                                    entry->fileName, declared, kMaxManifestBytes)));
    }

    vel::Result<Bytes, ModifyContentFlowError> bytes = vel::makeOk(Bytes{});
    if (local) {
        bytes = readLocal(params.source, *entry);
    } else {
        auto dataOffset = remoteDataOffset(params.source, *entry, control);
        if (dataOffset.isError()) return vel::makeError(dataOffset.unwrapErrorUnchecked());
        bytes = readRemote(params.source, dataOffset.unwrapUnchecked(), entry->compressedSize, control);
    }
    if (bytes.isError()) return vel::makeError(bytes.unwrapErrorUnchecked());

    // Method 0 is stored data, and staged files are already unpacked. An entry of 400 bytes packed
    // and 1000 unpacked expects 400 when remote and 1000 when local.
    const bool compressed = !local && entry->compressionMethod != 0;
    // A stored remote entry is read by compressedSize but checked against uncompressedSize, so a
    // directory that gives it two different sizes fails in parse.
    const uint64_t expected = compressed ? entry->compressedSize : entry->uncompressedSize;
    StepResult result = parse(bytes.unwrapUnchecked(), expected, compressed, *entry);
    // Set whether or not parse succeeded; the earlier returns leave the progress at 0 of 1.
    monitor.setProgress({ModifyContentFlowStep::GetContentManifest, 1, 1});
    return result;
}

}  // namespace vel::components::contentInstall::GetContentManifest
