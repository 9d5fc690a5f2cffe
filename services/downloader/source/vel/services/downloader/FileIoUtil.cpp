/*
 * Reads byte ranges from local files or over HTTP, prepares and preallocates download
 * destinations, and moves files into place. Range reads split on the URL: HTTP goes through range
 * requests whose answers are checked by startsAt(), and everything else is read as a local path.
 * allocateFile() and prepareDestinationForFile() share resolveDestination() and prepare();
 * resolving has to come first, because prepare() renames and deletes what stands in the way.
 * renameFile() retries, looks for a process holding the file and may fall back to copying. The
 * remaining functions check free space, delete files by suffix and encode lists of invalid files
 * as a short text.
 */
#include <vel/services/downloader/FileIoUtil.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/file/RetriedFile.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/downloader/DownloadTypes.h>
#include <vel/services/downloader/FileSink.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/http/HttpRanges.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vel::services::downloader::FileIoUtil {

namespace {

using archive::FileRangeError;
using domain::messages::content::ModifyContentErrorData;

// The buffer is reserved up front only this far; a longer range grows as its bytes arrive.
constexpr uint64_t kMaxUpfrontReserve = 64ull << 20;

RangeResult readLocal(const std::string& url, archive::FileOffsets offsets) {
    auto read = foundation::file::readFileRange(stripFileScheme(url), offsets.first, offsets.last);
    if (read.isError()) {
        const auto& error = read.unwrapErrorUnchecked();
        return makeError(FileRangeError{FileRangeError::LocalFile, error.message, error.errorCode});
    }
    return makeOk(std::move(read).unwrapUnchecked());
}

// Both ends are inclusive, as in the HTTP Range header, so last must not be below from. From 100
// to 199 asks for "bytes=100-199" and allows a response of 199 - 100 + 1 = 100 bytes.
HttpRequest rangeRequest(const std::string& url, uint64_t from, uint64_t last) {
    HttpRequest request;
    request.url = url;
    request.headers["Range"] = fmt::format("bytes={}-{}", from, last);
    request.timeout = std::chrono::milliseconds(kRangeRequestTimeoutMs);
    // Bounds what a server that ignores the range can make us hold.
    request.maxResponseSize = last - from + 1;
    return request;
}

// A body belongs to the asked range only when it starts at the asked offset: a 206 whose
// Content-Range says so, or a 200 (the whole file) for a range that starts at 0.
bool startsAt(const HttpResponse& response, uint64_t from) {
    if (response.statusCode == 206) {
        // A 206 whose Content-Range cannot be parsed is turned down as well, since nothing then
        // says where its bytes belong.
        auto range = parseContentRange(response.headers.get("Content-Range"));
        return range.isOk() && range.unwrapUnchecked().first == from;
    }
    return response.statusCode == 200 && from == 0;
}

FileRangeError misplacedAnswer(const HttpResponse& response, uint64_t from) {
    return FileRangeError{
            FileRangeError::RemoteRange,
            fmt::format("https range request answer with status [{}][{}] does not start at [{}]", response.statusCode,
                        toString(static_cast<HttpStatus>(response.statusCode)), from),
            response.statusCode};
}

// Collects the range over as many requests as it takes, up to kMaxRangeRequests, each asking for
// the part still missing.
RangeResult readRemote(const std::string& url, archive::FileOffsets offsets) {
    // An inverted range becomes 0 here, where a plain subtraction would wrap to a huge number, and
    // is refused below before a request is sent.
    const uint64_t size = offsets.last >= offsets.first ? offsets.last - offsets.first + 1 : 0;
    const auto attemptsExceeded = [&] {
        return FileRangeError{FileRangeError::RemoteRange,
                              fmt::format("https range request exceeded [{}] attempts before receiving [{}] bytes",
                                          kMaxRangeRequests, size),
                              std::nullopt};
    };
    if (size == 0) {
        return makeError(attemptsExceeded());
    }
    std::vector<uint8_t> buffer;
    buffer.reserve(std::min(size, kMaxUpfrontReserve));
    for (int requests = 1;; ++requests) {
        // If the range 0 to 999 got 600 bytes from the first answer, the second request asks for
        // 600 to 999. From then on a 200 with the whole file no longer fits, and startsAt()
        // rejects it.
        const uint64_t from = offsets.first + buffer.size();
        const HttpResultPair result = httpUtils::executeAsFuture(rangeRequest(url, from, offsets.last));
        const HttpResponse& response = result.response;
        // Any other status ends the read without another attempt. The error carries
        // response.errorCode when that is not 0, and the status otherwise.
        if (response.statusCode != 200 && response.statusCode != 206) {
            const auto status = static_cast<int32_t>(response.status);
            return makeError(
                    FileRangeError{FileRangeError::RemoteRange,
                                   fmt::format("https range request returned no data with status [{}][{}]", status,
                                               toString(response.status)),
                                   response.errorCode != 0 ? static_cast<int32_t>(response.errorCode) : status});
        }
        if (!response.body.empty() && !startsAt(response, from)) {
            return makeError(misplacedAnswer(response, from));
        }
        // A body longer than the missing part is cut, so the buffer cannot grow past size and the
        // comparison below can test for equality.
        const size_t take = std::min<uint64_t>(response.body.size(), size - buffer.size());
        buffer.insert(buffer.end(), response.body.begin(), response.body.begin() + static_cast<ptrdiff_t>(take));
        if (buffer.size() == size) {
            return makeOk(std::move(buffer));
        }
        // An empty answer while bytes are still missing brings no progress, so it is an error at
        // once and does not use up the remaining attempts.
        if (response.body.empty()) {
            const auto status = static_cast<int32_t>(response.status);
            return makeError(
                    FileRangeError{FileRangeError::RemoteRange,
                                   fmt::format("https range request returned no data with status [{}][{}]", status,
                                               toString(response.status)),
                                   response.errorCode != 0 ? static_cast<int32_t>(response.errorCode) : status});
        }
        // Tested after the size check, so a range completed by the last permitted request still
        // succeeds.
        if (requests >= kMaxRangeRequests) {
            return makeError(attemptsExceeded());
        }
    }
}

// Judges a single answer. Unlike readRemote() it sends no follow-up request, so a body shorter
// than the range is passed on as it is and its length shows in the vector.
RangeResult asyncResult(const HttpResultPair& result, uint64_t from) {
    const HttpResponse& response = result.response;
    const auto status = static_cast<int32_t>(response.status);
    if (status != 200 && status != 206) {
        return makeError(FileRangeError{
                FileRangeError::RemoteRange,
                fmt::format("https request failed with status [{}][{}]", status, toString(response.status)), status});
    }
    if (response.body.empty()) {
        // An empty answer to a non-empty range is no data, not a result.
        return makeError(FileRangeError{FileRangeError::RemoteRange,
                                        fmt::format("https range request returned no data with status [{}][{}]", status,
                                                    toString(response.status)),
                                        status});
    }
    if (!startsAt(response, from)) {
        return makeError(misplacedAnswer(response, from));
    }
    return makeOk(std::vector<uint8_t>(response.body.begin(), response.body.end()));
}

// Local and HTTP results both reach the callback through here, so it runs under the same exception
// guard, with its own source location.
void runDone(RangeDone& done, RangeResult&& result) {
    foundation::concurrency::runWithExceptionGuard([&] { done(std::move(result)); }, done.location());
}

FileIoError refusedPath(const std::string& rootFolder, const std::string& relativePath, const std::string& reason) {
    return FileIoError{fmt::format("Refused the path=[{}] below folder=[{}]: {}", relativePath, rootFolder, reason),
                       EACCES, relativePath, false};
}

// The resolved path and the part of it below the root.
struct Destination {
    std::string fullPath;
    std::string relative;
};

// Gives the full path and the part below the root, or refuses. resolveInside() judges whether the
// path stays inside; the prefix test after it refuses the root itself and finds where the relative
// part starts.
Result<Destination, FileIoError> resolveDestination(const std::string& rootFolder, const std::string& relativePath) {
    auto resolved = fs::resolveInside(rootFolder, relativePath);
    if (resolved.isError()) {
        return makeError(refusedPath(rootFolder, relativePath, resolved.unwrapErrorUnchecked()));
    }
    Destination destination{std::move(resolved).unwrapUnchecked(), {}};
    const std::string root = fs::normalizePathNoTrailingSeparator(rootFolder);
    // The root "/" already ends in its separator; a second one would give a prefix that no
    // normalized path starts with.
    const std::string prefix = root == "/" ? root : root + "/";
    // With the root "/data" the prefix is "/data/", so "/data/a/b" gives "a/b", while "/data" is
    // shorter than the prefix and is refused.
    if (destination.fullPath.size() <= prefix.size() || destination.fullPath.compare(0, prefix.size(), prefix) != 0) {
        return makeError(refusedPath(rootFolder, relativePath, "the path names the folder itself"));
    }
    destination.relative = destination.fullPath.substr(prefix.size());
    return makeOk(std::move(destination));
}

// The entry itself, a link not followed.
fs::FileType entryType(const std::string& path) {
    auto status = fs::symlinkStatus(path);
    if (status.isOk()) return status.unwrapUnchecked().type;
    // Below a regular file lstat answers ENOTDIR: nothing is there either.
    const int32_t code = status.unwrapErrorUnchecked();
    // Any other failure, such as missing permission, becomes None: the entry's state is unknown,
    // which is not the same as absent.
    return code == ENOENT || code == ENOTDIR ? fs::FileType::NotFound : fs::FileType::None;
}

// Climbs from the nearest parent towards the root folder, looking for a regular file where a
// folder is needed. For "a/b/c.bin" with "a" being a file, "a/b" is not found and "a" is the
// conflict. The root folder itself is not examined.
std::optional<std::string> findConflictingParentFile(const std::string& rootFolder, const std::string& relativePath) {
    for (std::string parent = fs::parentPath(relativePath); !parent.empty(); parent = fs::parentPath(parent)) {
        // Without the trailing "/": lstat of "file/" answers ENOTDIR.
        const std::string full = fs::normalizePathNoTrailingSeparator(fs::join(rootFolder, parent).string());
        const fs::FileType type = entryType(full);
        if (type == fs::FileType::Regular) return full;
        // Whatever exists here without being a regular file ends the search. If it is a directory,
        // the parents above it must be directories too.
        if (type != fs::FileType::NotFound) return std::nullopt;
    }
    return std::nullopt;
}

std::string errorText(int32_t code) { return std::generic_category().message(code); }

void relocateConflictingParentPaths(const std::string& rootFolder, const std::string& relativePath) {
    const auto conflict = findConflictingParentFile(rootFolder, relativePath);
    if (!conflict) return;
    // A file left under this name by an earlier relocation is removed first. The result of that
    // removal is ignored, since there may be no such file.
    const std::string target = *conflict + kConflictSrcSuffix;
    (void)fs::remove(target);
    auto renamed = fs::rename(*conflict, target);
    // Logged and not returned: if the file is still in the way, creating the folder in prepare()
    // fails and reports it.
    if (renamed.isError()) {
        VEL_LOG(WARN, "Failed to relocate conflicting file[{}] to [{}]; error[{}]", *conflict, target,
                renamed.unwrapErrorUnchecked());
    }
}

void removeConflictingParentPaths(const std::string& rootFolder, const std::string& relativePath) {
    const auto conflict = findConflictingParentFile(rootFolder, relativePath);
    if (!conflict) return;
    auto removed = fs::remove(*conflict);
    if (removed.isError()) {
        VEL_LOG(WARN, "Failed to remove file[{}]; error[{}]", *conflict, removed.unwrapErrorUnchecked());
    }
}

// Clears the way in an order that matters: a file standing in a parent's place goes first, then
// the folder is created, and last a directory occupying the file's own path is removed.
Result<void, FileIoError> prepare(const std::string& rootFolder, const Destination& destination,
                                  CleanupParentPaths policy, const std::optional<domain::model::VolumeInfo>& volume) {
    switch (policy) {
    case CleanupParentPaths::Relocate: relocateConflictingParentPaths(rootFolder, destination.relative); break;
    case CleanupParentPaths::Remove: removeConflictingParentPaths(rootFolder, destination.relative); break;
    // An unknown policy trips the assertion and is then treated like Remove.
    default:
        VEL_ASSERT_UNCONDITIONAL(Error, "unhandled CleanupParentPaths policy");
        removeConflictingParentPaths(rootFolder, destination.relative);
        break;
    }

    const std::string folder = fs::normalizePath(fs::parentPath(destination.fullPath), true);
    auto exists = fs::exists(folder);
    // A query that fails counts as a missing folder, so that the attempt to create it decides.
    if (!(exists.isOk() && exists.unwrapUnchecked())) {
        if (volume) {
            auto missing = volume->isDeviceMissing();
            if (missing.isError()) {
                const int32_t code = PlatformUtils::getDefaultFileErrorCode();
                return makeError(FileIoError{fmt::format("Could not preallocate folder=[{}] errorCode=[{}] error=[{}]",
                                                         folder, code, missing.unwrapErrorUnchecked()),
                                             code, folder, true});
            }
        }
        auto created = foundation::directory::createDirectory(folder);
        if (created.isError()) {
            // Read before the formatting below, which could change errno. The error's last field
            // is true for the two folder failures in this function and false for failures of the
            // file itself.
            const int32_t code = errno;
            return makeError(FileIoError{fmt::format("Could not preallocate folder=[{}] errorCode=[{}]", folder, code),
                                         code, folder, true});
        }
    }

    // The directory goes with everything in it. entryType() does not follow links, so a link to a
    // directory is not taken for one here.
    if (entryType(destination.fullPath) == fs::FileType::Directory) {
        auto removed = fs::removeAll(destination.fullPath, true);
        if (removed.isError()) {
            return makeError(FileIoError{fmt::format("Could not remove directory blocking file=[{}] error=[{}]",
                                                     destination.fullPath, errorText(removed.unwrapErrorUnchecked())),
                                         std::nullopt, destination.fullPath, false});
        }
    }
    return makeOk();
}

bool failPreallocationOnPurpose() {
    // A test hook: a release build never reads it.
    if constexpr (!isConfigurableBuild) {
        return false;
    } else {
        const auto* config = foundation::utils::Singleton<::vel::config::ConfigSystem>::getMutableUnchecked();
        return config != nullptr && config->get<bool>("qa.failFilePreallocation", false, false);
    }
}

FileIoError preallocationFailed(const std::string& path, int32_t code) {
    return FileIoError{fmt::format("Could not preallocate file=[{}] errorCode=[{}]", path, code), code, path, false};
}

FileIoError fromDownloadError(const DownloadError& error) {
    return FileIoError{error.errorDetails, error.externalCode, error.extraContext, false};
}

// Appends the whole comma-separated list to full and returns a version cut near share characters.
// full has to be empty at the start, because its length is what is measured.
std::string suffixText(const std::vector<uint64_t>& numbers, uint64_t share, std::string* full) {
    std::optional<std::string> capped;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i != 0) full->push_back(',');
        *full += std::to_string(numbers[i]);
        // The cut falls after the number that crosses the share, so the result can be longer than
        // share. For 12, 345, 6, 78 and a share of 4, "12,345" is the first text that is too long,
        // and the result is "12,345...2", where 2 counts the numbers left out. Crossing the share
        // with the last number cuts nothing.
        if (!capped && full->size() > share && i + 1 != numbers.size()) {
            capped = fmt::format("{}...{}", *full, numbers.size() - i - 1);
        }
    }
    return capped ? *capped : *full;
}

