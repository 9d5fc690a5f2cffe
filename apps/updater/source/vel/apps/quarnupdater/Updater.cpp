/*
 * Carries one update attempt from finding the installed client to starting the destager, and
 * reports it through translated console text, the log and telemetry events. startUpdate posts the
 * run to a worker queue, and doUpdate leads it through discovery, the stop of the suite, reuse of
 * a kept package or a fresh download, staging and launch. The installed and the offered version
 * sit in two members that doUpdate fills as it learns them and sendTelemetry reads. Once the suite
 * is stopped, a failure has to leave through failAfterStop, or the background service would not be
 * started again.
 */
#include <vel/apps/quarnupdater/Updater.h>

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/suite/SuiteProcesses.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/localization/StringTranslator.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/services/http/downloadManager/StreamingDownloadManager.h>
#include <vel/services/language/Language.h>
#include <vel/services/localization/LocalizationSystem.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/ServiceControlManager.h>
#include <vel/services/telemetry/ITelemetry.h>
#include <vel/services/updater/UpdateTarget.h>
#include <vel/services/updater/UpdaterStateMachine.h>
#include <vel/services/updater/UpdaterUtils.h>
#include <vel/services/updater/discovery/UpdateDiscoverer.h>
#include <vel/services/updater/stager/TelemetryStatus.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace vel::apps::quarnupdater {

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::file::VersionInfo;
using vel::foundation::utils::Singleton;
using vel::services::DownloadResult;
using vel::services::updater::TelemetryStatus;
namespace updater = vel::services::updater;
namespace update = vel::domain::messages::update;

constexpr const char kAppName[] = "QuarnUpdater";
constexpr const char kDestager[] = "QuarnDestager";
constexpr const char kDesktopKey[] = "desktop";
constexpr const char kDesktopExecutable[] = "QuarnDesktop";
constexpr auto kSuiteStopWait = std::chrono::milliseconds(5000);

// Has no null branch, unlike the lookups of the translator, the clock and telemetry in this file,
// so the configuration must exist before a run starts.
ConfigSystem& config() { return Singleton<ConfigSystem>::getMutable(); }

std::string versionText(const VersionInfo& version) {
    return fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build, version.rev);
}

// Drops the event when no telemetry singleton exists, so callers need no check of their own.
void logTelemetry(const vel::foundation::TelemetryEvent& event) {
    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked())
        telemetry->logTelemetryEvent(event);
}

// Prefers the registered clock and falls back to the system clock. The cast is there because the
// system clock's tick may be finer than the one SystemTimePoint holds.
vel::SystemTimePoint processNow() {
    if (const auto* clock = Singleton<vel::IClock>::getMutableUnchecked()) return clock->now();
    return std::chrono::time_point_cast<vel::SystemTimePoint::duration>(std::chrono::system_clock::now());
}

std::string now() { return updater::formatTelemetryTimestamp(processNow()); }

void writeOut(const std::string& text) {
    // Writes by length and not by format string, so a percent sign in a translated text is printed
    // as it is.
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Progress and countdown lines start with "\r" and mostly lack a newline, so a line-buffered
    // stdout would hold them back without this flush.
    std::fflush(stdout);
}

}  // namespace

// Without a translator the id itself is returned, so the console still shows which message was
// meant.
std::string translateFlowMessage(const std::string& id, const FlowParams& params) {
    auto* translator = Singleton<vel::foundation::localization::StringTranslator>::getMutableUnchecked();
    if (translator == nullptr) return id;
    vel::KVPs pairs;
    for (const auto& [name, value] : params) pairs.set(name, value);
    return translator->translate(id.c_str(), pairs);
}

void printFlowMessage(const std::string& id, const FlowParams& params) {
    writeOut(fmt::format("{}\n", translateFlowMessage(id, params)));
}

