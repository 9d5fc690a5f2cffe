/*
 * Opens destination files below a root folder and turns failed opens and writes into the engine's
 * errors. createSink runs createImpl through retryFileSinkCreation; createImpl resolves the path,
 * gets a stream from the cache or opens one, and wraps it in a FileSink. Failed opens and failed
 * writes both go to diagnoseFileSinkError, which picks the error type from the errno's category.
 * The internal error it sets is what the retry later reads, so both must keep the same meaning for
 * the value 4.
 */
#include <vel/services/downloader/FileSink.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/file/DiskSpace.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/downloader/FileOpenModes.h>

#include <quarn/io/FileOperations.h>

#include <fmt/format.h>

#include <utility>

namespace vel::services::downloader {

namespace {

using domain::messages::content::ModifyContentErrorData;
using Quarn::IO::FileStream;

// The highest internal error type the sink knows.
constexpr uint32_t kMaxInternalError = 6;
// A locked file whose holder could not be named: worth one more try.
constexpr uint32_t kLockedUnnamed = 4;

}  // namespace

FileSinkDiagnosis diagnoseFileSinkError(int code, const std::string& path,
                                        const std::optional<domain::model::VolumeInfo>& volume) {
    FileSinkDiagnosis diagnosis;
    // The volume test comes before the category switch and returns at once, so a device that has
    // gone is reported as such even when its errno falls in a category that would give a plain
    // FileError.
    if (volume && foundation::file::isDeviceMissingError(code, volume->toFileVolumeInfo())) {
        diagnosis.type = DownloadErrorCode::DeviceNotFound;
        return diagnosis;
    }
    const int32_t category = foundation::file::fileErrorCategory(code);
    switch (category) {
    case 0:
    case 7:
    case 8: diagnosis.type = DownloadErrorCode::FileError; break;
    case 3: diagnosis.type = DownloadErrorCode::DiskFull; break;
    case 4:
    case 5:
    case 6: diagnosis.type = DownloadErrorCode::DeviceNotFound; break;
    case 9: diagnosis.type = DownloadErrorCode::ReadOnlyFileSystem; break;
    // Both categories look up who holds the file, but weigh the answer differently. Category 2 is
    // a SharingViolation with or without a name; category 1 becomes one only when a holder is
    // named, and is a PermissionFailure otherwise.
    case 1:
    case 2: {
        const std::string normalised = fs::normalizePathNoTrailingSeparator(path);
        const auto holder = foundation::process::getLockingProcess(normalised);
        const bool named = holder && !holder->name.empty();
        if (category == 2 || named) {
            const std::string process = named ? holder->name : "Unnamed Process";
            diagnosis.type = DownloadErrorCode::SharingViolation;
            diagnosis.errorData.value = ModifyContentErrorData::SharingViolation{process};
            diagnosis.message =
                    fmt::format("There was an error with locked file lockingProcess=[{}], errorCode=[{}], path=[{}]",
                                process, code, path);
            // A named holder leaves 0, so creation ends after one attempt. Only category 2 without
            // a name gives 4, which makes retryFileSinkCreation try again.
            diagnosis.internalError = named ? 0 : kLockedUnnamed;
        } else {
            diagnosis.type = DownloadErrorCode::PermissionFailure;
            diagnosis.message =
                    fmt::format("Insufficient privileges to write to file=[{}], errorCode=[{}]", path, code);
        }
        break;
    }
    // An unlisted category still leaves with a real error type, not the None that the diagnosis
    // starts with.
    default:
        VEL_ASSERT_UNCONDITIONAL(Error, "Unknown file system error [{}]", code);
        diagnosis.type = DownloadErrorCode::FileError;
        break;
    }
    return diagnosis;
}

// All I/O goes through mStream; mOwned only keeps an own stream alive. With a null owned, the
// cache must keep the stream for as long as the sink is used.
FileSinkController::FileSink::FileSink(std::unique_ptr<FileStream> owned, FileStream* stream, std::string path,
                                       std::optional<domain::model::VolumeInfo> volume)
    : mOwned(std::move(owned)), mStream(stream), mPath(std::move(path)), mVolume(std::move(volume)) {}

bool FileSinkController::FileSink::seek(int64_t position) {
    // lseek refuses a negative offset and leaves the position where it was.
    return mStream->SetPosition(position, Quarn::IO::kPositionBegin);
}

Result<void, DownloadError> FileSinkController::FileSink::write(const uint8_t* data, size_t size) {
    if (mStream->Write(data, size)) {
        return makeOk();
    }
    // The state is taken before the other calls on the stream, so the reported code is that of the
    // failed write.
    const int code = mStream->GetState();
    const FileSinkDiagnosis diagnosis = diagnoseFileSinkError(code, mPath, mVolume);
    char path[FileStream::kPathCapacity] = {};
    mStream->GetPath(path, sizeof path);
    const uint32_t attributes = Quarn::IO::File::GetAttributes(path);
    const int64_t position = mStream->GetPosition(Quarn::IO::kPositionBegin);

    // The diagnosis's own message is not used here: position and size say more about a write. A
    // lock holder's name still reaches the caller through errorData. Internal error 4 is passed on
    // too, but nothing here repeats a write; the retry covers creation only.
    DownloadError error = makeDownloadError(
            diagnosis.type,
            fmt::format("There was an error writing the file, errorCode=[{}], position=[{}], size=[{}], attr=[{:x}]",
                        code, position, size, attributes),
            mPath, code);
    error.errorData = diagnosis.errorData;
    error.internalError = diagnosis.internalError;
    return makeError(std::move(error));
}

FileSinkController::FileSinkController(std::string root, std::string suffix, int cacheCapacity,
                                       std::optional<domain::model::VolumeInfo> volume)
    : mRoot(std::move(root)),
      mSuffix(std::move(suffix)),
      mCache(cacheCapacity),
      mCacheCapacity(cacheCapacity),
      mVolume(std::move(volume)) {}

Result<std::unique_ptr<SinkIO>, DownloadError> retryFileSinkCreation(
        const std::function<Result<std::unique_ptr<SinkIO>, DownloadError>()>& attempt) {
    auto first = attempt();
    if (first.isOk()) {
        return first;
    }
    // Peeking leaves the error inside first, which can then still be returned whole.
    const uint32_t internalError = first.peekErrorUnchecked().internalError;
    if (internalError > kMaxInternalError) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Unhandled InternalErrorType");
        return first;
    }
    // The second result is final, even if it carries 4 again, so there are never more than two
    // attempts. For example 4 then 0 returns the second error, while 0 at the start returns the
    // first without another try.
    if (internalError == kLockedUnnamed) {
        return attempt();
    }
    return first;
}

