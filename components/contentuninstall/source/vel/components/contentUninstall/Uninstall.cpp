/*
 * Takes one uninstall from request to reported end. attemptUninstall matches the request to
 * catalog entries, finds the installed one, copies its ids into the details and runs the checks.
 * It then hands over to executeUninstallProcess when the install has an uninstall command, or else
 * removes the content's files and folders itself. The process path ends asynchronously: the
 * function returns once the program runs, and onMonitorEvent reports the result later. Both sides
 * share one locked UninstallProcessMonitor, whose done flag lets just one of them report.
 */
#include <vel/components/contentUninstall/Uninstall.h>

#include <vel/components/contentUninstall/UninstallFiles.h>
#include <vel/components/contentUninstall/UninstallTelemetry.h>
#include <vel/domain/model/catalog/CatalogPredicates.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/crypto/FileSignature.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/platform/MacUtilsImpl.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/logging/Log.h>
#include <vel/services/process/Process.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace vel::components::contentUninstall {

namespace {

using vel::domain::messages::content::UninstallState;
using vel::domain::model::content::ContentInstallStatus;
using vel::services::process::AsyncProcessMonitor;
using vel::services::process::ProcessMonitorEvent;

// One text covers every refusal in resolveUninstaller, so telemetry does not tell a wrong folder
// from a link, a missing file or a blank in the path.
constexpr const char* kOutsideLocation = "uninstaller outside install location";
constexpr const char* kNoDesktopUser = "no desktop user for uninstaller";

// The uninstaller as a path inside the install location, a regular file and no link; the
// launch description splits at blanks, so a path with one cannot be passed whole.
vel::Result<std::string, std::string> resolveUninstaller(const std::string& installLocation,
                                                         const std::string& command) {
    const std::string base = vel::fs::normalizePathNoTrailingSeparator(installLocation);
    std::string relative = command;
    if (!command.empty() && command.front() == '/') {
        const std::string path = vel::fs::normalizePathNoTrailingSeparator(command);
        // The character after the base must be a slash, or a sibling folder would pass as a prefix
        // match. With base "/Applications/Game" (18 characters), "/Applications/Game2/u" has '2'
        // at index 18 and is refused, while "/Applications/Game/bin/u" goes on as "bin/u".
        if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 || path[base.size()] != '/') {
            return vel::makeError(std::string(kOutsideLocation));
        }
        relative = path.substr(base.size() + 1);
    }
    // A relative command skips the prefix test above, so this call is what holds both kinds of
    // command to the base.
    auto resolved = vel::fs::resolveInside(base, relative);
    if (resolved.isError()) return vel::makeError(std::string(kOutsideLocation));
    const std::string path = resolved.unwrapUnchecked();
    struct stat st {};
    // lstat looks at the entry itself, so a link in the last place fails S_ISREG even when it
    // points to a regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || path.find(' ') != std::string::npos) {
        return vel::makeError(std::string(kOutsideLocation));
    }
    return vel::makeOk(path);
}