std::string progressLine(int64_t done, int64_t total) {
    // A total of 0 would divide by zero below. The empty text makes the download's progress
    // callback write nothing.
    if (total <= 0 || done < 0) return {};
    // More than the total is above 100 % even where the truncated quotient says 100.
    if (done > total) return {};
    // Multiplying before dividing keeps the integer quotient useful: 50 of 200 bytes gives 5000 /
    // 200 = 25, whereas 50 / 200 would already be 0. The quotient is cut, not rounded, so 999 of
    // 1000 bytes still shows 99.
    const int64_t percent = done * 100 / total;
    std::string line = fmt::format(
            "\r({}%) {}", percent,
            translateFlowMessage("UPDATER_FLOW_OUTPUT_CURRENT-BYTES_BODY",
                                 {{"currentBytes", std::to_string(done)}, {"totalBytes", std::to_string(total)}}));
    // As larger values of done were turned away above, 100 is reached only when done equals total.
    // The newline then ends the line that "\r" kept overwriting, so the next message starts on a
    // fresh one.
    if (percent == 100) line += "\n";
    return line;
}

std::vector<std::string> destagerArguments(bool startClient, const std::string& launchHelperArgument) {
    std::vector<std::string> arguments;
    if (!startClient) arguments.push_back(fmt::format("-{}", "noclient"));
    // The leading space and the quotes are characters of this one element. With startClient false
    // and the value x, the result is two elements: `-noclient` and ` --launchHelperArgument="x"`.
    arguments.push_back(" " + fmt::format("--{}=\"{}\"", "launchHelperArgument", launchHelperArgument));
    return arguments;
}

bool launchDestager(const fs::Path& folder, bool startClient, const std::string& launchHelperArgument) {
    // The build flag is tested first, so a build that is not configurable never reads the key. A
    // skipped launch counts as success, and doUpdate then reports the update as staged.
    if (vel::isConfigurableBuild && config().get<bool>("qa.disableDestager", false)) {
        VEL_LOG(INFO, "Skipping destager launch due to config");
        return true;
    }
    const std::vector<std::string> arguments = destagerArguments(startClient, launchHelperArgument);
    VEL_LOG(DEBUG, "Starting destager");
    return startExecutable(folder.string(), kDestager, arguments, PrivilegeLevel::Same);
}

Updater::Updater() = default;
Updater::~Updater() = default;

// Looks up the desktop entry's folder, maps the executable's path there to the installed one and
// returns its parent. doUpdate builds its paths from the result and gives up when the install path
// or its parent is empty.
std::string Updater::clientExecutableFolder() const {
    const std::string folder = getAppDirectoryFor(kDesktopKey, kDesktopExecutable);
    if (folder.empty()) return {};
    // The table names the bundle form; the install folder is flat.
    return vel::fs::parentPath(vel::platform::installedExecutable(vel::fs::joinPath(folder, kDesktopExecutable)));
}

// Allows the suite's processes up to 5000 ms to stop. The result is dropped, so doUpdate goes on
// to the download whatever it was.
void Updater::stopSuite() { (void)suite::stopSuiteProcesses(suite::RepairStateApp::Updater, kSuiteStopWait); }

// A failed start is only logged, because the caller is already on its way to reporting a failed
// run.
void Updater::restartBackgroundService() {
    const ServiceStartStatus status = startBgService();
    if (status != ServiceStartStatus::Success)
        VEL_LOG(ERROR, "Failed to start the background service again, status[{}]", static_cast<int32_t>(status));
}

// Returns a fixed Failed so that a step after stopSuite can restart the service and leave in one
// statement. The earlier failures in doUpdate return Failed directly, as nothing has been stopped
// by then.
UpdateStatus Updater::failAfterStop() {
    restartBackgroundService();
    return UpdateStatus::Failed;
}

