/*
 * Serves download jobs from local files: one fixed file for every job, or a file below a root that
 * the job names. makeRequest finds or creates the worker's entry under the mutex and returns a
 * FileIOSource that reads into the entry's buffer or the job's memory buffer. The caller must seek
 * first, which sets both the file position and the place in the window; getFrontBuffer then reads
 * there and leaves failures for getLastError. Sources may point into the worker's entry, so
 * release must wait until that worker's sources are no longer used.
 */
#include <vel/services/downloader/FileSource.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/downloader/FileOpenModes.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vel::services::downloader {

namespace {

using Quarn::IO::FileStream;

// Each worker's own read buffer.
constexpr size_t kWorkerBufferSize = 65536;

bool openForReading(FileStream& stream, uint32_t usage) {
    return stream.Open(FileStream::kAccessFlagRead, FileStream::kCDOpenExisting, kOpenSharing, usage);
}

}  // namespace

FileIOSource::FileIOSource(FileStream* stream, std::span<uint8_t> window, bool fillWhole,
                           std::unique_ptr<FileStream> owned)
    : mStream(stream), mWindow(window), mFillWhole(fillWhole), mOwned(std::move(owned)) {}

// Records the failure together with the stream's real position and the one this source expects; a
// difference shows that something else moved the stream. A request size of -1 means none was
// given. A later good read does not clear the error, so it is meaningful only right after a failed
// one.
void FileIOSource::setError(const std::string& message, DownloadErrorCode type, std::optional<int64_t> requestSize) {
    char path[FileStream::kPathCapacity] = {};
    mStream->GetPath(path, sizeof path);
    const int32_t code = mStream->GetState();
    const std::string context =
            fmt::format("path=[{}] requestSize=[{}] position=[{}] expectedPosition=[{}] totalSize=[{}] code=[{}]", path,
                        requestSize.value_or(-1), mStream->GetPosition(Quarn::IO::kPositionBegin), mPosition,
                        static_cast<int64_t>(mStream->GetSize()), code);
    mLastError = makeDownloadError(type, message, context, code);
}

std::optional<int64_t> FileIOSource::read(uint8_t* destination, int64_t n) {
    // Answered before the position check and without touching the stream, so an empty request is
    // not mistaken for the end of the file.
    if (n == 0) {
        return 0;
    }
    if (n < 0) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Attempted to read file source with negative size");
        setError("Attempted to read file source with negative size", DownloadErrorCode::OutOfBounds);
        return std::nullopt;
    }
    // Still -1 until a seek has moved the stream.
    if (mPosition < 0) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Attempted to read file source before setting the position");
        setError("Attempted to read file source before setting the position", DownloadErrorCode::OutOfBounds);
        return std::nullopt;
    }
    int64_t got = 0;
    // With n = 100 and a stream that gives 60 bytes and then 40, fillWhole returns 100, while
    // without it the first 60 are returned at once. If the file ends after the 60, fillWhole
    // returns 60 as well.
    do {
        const uint64_t count = mStream->Read(destination + got, static_cast<uint64_t>(n - got));
        if (count == 0) {
            // The end of the file: what was read so far is the answer.
            if (got > 0) {
                break;
            }
            // Starting a read at the end of the file is an error, not an empty result, so the
            // caller has to know how much there is to read.
            setError("Attempted to read file past the file size", DownloadErrorCode::OutOfBounds, n);
            return std::nullopt;
        }
        // A count above what was asked for is treated as a failure too; adding it would push got
        // past n and the next write outside the window. Bytes from earlier rounds are not
        // returned, though mPosition already includes them.
        if (count == Quarn::IO::kSizeError || count > static_cast<uint64_t>(n - got)) {
            setError("File source read error occured", DownloadErrorCode::FileError);
            return std::nullopt;
        }
        got += static_cast<int64_t>(count);
        mPosition += static_cast<int64_t>(count);
    } while (mFillWhole && got < n);
    return got;
}

std::optional<BytesRef> FileIOSource::getFrontBuffer(size_t maxSize) {
    if (mBufferOffset < 0) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Attempted to write memory buffer before setting the position");
        setError("Attempted to write memory buffer before setting the position", DownloadErrorCode::OutOfBounds);
        return std::nullopt;
    }
    // Cannot wrap, because seek only stores offsets below the window's size. With a 65536-byte
    // window, offset 65000 and maxSize 4096, room is 536 and so at most 536 bytes are read.
    const size_t room = mWindow.size() - static_cast<size_t>(mBufferOffset);
    const size_t n = std::min(room, maxSize);
    uint8_t* at = mWindow.data() + mBufferOffset;
    const auto count = read(at, static_cast<int64_t>(n));
    if (!count) {
        return std::nullopt;
    }
    // Points into the window without a copy, so the bytes hold only until the next read into that
    // window.
    return BytesRef(at, static_cast<size_t>(*count));
}

// The file position is set first and the window offset second, each stored only once accepted. A
// refused bufferOffset leaves the old one in force; if there was none, getFrontBuffer keeps
// refusing. A window of 65536 bytes accepts 0 to 65535, and an empty window accepts nothing.
Result<void, DownloadError> FileIOSource::seek(int64_t position, int64_t bufferOffset) {
    if (!mStream->SetPosition(position, Quarn::IO::kPositionBegin)) {
        const int32_t code = mStream->GetState();
        return makeError(makeDownloadError(
                DownloadErrorCode::FileError,
                fmt::format("There was an error scanning file source to position position={}, code={}", position, code),
                {}, code));
    }
    mPosition = position;
    if (bufferOffset < 0 || static_cast<uint64_t>(bufferOffset) >= mWindow.size()) {
        return makeError(makeDownloadError(DownloadErrorCode::OutOfBounds,
                                           "Attempted to seek memory buffer (write) past the end"));
    }
    mBufferOffset = bufferOffset;
    return makeOk();
}