// Empty words are skipped so that they leave no doubled or leading blank; no words at all give an
// empty string.
std::string joinWords(const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words) {
        if (word.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return joined;
}

// As root the program is sudo and the uninstaller becomes one of its arguments: user "alice",
// command "/Applications/Game/u" and parameters " -quiet" give "-n -u alice /Applications/Game/u
// -quiet". For another user the uninstaller is the program, and args hold its parameters alone.
vel::services::process::LaunchProcessInfo launchDescription(const ContentUninstallDetails& details) {
    vel::services::process::LaunchProcessInfo info;
    std::vector<std::string> words;
    if (::geteuid() == 0) {
        info.exe = kSudoProgram;
        // With -n sudo fails instead of asking for a password, which a background process could
        // not answer.
        words = {"-n", "-u", details.desktopUserName, details.uninstallCommand};
    } else {
        info.exe = details.uninstallCommand;
    }
    std::string parameter;
    // A word is stored when a blank follows it, so the blank added at the end flushes the last
    // one. Runs of blanks yield nothing: "-a  -b" gives "-a" and "-b". Quotes have no special
    // meaning here, so one parameter cannot contain a blank.
    for (const char c : details.uninstallParameters + ' ') {
        if (c != ' ') {
            parameter += c;
        } else if (!parameter.empty()) {
            words.push_back(std::move(parameter));
            // A moved-from string has an unspecified value, so it is emptied before the next word
            // is built.
            parameter.clear();
        }
    }
    info.args = joinWords(words);
    return info;
}

std::string monitorErrorText(const vel::services::process::ProcessMonitorError& error) {
    return fmt::format("Could not monitor uninstaller process. {}",
                       fmt::format("message=[{}] errorCode=[{}]", error.message, error.errorCode));
}

void onMonitorEvent(const SharedUninstallProcessMonitor& state, const ContentUninstallDetails& details,
                    AsyncProcessMonitor::EventResult&& result) {
    // An error or the Finished event ends the uninstall; other events leave the shared state
    // untouched and the monitor in place.
    if (result.isOk() && result.peekUnchecked().type != ProcessMonitorEvent::Type::Finished) return;
    std::unique_ptr<AsyncProcessMonitor> monitor;
    std::optional<int32_t> exitCode;
    {
        auto access = state->lock();
        // A second final event, or one that arrives after the starter has reported a failed run,
        // stops here, so listeners get one end for each uninstall.
        if (access->done) return;
        access->done = true;
        // Taking the monitor out under the lock and destroying it after this scope keeps its
        // destructor from running with the mutex held.
        monitor = std::move(access->monitor);
        // Read while the monitor lives: it is the one that reaped the child.
        if (result.isOk() && monitor) {
            if (auto code = monitor->getExitCode(); code.isOk()) exitCode = code.unwrapUnchecked();
        }
    }
    // The destructor may be running on this very thread's callback: the monitor finishes then.
    monitor.reset();
    if (result.isError()) {
        telemetry::error(details, monitorErrorText(result.peekErrorUnchecked()));
        broadcastUninstallStatus(details.offerId, UninstallState::Failed);
        return;
    }
    // exitCode stays empty when no code could be had, and the Finished event alone then counts as
    // completion. Status 0 completes as well; another value, say 3, is reported as failed.
    if (exitCode.has_value() && *exitCode != 0) {
        telemetry::error(details, fmt::format("Uninstaller exited with status [{}]", *exitCode));
        broadcastUninstallStatus(details.offerId, UninstallState::Failed);
        return;
    }
    telemetry::success(details);
    broadcastUninstallStatus(details.offerId, UninstallState::Completed);
}

// Ends the accessor and with it the lock, before the end is reported.
void release(vel::foundation::LockedValue<UninstallProcessMonitor, std::mutex>::Access& access) {
    const auto released = std::move(access);
}

}  // namespace

void broadcastUninstallStatus(const std::string& offerId, UninstallState state) {
    using Status = vel::domain::messages::content::ContentUninstallStatus;
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<Status>>(
                    Status{vel::domain::model::OfferId(offerId), state}));
}