// Adds the parameters shared by the events of a run, then the caller's own. The versions come from
// the members as they are at that moment, so an event sent before doUpdate has set one of them
// carries a default-constructed version.
void Updater::sendTelemetry(const std::string& event, const FlowParams& params) {
    vel::foundation::TelemetryEvent telemetry(event);
    telemetry.setParam("fvers", versionText(mCurrentVersion));
    telemetry.setParam("fvers_rev", static_cast<int32_t>(mCurrentVersion.rev));
    telemetry.setParam("tvers", versionText(mNewVersion));
    telemetry.setParam("tvers_rev", static_cast<int32_t>(mNewVersion.rev));
    telemetry.setParam("ubkt", config().get<std::string>("machine.updateBucket", ""));
    // An attempt count of -1 tells a machine without a stored count from one whose count is 0.
    telemetry.setParam("attempt", config().hasKey("machine.updateAttemptCount")
                                          ? config().get<int64_t>("machine.updateAttemptCount", -1)
                                          : int64_t{-1});
    telemetry.setParam("ctx", "attended");
    for (const auto& [name, value] : params) telemetry.setParam(name, value);
    logTelemetry(telemetry);
}

// Runs on a worker and blocks it until the outcome is known. The checks up to the server's answer
// leave the suite running; it is stopped only once an update is certain to be attempted.
// UpdateStaged means the destager was started, or skipped by configuration, not that the new
// client is already in place.
UpdateStatus Updater::doUpdate() {
    logTelemetry(vel::foundation::TelemetryEvent("boot.sess.strt")
                         .setParam("app", kAppName)
                         .setParam("admin", vel::foundation::process::isRunningAsRoot()));

    const updater::backup::UpdaterPaths paths(clientExecutableFolder());
    if (paths.installPath.empty() || paths.installParentPath.empty()) {
        VEL_LOG(ERROR, "Quarn Desktop location could not be determined (installer may need to be run)");
        printFlowMessage("ERROR_UPDATER_FLOW_OUTPUT_NOT-FOUND_BODY");
        sendTelemetry("updt.dnld.chck", {{"upst", "install location unknown"}});
        return UpdateStatus::Failed;
    }
    if (!updater::isExistingDirectory(paths.installPath)) {
        VEL_LOG(ERROR, "Quarn Desktop executable does not exist (installer may need to be run)");
        printFlowMessage("ERROR_UPDATER_FLOW_OUTPUT_NO-EXE_BODY");
        sendTelemetry("updt.dnld.chck", {{"upst", "desktop executable not found"}});
        return UpdateStatus::Failed;
    }

    updater::initializeUpdateBucket();

    updater::UpdateDiscoverer::Params params;
    const std::string language = config().get<std::string>("location.language", "");
    // Without a localization system the locale keeps its default value and the query is still
    // sent.
    if (const auto* localization = Singleton<vel::services::localization::LocalizationSystem>::getMutableUnchecked())
        params.locale = localization->getCultureFromISO639(language);
    // The overrides are applied before the version is stored, so the query, the log, the console
    // and telemetry all work with the overridden version and not with the one read from disk.
    params.currentVersion = updater::applyStartingVersionOverrides(VersionInfo::fromFile(paths.installPath));
    params.platform = updater::kDiscoveryPlatform;
    params.repair = config().get<bool>("app.repair", false);
    mCurrentVersion = params.currentVersion;
    auto discoverer =
            std::make_unique<updater::UpdateDiscoverer>(params, nullptr, vel::foundation::WorkQueueHandle("global-io"));

    VEL_LOG(INFO, "Quarn Desktop location: [{}]", paths.installPath);
    VEL_LOG(INFO, "Quarn Desktop version found: [{}]", versionText(mCurrentVersion));
    // A default-constructed version stands for one that could not be determined. The run ends
    // here, before the server is asked, since there is nothing to compare an offer with.
    if (mCurrentVersion == VersionInfo()) {
        VEL_LOG(ERROR, "Quarn Desktop version is invalid");
        printFlowMessage("ERROR_UPDATER_FLOW_OUTPUT_NO-VERSION_BODY");
        sendTelemetry("updt.dnld.chck", {{"upst", "invalid installed version"}});
        return UpdateStatus::Failed;
    }

    // The promise is shared with the callback, which keeps its own reference, so it lives as long
    // as either side still needs it.
    auto answer = std::make_shared<std::promise<updater::NewUpdateInfo>>();
    std::future<updater::NewUpdateInfo> answered = answer->get_future();
    discoverer->sendGrUpgradeQuery([answer](const updater::NewUpdateInfo& info) { answer->set_value(info); });
    // Blocks until the callback has delivered the answer. The discoverer must stay alive until
    // then, which is why it is released only on the next line.
    updater::NewUpdateInfo info = answered.get();
    discoverer.reset();

    if (!info.isValid()) {
        VEL_LOG(ERROR, "Update server returned an error or is unavailable");
        printFlowMessage("ERROR_UPDATER_FLOW_OUTPUT_SERVER_BODY");
        sendTelemetry("updt.dnld.chck", {{"upst", "failed"}});
        return UpdateStatus::Failed;
    }
    // Set only after the answer proved valid, so the "failed" event above still carries the
    // default target version.
    mNewVersion = info.version;
    if (info.updateType == update::UpdateType::None) {
        if (config().get<bool>("app.repair", false)) {
            VEL_LOG(INFO, "Quarn Desktop repair requested. Forcing update.");
            // A repair reinstalls even when the server offers nothing newer. Changing the type in
            // info, and not just passing this branch, also makes performDownload report the forced
            // type in its start event.
            info.updateType = update::UpdateType::Recommended;
        } else {
            VEL_LOG(INFO, "Quarn Desktop is already up to date. Installed Version = [{}]",
                    versionText(mCurrentVersion));
            printFlowMessage("UPDATER_FLOW_OUTPUT_UP-TO-DATE_BODY");
            sendTelemetry("updt.dnld.chck", {{"upst", "not needed"}});
            return UpdateStatus::UpToDate;
        }
    }

    VEL_LOG(INFO, "Quarn Desktop version [{}] will be upgraded to version [{}]", versionText(mCurrentVersion),
            versionText(mNewVersion));
    printFlowMessage(
            "UPDATER_FLOW_OUTPUT_UPGRADE-VERSIONS_BODY",
            {{"currentVersionNumber", versionText(mCurrentVersion)}, {"newVersionNumber", versionText(mNewVersion)}});
    sendTelemetry("updt.dnld.chck", {{"upst", "recommended"}});

    // From here on the suite is down. It is stopped only now so that an up-to-date client or an
    // unreachable server does not disturb the user's running programs.
    stopSuite();
    // Counted before the download, so an attempt that fails while downloading or staging counts as
    // well.
    updater::incrementUpdateAttemptCount();

    // On success the kept package is already staged and its messages are printed, so both the
    // download and doUpdateStaging are skipped. False leads to the normal download, whether there
    // was no package or it was unusable.
    if (!stageKeptPackage(info, paths)) {
        if (!performDownload(info, paths)) {
            printFlowMessage("ERROR_UPDATER_FLOW_OUTPUT_DOWNLOAD-FAIL_BODY");
            return failAfterStop();
        }
        printFlowMessage("UPDATER_FLOW_OUTPUT_DOWNLOAD-SUCCESS_BODY");
        printFlowMessage("UPDATER_FLOW_OUTPUT_STAGING-PROGRESS_BODY");
        if (!doUpdateStaging(paths)) {
            VEL_LOG(ERROR, "Failed to do update staging.");
            printFlowMessage("ERROR_UPDATER_FLOW_OUTPUT_STAGING-FAIL_BODY");
            // Removes the package that did not stage, so that the next run fetches a new one and
            // does not find the same files again. A failed cleanup is only logged, as the run has
            // failed anyway.
            auto cleaned = updater::cleanDownloads(paths.packagePath, paths.signaturePath, paths.stagedPath);
            if (cleaned.isError()) VEL_LOG(WARN, "{}", cleaned.peekErrorUnchecked());
            return failAfterStop();
        }
    }

    VEL_LOG(INFO, "Update staging succeeded.");
    printFlowMessage("UPDATER_FLOW_OUTPUT_STAGING-SUCCESS_BODY");
    printFlowMessage("UPDATER_FLOW_OUTPUT_LAUNCH-DESTAGER_BODY");
    const std::string start = now();
    // Despite its name, the key holds true when the client is to be started: applyUpdaterOptions
    // stores the negated --noclient flag. The value therefore goes to startClient without being
    // inverted.
    const bool startClient = config().get<bool>("app.noclient", true);
    if (!launchDestager(fs::Path(paths.stagedExecutablePath), startClient, "")) {
        // Nothing will swap the staged copy in: the suite must not stay stopped.
        VEL_LOG(ERROR, "Failed to start destager");
        return failAfterStop();
    }
    sendTelemetry("updt.dnld.destg",
                  {{"strt", start}, {"stst", "new"}, {"endt", now()}, {"uuid", updater::getUpdateCorrelationId()}});
    return UpdateStatus::UpdateStaged;
}

