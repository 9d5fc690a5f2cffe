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

namespace vel::services::downloader {

// One file of the job's selection, by its position in the archive's directory.
struct DownloadArchiveFile {
    uint64_t index = 0;                 // in Params::archiveEntries
    bool allowPatch = false;            // may be rebuilt from the installed file and a diff
    bool required = false;              // must exist after the job: a missing one is downloaded, or created when empty
    bool downloadCandidate = false;     // false: done once its presence is settled
    bool ignored = false;               // skipped entirely
    bool excludedFromPatching = false;  // always downloaded whole
    bool skipVerification = false;

    bool operator==(const DownloadArchiveFile&) const = default;
};

}  // namespace vel::services::downloader

namespace vel::services::downloader::protocol {

// What the engine and the update controller read of a download; never changed while one runs.
// Filled by the install flow in this order.
struct Params {
    std::vector<archive::ZipFileInfo> archiveEntries;  // the content archive's directory, in its order
    std::vector<archive::ZipFileInfo> syncFiles;       // the sync archive's: new files and their diffs
    std::vector<std::string> deleteList;               // relative paths the update removes
    std::vector<DownloadArchiveFile> archiveFiles;     // the selection, processed in this order
    std::string installFolder;                         // destination files are written below it
    std::string journalFolder;                         // the job's journals and temporary files
    uint32_t jobKind = 0;                              // 1 is an update, the only kind with a patch plan
    int64_t currentDiskSize = 0;                       // size of the archive file being downloaded
    int8_t currentDiskNum = 0;
    int8_t maxDiskNum = 0;                                // number of the archive's last disk
    std::optional<domain::model::VolumeInfo> volumeInfo;  // the destination volume
    bool knownVersionPatching = false;                    // patch-plan updates switched on
    int32_t updateMethodPreference = 0;                   // 1 when in-place updates are switched off, else 0
    int64_t kppFileSize = 0;                              // the patch plan's size
    int64_t kpsFileSize = 0;                              // the main patch stream's
    int64_t kpsLocaleFileSize = 0;                        // the locale patch stream's
    std::string locale;                                   // the installed locale
    std::string expectedFromVersion;                      // what a patch plan must update from
    std::string expectedToVersion;                        // and to
    bool normalPassAfterPatchPlan = false;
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

// The job's URLs; the patch-plan ones are empty when the job has none. The engine never reads them.
struct UrlInfo {
    std::string downloadUrl;     // the content archive
    std::string syncPackageUrl;  // the sync archive
    std::string kppUrl;          // the patch plan, or a local file path in its place
    std::string kpsUrl;          // the main patch stream
    std::string kpsLocaleUrl;    // the locale patch stream

    bool operator==(const UrlInfo&) const = default;
};

// The error of a run.
using Error = DownloadError;

// How a finished attempt ended.
enum class Success : int32_t { Completed = 0, Paused = 1, Cancelled = 2 };

// The success value of a controller's run; the engine never reads it.
struct DownloadSuccess {
    Success status = Success::Completed;  // as the last attempt returned it
    bool isRunningKvp = false;            // the patch plan did (part of) the update
    bool isInPlaceUpdate = false;

    bool operator==(const DownloadSuccess&) const = default;
};

}  // namespace vel::services::downloader::protocol
