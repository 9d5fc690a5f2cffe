#include <vel/services/updater/cleanup/OldClientCleanup.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/model/installJobs/ClientFolderNames.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>
#include <vel/services/updater/StagingPaths.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <mutex>
#include <set>
#include <system_error>

namespace vel::services::updater {

namespace details {

namespace {

using vel::foundation::utils::Singleton;

bool endsWithIgnoringCase(const std::string& text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return vel::foundation::CaseInsensitiveEqual{}(text.substr(text.size() - suffix.size()), std::string(suffix));
}

// The folder is removable by its name alone: an earlier default staging folder or an outdated
// client copy.
bool isLeftoverClientFolderName(const std::string& name) {
    return vel::domain::model::isOutdatedClientFolderName(name) ||
           vel::foundation::CaseInsensitiveEqual{}(name, vel::domain::paths::update::kDefaultStagingFolderName);
}

}  // namespace

void sendCleanupDiagnostic(std::string_view name, const nlohmann::json& details) {
    static std::mutex sMutex;
    static std::set<std::string, std::less<>> sSent;
    {
        std::lock_guard lock(sMutex);
        if (!sSent.emplace(name).second) return;
    }
    vel::foundation::TelemetryEvent event("updt.dbg.diag");
    if (details.is_object()) {
        for (const auto& [key, value] : details.items()) event.setParam(key, value);
    }
    event.setParam("act", std::string("cleanup"));
    event.setParam("estr", std::string(name));
    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

vel::Result<CurrentClientContext, ErrorDetails> getContext(const bgs::Config& config) {
    VEL_ASSERT(Fatal, !config.mClientFolderPath.empty(), "not currentClientMainFolderPath.empty()");
    auto executable = vel::fs::executablePath();
    if (executable.isError()) {
        const std::string text = vel::PlatformUtils::getErrorAsStringEnUs(executable.peekErrorUnchecked());
        VEL_LOG(WARN, "Failed to get current executable path, error[{}]", text);
        return vel::makeError(ErrorDetails{"GetExecutablePath", {{"err", text}}});
    }
    auto canonical = vel::fs::canonical(executable.peekUnchecked());
    if (canonical.isError()) {
        VEL_LOG(WARN, "Failed to canonicalize current executable path[{}], error[{}]",
                executable.peekUnchecked().string(), canonical.peekErrorUnchecked());
        return vel::makeError(ErrorDetails{"CanonicalCurrent", {{"fs_err", canonical.peekErrorUnchecked()}}});
    }
    const std::string clientFolder = vel::fs::normalizePathNoTrailingSeparator(config.mClientFolderPath);
    auto link = vel::fs::isSymlink(clientFolder);
    if (!clientFolder.empty() && link.isOk() && link.peekUnchecked()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Symlink mode not supported on Mac");
        return vel::makeError(ErrorDetails{"MacBundleIsSymlink", nullptr});
    }
    auto running = getStagedFoldersWithRunningProcesses(config);
    if (running.isError()) return vel::makeError(running.unwrapErrorUnchecked());
    return vel::makeOk(
            CurrentClientContext{canonical.peekUnchecked().string(), std::nullopt, running.unwrapUnchecked()});
}

vel::Result<vel::foundation::CaseInsensitiveStringSet, ErrorDetails> getStagedFoldersWithRunningProcesses(
        const bgs::Config& config) {
    vel::foundation::CaseInsensitiveStringSet names;
    const vel::fs::Path parent(config.mStagingParentPath);
    for (const auto& process : vel::foundation::process::getProcesses()) {
        if (!vel::fs::isSubPath(parent, process.directory, false)) continue;
        auto canonical = vel::fs::canonical(process.directory);
        if (canonical.isError()) {
            VEL_LOG(WARN, "Failed to canonicalize process directory[{}], error[{}]", process.directory,
                    canonical.peekErrorUnchecked());
            return vel::makeError(ErrorDetails{"CanonicalProcessDir", {{"fs_err", canonical.peekErrorUnchecked()}}});
        }
        const vel::fs::Path relative = canonical.peekUnchecked().lexically_relative(parent.lexically_normal());
        if (!relative.empty()) names.insert(relative.begin()->string());
    }
    return vel::makeOk(std::move(names));
}

bool isActiveFolder(const vel::fs::Path& folder, const std::string& name, const CurrentClientContext& context,
                    const vel::foundation::file::VersionInfo*) {
    auto canonical = vel::fs::canonical(folder);
    if (canonical.isError()) {
        sendCleanupDiagnostic("CanonicalPath", {{"fs_err", canonical.peekErrorUnchecked()}});
        VEL_LOG(WARN, "Failed to canonicalize path[{}], error[{}]", folder.string(), canonical.peekErrorUnchecked());
        return true;
    }
    if (vel::fs::isSameOrSubPath(canonical.peekUnchecked(), context.currentPathCanonical, false)) return true;
    if (context.symlinkTargetPathCanonical.has_value() &&
        vel::fs::isSameOrSubPath(canonical.peekUnchecked(), *context.symlinkTargetPathCanonical, false)) {
        return true;
    }
    if (context.stagedFoldersWithRunningProcesses.contains(name)) {
        if (!vel::isConfigurableBuild) sendCleanupDiagnostic("ProcessCheckFallback", nullptr);
        VEL_LOG(VERBOSE, "Found running process inside folder[{}], skipping for now", name);
        return true;
    }
    return false;
}

vel::Result<std::vector<DeletionTarget>, ErrorDetails> getPathsToDelete(const bgs::Config& config,
                                                                        const CurrentClientContext& context) {
    VEL_ASSERT(Fatal, !context.currentPathCanonical.empty(), "not context.currentPathCanonical.empty()");
    VEL_ASSERT(Fatal, !context.symlinkTargetPathCanonical.has_value() || !context.symlinkTargetPathCanonical->empty(),
               "not context.symlinkTargetPathCanonical->empty()");
    const std::string parent = vel::fs::normalizePathNoTrailingSeparator(config.mStagingParentPath);
    std::vector<DeletionTarget> targets;
    auto walked = vel::fs::forEachDirectoryEntry(
            parent, [&](const vel::fs::DirectoryEntryView& view) -> vel::Result<vel::ItrCtrl, std::string> {
                std::error_code ec;
                const auto status = view.entry().symlink_status(ec);
                // A link is never removed nor followed; an entry that cannot be read counts as one.
                if (ec || std::filesystem::is_symlink(status)) return vel::makeOk(vel::ItrCtrl::Continue);
                const std::string name = view.entry().path().filename().string();
                const std::string path = parent + "/" + name;
                if (std::filesystem::is_directory(status)) {
                    const bool versionFolder = vel::domain::model::parseStagingFolderName(name).isOk();
                    // Leftover default and outdated folders are kept while something runs from
                    // them, like version folders: the standalone updater starts the destager
                    // from one.
                    if ((versionFolder || isLeftoverClientFolderName(name)) &&
                        !isActiveFolder(path, name, context, nullptr)) {
                        targets.push_back({path, true});
                    }
                } else if (std::filesystem::is_regular_file(status)) {
                    if (endsWithIgnoringCase(path, ".zip") || endsWithIgnoringCase(path, ".sig") ||
                        endsWithIgnoringCase(path, ".installer.exe")) {
                        targets.push_back({path, false});
                    }
                }
                return vel::makeOk(vel::ItrCtrl::Continue);
            });
    if (walked.isError()) {
        VEL_LOG(WARN, "Failed to iterate path[{}], error[{}]", config.mStagingParentPath, walked.peekErrorUnchecked());
        return vel::makeError(ErrorDetails{"IterateFailed", {{"fs_err", walked.peekErrorUnchecked()}}});
    }
    return vel::makeOk(std::move(targets));
}

}  // namespace details

vel::Result<void, std::string> cleanupOldClientContents(const bgs::Config& config,
                                                        vel::foundation::IRetryStrategy&& strategy) {
    VEL_ASSERT(Fatal, !config.mStagingParentPath.empty(), "not config.mStagingParentPath.empty()");
    auto context = details::getContext(config);
    if (context.isError()) {
        details::sendCleanupDiagnostic(context.peekErrorUnchecked().error, context.peekErrorUnchecked().details);
        return vel::makeError(std::string("Failed to get context"));
    }
    auto chosen = details::getPathsToDelete(config, context.peekUnchecked());
    if (chosen.isError()) {
        details::sendCleanupDiagnostic(chosen.peekErrorUnchecked().error, chosen.peekErrorUnchecked().details);
        return vel::makeError(std::string("Failed to determine paths to remove"));
    }
    std::vector<details::DeletionTarget> targets = chosen.unwrapUnchecked();
    if (targets.empty()) return vel::makeOk();
    VEL_LOG(VERBOSE, "Removing [{}] old paths", targets.size());

    const bool done = vel::foundation::tryUntilOk(
            [&] {
                std::vector<details::DeletionTarget> failed;
                for (const details::DeletionTarget& target : targets) {
                    auto removed =
                            target.isDirectory ? vel::fs::removeAll(target.path, true) : vel::fs::remove(target.path);
                    if (removed.isError()) {
                        VEL_LOG(WARN, "Failed to remove path[{}], error[{}]", target.path,
                                removed.peekErrorUnchecked());
                        failed.push_back(target);
                    }
                }
                targets = std::move(failed);
                return targets.empty();
            },
            {}, std::move(strategy));
    if (done) return vel::makeOk();
    details::sendCleanupDiagnostic("RemovePaths", {{"remaining", static_cast<uint64_t>(targets.size())}});
    VEL_LOG(WARN, "Failed to cleanup old client contents, remainingPaths[{}]", targets.size());
    return vel::makeError(std::string("Removal failed"));
}

void CleanupManager::cleanupIfDue(const bgs::Config& config, std::string_view reason) {
    if (std::chrono::steady_clock::now() >= mNextDueTime) doCleanupImpl(config, reason);
}

void CleanupManager::cleanupNow(const bgs::Config& config, std::string_view reason) { doCleanupImpl(config, reason); }

void CleanupManager::doCleanupImpl(const bgs::Config& config, const std::string_view reason) {
    VEL_LOG(INFO, "Cleaning up old client contents/update files, reason[{}]", reason);
    auto result = cleanupOldClientContents(config, vel::foundation::NoRetry{});
    if (result.isOk()) {
        VEL_LOG(DEBUG, "Successfully cleaned up old staged content, stopping cleanup timer");
        mNextDueTime = std::chrono::steady_clock::time_point::max();
        return;
    }
    const std::chrono::seconds period(
            vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutable().get<int64_t>(
                    "updater.cleanupTimerPeriodInSeconds", 7200));
    VEL_LOG(WARN, "Failed to cleanup old staged content, error[{}], next scheduled attempt in {}",
            result.peekErrorUnchecked(), period);
    mNextDueTime = std::chrono::steady_clock::now() + period;
}

}  // namespace vel::services::updater