// Fetches signature and package, turning the manager's callbacks into a blocking call. Failures
// are reported as "updt.dnld.erro" here, while the console message and the service restart are
// left to doUpdate.
bool Updater::performDownload(const updater::NewUpdateInfo& info, const updater::backup::UpdaterPaths& paths) {
    vel::services::DownloaderConfig downloader;
    // Not the staging root itself: the manager's partial files lie in a folder of their own.
    downloader.tempFileFolder = vel::fs::normalizePath(vel::fs::joinPath(paths.stagingRootPath, "partial"), true);
    downloader.telemetryType = "quarnupdater";
    downloader.correlationIdConfigKey = updater::kCorrelationIdKey;

    const std::string uuid = updater::getUpdateCorrelationId();
    // Sends the error event and returns false, so that a failing step can report and leave with a
    // single return statement.
    const auto fail = [&](TelemetryStatus code) {
        sendTelemetry("updt.dnld.erro", {{"ecod", updater::updateErrorCode(code)},
                                         {"esev", updater::esevFromTelemetryStatus(code)},
                                         {"emsg", updater::emsgFromTelemetryStatus(code)},
                                         {"estr", updater::estrFromTelemetryStatus(code)},
                                         {"uuid", uuid}});
        return false;
    };

    // This root process writes and resumes files there: both folders must be its own first.
    // Without a trailing '/', which would make the check follow a link in the folder's place.
    for (const std::string& folder : {vel::fs::normalizePathNoTrailingSeparator(paths.stagingRootPath),
                                      vel::fs::normalizePathNoTrailingSeparator(downloader.tempFileFolder)}) {
        // The staging root comes first in the list and its "partial" subfolder second, so the
        // parent is checked before anything is done inside it. The first refusal ends the download
        // before a request is made.
        const updater::StagingResult prepared = updater::prepareStagingParent(folder);
        if (!prepared.isOk()) {
            VEL_LOG(ERROR, "Update download folder refused: {}", prepared.message);
            return fail(TelemetryStatus::FileWriteError);
        }
    }

    std::vector<vel::services::DownloadRequest> requests;
    requests.emplace_back(info.signatureUrl, std::unordered_set<vel::fs::Path>{vel::fs::Path(paths.signaturePath)},
                          updater::kSignatureExpectedSize);
    requests.emplace_back(info.downloadUrl, std::unordered_set<vel::fs::Path>{vel::fs::Path(paths.packagePath)},
                          updater::kPackageExpectedSize);
    vel::services::SharedRequestInfo shared;
    // Asks for room beyond the downloads themselves, worked out from both the staging root and the
    // install folder's parent.
    shared.additionalRequiredBytes =
            updater::getRequiredFreeSpace(vel::fs::Path(paths.stagingRootPath), vel::fs::Path(paths.installParentPath));
    shared.tempNameQualifier = versionText(info.version);

    sendTelemetry("updt.dnld.strt", {{"strt", now()},
                                     {"link", info.downloadUrl},
                                     {"tpath", paths.packagePath},
                                     {"uuid", uuid},
                                     {"upst", std::string(update::toString(info.updateType))}});

    auto done = std::make_shared<std::promise<DownloadResult>>();
    std::future<DownloadResult> finished = done->get_future();
    // The progress callback writes text that is empty while the total is unknown. The completion
    // callback fulfils the promise that the wait below depends on.
    vel::services::StreamingDownloadManager manager(
            downloader, [](long long bytes, long long total) { writeOut(progressLine(bytes, total)); },
            [done](DownloadResult result) { done->set_value(result); }, {},
            vel::foundation::WorkQueueHandle("global-compute"));
    auto started = manager.downloadFiles(std::move(requests), shared);
    // A download that did not start is reported from the returned error at once, without waiting
    // on the future.
    if (started.isError()) {
        const DownloadResult result = started.peekErrorUnchecked();
        VEL_LOG(ERROR, "Failed to start update download: {}", vel::services::toString(result));
        return fail(updater::telemetryStatusFromDLResult(result));
    }
    const DownloadResult result = finished.get();
    if (result == DownloadResult::Success || result == DownloadResult::Paused) {
        VEL_LOG(INFO, "Download succeeded");
        sendTelemetry(
                "updt.dnld.succ",
                {{"link", info.downloadUrl}, {"byte", std::to_string(manager.getBytesDownloaded())}, {"uuid", uuid}});
        return true;
    }
    VEL_LOG(ERROR, "Failed to download update package error = {}", static_cast<int32_t>(result));
    return fail(updater::telemetryStatusFromDLResult(result));
}

