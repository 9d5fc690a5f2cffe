/*
 * Drives one attempt through a short-lived Attempt object, whose members carry the URLs, archive
 * directory, content manifest and disc details from the source readers to the download and the
 * finishing steps. The source is the network or a disc; both fill the same members, so run() is
 * one sequence from there on. Helpers that may end the attempt return an empty optional to go on,
 * or the result to hand back at once. Each ending goes through paused(), canceled(), failed() or
 * the last lines of run(), which add clocks and metrics. Commands are polled between steps;
 * progress and warnings go out through the monitor.
 */
#include <vel/components/contentInstall/flow/RunModifyContentFlowSteps.h>

#include <vel/components/contentInstall/flow/SetQuarnAccessKeys.h>
#include <vel/components/contentInstall/steps/Download.h>
#include <vel/components/contentInstall/steps/FilterArchiveFiles.h>
#include <vel/components/contentInstall/steps/Finalize.h>
#include <vel/components/contentInstall/steps/GetArchiveInfo.h>
#include <vel/components/contentInstall/steps/GetChangedEula.h>
#include <vel/components/contentInstall/steps/GetContentManifest.h>
#include <vel/components/contentInstall/steps/GetDownloadUrl.h>
#include <vel/components/contentInstall/steps/InstallFolders.h>
#include <vel/components/contentInstall/steps/LoadInstallManifest.h>
#include <vel/components/contentInstall/steps/PrepareDependencySpace.h>
#include <vel/components/contentInstall/steps/RemoveOrphanedFiles.h>
#include <vel/components/contentInstall/steps/SetFilePermissions.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <quarn/stdc/Stopwatch.h>

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace vel::components::contentInstall {

namespace {

using vel::domain::model::ModifyType;
using vel::services::downloader::DownloadArchiveFile;

// Gives the fallback when there is no ConfigSystem, so the flow can run without one.
bool configFlag(const char* key, bool fallback) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<bool>(key, fallback, false) : fallback;
}

// Switches on the number behind the directory error. A type without a case of its own, 3 among
// them, becomes CreateFolderError.
uint32_t codeForCreateError(vel::foundation::directory::CreateErrorType type) {
    switch (static_cast<int32_t>(type)) {
    case 1: return static_cast<uint32_t>(DownloadErrorCode::PermissionFailure);
    case 2: return static_cast<uint32_t>(DownloadErrorCode::IOCorruption);
    case 4: return static_cast<uint32_t>(DownloadErrorCode::DeviceNotFound);
    case 5: return static_cast<uint32_t>(DownloadErrorCode::DiskFull);
    case 6: return static_cast<uint32_t>(DownloadErrorCode::ReadOnlyFileSystem);
    default: return static_cast<uint32_t>(DownloadErrorCode::CreateFolderError);
    }
}

// Sets category, code and message only; failed() adds the step, progress, CDN, metrics and command
// when the error ends the attempt.
ModifyContentFlowError downloadError(DownloadErrorCode code, std::string message) {
    ModifyContentFlowError error;
    error.category = InstallFlowErrorCategory::Download;
    error.errorCode = static_cast<uint32_t>(code);
    error.message = std::move(message);
    return error;
}

// The part after "_" of a locale such as en_GB; "US" without one.
std::string regionOf(const std::string& locale) {
    // "en_GB" gives "GB". A third part is cut off: in "zh_Hans_CN" the separators stand at 2 and
    // 7, so the 4 characters from 3 on are taken, "Hans". A locale that ends in its only "_" gives
    // an empty string, not "US".
    const size_t split = locale.find('_');
    if (split == std::string::npos) return "US";
    const size_t end = locale.find('_', split + 1);
    return locale.substr(split + 1, end == std::string::npos ? std::string::npos : end - split - 1);
}

// One attempt's state and its three ways of ending.
class Attempt {
public:
    // Keeps references, no copies, so all four arguments must outlive the object.
    Attempt(const ModifyContentFlowParams& params, const vel::domain::model::auth::AccessToken& token,
            ModifyContentControl& control, ModifyContentMonitor& monitor)
        : mParams(params), mToken(token), mControl(control), mMonitor(monitor) {}

    // Nothing resets the clocks, flags or metrics at the start, so each attempt needs a new
    // object.
    ModifyContentFlowResult run();

private:
    // Serves the paused, cancelled and finished types alike, because each has FlowOutcomeFields as
    // its base.
    template <class Outcome>
    Outcome outcome() {
        // Must come before mMetrics is copied below, or the outcome would carry old clock values.
        writeClocks();
        // One reading, so that the step and the fraction agree.
        const auto progress = mMonitor.getProgress();
        Outcome ended;
        // Assigns the base part alone, with the values in the order its fields are declared. What
        // the derived type adds keeps its default until the caller fills it.
        static_cast<FlowOutcomeFields&>(ended) = FlowOutcomeFields{
                mMetrics, progress.step, mCdn, static_cast<float>(progress.fraction()), mIsKvp, mIsInPlaceUpdate};
        return ended;
    }

    // Reached by a pause command, by a downloader that ended as paused, or by a cancelled
    // dependency installation, the one caller that passes true.
    ModifyContentFlowResult paused(bool dependencyInstallCanceled = false) {
        auto ended = outcome<ModifyContentFlowPaused>();
        // Tells a pause nobody commanded, as after a cancelled dependency installation, from a
        // commanded one. The command is read now, not when the step stopped.
        ended.stoppedWithoutPauseCommand = mControl.getCommand() != AsyncCommand::PAUSE;
        ended.dependencyInstallCanceled = dependencyInstallCanceled;
        return vel::makeOk(ModifyContentFlowOutcome(std::move(ended)));
    }

    // The cleanup runs before outcome() reads the monitor it was given, so the reported step is
    // the one standing after the cleanup. Its third argument is true for an Install alone.
    ModifyContentFlowResult canceled() {
        writeClocks();
        cleanupOnCancel(mParams.installDataPath, mParams.installPath, mParams.modifyType == ModifyType::Install,
                        mMonitor);
        return vel::makeOk(ModifyContentFlowOutcome(outcome<ModifyContentFlowCanceled>()));
    }

    // Completes an error from any step. Step, progress and CDN are overwritten with the attempt's
    // own values, so a step need not fill them.
    ModifyContentFlowResult failed(ModifyContentFlowError error) {
        const auto progress = mMonitor.getProgress();
        error.step = progress.step;
        error.progress = static_cast<float>(progress.fraction());
        error.cdn = mCdn;
        writeClocks();
        // Added, not assigned: a download error arrives with the metrics gathered while it ran.
        // run() has not put those into mMetrics at that point, so nothing is counted twice.
        error.metrics += mMetrics;
        error.command = mControl.getCommand();
        error.extraContext = fmt::format("{} installPath=[{}]", error.extraContext, mParams.installPath);
        error.isInPlaceUpdate = mIsInPlaceUpdate;
        return vel::makeError(std::move(error));
    }

    // Asked between steps because several of them are not given the control and cannot notice a
    // pause themselves.
    bool pauseCommanded() const { return mControl.getCommand() == AsyncCommand::PAUSE; }

    // The clocks as they stand, running or not.
    void writeClocks() {
        // Assigned, not added, so calling this more than once, as canceled() does through
        // outcome(), still counts each clock once.
        mMetrics.clocks.prepareTime = mPrepareTime.GetElapsedTimeFloat();
        mMetrics.clocks.downloadPhaseTime = mDownloadPhaseTime.GetElapsedTimeFloat();
        mMetrics.clocks.finalizeTime = mFinalizeTime.GetElapsedTimeFloat();
    }

    // True when the downloader ended without an error, whatever its outcome; false sends run() on
    // to the full sequence.
    bool cancelRunFromCache();
    std::optional<ModifyContentFlowResult> prepareFolders();
    std::optional<ModifyContentFlowResult> readNetworkSource(bool knownVersionPatching);
    std::optional<ModifyContentFlowResult> readDiscSource();

    const ModifyContentFlowParams& mParams;
    const vel::domain::model::auth::AccessToken& mToken;
    ModifyContentControl& mControl;
    ModifyContentMonitor& mMonitor;

    // Gains the download step's metrics once that step returns without an error; the clocks are
    // written in at the ending.
    vel::domain::model::InstallMetrics mMetrics;
    Quarn::StdC::Stopwatch mPrepareTime{Quarn::StdC::Stopwatch::kUnitsSeconds};
    Quarn::StdC::Stopwatch mDownloadPhaseTime{Quarn::StdC::Stopwatch::kUnitsSeconds};
    Quarn::StdC::Stopwatch mFinalizeTime{Quarn::StdC::Stopwatch::kUnitsSeconds};
    // Stays Unspecified until the URL query has answered, and for the whole of a disc install.
    DownloadCdn mCdn = DownloadCdn::Unspecified;
    // This and mIsInPlaceUpdate are taken from the download step's result, so endings before that
    // step report false.
    bool mIsKvp = false;
    bool mIsInPlaceUpdate = false;

    DownloadUrlInfo mUrlInfo;
    vel::archive::ZipDirectoryResult mDirectory;
    vel::domain::model::content::ContentManifest mManifest;
    // Filled for a disc only. On a network install its zeros reach the downloader as disc size and
    // disc numbers.
    DiskFileInfo mDisk;
};

// The downloader removes what it had downloaded when it sees CANCEL; for that it needs the
// archive's directory, which only the cache can give now.
bool Attempt::cancelRunFromCache() {
    auto directory = GetArchiveInfo::RunFromCache(mParams.installDataPath, mMonitor);
    if (directory.isError()) return false;
    Download::Params params;
    auto& downloader = params.downloaderParams;
    downloader.archiveEntries = std::move(directory.peekUnchecked().entries);
    downloader.archiveFiles.reserve(downloader.archiveEntries.size());
    for (size_t i = 0; i < downloader.archiveEntries.size(); ++i) {
        DownloadArchiveFile file;
        // The position in archiveEntries, which ties the two lists together: neither may be
        // reordered on its own.
        file.index = i;
        // No filter has run here, so every entry is passed on as one that may have been
        // downloaded.
        file.downloadCandidate = true;
        file.allowPatch = true;
        downloader.archiveFiles.push_back(file);
    }
    downloader.installFolder = mParams.installPath;
    downloader.journalFolder = mParams.installDataPath;
    downloader.jobKind = static_cast<uint32_t>(mParams.modifyType);
    return Download::Run(params, mControl, mMonitor).isOk();
}

std::optional<ModifyContentFlowResult> Attempt::prepareFolders() {
    // Volume details are optional; without them the device check is skipped and the folder
    // creation has to find the fault.
    if (mParams.volumeInfo) {
        auto missing = mParams.volumeInfo->isDeviceMissing();
        if (missing.isError()) {
            auto error = downloadError(DownloadErrorCode::DeviceNotFound,
                                       fmt::format("Could not create folder=[{}]", mParams.installPath));
            error.externalCode = vel::PlatformUtils::getDefaultFileErrorCode();
            error.extraContext =
                    fmt::format("installPath=[{}]. Error[{}]", mParams.installPath, missing.peekErrorUnchecked());
            return failed(std::move(error));
        }
    }
    // Has to precede the source readers, which name the data folder as the place for the archive
    // directory's cache.
    auto created = createInstallFolders(mParams.installDataPath, mParams.installPath);
    if (created.isError()) {
        const auto& io = created.peekErrorUnchecked();
        ModifyContentFlowError error;
        error.category = InstallFlowErrorCategory::Download;
        error.message = fmt::format("Downloader could not create folder=[{}] errorCode=[{}] errorType=[{}]", io.path,
                                    io.code, static_cast<int32_t>(io.type));
        // The flow's code is mapped from the error type, while io.code travels unmapped in
        // externalCode.
        error.errorCode = codeForCreateError(io.type);
        error.externalCode = io.code;
        error.isExternal = true;
        error.extraContext = io.path + " " + io.message;
        return failed(std::move(error));
    }
    return std::nullopt;
}

std::optional<ModifyContentFlowResult> Attempt::readNetworkSource(bool knownVersionPatching) {
    GetDownloadUrl::Params urlParams;
    urlParams.offerId = mParams.offerId;
    urlParams.authToken = mToken.get();
    urlParams.buildId = mParams.buildIdentifierOverride;
    urlParams.preferredLanguage = mParams.locale;
    urlParams.patchFromVersion = mParams.installedVersion;
    urlParams.overrideDownloadPath = mParams.downloadPath;
    urlParams.overrideDownloadSyncPackagePath = mParams.downloadSyncPackagePath;
    urlParams.overrideKvpPatchPlanUrl = mParams.kvpPatchPlanUrl;
    urlParams.overrideKvpPatchStreamUrl = mParams.kvpPatchStreamUrl;
    urlParams.overrideKvpPatchStreamLocaleUrl = mParams.kvpPatchStreamLocaleUrl;
    urlParams.operation = mParams.modifyType;
    urlParams.preferredCdn = mParams.preferredCdn;
    urlParams.forceNullFileSizeVAZQuery = mParams.forceNullFileSizeVAZQuery;
    urlParams.knownVersionPatching = knownVersionPatching;
    // A cancel that found no usable cache still comes through here; it is allowed 0 query attempts
    // instead of 3.
    urlParams.maxQueryAttempts = mControl.getCommand() == AsyncCommand::CANCEL ? 0 : 3;
    urlParams.initialRetryWaitMs = 1000;
    auto url = GetDownloadUrl::Run(urlParams, mMonitor, mControl);
    // Asked before the error, so a query that fails while a pause stands ends the attempt as
    // paused, not failed.
    if (pauseCommanded()) return paused();
    if (url.isError()) return failed(url.unwrapErrorUnchecked());
    mUrlInfo = url.unwrapUnchecked();
    mCdn = mUrlInfo.cdn;
    // Only the first 23 characters of the URL are logged; a shorter one appears whole.
    VEL_LOG(INFO, "We'd like to use cdn=[{}], server selected CDN=[{}] url=[{}...]", toString(mParams.preferredCdn),
            toString(mUrlInfo.cdn), mUrlInfo.url.substr(0, 23));

    GetArchiveInfo::Params archiveParams;
    archiveParams.source = mUrlInfo.url;
    archiveParams.archiveSize = mUrlInfo.archiveSize;
    // A zip keeps its central directory at the end, so the tail is asked for and not the whole
    // archive.
    archiveParams.tailLength = 16384;
    // The same folder RunFromCache is given, when a later attempt cancels or goes on with another
    // disc.
    archiveParams.cacheFolder = mParams.installDataPath;
    archiveParams.writeCache = true;
    archiveParams.stagedFolder = mParams.installPath;
    auto directory = GetArchiveInfo::Run(archiveParams, mMonitor);
    // Here the error comes first: a failed directory read ends the attempt as failed even under a
    // pause command.
    if (directory.isError()) return failed(directory.unwrapErrorUnchecked());
    if (pauseCommanded()) return paused();
    mDirectory = directory.unwrapUnchecked();

    auto manifest = GetContentManifest::Run({mDirectory.entries, mUrlInfo.url, false}, mMonitor, mControl);
    if (pauseCommanded()) return paused();
    if (manifest.isError()) return failed(manifest.unwrapErrorUnchecked());
    mManifest = manifest.unwrapUnchecked();
    return std::nullopt;
}

std::optional<ModifyContentFlowResult> Attempt::readDiscSource() {
    const std::string& archivePath = mParams.contentLocation;
    vel::Result<vel::archive::ZipDirectoryResult, ModifyContentFlowError> directory;
    // Disc numbers count from 0. The first disc reads the directory and asks for it to be cached;
    // a later disc depends on that cache and fails without it.
    if (mParams.currentDiskNo == 0) {
        GetArchiveInfo::Params archiveParams;
        archiveParams.source = archivePath;
        std::error_code sizeError;
        const auto size = std::filesystem::file_size(archivePath, sizeError);
        // On failure file_size returns the largest value of its type, not 0, so the error has to
        // be turned into 0 here.
        archiveParams.archiveSize = sizeError ? 0 : size;
        // A ".cd" file holds the directory alone: read it whole.
        archiveParams.directoryOnly = std::filesystem::path(archivePath).extension() == ".cd";
        // A ".cd" file of 50000 bytes gets a tail of 50000; any other archive gets 16384.
        archiveParams.tailLength = archiveParams.directoryOnly ? archiveParams.archiveSize : 16384;
        archiveParams.cacheFolder = mParams.installDataPath;
        archiveParams.writeCache = true;
        directory = GetArchiveInfo::Run(archiveParams, mMonitor);
    } else {
        directory = GetArchiveInfo::RunFromCache(mParams.installDataPath, mMonitor);
    }
    if (directory.isError()) return failed(directory.unwrapErrorUnchecked());
    if (pauseCommanded()) return paused();
    mDirectory = directory.unwrapUnchecked();

    // Needs the directory first: its maxDiskNumber decides which disc carries the ".zip" name.
    auto disk = readDiskFileInfoForDiskNo(archivePath, mParams.currentDiskNo, mDirectory.maxDiskNumber);
    if (!disk) {
        const std::string message =
                fmt::format("Could not find disk info for currentDiskNo = {}", mParams.currentDiskNo);
        // A missing file on disc 0 fails as a read error. On a later disc it is taken as the wrong
        // disc, and the error data carries the number that is wanted.
        if (mParams.currentDiskNo == 0) return failed(prepareError(PrepareErrorCode::DiskReadError, message));
        auto error = downloadError(DownloadErrorCode::WrongDiskInserted, message);
        error.errorData.value =
                vel::domain::messages::content::ModifyContentErrorData::WrongDiskInserted{mParams.currentDiskNo};
        return failed(std::move(error));
    }
    mDisk = std::move(*disk);
    // Starts from an empty set and fills the URL alone, so a disc has no sync URL and run() skips
    // the sync directory.
    mUrlInfo = DownloadUrlInfo{};
    mUrlInfo.url = mDisk.filePath;

    const bool later = mParams.currentDiskNo != 0;
    // The first disc takes the manifest from its archive file; later discs take it from the
    // install folder, and the last argument marks that case.
    auto manifest = GetContentManifest::Run({mDirectory.entries, later ? mParams.installPath : mDisk.filePath, later},
                                            mMonitor, mControl);
    if (pauseCommanded()) return paused();
    if (manifest.isError()) return failed(manifest.unwrapErrorUnchecked());
    mManifest = manifest.unwrapUnchecked();
    return std::nullopt;
}

ModifyContentFlowResult Attempt::run() {
    const bool isUpdate = mParams.modifyType == ModifyType::Update;
    const std::string& cacheFolder = mParams.installDataPath;

    if (mControl.getCommand() == AsyncCommand::PAUSE) return paused();
    // Ends here only if the cached route works. Otherwise the CANCEL still stands and the normal
    // steps run until the downloader is given it.
    if (mControl.getCommand() == AsyncCommand::CANCEL && cancelRunFromCache()) return canceled();

    mPrepareTime.Start();
    // A cancel creates no folders.
    if (mControl.getCommand() != AsyncCommand::CANCEL) {
        if (auto ended = prepareFolders()) return std::move(*ended);
    }

    int32_t inPlaceMode = mParams.updateMethodOverride;
    // A nonzero override wins over the flag: 2 stays 2. With 0, the flag decides: on keeps 0, off
    // gives 1.
    if (inPlaceMode == 0) inPlaceMode = configFlag("flags.installInplaceUpdates", true) ? 0 : 1;

    if (auto space = prepareDependencySpace(cacheFolder, 0, mMonitor); space.isError()) {
        return failed(space.unwrapErrorUnchecked());
    }
    const bool knownVersionPatching = configFlag("flags.installKnownVersionPatching", true);

    // Both readers leave mDirectory, mManifest and mUrlInfo filled, and everything below relies on
    // that.
    if (auto ended = mParams.isItd ? readDiscSource() : readNetworkSource(knownVersionPatching)) {
        return std::move(*ended);
    }

    LoadInstallManifest::FileSet previousFiles;
    LoadInstallManifest::Params manifestParams{mParams.offerId, 0, mParams.installPath, mManifest.installManifestPath,
                                               cacheFolder};
    // Loaded before the download, which may replace the installed version's manifest; afterwards
    // the old file list could no longer be read.
    if (isUpdate) {
        auto loaded = LoadInstallManifest::Run(manifestParams, mMonitor);
        if (loaded.isError()) {
            // A warning only. previousFiles stays empty, and that makes the orphan step further
            // down skip itself, so nothing is removed without a known old list.
            mMonitor.recordWarning(loaded.peekErrorUnchecked());
        } else {
            previousFiles = loaded.unwrapUnchecked();
        }
    }

    auto filtered = FilterArchiveFiles::Run(
            {mDirectory, mManifest, mParams.locale, isUpdate, mManifest.enableDifferentialUpdate}, mMonitor);
    if (filtered.isError()) return failed(filtered.unwrapErrorUnchecked());
    if (pauseCommanded()) return paused();
    // Its language, not the requested locale, goes to the downloader, the touch-up, the access
    // keys and the EULA check.
    auto filter = filtered.unwrapUnchecked();

    vel::archive::ZipDirectoryResult syncDirectory;
    // The sync directory is read only for an update with a sync URL, and not when a patch plan
    // will be used. With a plan URL present, patching on skips it and patching off reads it.
    if (isUpdate && !mUrlInfo.syncUrl.empty() && !(knownVersionPatching && !mUrlInfo.planUrl.empty())) {
        auto sync =
                GetArchiveInfo::Run({mUrlInfo.syncUrl, mUrlInfo.syncArchiveSize, 16384, cacheFolder, false}, mMonitor);
        if (sync.isError()) {
            mMonitor.recordWarning(sync.peekErrorUnchecked());
            // The update goes on without sync. The URL is cleared because the downloader would
            // otherwise get it without the entries that belong to it.
            mUrlInfo.syncUrl.clear();
        } else {
            syncDirectory = sync.unwrapUnchecked();
        }
        if (pauseCommanded()) return paused();
    }

    mPrepareTime.Stop();
    mDownloadPhaseTime.Start();

    Download::Params downloadParams;
    auto& downloader = downloadParams.downloaderParams;
    // Copied, not moved: SetFilePermissions needs mDirectory.entries after the download. The sync
    // entries and the filtered files have no later use and are moved.
    downloader.archiveEntries = mDirectory.entries;
    downloader.syncFiles = std::move(syncDirectory.entries);
    downloader.deleteList = mManifest.deleteFiles;
    downloader.archiveFiles = std::move(filter.files);
    downloader.installFolder = mParams.installPath;
    downloader.journalFolder = cacheFolder;
    downloader.jobKind = static_cast<uint32_t>(mParams.modifyType);
    downloader.currentDiskSize = static_cast<int64_t>(mDisk.fileSize);
    downloader.currentDiskNum = static_cast<int8_t>(mDisk.diskNo);
    downloader.maxDiskNum = static_cast<int8_t>(mDisk.lastDiskNo);
    downloader.volumeInfo = mParams.volumeInfo;
    downloader.knownVersionPatching = knownVersionPatching;
    downloader.updateMethodPreference = inPlaceMode;
    downloader.kppFileSize = static_cast<int64_t>(mUrlInfo.planArchiveSize);
    downloader.kpsFileSize = static_cast<int64_t>(mUrlInfo.baseStreamArchiveSize);
    downloader.kpsLocaleFileSize = static_cast<int64_t>(mUrlInfo.languageStreamArchiveSize);
    downloader.locale = filter.language;
    downloader.expectedFromVersion = mParams.installedVersion;
    downloader.expectedToVersion = mParams.serverVersion;
    // The manifest holds one list for the downloader, so no second list asks for a normal pass.
    downloader.normalPassAfterPatchPlan = false;
    // Copied this late because a failed sync read may have cleared syncUrl.
    downloadParams.urlInfo = mUrlInfo;
    auto downloaded = Download::Run(downloadParams, mControl, mMonitor);
    if (downloaded.isError()) return failed(downloaded.unwrapErrorUnchecked());
    const auto& download = downloaded.peekUnchecked();
    // Taken before the switch, so that cancelled and paused outcomes carry the flags and metrics
    // too.
    mIsKvp = download.isRunningKvp;
    mIsInPlaceUpdate = download.isInPlaceUpdate;
    mMetrics += download.metrics;
    switch (download.outcome) {
    case Download::DownloadOutcome::Canceled: return canceled();
    case Download::DownloadOutcome::Paused: return paused();
    case Download::DownloadOutcome::Completed: break;
    }

    // After a completed download run() no longer checks for a pause; an error or a cancelled
    // dependency installation can still end it early.
    mDownloadPhaseTime.Stop();
    mFinalizeTime.Start();

    if (auto space = prepareDependencySpace(cacheFolder, 1, mMonitor); space.isError()) {
        return failed(space.unwrapErrorUnchecked());
    }
    // Works from the whole archive directory, not from the filtered files, through a pointer that
    // must stay valid during the call.
    if (auto permissions = SetFilePermissions::Run({mParams.installPath, &mDirectory.entries}, mMonitor);
        permissions.isError()) {
        return failed(permissions.unwrapErrorUnchecked());
    }

    // Only an update whose old list was loaded gets here with entries.
    if (!previousFiles.empty()) {
        // The same parameters as before the download, now marked as post-install, so the second
        // list describes the new version.
        manifestParams.isPostInstall = 1;
        auto current = LoadInstallManifest::Run(manifestParams, mMonitor);
        if (current.isError()) {
            mMonitor.recordWarning(current.peekErrorUnchecked());
        } else {
            const auto currentFiles = current.unwrapUnchecked();
            // Runs only with both lists at hand. A failure is recorded as a warning, since
            // leftover files do not make the new version unusable for the flow.
            auto removed = RemoveOrphanedFiles::Run({mParams.installPath, &previousFiles, &currentFiles}, mMonitor);
            if (removed.isError()) mMonitor.recordWarning(removed.peekErrorUnchecked());
        }
    }

    if (!mManifest.touchupExecutable.filePath.empty()) {
        finalize::Params finalizeParams;
        finalizeParams.installFolder = mParams.installPath;
        finalizeParams.locale = filter.language;
        finalizeParams.installerPath = mParams.installerPath;
        finalizeParams.modifyType = mParams.modifyType;
        finalizeParams.touchupArgument = mParams.touchupArgument;
        finalizeParams.touchupExecutable = mManifest.touchupExecutable;
        finalizeParams.userName = mParams.clientUserName;
        auto finalized = finalize::run(finalizeParams, mMonitor);
        if (finalized.isError()) {
            auto error = finalized.unwrapErrorUnchecked();
            // 1602 is treated as the user's own cancel of the dependency: the attempt ends as
            // paused, so it can be taken up again. Other touch-up errors are fatal.
            if (error.touchupError.dependencyNsRun == 1602) {
                VEL_LOG(INFO, "Pause the install flow because user cancelled installation of the dependency [{}]",
                        error.touchupError.dependencyPath);
                return paused(true);
            }
            return failed(std::move(error));
        }
    } else if (mParams.dlcSubPath.empty()) {
        // A base game without a touch-up is registered all the same: the install checks keyed by
        // its bundle identifier find it through the registration alone.
        finalize::registerBundleFolder(mParams.installPath);
    }

    if (auto keys = SetQuarnAccessKeys::Run({mParams.softwareId, mParams.dipManifestRelativePath, filter.language},
                                            mMonitor);
        keys.isError()) {
        return failed(keys.unwrapErrorUnchecked());
    }

    // Stays true for anything but an update, and for an update whose check failed; only a
    // successful check can turn it false.
    bool hasPendingEula = true;
    if (isUpdate) {
        // The check takes a region, not a locale: a language of "en_GB" asks for "GB".
        auto eula = GetChangedEula::Run({mParams.bundleOfferId, mParams.installedVersion, regionOf(filter.language)},
                                        mMonitor);
        if (eula.isError()) {
            VEL_LOG(WARN, "GetChangedEula failed for [{}], error=[{}]", mParams.bundleOfferId,
                    toString(eula.peekErrorUnchecked()));
        } else {
            hasPendingEula = eula.peekUnchecked().hasPendingEula;
        }
    }

    std::string version = mParams.serverVersion;
    if (mManifest.useGameVersionFromManifest) {
        const auto& v = mManifest.version;
        version = fmt::format("{}.{}.{}.{}", v.major, v.minor, v.build, v.rev);
    }

    mFinalizeTime.Stop();
    writeClocks();
    // A finished attempt shares the cancel's cleanup, but passes false even for an Install, unlike
    // canceled().
    cleanupOnCancel(cacheFolder, mParams.installPath, false, mMonitor);

    auto finished = outcome<ModifyContentFlowFinished>();
    // outcome() put in the fraction of the last step reported, which need not be 1, so it is
    // overwritten.
    finished.progress = 1.0f;
    finished.version = std::move(version);
    finished.hasPendingEula = hasPendingEula;
    return vel::makeOk(ModifyContentFlowOutcome(std::move(finished)));
}

}  // namespace

