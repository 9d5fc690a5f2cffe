#pragma once

// One run of the standalone updater: finds the installed client, asks the update service for the
// version this machine should run, and when an update is due (or a repair was asked for) stops the
// suite, downloads the package and its signature, stages them and starts the destager from the
// staged copy. Runs on one worker of "global-io" and blocks it while the answer (delivered on
// "global-io"), the download (completed on "global-compute") and the staging are awaited.

#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/fs/Path.h>
#include <vel/services/updater/UpdaterPaths.h>
#include <vel/services/updater/discovery/NewUpdateInfo.h>
#include <vel/services/updater/stager/Stager.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <unordered_map>
#include <vector>

namespace vel::apps::quarnupdater {

enum class UpdateStatus : int32_t {
    UpToDate = 0,
    UpdateStaged = 1,
    Failed = 2,
};

using FlowParams = std::unordered_map<std::string, std::string>;

// The translation of a console string id with its %name% parameters.
std::string translateFlowMessage(const std::string& id, const FlowParams& params = {});
// The translation and a newline on standard output.
void printFlowMessage(const std::string& id, const FlowParams& params = {});
// The download progress line for done of total bytes; empty for a total of 0 or above 100 %.
std::string progressLine(int64_t done, int64_t total);

// The destager's arguments: "-noclient" unless startClient, then ` --launchHelperArgument="<value>"`.
std::vector<std::string> destagerArguments(bool startClient, const std::string& launchHelperArgument);
// Starts <folder>/QuarnDestager at this process's privilege, not waited for. False when it did
// not start; true also when "qa.disableDestager" (configurable builds) skipped it.
bool launchDestager(const fs::Path& folder, bool startClient, const std::string& launchHelperArgument);

class Updater {
public:
    Updater();
    virtual ~Updater();

    UpdateStatus doUpdate();

    bool performDownload(const vel::services::updater::NewUpdateInfo& info,
                         const vel::services::updater::backup::UpdaterPaths& paths);
    bool doUpdateStaging(const vel::services::updater::backup::UpdaterPaths& paths);
    // A package an earlier run downloaded whole, still in the staging folder, staged again from
    // disk instead of fetched; the stager checks its signature and its files again. False, with
    // the package, its signature and the staged folder removed, when it does not stage or holds
    // another version than the one offered; false when there is none.
    bool stageKeptPackage(const vel::services::updater::NewUpdateInfo& info,
                          const vel::services::updater::backup::UpdaterPaths& paths);
    bool onStagingComplete(const vel::services::updater::StagingResult& result, const std::string& stagedPath,
                           vel::SystemTimePoint startTime);
    void sendTelemetry(const std::string& event, const FlowParams& params);

    const vel::foundation::file::VersionInfo& currentVersion() const { return mCurrentVersion; }
    const vel::foundation::file::VersionInfo& newVersion() const { return mNewVersion; }

protected:
    // The folder of the desktop client's executable; the table's desktop entry.
    virtual std::string clientExecutableFolder() const;
    // Stops the suite before the download; the service's start after a failure undoes it.
    virtual void stopSuite();
    virtual void restartBackgroundService();

private:
    // A failure once the suite was stopped: the background service is started again.
    UpdateStatus failAfterStop();

    vel::foundation::file::VersionInfo mCurrentVersion;
    vel::foundation::file::VersionInfo mNewVersion;
};

// Posts one task "startUpdate" to "global-io": the run, "boot.sess.stop", the exit countdown
// (unless staged) and a last second; the future holds the exit code (1 for Failed, else 0).
std::future<int> startUpdate();
// The countdown text: "\r[Exit in 4 seconds]" ... "\r[Exit in 1 second ]", each after a second.
void exitCountdown(const std::function<void(std::chrono::milliseconds)>& sleep);
int exitCodeFor(UpdateStatus status);

}  // namespace vel::apps::quarnupdater
