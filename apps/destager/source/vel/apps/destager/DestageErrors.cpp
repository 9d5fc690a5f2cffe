/*
 * Turns a failed or noteworthy step into a record of key and value pairs and appends it to a
 * machine-scope configuration value, then logs it. addErrorTelemetryImpl does the work: it extends
 * the process-wide step list, gathers versions, correlation id and attempt count, encodes the
 * record and stores it under the configuration lock. The toString tables supply the words that go
 * into the record, and toLogSeverity picks the level of the log line. Configuration and logger may
 * both be absent; the part that needs the absent one is then left out.
 */
#include <vel/apps/destager/DestageErrors.h>

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/BuildVersion.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/foundation/utilities/KVPs.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/services/logging/Log.h>

#include <chrono>
#include <sstream>

namespace vel::apps {

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::utils::Singleton;

constexpr const char kErrorsKey[] = "machine.destageErrors";
constexpr const char kCorrelationIdKey[] = "machine.telemetry.updateCorrelationId";

// Allocated on first use and not deleted, so a record made while static objects are being
// destroyed still finds a live stream.
std::ostringstream& stepList() {
    static std::ostringstream* list = new std::ostringstream;  // kept until the process ends
    return *list;
}

std::string versionText(const vel::foundation::file::VersionInfo& version) {
    return vel::expandFormatToStr("{}.{}.{}.{}", version.major, version.minor, version.build, version.rev);
}

// The installed desktop client's version: its folder through the application directory table.
std::string installedClientVersion() {
    // Looked up on every call, so a record made after the swap reads the client that then lies in
    // the install folder. An empty folder gives the text of a default VersionInfo without touching
    // the disk.
    const std::string folder = getAppDirectoryFor("desktop", "QuarnDesktop");
    if (folder.empty()) return versionText({});
    const std::string executable = vel::platform::installedExecutable(vel::fs::joinPath(folder, "QuarnDesktop"));
    // The version is taken from the folder that holds the executable, not from the executable's
    // own path.
    return versionText(vel::foundation::file::VersionInfo::fromFile(vel::fs::parentPath(executable)));
}

}  // namespace

// These words go into the step list, which separates them with commas, so a new one must contain
// no comma. The switch has no default, which lets a compiler point out an enumerator without a
// case; a number cast to the type that matches no case falls through to the last return.
const char* toString(DestagingError error) {
    switch (error) {
    case DestagingError::DesktopShortcut: return "desktop_shortcut";
    case DestagingError::StartMenuShortcut: return "start_menu_shortcut";
    case DestagingError::RenameOldClient: return "rename_old_client";
    case DestagingError::RenameStagedClient: return "rename_staged_client";
    case DestagingError::RestoreOldClient: return "restore_old_client";
    case DestagingError::RemoveOldClient: return "remove_old_client";
    case DestagingError::AppFolderShortcut: return "app_folder_shortcut";
    case DestagingError::BackupOldClient: return "backup_old_client";
    case DestagingError::SetUnavailableState: return "set_unavailable_state";
    case DestagingError::RemoveOldExe: return "remove_old_exe";
    case DestagingError::QueueRestoreFallback: return "queue_restore_fallback";
    case DestagingError::OldClientMissing: return "old_client_missing";
    case DestagingError::InvalidStagedClient: return "invalid_staged_client";
    case DestagingError::DestagedFileMissing: return "destaged_file_missing";
    case DestagingError::DestagedFileCorrupt: return "destaged_file_corrupt";
    case DestagingError::StagedFileMissing: return "staged_file_missing";
    case DestagingError::StagedFileCorrupt: return "staged_file_corrupt";
    case DestagingError::SetFolderPermissions: return "set_folder_permissions";
    case DestagingError::SetFolderOwnership: return "set_folder_ownership";
    case DestagingError::RemoveOutdatedFolder: return "remove_outdated_folder";
    case DestagingError::SymlinkMigrationRename: return "symlink_migration_rename";
    case DestagingError::SymlinkMigrationBuildLink: return "symlink_migration_build_link";
    case DestagingError::SymlinkRevertResolveLink: return "symlink_revert_resolve_link";
    case DestagingError::SymlinkRevertRemoveLink: return "symlink_revert_remove_link";
    case DestagingError::SymlinkRevertRestoreFolder: return "symlink_revert_restore_folder";
    case DestagingError::SymlinkRevertRemoveOldFolder: return "symlink_revert_remove_old_folder";
    case DestagingError::SymlinkRevertRestoreLink: return "symlink_revert_restore_link";
    case DestagingError::SymlinkSwapRemoveLink: return "symlink_swap_remove_link";
    case DestagingError::SymlinkSwapBuildLink: return "symlink_swap_build_link";
    case DestagingError::Diagnostics: return "diagnostics";
    case DestagingError::RegistryPerms: return "registry_perms";
    case DestagingError::KeyNotFound: return "key_not_found";
    }
    return "unknown";
}