bool Updater::doUpdateStaging(const updater::backup::UpdaterPaths& paths) {
    VEL_LOG(DEBUG, "Do update staging");
    // Taken before staging begins, because onStagingComplete reports it as the start time in both
    // its success and its error event.
    const vel::SystemTimePoint start = processNow();
    const updater::StagingParams params{paths.packagePath, paths.signaturePath, paths.stagedPath, {}};
    updater::Stager stager;
    return onStagingComplete(stager.stageUpdate(params), paths.stagedPath, start);
}

// Tries the cheap way first: prepares the folder, looks for both files, stages them and compares
// the version. Failures here are logged but send no staging error event, because a download can
// still save the run.
bool Updater::stageKeptPackage(const updater::NewUpdateInfo& info, const updater::backup::UpdaterPaths& paths) {
    // Nothing in the folder is looked at before it is this root process's own.
    if (!updater::prepareStagingParent(vel::fs::normalizePathNoTrailingSeparator(paths.stagingRootPath)).isOk())
        return false;
    const auto isFile = [](const std::string& path) {
        // Looks at the entry itself and does not follow a link, so a symbolic link to a package is
        // not a regular file and does not count. A status that cannot be read counts as absent
        // too.
        auto status = vel::fs::symlinkStatus(vel::fs::Path(path));
        return status.isOk() && status.peekUnchecked().type == vel::fs::FileType::Regular;
    };
    // The download manager moves both files into place only once both are complete.
    if (!isFile(paths.packagePath) || !isFile(paths.signaturePath)) return false;
    VEL_LOG(INFO, "Staging the update package downloaded before, package[{}]", paths.packagePath);
    printFlowMessage("UPDATER_FLOW_OUTPUT_DOWNLOAD-SUCCESS_BODY");
    printFlowMessage("UPDATER_FLOW_OUTPUT_STAGING-PROGRESS_BODY");
    const vel::SystemTimePoint start = processNow();
    const updater::StagingParams params{paths.packagePath, paths.signaturePath, paths.stagedPath, {}};
    const updater::StagingResult result = updater::Stager().stageUpdate(params);
    if (result.isOk()) {
        const VersionInfo staged = VersionInfo::fromFile(paths.stagedPath);
        if (staged == info.version) return onStagingComplete(result, paths.stagedPath, start);
        VEL_LOG(WARN, "The update package downloaded before holds version[{}], not [{}]; downloading it again",
                versionText(staged), versionText(info.version));
    } else {
        VEL_LOG(WARN, "The update package downloaded before did not stage, code[{}], error[{}]; downloading it again",
                static_cast<int32_t>(result.code), result.message);
    }
    // Reached with a package that failed to stage or has the wrong version. Clearing the package,
    // its signature and the staged folder lets the download that follows start afresh.
    auto cleaned = updater::cleanDownloads(paths.packagePath, paths.signaturePath, paths.stagedPath);
    if (cleaned.isError()) VEL_LOG(WARN, "{}", cleaned.peekErrorUnchecked());
    return false;
}

