/*
 * Keeps the update being aimed at together with its staging paths, and finds a copy that an
 * earlier attempt already staged. A new version or a failure makes the paths stale; generating
 * fresh ones or resuming a found copy makes them current again. findStaged picks the newest
 * matching folder by its name and then checks what is really inside it. The volume helpers decide
 * how much free space a download must leave.
 */
#include <vel/services/updater/UpdateTarget.h>

#include <vel/config/DeveloperMode.h>
#include <vel/domain/model/installJobs/ClientFolderNames.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/file/DiskSpace.h>
#include <vel/foundation/file/PathUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>
#include <vel/services/updater/cleanup/OldClientCleanup.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <system_error>

namespace vel::services::updater {

namespace {

using vel::domain::paths::update::StagingPaths;
using vel::foundation::file::VersionInfo;

std::string versionText(const VersionInfo& v) { return fmt::format("{}.{}.{}.{}", v.major, v.minor, v.build, v.rev); }

// Once per process for each reason.
void sendFindStagedDiagnostic(const std::string& reason, const VersionInfo& target, const nlohmann::json& extra = {}) {
    static std::mutex sMutex;
    static std::set<std::string> sSent;
    {
        std::lock_guard lock(sMutex);
        // The reason alone is the key, so the same reason for a second target version is not sent
        // again. The lock ends before the event is built and sent.
        if (!sSent.insert(reason).second) return;
    }
    vel::foundation::TelemetryEvent event("updt.dbg.diag");
    // The default argument is a null value, not an object, and adds no parameters.
    if (extra.is_object()) {
        for (const auto& [key, value] : extra.items()) event.setParam(key, value);
    }
    event.setParam("act", std::string("find_staged"));
    event.setParam("estr", reason);
    event.setParam("tvers", versionText(target));
    if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

}  // namespace

// The paths start out stale under the default folder name, so generatePathsForFreshUpdateAttempt
// or resumeStagedUpdate has to run before stagingPaths() can be read without a warning.
UpdateTarget::UpdateTarget(const bgs::Config& config)
    : mStagingPaths{config.mStagingParentPath, vel::domain::paths::update::kDefaultStagingFolderName} {}

void UpdateTarget::setUpdateInfo(const NewUpdateInfo& info) {
    // Paths that are already stale stay so without a second log line. The record itself is
    // replaced below even when the version is the same, because its other fields may differ.
    if (!mAreStagingPathsStale && !(info.version == updateInfo.version)) {
        VEL_LOG(VERBOSE, "New update discovered, old paths now stale. oldVersion[{}], newVersion[{}], folderName[{}]",
                versionText(updateInfo.version), versionText(info.version), mStagingPaths.folderName);
        mAreStagingPathsStale = true;
    }
    updateInfo = info;
}

// Ends in one of two states: a folder name made from the version with current paths, or the
// default name with stale paths. The staging parent stays as it is in both.
void UpdateTarget::generatePathsForFreshUpdateAttempt() {
    if (updateInfo.isValid()) {
        mStagingPaths.folderName = vel::domain::model::makeStagingFolderName(updateInfo.version);
        VEL_LOG(VERBOSE, "New staging paths generated, targetVersion[{}], folderName[{}]",
                versionText(updateInfo.version), mStagingPaths.folderName);
        mAreStagingPathsStale = false;
        return;
    }
    VEL_ASSERT_UNCONDITIONAL(Warning, "Trying to generate target paths without valid update info");
    mStagingPaths.folderName = vel::domain::paths::update::kDefaultStagingFolderName;
    VEL_LOG(WARN, "Update info not valid, marking paths stale and resetting to old default folderName[{}]",
            mStagingPaths.folderName);
    mAreStagingPathsStale = true;
}

// Takes over the paths of a copy that findStaged returned, so that later steps work on that folder
// instead of a new one.
void UpdateTarget::resumeStagedUpdate(const StagingPaths& paths) {
    VEL_LOG(VERBOSE, "Resuming staged update from folder[{}]", paths.folderName);
    mStagingPaths = paths;
    mAreStagingPathsStale = false;
}

void UpdateTarget::markPathsAsStale(std::string_view reason) {
    VEL_LOG(VERBOSE, "Marking staging paths as stale, reason[{}], folderName[{}]", reason, mStagingPaths.folderName);
    mAreStagingPathsStale = true;
}

// Returns a reference to the member, so a later generate or resume changes what the holder of the
// reference sees. Copy the strings if they must outlast the target's lock.
const StagingPaths& UpdateTarget::stagingPaths() const {
    VEL_ASSERT(Warning, !mAreStagingPathsStale, "not mAreStagingPathsStale");
    return mStagingPaths;
}

// Works in two stages. The walk chooses one candidate by folder name alone; then its content, the
// context and the active-folder check can each reject it. If the newest copy is rejected, an older
// copy of the same version is not tried.
std::optional<StagingPaths> findStaged(const VersionInfo& targetVersion, const bgs::Config& config) {
    VEL_ASSERT(Fatal, !(targetVersion == VersionInfo{}), "targetVersion.isValid()");
    VEL_ASSERT(Fatal, !config.mStagingParentPath.empty(), "not config.mStagingParentPath.empty()");

    std::string candidate;
    // Starts below zero so that a folder with timestamp 0 can still be chosen.
    int64_t bestTime = -1;
    auto walked = vel::fs::forEachDirectoryEntry(
            config.mStagingParentPath,
            [&](const vel::fs::DirectoryEntryView& view) -> vel::Result<vel::ItrCtrl, std::string> {
                std::error_code ec;
                // Reads the entry itself without following links, so a link that points to a
                // directory is skipped. An entry whose status cannot be read is skipped too and
                // does not end the walk.
                const auto status = view.entry().symlink_status(ec);
                if (ec || std::filesystem::is_symlink(status) || !std::filesystem::is_directory(status)) {
                    return vel::makeOk(vel::ItrCtrl::Continue);
                }
                auto parsed = vel::domain::model::parseStagingFolderName(view.entry().path().filename().string());
                // Of two folders of the target version with timestamps 100 and 250, the second
                // wins in whichever order the walk meets them. With equal timestamps the first one
                // met stays.
                if (parsed.isOk() && parsed.peekUnchecked().version == targetVersion &&
                    parsed.peekUnchecked().timestamp > bestTime) {
                    bestTime = parsed.peekUnchecked().timestamp;
                    candidate = view.path();
                }
                return vel::makeOk(vel::ItrCtrl::Continue);
            });
    if (walked.isError()) {
        sendFindStagedDiagnostic("IterateFailed", targetVersion);
        VEL_LOG(WARN, "Failed to iterate path[{}], error[{}]", config.mStagingParentPath, walked.peekErrorUnchecked());
        return std::nullopt;
    }
    if (candidate.empty()) {
        sendFindStagedDiagnostic("NoStagedContent", targetVersion);
        VEL_LOG(WARN, "No staged copies of version[{}] found", versionText(targetVersion));
        return std::nullopt;
    }
    // Trimmed before the split, so that the last component is the folder name and the rest is the
    // staging parent.
    const std::string trimmed = vel::fs::normalizePathNoTrailingSeparator(candidate);
    const vel::fs::Path candidatePath(trimmed);
    const StagingPaths paths{candidatePath.parent_path().string(), candidatePath.filename().string()};

    const VersionInfo content = VersionInfo::fromFile(paths.clientBundlePath());
    const auto notValid = [&] {
        VEL_LOG(WARN, "Latest staged copy of version[{}] not valid, ignoring it. path[{}]", versionText(targetVersion),
                candidate);
        return std::nullopt;
    };
    // A default version means that no version could be read from the bundle.
    if (content == VersionInfo{}) {
        sendFindStagedDiagnostic("ContentInvalid", targetVersion);
        return notValid();
    }
    // A copy of another version than the one checked is never destaged, whatever its name says.
    if (!(content == targetVersion)) {
        if (!vel::isConfigurableBuild) {
            sendFindStagedDiagnostic("VersionMismatch", targetVersion, {{"actvers", versionText(content)}});
        }
        return notValid();
    }
    auto context = details::getContext(config);
    if (context.isError()) {
        sendFindStagedDiagnostic(context.peekErrorUnchecked().error, targetVersion,
                                 context.peekErrorUnchecked().details);
        return std::nullopt;
    }
    // A folder that counts as active is refused even though its version fits, so a copy in use is
    // not handed out as a staged update.
    if (details::isActiveFolder(candidate, paths.folderName, context.peekUnchecked(), nullptr)) {
        if (!vel::isConfigurableBuild) sendFindStagedDiagnostic("StagedFolderActive", targetVersion);
        VEL_LOG(WARN, "Latest staged copy of version[{}] is the active folder, ignoring it. path[{}]",
                versionText(targetVersion), candidate);
        return std::nullopt;
    }
    VEL_LOG(INFO, "Found staged update for version[{}] at[{}]", versionText(targetVersion), paths.stagedFolderPath());
    return paths;
}

vel::Result<bool, std::string> isSameVolume(const vel::fs::Path& tempFolder, const vel::fs::Path& clientFolder) {
    // The staging folder may not exist yet, so a path that does exist is looked up from it and its
    // volume is taken. The client folder is queried directly.
    const auto existing = vel::foundation::file::findExistingPath(tempFolder.string());
    if (!existing.has_value()) return vel::makeError(std::string("Could not find temp folder parent"));
    auto tempVolume = vel::foundation::file::getVolumeInfo(*existing);
    if (tempVolume.isError()) {
        return vel::makeError(fmt::format("Could not retrieve vol info for path=[{}]. {}", tempFolder.string(),
                                          tempVolume.peekErrorUnchecked()));
    }
    auto clientVolume = vel::foundation::file::getVolumeInfo(clientFolder.string());
    if (clientVolume.isError()) {
        return vel::makeError(fmt::format("Could not retrieve vol info for path=[{}]. {}", clientFolder.string(),
                                          clientVolume.peekErrorUnchecked()));
    }
    // Two folders count as being on one volume when their mount paths are equal.
    return vel::makeOk(tempVolume.peekUnchecked().mountPath == clientVolume.peekUnchecked().mountPath);
}

uint64_t getRequiredFreeSpace(const vel::fs::Path& tempFolder, const vel::fs::Path& clientFolder) {
    auto same = isSameVolume(tempFolder, clientFolder);
    // An error from isSameVolume takes the same branch as two different volumes and gives the
    // smaller figure.
    return same.isOk() && same.peekUnchecked() ? kSameVolumeFreeSpace : kOtherVolumeFreeSpace;
}

}  // namespace vel::services::updater