const char* toString(ErrorSeverity severity) {
    switch (severity) {
    case ErrorSeverity::Fatal: return "fatal";
    case ErrorSeverity::Warning: return "warning";
    case ErrorSeverity::Diag: return "diag";
    }
    return "unknown";
}

LogSeverity toLogSeverity(ErrorSeverity severity) {
    switch (severity) {
    case ErrorSeverity::Fatal: return LogSeverity::ERROR;
    case ErrorSeverity::Warning: return LogSeverity::WARN;
    case ErrorSeverity::Diag: return LogSeverity::DEBUG;
    }
    // Reached with a number cast to the type that is none of the enumerators. Where the assertion
    // lets the program go on, the message is still logged, at the highest of the levels used here.
    VEL_ASSERT_UNCONDITIONAL(Error, "Invalid `ErrorSeverity` value[{}]", static_cast<int32_t>(severity));
    return LogSeverity::ERROR;
}

std::string destageStepList() { return stepList().str(); }

// Makes the record from the current state of the process and configuration, so what it reports
// depends on when it is called: the attended flag, the attempt count and the correlation id must
// be set before the first error and reset after the last.
void addErrorTelemetryImpl(DestagingError error, ErrorSeverity severity, std::string_view message) {
    const std::string code = vel::expandFormatToStr("UPEC-{}", static_cast<int32_t>(error));
    // Added before the record is built, so a record's "emsg" ends with its own step. When
    // rename_staged_client is followed by restore_old_client, the second record carries
    // "rename_staged_client,restore_old_client,".
    stepList() << toString(error) << ",";

    // May be null. The record is then still built, with an empty id, attempt 0 and context
    // "background", but it is not stored; the log line at the end is what remains of it.
    ConfigSystem* config = Singleton<ConfigSystem>::getMutableUnchecked();
    const std::string correlationId = config != nullptr ? config->get<std::string>(kCorrelationIdKey, "") : "";
    // A missing id is logged and does not stop the record, which goes out with an empty "uuid".
    if (correlationId.empty()) VEL_LOG(ERROR, "[{}] is missing from ini file", kCorrelationIdKey);

    vel::KVPs record;
    record.set("ts_incident", vel::foundation::formatDateTime(std::chrono::time_point_cast<std::chrono::microseconds>(
                                                                      std::chrono::system_clock::now()),
                                                              false, "{tm:%Y-%m-%dT%H:%M:%S}.{ms:03d}"));
    record.set("ecod", code);
    record.set("emsg", stepList().str());
    record.set("esev", toString(severity));
    record.set("estr", std::string(message));
    record.set("fvers", installedClientVersion());
    record.set("tvers", versionText(getBuildVersion()));
    record.set("uuid", correlationId);
    record.set("attempt",
               std::to_string(config != nullptr ? config->get<int32_t>("machine.updateAttemptCount", 0) : 0));
    record.set("ctx",
               config != nullptr && config->get<bool>("runtime.isAttendedUpdate", false) ? "attended" : "background");

    if (config != nullptr) {
        // One lock over the read and the write: the value only grows.
        std::lock_guard lock(config->getMutex());
        std::string value = config->get<std::string>(kErrorsKey, "");
        // A bare '&' separates records. The encoding below turns the '&' and '=' inside a record
        // into %26 and %3D, so "a=1&b=2" is stored as "a%3D1%26b%3D2" and splitting the value at
        // '&' gives back whole records.
        if (!value.empty()) value += '&';
        value += vel::foundation::urlEncode(record.toString("=", "&", true));
        config->set(kErrorsKey, value, ConfigScope::Machine);
    }

    // Logging comes last and is optional: with no logger, or a disabled one, the record has
    // already been stored.
    if (ILogger* logger = Singleton<ILogger>::getMutableUnchecked(); logger != nullptr && logger->isEnabled()) {
        logger->log(toLogSeverity(severity), __PRETTY_FUNCTION__, vel::expandFormatToStr("{}: {}", code, message));
    }
}

}  // namespace vel::apps