std::optional<DiskFileInfo> readDiskFileInfoForDiskNo(const std::string& archivePath, const uint32_t diskNo,
                                                      const uint16_t lastDiskNo) {
    std::filesystem::path file(archivePath);
    // With lastDiskNo 2, "game.zip" becomes "game.z01" for disc 0, "game.z02" for disc 1 and
    // "game.zip" for disc 2. A single-disc archive has 0 for both and keeps ".zip".
    file.replace_extension(diskNo == lastDiskNo ? std::string(".zip") : fmt::format(".z{:02d}", diskNo + 1));
    std::error_code error;
    const bool isFile = std::filesystem::is_regular_file(file, error);
    const auto size = isFile ? std::filesystem::file_size(file, error) : 0;
    // The error_code overloads do not throw, so this one test covers a missing file, a folder of
    // that name and a size that could not be read.
    if (!isFile || error) {
        VEL_LOG(ERROR, "Failed to find file [{}] on disk[{}]", file.string(), diskNo);
        return std::nullopt;
    }
    VEL_LOG(INFO, "Verified that disk[{}] has file=[{}]", diskNo, file.string());
    return DiskFileInfo{size, static_cast<uint8_t>(diskNo), static_cast<uint8_t>(lastDiskNo), file.string()};
}

ModifyContentFlowResult RunModifyContentFlowSteps(const ModifyContentFlowParams& params,
                                                  const vel::domain::model::auth::AccessToken& token,
                                                  ModifyContentControl& control, ModifyContentMonitor& monitor) {
    // The temporary lives for this call only, so its references stay valid and a resumed flow
    // starts again from the first step.
    return Attempt(params, token, control, monitor).run();
}

}  // namespace vel::components::contentInstall
