/*
 * Reads the zip central directory of an archive, turns it into file entries and keeps a copy of
 * its raw bytes in the cache folder. Run picks one of two readers by directoryOnly; both give a
 * buffer, its end record and the index where the directory starts, and the cache writer and the
 * parser work from that index. A differing cache has to be deleted before the write, because
 * writeCdCache keeps a file that exists. RunFromCache and readCdCacheEntries pass the cache file
 * back through the whole-file reader; the first reports failures as step errors, the second
 * answers with no entries.
 */
#include <vel/components/contentInstall/steps/GetArchiveInfo.h>

#include <vel/components/contentInstall/steps/InstallFolders.h>
#include <vel/domain/model/download/DownloadEnums.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/FileOperations.h>
#include <quarn/io/FileStream.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

namespace vel::components::contentInstall {

namespace {

using vel::archive::ZipCentralDirectoryBuffer;
using vel::archive::ZipCentralDirectoryError;
using vel::archive::ZipDirectoryResult;
using vel::domain::model::download::ModifyContentFlowStep;
using StepResult = vel::Result<ZipDirectoryResult, ModifyContentFlowError>;

// Every failure of the step may be retried on another CDN.
ModifyContentFlowError stepError(PrepareErrorCode code, std::string message) {
    ModifyContentFlowError error;
    error.message = std::move(message);
    error.category = InstallFlowErrorCategory::Prepare;
    error.errorCode = static_cast<uint32_t>(code);
    error.step = ModifyContentFlowStep::GetArchiveInfo;
    error.retryable = true;
    error.shouldRotateCdn = true;
    if (code == PrepareErrorCode::NetworkError) error.isExternal = true;
    return error;
}

// Statuses 1 and 3 are the reader's I/O failure and missing archive.
PrepareErrorCode codeOf(int32_t status) {
    // Takes the bare status so that it serves both the reader's error code and the parser's
    // directory.status; a value not named here counts as a parse error.
    return status == ZipCentralDirectoryError::IoFailure || status == ZipCentralDirectoryError::EmptyZipFile
                   ? PrepareErrorCode::NetworkError
                   : PrepareErrorCode::ZipParseError;
}

std::string cachePath(const std::string& cacheFolder) { return vel::fs::joinPath(cacheFolder, kCdCacheFileName); }

vel::Result<ZipCentralDirectoryBuffer, ZipCentralDirectoryError> readArchive(const GetArchiveInfo::Params& params) {
    static const vel::archive::IORangeFn read = vel::services::downloader::FileIoUtil::getFileRange;
    return vel::archive::getCentralDirectoryBuffer(read, {params.source, params.archiveSize, params.tailLength});
}

// The directory and its end records make up the whole source: one read, and the directory
// starts at its first byte whatever offset the end record gives (the archive's).
vel::Result<ZipCentralDirectoryBuffer, ZipCentralDirectoryError> readDirectoryOnly(
        const GetArchiveInfo::Params& params) {
    // Ranges include their last byte, so 100 bytes are {0, 99}. A size of 0 would make the last
    // byte wrap to the largest uint64_t, hence the early failure.
    if (params.archiveSize == 0)
        return vel::makeError(ZipCentralDirectoryError{"Empty file", ZipCentralDirectoryError::IoFailure});
    auto read = vel::services::downloader::FileIoUtil::getFileRange(params.source, {0, params.archiveSize - 1});
    if (read.isError()) {
        return vel::makeError(
                ZipCentralDirectoryError{fmt::format("Zip Io failure. {}", read.peekErrorUnchecked().message),
                                         ZipCentralDirectoryError::IoFailure});
    }
    vel::archive::ByteVec bytes = read.unwrapUnchecked();
    // The end records sit at the tail, so a cut read is reported as an I/O failure here instead of
    // surfacing as a parse error: 90 bytes for a range of 100 stops at this check.
    if (bytes.size() != params.archiveSize) {
        return vel::makeError(ZipCentralDirectoryError{
                fmt::format("Zip Io failure. {} bytes read for a range of {}", bytes.size(), params.archiveSize),
                ZipCentralDirectoryError::IoFailure});
    }
    auto end = vel::archive::parseEndOfCentralDir(bytes);
    if (end.isError()) return vel::makeError(end.unwrapErrorUnchecked());
    return vel::makeOk(ZipCentralDirectoryBuffer{std::move(bytes), end.unwrapUnchecked(), 0});
}

// The temporary file goes; code is the errno of the call that failed.
vel::Err<CdCacheError> cacheError(const char* what, int32_t code, const std::string& temporary) {
    // code was passed by value before this removal, so whatever the removal does to the last error
    // cannot change what is reported.
    Quarn::IO::File::Remove(temporary.c_str());
    return vel::makeError(CdCacheError{fmt::format("Could not {} cd cache, error code=[{}]", what, code), code});
}

// Whether the cache at path holds other bytes than the directory just read; a missing cache
// holds nothing to compare.
bool cacheDiffers(const ZipCentralDirectoryBuffer& buffer, const std::string& path) {
    if (!Quarn::IO::File::Exists(path.c_str())) return false;
    // Clamped so that the subtraction below cannot wrap: a start of 500 in a buffer of 300 bytes
    // becomes 300 and leaves 0 bytes to compare.
    const size_t start = std::min<uint64_t>(buffer.centralDirectoryStart, buffer.bytes.size());
    const uint64_t size = Quarn::IO::File::GetSize(path.c_str());
    // Sizes settle most of the question without reading the file. A size of ~0, which the cache
    // readers below take as a failure, also counts as different.
    if (size != buffer.bytes.size() - start) return true;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> held{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // With both end iterators given, the lengths are compared too, so a file that yields fewer
    // bytes than its size promised counts as different.
    return !std::equal(held.begin(), held.end(), buffer.bytes.begin() + static_cast<ptrdiff_t>(start),
                       buffer.bytes.end());
}

}  // namespace

ModifyContentFlowError makeArchiveError(const ZipCentralDirectoryError& error) {
    return stepError(codeOf(error.code), error.message);
}

vel::Result<void, CdCacheError> writeCdCache(const ZipCentralDirectoryBuffer& buffer, const std::string& path) {
    if (Quarn::IO::File::Exists(path.c_str())) return vel::makeOk();

    const std::string temporary = path + ".tmp";
    // Cleared first so that a failed Open which sets no error of its own does not report one left
    // by an earlier call.
    vel::PlatformUtils::setLastError(0);
    Quarn::IO::FileStream stream(temporary.c_str());
    if (!stream.Open(Quarn::IO::FileStream::kAccessFlagWrite, Quarn::IO::FileStream::kCDCreateAlways, 0,
                     Quarn::IO::FileStream::kUsageHintNoFollow)) {
        return cacheError("open", vel::PlatformUtils::getLastError(), temporary);
    }
    // The same clamp as in cacheDiffers; the two must cut the buffer at the same place, or a cache
    // just written would look changed on the next run.
    const size_t start = std::min<uint64_t>(buffer.centralDirectoryStart, buffer.bytes.size());
    // Flushed before the rename so that a late write failure is still seen while only the
    // temporary file is affected.
    if (!stream.Write(buffer.bytes.data() + start, buffer.bytes.size() - start) || !stream.Flush()) {
        // Read before Close, which may itself change the last error.
        const int32_t code = vel::PlatformUtils::getLastError();
        stream.Close();
        return cacheError("write to", code, temporary);
    }
    stream.Close();
    if (!Quarn::IO::File::Rename(temporary.c_str(), path.c_str(), true))
        return cacheError("write to", vel::PlatformUtils::getLastError(), temporary);
    return vel::makeOk();
}

void deleteCdCache(const std::string& cacheFolder) { Quarn::IO::File::Remove(cachePath(cacheFolder).c_str()); }

std::vector<vel::archive::ZipFileInfo> readCdCacheEntries(const std::string& cacheFolder) {
    const std::string path = cachePath(cacheFolder);
    // A missing cache, or one whose size cannot be read, gives no entries without a log line; a
    // failed read or parse also logs a warning.
    if (!Quarn::IO::File::Exists(path.c_str())) return {};
    GetArchiveInfo::Params params;
    params.source = path;
    params.archiveSize = Quarn::IO::File::GetSize(path.c_str());
    params.directoryOnly = true;
    // ~0 marks a size that could not be obtained; let through, it would be used as a real length
    // for the range.
    if (params.archiveSize == ~uint64_t(0)) return {};
    auto read = readDirectoryOnly(params);
    if (read.isError()) {
        VEL_LOG(WARN, "Could not read the cd cache [{}]: {}", path, read.peekErrorUnchecked().message);
        return {};
    }
    const ZipCentralDirectoryBuffer& buffer = read.peekUnchecked();
    ZipDirectoryResult directory =
            vel::archive::parseCentralDirectory(buffer.bytes, buffer.endOfCentralDir, buffer.centralDirectoryStart);
    if (directory.status != 0) {
        VEL_LOG(WARN, "Could not parse the cd cache [{}], status [{}]", path, directory.status);
        return {};
    }
    // A member of a local is not moved implicitly on return, so without std::move the whole vector
    // would be copied.
    return std::move(directory.entries);
}

namespace GetArchiveInfo {

StepResult Run(const Params& params, ModifyContentMonitor& monitor) {
    monitor.setProgress({ModifyContentFlowStep::GetArchiveInfo, 0, 1});

    auto read = params.directoryOnly ? readDirectoryOnly(params) : readArchive(params);
    if (read.isError()) return vel::makeError(makeArchiveError(read.peekErrorUnchecked()));
    const ZipCentralDirectoryBuffer& buffer = read.peekUnchecked();

    // Must run before writeCdCache, which would otherwise keep the old directory. Without a
    // stagedFolder no comparison is made and an existing cache stays.
    if (params.writeCache && !params.stagedFolder.empty() && cacheDiffers(buffer, cachePath(params.cacheFolder))) {
        VEL_LOG(INFO, "The archive [{}] changed since its download began: its staged files start again", params.source);
        removeStagedFiles(params.stagedFolder, params.cacheFolder);
        // Deleted after the staged files: if the run stops between the two calls, the next one
        // still finds a differing cache and clears the folder again.
        deleteCdCache(params.cacheFolder);
    }
    if (params.writeCache) {
        auto written = writeCdCache(buffer, cachePath(params.cacheFolder));
        // A cache that cannot be written does not fail the step, since the directory is already in
        // memory; the failure is logged and recorded with its errno as externalCode.
        if (written.isError()) {
            const CdCacheError& failure = written.peekErrorUnchecked();
            VEL_LOG(WARN, "{}", failure.message);
            ModifyContentFlowError warning;
            warning.message = failure.message;
            warning.externalCode = failure.code;
            warning.category = InstallFlowErrorCategory::Prepare;
            warning.errorCode = static_cast<uint32_t>(PrepareErrorCode::IOFailure);
            warning.step = ModifyContentFlowStep::GetArchiveInfo;
            monitor.recordWarning(warning);
        }
    }

    ZipDirectoryResult directory =
            vel::archive::parseCentralDirectory(buffer.bytes, buffer.endOfCentralDir, buffer.centralDirectoryStart);
    if (directory.status != 0)
        return vel::makeError(stepError(codeOf(directory.status), "Failed to parse zip central directory"));

    // Reached only on success; a failed run leaves the progress at 0 of 1.
    monitor.setProgress({ModifyContentFlowStep::GetArchiveInfo, 1, 1});
    return vel::makeOk(std::move(directory));
}

StepResult RunFromCache(const std::string& cacheFolder, ModifyContentMonitor& monitor) {
    const std::string path = cachePath(cacheFolder);
    // Both failures here go through stepError as ZipParseError, so they are retryable but not
    // marked as network trouble.
    if (!Quarn::IO::File::Exists(path.c_str()))
        return vel::makeError(stepError(PrepareErrorCode::ZipParseError, "Zip CD file cache does not exist"));
    const uint64_t size = Quarn::IO::File::GetSize(path.c_str());
    if (size == ~uint64_t(0))
        return vel::makeError(stepError(PrepareErrorCode::ZipParseError, "Could not obtain Zip CD cache file size"));

    Params params;
    params.source = path;
    params.archiveSize = size;
    // Only readArchive uses tailLength, so with directoryOnly set it has no effect on this read.
    params.tailLength = size;
    params.cacheFolder = cacheFolder;
    // Keeps Run from comparing or rewriting the very file it is reading.
    params.writeCache = false;
    params.directoryOnly = true;
    return Run(params, monitor);
}

}  // namespace GetArchiveInfo

}  // namespace vel::components::contentInstall