Result<std::unique_ptr<SinkIO>, DownloadError> FileSinkController::createSink(const PathOrBuffer& destination) {
    return retryFileSinkCreation([&] { return createImpl(destination); });
}

Result<std::unique_ptr<SinkIO>, DownloadError> FileSinkController::createImpl(const PathOrBuffer& destination) {
    const auto* relative = std::get_if<std::string>(&destination);
    if (relative == nullptr) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Memory buffer is not a file sink");
        return makeError(makeDownloadError(DownloadErrorCode::None, "Memory buffer is not a file sink"));
    }

    // The destination is the archive's or the plan's choice: it must stay below the root.
    auto resolved = fs::resolveInside(mRoot, *relative + mSuffix);
    if (resolved.isError()) {
        const std::string reason = resolved.unwrapErrorUnchecked();
        return makeError(makeDownloadError(DownloadErrorCode::FileError,
                                           fmt::format("Refused to open the file below folder=[{}]: {}", mRoot, reason),
                                           reason));
    }
    std::string path = resolved.unwrapUnchecked();

    int code = 0;
    // Both branches either return a sink or leave a code for the shared diagnosis below. A cached
    // stream is passed with a null owner because the cache keeps it.
    if (mCacheCapacity != 0) {
        auto cached = mCache.getOrOpen(path);
        if (cached.isOk()) {
            return makeOk(std::unique_ptr<SinkIO>(
                    std::make_unique<FileSink>(nullptr, cached.unwrapUnchecked(), path, mVolume)));
        }
        code = cached.unwrapErrorUnchecked();
    } else {
        auto stream = std::make_unique<FileStream>(path.c_str());
        stream->Open(FileStream::kAccessFlagWrite, FileStream::kCDOpenAlways, kOpenSharing, kOwnedSinkUsage);
        // The stream's state decides success, not Open's return value, and the same number feeds
        // the diagnosis. A stream that failed is destroyed at the end of this branch; only its
        // code is needed afterwards.
        code = stream->GetState();
        if (code == 0) {
            FileStream* raw = stream.get();
            return makeOk(std::unique_ptr<SinkIO>(std::make_unique<FileSink>(std::move(stream), raw, path, mVolume)));
        }
    }

    // Lock and permission failures bring their own message; the other types get the general one
    // with path and code.
    const FileSinkDiagnosis diagnosis = diagnoseFileSinkError(code, path, mVolume);
    DownloadError error =
            makeDownloadError(diagnosis.type,
                              diagnosis.message.value_or(fmt::format(
                                      "There was an error opening the file=[{}], errorCode=[{}]", path, code)),
                              path, code);
    error.errorData = diagnosis.errorData;
    error.internalError = diagnosis.internalError;
    return makeError(std::move(error));
}

}  // namespace vel::services::downloader
