#pragma once

// The objects through which the update controller and the install flow steer a download. They
// own and fill them; the engine keeps references for the duration of one download.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/domain/model/installJobs/VolumeInfo.h>
#include <vel/foundation/event/Event.h>
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/DownloadTypes.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vel::services::downloader::protocol {

// What the engine reads of a download; never changed while one runs.
struct Params {
    std::vector<archive::ZipFileInfo> archiveEntries;  // the central directory, in directory order
    std::string installFolder;                         // destination files are written below it
    std::string journalFolder;                         // the per-file job journals
    int64_t currentDiskSize = 0;                       // size of the archive file being downloaded
    int8_t currentDiskNum = 0;
    int8_t maxDiskNum = 0;                                // number of the archive's last disk
    std::optional<domain::model::VolumeInfo> volumeInfo;  // the destination volume
};

// Shared with the install flow, which stores a new value and then notifies the matching event
// on its own thread; the listeners run there.
struct Control {
    static constexpr uint32_t kRun = 0;
    static constexpr uint32_t kPause = 1;
    // Stops like any value but 0, and no session journal is written after it.
    static constexpr uint32_t kCancel = 2;

    std::atomic<uint32_t> command{kRun};
    foundation::Event<> onCommandChanged;
    std::atomic<int64_t> maxSourceRateBps{0};  // bytes per second
    foundation::Event<int64_t> onThrottleChanged;
};

struct DownloaderProgress {
    int64_t bytesDone = 0;
    int64_t bytesTotal = 0;
    DownloadStep step = DownloadStep::Invalid;

    bool operator==(const DownloaderProgress&) const = default;
};

// How long one phase of an update took and how much it processed (bytes or items).
struct DownloaderTimer {
    float seconds = 0;
    int64_t processed = 0;
    DownloadStep phase = DownloadStep::Invalid;
    bool isKvp = false;  // the attempt followed the patch plan
    bool isInPlaceUpdate = false;

    bool operator==(const DownloaderTimer&) const = default;
};

// Shared with the install flow; notified on the engine's threads. A warning never stops a download.
struct Monitor {
    foundation::Event<DownloaderProgress> onProgress;
    foundation::Event<const DownloadError&> onWarning;
    foundation::Event<DownloaderTimer> onPhaseTimer;
    foundation::Event<domain::model::download::DecidedUpdateMethod> onUpdateMethodDecided;
    // The known-version patch plan does not fit the installed version.
    foundation::Event<> onKppVersionMismatch;
    // Whether the run uses known-version patching.
    foundation::Event<bool> onKvpDecided;
};

// The argument and the success value of a controller's run; the engine never reads them.
struct UrlInfo {};
struct DownloadSuccess {};

}  // namespace vel::services::downloader::protocol
