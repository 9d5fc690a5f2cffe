#pragma once

// What the update controller's tests share: a job on a fresh install folder and journal folder,
// the monitor's events recorded, archives written by zip and read as the flow reads them, the
// process's HTTP client for range reads from nginx, and the controller with its attempt opened
// up for the tests.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/downloader/Protocol.h>
#include <vel/services/downloader/UpdateController.h>

#include <quarn/test/TestKit.h>

#include "HttpStandIns.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vel::services::downloader::test {

// The attempt and the passes, reachable from the tests.
class AttemptController : public UpdateController {
public:
    using UpdateController::AttemptFunction;
    using UpdateController::preAllocateKvpFiles;
    using UpdateController::processScanResults;
    using UpdateController::runAttempt;
    using UpdateController::runKVPAttempt;
    using UpdateController::scanVerifyFiles;
    using UpdateController::shrinkKvpInPlaceFiles;
    using UpdateController::UpdateController;

    // run calls these in place of the two attempts; an empty one leaves the real attempt.
    void replaceAttempts(AttemptFunction normal, AttemptFunction kvp) {
        mAttemptSeam = std::move(normal);
        mKvpAttemptSeam = std::move(kvp);
    }

    void setKvp(bool running, bool inPlace) {
        mIsRunningKvp = running;
        mIsInPlaceUpdate = inPlace;
    }
};

// The networking modules and the process's HTTP client (for the range reads of local headers).
class HttpClientScope {
public:
    HttpClientScope();
    ~HttpClientScope();
    bool ok() const { return mSdk.ok(); }

private:
    SdkModules mSdk;
};

// The monitor's events, from any thread.
struct MonitorRecord {
    explicit MonitorRecord(protocol::Monitor& monitor);

    std::vector<DownloadError> warnings() const;
    std::vector<protocol::DownloaderTimer> timers() const;
    std::vector<protocol::DownloaderProgress> progress() const;

    mutable std::mutex mutex;
    std::vector<DownloadError> mWarnings;
    std::vector<protocol::DownloaderTimer> mTimers;
    std::vector<protocol::DownloaderProgress> mProgress;
};

// The entries of a local zip file's central directory; its size in size.
std::vector<archive::ZipFileInfo> readDirectory(const std::string& path, int64_t& size);

// Regular files below root (links and folders left out), relative name to content.
std::map<std::string, std::string> treeOf(const std::string& root);
// Every entry name below root, folders with a trailing '/'.
std::vector<std::string> entriesOf(const std::string& root);

struct UpdateJob {
    UpdateJob();

    // The params of archive (a zip below dir): every entry selected, required and patchable.
    void useArchive(const std::string& archive, uint32_t jobKind);
    std::unique_ptr<AttemptController> controller() {
        return std::make_unique<AttemptController>(params, control, monitor);
    }
    bool journalExists(const std::string& name) const;
    std::string file(const std::string& name) const { return Quarn::Test::ReadFile(install + "/" + name); }
    void write(const std::string& name, const std::string& text) const;

    foundation::testing::RecordingServices services;
    Quarn::Test::TempDir dir{"quarn-update"};
    std::string install = dir / "install";
    std::string journals = dir / "journals";
    protocol::Params params;
    protocol::Control control;
    protocol::Monitor monitor;
    MonitorRecord record{monitor};
};

}  // namespace vel::services::downloader::test
