#pragma once

// The destager's error records. Every failed or noteworthy destaging step becomes one record: it
// is logged at once and appended, percent-encoded twice, to "machine.destageErrors", which the
// program writes to machine.ini before it ends and the background service reports and empties at
// its next start. Main thread only: the step list is the process's and unguarded.

#include <vel/ExpandFormatToStr.h>
#include <vel/services/logging/ILogger.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vel::apps {

enum class DestagingError : int32_t {
    DesktopShortcut = 2200,
    StartMenuShortcut = 2201,
    RenameOldClient = 2202,
    RenameStagedClient = 2203,
    RestoreOldClient = 2204,
    RemoveOldClient = 2205,
    AppFolderShortcut = 2206,
    BackupOldClient = 2207,
    SetUnavailableState = 2208,
    RemoveOldExe = 2209,
    QueueRestoreFallback = 2210,
    OldClientMissing = 2211,
    InvalidStagedClient = 2212,
    DestagedFileMissing = 2213,
    DestagedFileCorrupt = 2214,
    StagedFileMissing = 2215,
    StagedFileCorrupt = 2216,
    SetFolderPermissions = 2217,
    SetFolderOwnership = 2218,
    RemoveOutdatedFolder = 2219,
    SymlinkMigrationRename = 2220,
    SymlinkMigrationBuildLink = 2221,
    SymlinkRevertResolveLink = 2222,
    SymlinkRevertRemoveLink = 2223,
    SymlinkRevertRestoreFolder = 2224,
    SymlinkRevertRemoveOldFolder = 2225,
    SymlinkRevertRestoreLink = 2226,
    SymlinkSwapRemoveLink = 2227,
    SymlinkSwapBuildLink = 2228,
    Diagnostics = 2299,
    RegistryPerms = 4200,
    KeyNotFound = 4201,
};

enum class ErrorSeverity : int32_t { Fatal = 0, Warning = 1, Diag = 2 };

// The step name; "unknown" for a value the table lacks.
const char* toString(DestagingError error);
// "fatal", "warning", "diag"; "unknown" otherwise.
const char* toString(ErrorSeverity severity);
// ERROR, WARN, DEBUG; another value is asserted and logs at ERROR.
LogSeverity toLogSeverity(ErrorSeverity severity);

// Records one error: the step list, the record appended to "machine.destageErrors" (machine scope)
// and the "UPEC-<n>: <message>" line at the severity's level.
void addErrorTelemetryImpl(DestagingError error, ErrorSeverity severity, std::string_view message);

template <class... Args>
void addErrorTelemetry(DestagingError error, ErrorSeverity severity, const char* format, const Args&... args) {
    addErrorTelemetryImpl(error, severity, vel::expandFormatToStr(format, args...));
}

// The process's step list: each recorded step's name followed by ",".
std::string destageStepList();

}  // namespace vel::apps
