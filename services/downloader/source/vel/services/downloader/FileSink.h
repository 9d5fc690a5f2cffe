#pragma once

// The engine's file destination: one sink per destination file below a root folder, and the
// verdict on a failed destination-file operation in the engine's error terms.

#include <vel/domain/model/installJobs/VolumeInfo.h>
#include <vel/services/downloader/OpenFileCache.h>
#include <vel/services/downloader/StreamInterfaces.h>

#include <quarn/io/FileStream.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vel::services::downloader {

struct FileSinkDiagnosis {
    DownloadErrorCode type = DownloadErrorCode::None;
    domain::messages::content::ModifyContentErrorData errorData;
    std::optional<std::string> message;
    uint32_t internalError = 0;
};

// What the errno of a failed open or write of path means; the volume, when known, tells a gone
// device from a plain I/O error.
FileSinkDiagnosis diagnoseFileSinkError(int code, const std::string& path,
                                        const std::optional<domain::model::VolumeInfo>& volume);

// Runs attempt once, and once more at once when it failed with internal error 4 (a locked file
// whose holder was not named); an internal error above 6 is reported as unhandled.
Result<std::unique_ptr<SinkIO>, DownloadError> retryFileSinkCreation(
        const std::function<Result<std::unique_ptr<SinkIO>, DownloadError>()>& attempt);

// Takes no lock. With a cache, every sink shares the controller's open streams, so createSink must
// not run on two threads at once and two sinks of one path must not be used at the same time.
class FileSinkController : public SinkIOController {
public:
    class FileSink : public SinkIO {
    public:
        // Owns its stream (opened by the caller) or writes through a cached one.
        FileSink(std::unique_ptr<Quarn::IO::FileStream> owned, Quarn::IO::FileStream* stream, std::string path,
                 std::optional<domain::model::VolumeInfo> volume);
        ~FileSink() override = default;

        bool seek(int64_t position) override;
        Result<void, DownloadError> write(const uint8_t* data, size_t size) override;

    private:
        std::unique_ptr<Quarn::IO::FileStream> mOwned;
        Quarn::IO::FileStream* mStream;
        std::string mPath;
        std::optional<domain::model::VolumeInfo> mVolume;
    };

    // Files are root/<destination><suffix>; cacheCapacity 0 opens one stream per sink.
    FileSinkController(std::string root, std::string suffix, int cacheCapacity,
                       std::optional<domain::model::VolumeInfo> volume);
    ~FileSinkController() override = default;

    // A destination that leaves the root is refused before anything is opened. A failure whose
    // internal error is 4 (a locked file without a named process) is tried once more at once.
    Result<std::unique_ptr<SinkIO>, DownloadError> createSink(const PathOrBuffer& destination) override;

private:
    Result<std::unique_ptr<SinkIO>, DownloadError> createImpl(const PathOrBuffer& destination);

    std::string mRoot;
    std::string mSuffix;
    OpenFileCache mCache;
    int mCacheCapacity;
    std::optional<domain::model::VolumeInfo> mVolume;
};

}  // namespace vel::services::downloader