// Turns a staging result into one telemetry event and the boolean its callers return. It prints
// nothing and cleans up nothing; on failure doUpdate does both.
bool Updater::onStagingComplete(const updater::StagingResult& result, const std::string& stagedPath,
                                vel::SystemTimePoint startTime) {
    const std::string uuid = updater::getUpdateCorrelationId();
    const std::string started = updater::formatTelemetryTimestamp(startTime);
    if (!result.isOk()) {
        const TelemetryStatus status = updater::telemStatusFromStagingResult(result.code);
        const std::string text = updater::estrFromTelemetryStatus(status);
        const std::string code = updater::updateErrorCode(status);
        VEL_LOG(ERROR, "Staging failed, code[{}], description[{}]", code, text);
        sendTelemetry("updt.stg.erro", {{"ecod", code},
                                        {"esev", "fatal"},
                                        {"emsg", updater::emsgFromTelemetryStatus(status)},
                                        {"estr", text},
                                        {"stgt", started},
                                        {"path", stagedPath},
                                        {"uuid", uuid}});
        return false;
    }
    sendTelemetry("updt.stg.succ", {{"stgt", started}, {"path", stagedPath}, {"uuid", uuid}});
    return true;
}

int exitCodeFor(UpdateStatus status) { return status == UpdateStatus::Failed ? 1 : 0; }