std::string encodeLists(const std::string& missing, const std::string& corrupted) {
    // Missing files 1 and 2 and corrupted file 7 give ver=1;missing="1,2";corrupted="7".
    return fmt::format("{}=1;{}=\"{}\";{}=\"{}\"", "ver", "missing", missing, "corrupted", corrupted);
}

}  // namespace

// Returns 0 or an errno value. The file must already exist, since open() is not asked to create
// it.
int32_t reserveBlocks(const std::string& path, uint64_t offset, uint64_t length) {
    // posix_fallocate answers a length of 0 with EINVAL, so an empty reservation is settled here
    // as a success.
    if (length == 0) return 0;
    // O_NOFOLLOW makes a symbolic link at the end of the path fail, so blocks are not reserved in
    // the file it points to.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    int result = 0;
    do {
        // posix_fallocate returns its error and does not set errno, which is why result is tested.
        // An interrupted call is repeated.
        result = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (result == EINTR);
    ::close(fd);
    return result;
}

std::string stripFileScheme(const std::string& url) { return url.rfind("file:", 0) == 0 ? url.substr(5) : url; }

// Blocks the caller until the range is complete or has failed, including all follow-up requests of
// a remote read.
RangeResult getFileRange(const std::string& url, archive::FileOffsets offsets) {
    RangeResult result = isHttpUrl(url) ? readRemote(url, offsets) : readLocal(url, offsets);
    if (result.isError()) {
        VEL_LOG(ERROR, "getFileRange error: {}", result.peekErrorUnchecked().message);
    }
    return result;
}

AsyncFileRangeFn getAsyncFileRange() {
    return [](RangeRequest&& request, RangeDone&& done,
              foundation::concurrency::Executor&& dispatch) -> std::shared_ptr<void> {
        if (!isHttpUrl(request.url)) {
            // A local range is read on the calling thread, and the callback has run before this
            // returns. There is nothing to hold on to, hence the null handle, and dispatch is not
            // used.
            runDone(done, readLocal(request.url, request.range));
            return nullptr;
        }
        const uint64_t from = request.range.first;
        HttpResultHandler completion(
                [done = std::move(done), from](HttpResultPair&& result) mutable {
                    runDone(done, asyncResult(result, from));
                },
                done.location());
        // Created by the first HTTP request and shared by all later ones; C++ makes the
        // initialization of a local static thread-safe.
        static const HttpLink link = httpUtils::makeDefaultLink();
        return link(rangeRequest(request.url, from, request.range.last), std::move(completion), std::move(dispatch));
    };
}

// Makes the folder and clears obstacles, but does not create the file itself.
Result<void, FileIoError> prepareDestinationForFile(const std::string& rootFolder, const std::string& relativePath,
                                                    CleanupParentPaths policy,
                                                    const std::optional<domain::model::VolumeInfo>& volume) {
    auto destination = resolveDestination(rootFolder, relativePath);
    if (destination.isError()) return makeError(std::move(destination).unwrapErrorUnchecked());
    return prepare(rootFolder, destination.unwrapUnchecked(), policy, volume);
}

// Leaves a file of exactly size bytes at the destination, creating it or resizing the one that is
// there. Where it creates or extends a file, it also reserves the disk blocks, so a full disk
// shows up here and not in the middle of a download.
Result<void, FileIoError> allocateFile(const std::string& rootFolder, const std::string& relativePath, int64_t size,
                                       CleanupParentPaths policy,
                                       const std::optional<domain::model::VolumeInfo>& volume) {
    // Must come before the cast to unsigned below, which would turn -1 into an enormous size.
    if (size < 0) {
        return makeError(FileIoError{fmt::format("Could not preallocate file=[{}] with size=[{}]", relativePath, size),
                                     EINVAL, relativePath, false});
    }
    auto resolved = resolveDestination(rootFolder, relativePath);
    if (resolved.isError()) return makeError(std::move(resolved).unwrapErrorUnchecked());
    const Destination& destination = resolved.unwrapUnchecked();
    auto prepared = prepare(rootFolder, destination, policy, volume);
    if (prepared.isError()) return prepared;

    const std::string& fullPath = destination.fullPath;
    if (failPreallocationOnPurpose()) {
        return makeError(preallocationFailed(fullPath, EACCES));
    }

    const auto wanted = static_cast<uint64_t>(size);
    auto exists = fs::exists(fullPath);
    if (exists.isOk() && exists.unwrapUnchecked()) {
        auto currentSize = fs::fileSize(fullPath);
        // A size that cannot be read counts as 0, so the file is resized unless 0 is what is
        // wanted.
        const uint64_t current = currentSize.isOk() ? currentSize.unwrapUnchecked() : 0;
        // A matching size is taken as already allocated, with no further reservation. The failure
        // paths below rely on this and undo their size change.
        if (current == wanted) return makeOk();
        VEL_LOG(DEBUG, "fixing up existing file {} {}B to {}B", fullPath, current, wanted);
        auto resized = fs::resizeFile(fullPath, wanted);
        if (resized.isError()) {
            const int32_t code = resized.unwrapErrorUnchecked();
            return makeError(FileIoError{
                    fmt::format("Could not preallocate file=[{}] error=[{}]: failed to resize existing file", fullPath,
                                errorText(code)),
                    code, fullPath, false});
        }
        // Resizing sets the length but need not assign blocks, so the new tail is reserved
        // separately: from 4096 to 10000 bytes that is offset 4096, length 5904. If it fails, the
        // old size is put back, or the next call would see a matching size and report success.
        if (wanted > current) {
            if (const int32_t code = reserveBlocks(fullPath, current, wanted - current); code != 0) {
                (void)fs::resizeFile(fullPath, current);
                return makeError(preallocationFailed(fullPath, code));
            }
        }
        return makeOk();
    }

    {
        // Creating the sink is what creates the file, which reserveBlocks() needs to exist. The
        // enclosing scope destroys the sink before the path is opened again.
        FileSinkController controller(rootFolder, "", 0, volume);
        auto sink = controller.createSink(PathOrBuffer{destination.relative});
        if (sink.isError()) return makeError(fromDownloadError(sink.unwrapErrorUnchecked()));
    }
    // A new file whose blocks cannot be reserved is removed again, so a later call starts afresh.
    if (const int32_t code = reserveBlocks(fullPath, 0, wanted); code != 0) {
        (void)fs::remove(fullPath);
        return makeError(preallocationFailed(fullPath, code));
    }
    return makeOk();
}

// Looks for a process that keeps the file from being renamed: first a holder the system can name,
// then, for paths containing ".exe", the program itself running. An empty result means no such
// process was found, and the caller reports its own error.
std::optional<DownloadError> diagnoseLockingFile(const std::string& path, const char* context) {
    const auto lockingError = [](std::string name, std::string details) {
        // name is copied into the error here because the next line moves it away.
        DownloadError error = makeDownloadError(DownloadErrorCode::SharingViolation, std::move(details), name);
        error.errorData.value = ModifyContentErrorData::SharingViolation{std::move(name)};
        return error;
    };
    const auto holder = foundation::process::getLockingProcess(path);
    // A holder without a name is passed over, as the message would have nothing to show.
    if (holder && !holder->name.empty()) {
        return lockingError(holder->name,
                            fmt::format("{}, update file failed to rename file=[{}] due to locking process=[{}]",
                                        context, path, holder->name));
    }
    if (path.size() >= 4 && path.find(".exe") != std::string::npos &&
        foundation::process::isProcessRunning(fs::Path(path))) {
        VEL_LOG(ERROR, "Process is running: [{}]", path);
        return lockingError(
                path, fmt::format("{}: failed to rename file=[{}] due to locking process=[{}]", context, path, path));
    }
    return std::nullopt;
}

// Tries the plain rename with retries first. If that fails, a locking process is the preferred
// explanation, and only an access-denied error leads to the copy fallback.
Result<void, DownloadError> renameFile(const std::string& from, const std::string& to, const char* context) {
    // A function and not a shared object, so that each retried operation starts with a fresh wait
    // of its own.
    const auto retries = [] { return foundation::FixedLengthWait(10, std::chrono::milliseconds(1000)); };
    auto removed = fs::removeAll(to, true);
    if (removed.isError()) {
        // Not fatal: the rename below shows whether the leftover really is in the way.
        VEL_LOG(WARN, "Failed to remove path[{}]; error[{}]", to, removed.unwrapErrorUnchecked());
    }

    // Clears the old value, so that an error read after the rename is not a leftover from the
    // removal above.
    PlatformUtils::setLastError(0);
    if (foundation::file::tryRenameFile(from, to, {}, retries())) {
        return makeOk();
    }
    // Saved at once, because formatting, logging and the lock checks below may overwrite errno.
    const int32_t err = errno;
    const std::string message =
            fmt::format("{}: failed to rename file=[{}] to new file=[{}] with errorCode=[{}]", context, from, to, err);
    VEL_LOG(ERROR, "{}", message);

    // The source is checked before the target, and the first one found locked is reported.
    if (auto locked = diagnoseLockingFile(from, context)) return makeError(std::move(*locked));
    if (auto locked = diagnoseLockingFile(to, context)) return makeError(std::move(*locked));

    if (PlatformUtils::isErrorOfKind(err, PlatformUtils::SystemErrorKind::AccessDenied)) {
        auto targetExists = fs::exists(to);
        if (targetExists.isOk() && targetExists.unwrapUnchecked()) {
            VEL_LOG(WARN, "Target file [{}] exists! (that's unexpected, we'll try to delete it).", to);
            (void)foundation::file::tryRemoveFile(fs::Path(to), {}, retries());
        }
        if (foundation::file::tryCopyFile(from, to, {}, retries())) {
            // By now the content is at its new place, so a source that cannot be deleted is
            // mentioned in the log and the move still counts as done.
            const bool sourceRemoved = foundation::file::tryRemoveFile(fs::Path(from), {}, retries());
            VEL_LOG(INFO, "Though file renaming failed we did it by copying it.{}",
                    sourceRemoved ? "" : " (though failed to delete source file)");
            return makeOk();
        }
        return makeError(makeDownloadError(DownloadErrorCode::PermissionFailureFile,
                                           fmt::format("{}. Access denied (av=[{}]).", message, ""), from, err));
    }
    return makeError(makeDownloadError(DownloadErrorCode::FileError, message, from, err));
}

Result<foundation::file::DiskSpace, DownloadError> checkFreeSpace(const std::string& folder) {
    // Supplies the real disk query; the overload below takes the query as a parameter, so a caller
    // can pass another.
    return checkFreeSpace(folder, &foundation::file::getDiskSpace);
}

Result<foundation::file::DiskSpace, DownloadError> checkFreeSpace(const std::string& folder,
                                                                  const DiskSpaceQuery& query) {
    using foundation::file::GetSpaceError;
    auto space = query(folder);
    if (space.isOk()) return makeOk(space.unwrapUnchecked());
    const auto failure = [](std::string details) {
        DownloadError error = makeDownloadError(DownloadErrorCode::FileError, std::move(details));
        error.isRunningKvp = true;
        return error;
    };
    // Only an invalid path has its own message. A failed query, and any unknown value after its
    // assertion, end in the general error after the switch.
    switch (space.unwrapErrorUnchecked()) {
    case GetSpaceError::InvalidPath: return makeError(failure(fmt::format("invalid target directory [{}]", folder)));
    case GetSpaceError::QueryFailed: break;
    default: VEL_ASSERT_UNCONDITIONAL(Error, "unhandled GetSpaceError"); break;
    }
    // Unknown space is not unlimited space: an install must not start on it.
    return makeError(failure(fmt::format("free space query failed for [{}]", folder)));
}

void removeFilesWithSuffixRecursively(const std::string& folder, const PathSuffix& suffix) {
    auto walked = fs::forEachDirectoryEntryRecursive(
            folder, [&](const fs::DirectoryEntryView& view) -> Result<ItrCtrl, std::string> {
                std::error_code ec;
                // The entry itself: a link, even to a regular file, is left alone.
                const bool regular = view.entry().symlink_status(ec).type() == std::filesystem::file_type::regular;
                const std::string& path = view.path();
                // Compares the end of the whole path: for "/d/a.bin.old" and ".old", the 4
                // characters from position 8. The length test comes first, because the subtraction
                // would wrap for a shorter path. An empty suffix would match every regular file
                // here.
                if (!ec && regular && path.size() >= suffix.size() &&
                    path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
                    auto removed = fs::remove(path);
                    // One file that cannot be removed does not end the walk; it is logged and the
                    // next entry follows.
                    if (removed.isError()) {
                        VEL_LOG(WARN, "Failed to remove file[{}]; error[{}]", path, removed.unwrapErrorUnchecked());
                    }
                }
                return makeOk(ItrCtrl::Continue);
            });
    // A folder that cannot be scanned is logged at debug level only, and the caller is not told.
    if (walked.isError()) {
        VEL_LOG(DEBUG, "Failed to scan [{}] for files with suffix [{}]; error[{}]", folder, suffix,
                walked.unwrapErrorUnchecked());
    }
}

// Returns nothing when both lists are empty, and otherwise one text with both lists, each
// shortened to its share of a configurable limit.
std::optional<std::string> InvalidFilesTracker::encode() const {
    // Also protects the division by m + c below from a zero.
    if (missing.empty() && corrupted.empty()) return std::nullopt;
    const auto* config = foundation::utils::Singleton<::vel::config::ConfigSystem>::getMutableUnchecked();
    const uint64_t limit = config != nullptr ? config->get<uint64_t>("app.maxEncodedCrcStringLength", 300, false) : 300;
    const uint64_t m = missing.size();
    const uint64_t c = corrupted.size();
    // Splits the limit in proportion to the counts: with 300, 1 missing and 2 corrupted give 100
    // and 200. With 1 missing and 999 corrupted, 300 / 1000 rounds down to 0, so the missing list
    // is raised to 1 and 299 remain. The shares count the characters of the numbers and commas,
    // not the surrounding keys.
    const uint64_t missingShare = std::max<uint64_t>(limit * m / (m + c), m > 0 ? 1 : 0);
    const uint64_t corruptedShare = limit - missingShare;

    std::string missingFull;
    std::string corruptedFull;
    const std::string missingCapped = suffixText(missing, missingShare, &missingFull);
    const std::string corruptedCapped = suffixText(corrupted, corruptedShare, &corruptedFull);
    // The full lists go to the log, so the numbers cut from the returned text can still be found
    // there.
    VEL_LOG(DEBUG, "encoded representation of invalid files: {}", encodeLists(missingFull, corruptedFull));
    return encodeLists(missingCapped, corruptedCapped);
}

}  // namespace vel::services::downloader::FileIoUtil