// Creates the process, attaches the monitor and then starts the program, in that order, so that
// the monitor is in place before the child can exit. A failure in one of these steps is reported
// here; after a successful run the callback reports.
void executeUninstallProcess(ContentUninstallDetails&& details) {
    vel::services::process::Process process;
    if (process.createProcess(launchDescription(details)) != vel::services::process::Process::Error::None) {
        telemetry::error(details, fmt::format("Could not create uninstaller process [{}]. {}", details.uninstallCommand,
                                              vel::PlatformUtils::getLastErrorAsString()));
        broadcastUninstallStatus(details.offerId, UninstallState::Failed);
        return;
    }
    auto state = std::make_shared<vel::foundation::LockedValue<UninstallProcessMonitor, std::mutex>>();
    // Held until the program runs: a callback that comes early waits here, and done settles
    // which side reports.
    auto access = state->lock();
    // The callback copies details because it can run after this function and its argument are
    // gone. Its copy of state keeps the shared record, and the monitor inside it, alive once the
    // local pointer goes.
    AsyncProcessMonitor::Callback callback(
            [state, details](AsyncProcessMonitor::EventResult&& result) {
                onMonitorEvent(state, details, std::move(result));
            },
            vel::foundation::SourceLocation{"", "executeUninstallProcess", __LINE__});
    // Tasks from the monitor are pushed to the compute queue, so handling the end does not occupy
    // the worker that started the uninstall.
    auto created = AsyncProcessMonitor::create(
            process, std::move(callback), [](vel::foundation::UniqueFunction<void()>&& task) {
                vel::foundation::getGlobalComputeQueue().push(vel::foundation::WrappedTask<void()>(
                        std::move(task), vel::foundation::SourceLocation{"", "uninstallMonitor", __LINE__}));
            });
    if (created.isError()) {
        release(access);
        telemetry::error(details, monitorErrorText(created.peekErrorUnchecked()));
        broadcastUninstallStatus(details.offerId, UninstallState::Failed);
        return;
    }
    access->monitor = created.unwrapUnchecked();
    if (process.run() != vel::services::process::Process::Error::None) {
        // done is set before the lock is let go, so a callback waiting for it returns without a
        // second report. The monitor is again destroyed outside the lock.
        access->done = true;
        auto monitor = std::move(access->monitor);
        release(access);
        monitor.reset();
        telemetry::error(details, fmt::format("Could not start uninstaller process [{}]. {}", details.uninstallCommand,
                                              vel::PlatformUtils::getLastErrorAsString()));
        broadcastUninstallStatus(details.offerId, UninstallState::Failed);
    }
}