// Only names the file; makeRequest opens the stream after the entry is in the map.
FileSourceController::WorkerEntry::WorkerEntry(const std::string& path)
    : stream(path.c_str()), buffer(kWorkerBufferSize) {}

Result<std::unique_ptr<SourceIO>, DownloadError> FileSourceController::makeRequest(int workerIndex,
                                                                                   const DownloadJob&) {
    // Covers the map and the open, not the later reads: those run outside the lock, which works
    // because each worker has its own stream and buffer.
    std::lock_guard lock(mMutex);
    auto found = mWorkers.find(workerIndex);
    if (found == mWorkers.end()) {
        found = mWorkers.emplace(workerIndex, std::make_unique<WorkerEntry>(mPath)).first;
        WorkerEntry& entry = *found->second;
        if (!openForReading(entry.stream, kArchiveUsage)) {
            const int32_t code = entry.stream.GetState();
            return makeError(makeDownloadError(
                    DownloadErrorCode::FileError,
                    fmt::format("There was an error opening the source file source code={}", code), {}, code));
        }
    }
    WorkerEntry& entry = *found->second;
    // Sources of one worker share this stream and buffer, so a seek or read on a new one disturbs
    // an older one. Short reads are fine here, hence no fillWhole.
    return makeOk(std::unique_ptr<SourceIO>(
            std::make_unique<FileIOSource>(&entry.stream, entry.buffer.writableView(), false)));
}

// Closes the worker's way to the file by destroying its stream and buffer; an unknown index does
// nothing. The next makeRequest with this index starts afresh.
void FileSourceController::release(int workerIndex) {
    std::lock_guard lock(mMutex);
    mWorkers.erase(workerIndex);
}

DirectorySourceController::WorkerEntry::WorkerEntry(int capacity) : buffer(kWorkerBufferSize), cache(capacity) {}

DirectorySourceController::DirectorySourceController(std::string root, int cacheCapacity)
    : mRoot(std::move(root)), mCacheCapacity(cacheCapacity) {}

DirectorySourceController::DirectorySourceController(MemBufferCacheManager& manager, std::string root,
                                                     int cacheCapacity)
    : mRoot(std::move(root)), mCacheCapacity(cacheCapacity), mManager(manager) {}

Result<std::unique_ptr<SourceIO>, DownloadError> DirectorySourceController::makeRequest(int workerIndex,
                                                                                        const DownloadJob& job) {
    const auto* relative = std::get_if<std::string>(&job.source);
    if (relative == nullptr) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Memory buffer is not a directory source");
        return makeError(makeDownloadError(DownloadErrorCode::None, "Memory buffer is not a directory source"));
    }

    // Held until the file is open, so a slow open delays the other workers' requests but not their
    // reads.
    std::lock_guard lock(mMutex);
    auto found = mWorkers.find(workerIndex);
    if (found == mWorkers.end()) {
        found = mWorkers.emplace(workerIndex, std::make_unique<WorkerEntry>(mCacheCapacity)).first;
    }
    WorkerEntry& entry = *found->second;

    std::span<uint8_t> window = entry.buffer.writableView();
    bool fillWhole = false;
    // For a memory destination the window becomes the job's own buffer, which saves a copy but
    // needs fillWhole, as a second read would land on the first one's bytes.
    if (const auto* id = std::get_if<MemoryBufferId>(&job.destination)) {
        auto buffer = getMemBuffer(mManager, *id);
        if (buffer.isError()) {
            return makeError(makeDownloadError(DownloadErrorCode::OutOfBounds, buffer.unwrapErrorUnchecked()));
        }
        window = buffer.unwrapUnchecked()->writableView();
        fillWhole = true;
    }

    // The job's source path comes from a plan or a manifest: it must stay below the root.
    auto resolved = fs::resolveInside(mRoot, *relative);
    if (resolved.isError()) {
        const std::string reason = resolved.unwrapErrorUnchecked();
        return makeError(makeDownloadError(
                DownloadErrorCode::FileError,
                fmt::format("Refused to open the source file below folder=[{}]: {}", mRoot, reason), reason));
    }
    const std::string path = resolved.unwrapUnchecked();

    // The source owns this stream, so it outlives release; its window does not, unless it is a
    // memory buffer.
    if (mCacheCapacity < 1) {
        auto stream = std::make_unique<FileStream>(path.c_str());
        if (!openForReading(*stream, kCachedUsage)) {
            const int32_t code = stream->GetState();
            return makeError(makeDownloadError(
                    DownloadErrorCode::FileError,
                    fmt::format("There was an error opening the source file source [{}] code={}", path, code), {},
                    code));
        }
        FileStream* raw = stream.get();
        return makeOk(
                std::unique_ptr<SourceIO>(std::make_unique<FileIOSource>(raw, window, fillWhole, std::move(stream))));
    }
    // The cache belongs to this worker's entry, so other workers cannot move the stream's
    // position.
    auto cached = entry.cache.getOrOpen(path);
    if (cached.isError()) {
        const int32_t code = cached.unwrapErrorUnchecked();
        return makeError(makeDownloadError(
                DownloadErrorCode::FileError,
                fmt::format("There was an error opening the source file source [{}] code={}", path, code), {}, code));
    }
    return makeOk(
            std::unique_ptr<SourceIO>(std::make_unique<FileIOSource>(cached.unwrapUnchecked(), window, fillWhole)));
}

void DirectorySourceController::release(int workerIndex) {
    std::lock_guard lock(mMutex);
    mWorkers.erase(workerIndex);
}

}  // namespace vel::services::downloader