// The sleep is passed in, so the countdown can run without real waiting. It sleeps before each
// line, four times in all.
void exitCountdown(const std::function<void(std::chrono::milliseconds)>& sleep) {
    for (int n = 4; n >= 1; --n) {
        sleep(std::chrono::seconds(1));
        // The space in "second ]" makes that line as long as the ones with "seconds]", so it
        // covers the previous text fully after "\r".
        writeOut(n > 1 ? fmt::format("\r[Exit in {} seconds]", n) : fmt::format("\r[Exit in {} second ]", n));
    }
}

std::future<int> startUpdate() {
    auto promise = std::make_shared<std::promise<int>>();
    std::future<int> future = promise->get_future();
    vel::foundation::WorkQueueHandle("global-io")
            .push(vel::foundation::WrappedTask<void()>(
                    [promise] {
                        const auto sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
                        UpdateStatus status = UpdateStatus::Failed;
                        {
                            // The inner scope destroys the updater before the session's stop event
                            // is sent and before the countdown starts.
                            Updater run;
                            status = run.doUpdate();
                        }
                        logTelemetry(vel::foundation::TelemetryEvent("boot.sess.stop").setParam("app", kAppName));
                        // A staged update skips the countdown and ends after the one second below.
                        // Other outcomes take about five seconds, which leaves time to read the
                        // last message.
                        if (status != UpdateStatus::UpdateStaged) exitCountdown(sleep);
                        sleep(std::chrono::seconds(1));
                        // Comes last because app_main waits on this future and starts tearing down
                        // the services once it is ready.
                        promise->set_value(exitCodeFor(status));
                    },
                    {__FILE__, "startUpdate", __LINE__}));
    return future;
}

}  // namespace vel::apps::quarnupdater
