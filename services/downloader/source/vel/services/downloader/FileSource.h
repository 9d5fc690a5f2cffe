#pragma once

// Local files as sources: one archive file for every job, or every file below a folder, each job
// naming its file. Both hand out FileIOSource streams that read into a window of bytes.

#include <vel/foundation/memory/MemBuffer.h>
#include <vel/services/downloader/MemBufferCacheManager.h>
#include <vel/services/downloader/OpenFileCache.h>
#include <vel/services/downloader/StreamInterfaces.h>

#include <quarn/io/FileStream.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace vel::services::downloader {

// Reads a file into a window at a chosen file offset; each read lands at the same place of the
// window. Used by the one worker that asked for it.
class FileIOSource : public SourceIO {
public:
    // The stream is borrowed unless owned is given (then stream is owned.get()). fillWhole: the
    // window is the job's destination buffer, so a read goes on until it has all it asked for or
    // the file ends; a later read would overwrite bytes already passed on.
    FileIOSource(Quarn::IO::FileStream* stream, std::span<uint8_t> window, bool fillWhole,
                 std::unique_ptr<Quarn::IO::FileStream> owned = nullptr);
    ~FileIOSource() override = default;

    void consume(int64_t) override {}
    // Nothing when the read failed; the failure is then in getLastError.
    std::optional<BytesRef> getFrontBuffer(size_t maxSize) override;
    void cancel() override {}
    std::optional<DownloadError> getLastError() override { return mLastError; }
    // bufferOffset must lie inside the window; the stream has moved even when it does not.
    Result<void, DownloadError> seek(int64_t position, int64_t bufferOffset) override;

private:
    // The count read, or nothing when the read failed (recorded by setError).
    std::optional<int64_t> read(uint8_t* destination, int64_t n);
    void setError(const std::string& message, DownloadErrorCode type, std::optional<int64_t> requestSize = {});

    std::optional<DownloadError> mLastError;
    Quarn::IO::FileStream* mStream;
    std::span<uint8_t> mWindow;
    int64_t mPosition = -1;
    int64_t mBufferOffset = -1;
    bool mFillWhole;
    std::unique_ptr<Quarn::IO::FileStream> mOwned;
};

// One local file serves every job, each worker through its own stream and buffer.
class FileSourceController : public SourceIOController {
public:
    explicit FileSourceController(std::string path) : mPath(std::move(path)) {}
    ~FileSourceController() override = default;

    // The job is not read. A worker whose open failed keeps its entry: its later sources fail at
    // their first seek.
    Result<std::unique_ptr<SourceIO>, DownloadError> makeRequest(int workerIndex, const DownloadJob& job) override;
    void release(int workerIndex) override;
    void setMaxSourceRateBps(int64_t) override {}

private:
    struct WorkerEntry {
        explicit WorkerEntry(const std::string& path);
        Quarn::IO::FileStream stream;
        foundation::MemBuffer buffer;
    };

    std::mutex mMutex;
    std::unordered_map<int, std::unique_ptr<WorkerEntry>> mWorkers;  // guarded by mMutex
    std::string mPath;
};

// Every file below a root folder; each job's source names one, relative to the root.
class DirectorySourceController : public SourceIOController {
public:
    // cacheCapacity below 1: every source opens (and owns) its own stream.
    DirectorySourceController(std::string root, int cacheCapacity);
    // Jobs whose destination is a memory buffer of the manager read straight into it.
    DirectorySourceController(MemBufferCacheManager& manager, std::string root, int cacheCapacity);
    ~DirectorySourceController() override = default;

    // A source path that leaves the root is refused before anything is opened.
    Result<std::unique_ptr<SourceIO>, DownloadError> makeRequest(int workerIndex, const DownloadJob& job) override;
    void release(int workerIndex) override;
    void setMaxSourceRateBps(int64_t) override {}

private:
    struct WorkerEntry {
        explicit WorkerEntry(int capacity);
        foundation::MemBuffer buffer;
        OpenFileCache cache;
    };

    std::mutex mMutex;
    std::unordered_map<int, std::unique_ptr<WorkerEntry>> mWorkers;  // guarded by mMutex
    std::string mRoot;
    int mCacheCapacity;
    std::optional<std::reference_wrapper<MemBufferCacheManager>> mManager;
};

}  // namespace vel::services::downloader