void attemptUninstall(ContentUninstallDetails&& details, vel::domain::model::catalog::CatalogStoreConstRef catalog,
                      vel::domain::model::content::InstallStoreConstRef install) {
    using namespace vel::domain::model::catalog;
    // Checks report the status first, then the telemetry.
    auto fail = [&details](UninstallState state, const std::string& message) {
        // details is captured by reference: a failure before the entry is chosen reports the
        // request's offer id, a later one the entry's.
        broadcastUninstallStatus(details.offerId, state);
        telemetry::error(details, message);
    };
    // Either the offer id or the slug is enough to match, so several entries may come back. A
    // software id is required because the install store is searched by it.
    const CatalogEntries entries = catalog->findEntries((isOfferId(vel::domain::model::OfferId(details.offerId)) ||
                                                         hasSlug(vel::domain::model::Slug(details.slug))) &&
                                                        hasSoftwareId());
    if (entries.empty()) return fail(UninstallState::Failed, "catalog entry not found");

    std::vector<vel::domain::model::SoftwareId> softwareIds;
    for (const auto& [offerId, entry] : entries) softwareIds.push_back(entry.catalogIds.softwareId);
    // Entries can share a software id; sorting and unique leave one lookup for each. When several
    // ids are installed, the first in sort order wins.
    std::sort(softwareIds.begin(), softwareIds.end());
    softwareIds.erase(std::unique(softwareIds.begin(), softwareIds.end()), softwareIds.end());
    vel::domain::model::content::ContentInstallInfoConstRef info;
    for (const auto& softwareId : softwareIds) {
        auto found = install->getInfo(softwareId);
        if (found && vel::domain::model::content::isInstalled(*found)) {
            info = std::move(found);
            details.softwareId = softwareId.get();
            break;
        }
    }
    if (!info) return fail(UninstallState::Failed, "install info not found");

    // The id was taken from these same entries, so the loop always finds one and chosen is not
    // null afterwards.
    const CatalogEntry* chosen = nullptr;
    for (const auto& [offerId, entry] : entries) {
        if (entry.catalogIds.softwareId.get() == details.softwareId) {
            chosen = &entry;
            break;
        }
    }
    const CatalogEntry& entry = *chosen;
    // Later reports use the chosen entry's ids, which can differ from the request's, for example
    // when only the slug matched.
    details.offerId = entry.catalogIds.offerId.get();
    details.slug = entry.catalogIds.slug.get();
    details.contentId = entry.catalogIds.contentId;
    details.masterTitleId = entry.catalogIds.masterTitleId;
    details.isBaseGame = entry.catalogDef.isBaseGame;

    const ContentInstallStatus status = info->detailedState.installStatus;
    // A change that is waiting, running or paused may still need the files, so the uninstall is
    // refused rather than run beside it.
    if (status == ContentInstallStatus::Queued || status == ContentInstallStatus::Active ||
        status == ContentInstallStatus::Paused) {
        return fail(UninstallState::Failed, "software currently in modify flow");
    }
    auto location = info->getInstallLocation();
    if (location.isError()) return fail(UninstallState::Failed, location.unwrapErrorUnchecked());
    const std::string installLocation = location.unwrapUnchecked();

    // The folder holding the executable is the one tested: "/Applications/Game/bin/game" tests
    // "/Applications/Game/bin". An install without an executable path skips this.
    if (!info->executablePath.empty()) {
        const std::string folder = info->executablePath.substr(
                0, info->executablePath.rfind('/') == std::string::npos ? 0 : info->executablePath.rfind('/'));
        if (!vel::PlatformUtils::isDeletableFile(folder)) {
            return fail(UninstallState::FileAccessDenied,
                        fmt::format("delete access required for folder=[{}]", installLocation));
        }
    }

    details.uninstallCommand = info->localUninstallProperties.uninstallCommand;
    details.uninstallParameters = info->localUninstallProperties.uninstallParameters;
    // The leading blank separates the flag from earlier parameters. With none, " -quiet" still
    // becomes a single word, because launchDescription drops the blank.
    if (details.silent) details.uninstallParameters += " -quiet";
    if (details.skipGameIsRunningCheck) details.uninstallParameters += " -skipgameisrunningcheck";

    // executeUninstallProcess repeats none of these checks, so another caller would have to make
    // them first.
    if (!details.uninstallCommand.empty()) {
        if (auto signature = vel::foundation::verifyFileSignature(details.uninstallCommand); signature.isError()) {
            return fail(UninstallState::Failed, signature.unwrapErrorUnchecked());
        }
        auto uninstaller = resolveUninstaller(installLocation, details.uninstallCommand);
        if (uninstaller.isError()) return fail(UninstallState::Failed, uninstaller.unwrapErrorUnchecked());
        details.uninstallCommand = uninstaller.unwrapUnchecked();
        // joinWords would drop an empty name, and sudo would then read the uninstaller's path as
        // the user after -u. The name "root" would give the uninstaller the service's full rights.
        if (::geteuid() == 0 && (details.desktopUserName.empty() || details.desktopUserName == "root")) {
            return fail(UninstallState::Failed, kNoDesktopUser);
        }
    }

    // Sent after the last check, so a refused request gets its failure with no Started before it.
    broadcastUninstallStatus(details.offerId, UninstallState::Started);
    telemetry::start(details);

    if (!details.uninstallCommand.empty()) return executeUninstallProcess(std::move(details));

    // The list of files comes from manifests on disk, so it is used before folders are removed, as
    // those may hold the manifests.
    if (!details.isBaseGame) removeInstalledFiles(installLocation, entry);
    const auto left = removeFolders(details, getFoldersToRemove(*catalog, *install, entry, installLocation, info));
    // Only a base game's own folder can turn the result into a failure; a DLC folder that stays
    // behind is just a warning from removeFolders.
    if (details.isBaseGame && left.count(installLocation) != 0) {
        struct stat st {};
        // A folder that no longer exists counts as removed, whatever the removal returned.
        if (::lstat(installLocation.c_str(), &st) == 0) {
            telemetry::error(details, fmt::format("Could not remove [{}]", installLocation));
            broadcastUninstallStatus(details.offerId, UninstallState::Failed);
            return;
        }
    }
    telemetry::success(details);
    broadcastUninstallStatus(details.offerId, UninstallState::Completed);
}

}  // namespace vel::components::contentUninstall
