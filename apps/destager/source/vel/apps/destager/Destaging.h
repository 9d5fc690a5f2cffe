#pragma once

// Destaging: the staged client put in the place of the installed one. Runs once per program run,
// synchronously on the main thread. The install location is never without a whole client: the
// staged client is copied beside it, given its modes and owner, and only then exchanged with the
// installed one in one step, so a destager killed at any point leaves the old client or the new
// one in place.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/fs/Path.h>

#include <cstdint>
#include <string>

namespace vel::apps {

enum class DestagingResult : int32_t {
    Success = 0,
    StagedClientMissing = 4,
    RenameOldClientFailed = 5,
    CopyFailed = 6,
    CurrentClientMissing = 16,
    InstallLocationUnknown = 24,
    SetPermissionsFailed = 26,
    SetOwnershipFailed = 27,
    StartExeFailed = 36,
    ServiceNotInstalled = 37,
    ServiceDisabled = 38,
    StartServiceFailed = 39,
    StateTransitionFailed = 40,
    ServiceUnknownFailure = 41,
};

enum class DestageAction : int32_t { Install = 0, Update = 1, Repair = 2 };
enum class DestageMode : int32_t { Unspecified = 0, Normal = 1, Luna = 2, Tamber = 3 };

// The parsed command line.
struct DestagerArgs {
    DestageAction action = DestageAction::Update;
    DestageMode mode = DestageMode::Unspecified;  // no effect
    bool noDesktopShortcut = false;               // no effect
    bool attended = true;
    std::string launchHelperArgument;  // as given, quotes included
};

struct DestagePaths {
    fs::Path currentClient;  // the install location
    fs::Path oldClient;      // beside it: first the staged copy, after the exchange the previous client
    fs::Path stagedClient;   // the staged folder, which holds the destager
    fs::Path updateZip;      // beside the staged folder, named after it with ".zip"
};

// From the folder the destager runs from, through the staging paths the stager and the service
// use: the staged copy is flat, so that folder is the staged client, and its package lies beside it.
DestagePaths makeDestagePaths(const fs::Path& installLocation, const fs::Path& destagerFolder);

// A test setting of configurable builds: a staged client without its package is destaged
// unchecked. Everywhere else such a client is refused.
inline constexpr const char kSkipMissingPackageKey[] = "qa.skipMissingUpdateZip";

struct FolderOpResult {
    uint32_t code = 0;  // 0 ok, 1 destination not removable, 2 rename failed, 3 copy failed, 4 no parent
    int32_t osError = 0;
};

namespace destager {

DestagingResult applyUpdate(const DestagerArgs& args, const DestagePaths& paths);

namespace internal {

DestagingResult validateDirectories(const DestagePaths& paths);
void setSuiteUnavailable();
DestagingResult destageUpdate(const DestagePaths& paths);
DestagingResult enterRepairState();
DestagingResult swapFolders(const DestagePaths& paths);
// Takes the staged copy away again; the installed client was never touched.
void restoreInstall(const DestagePaths& paths);
FolderOpResult copyFolder(const fs::Path& source, const fs::Path& destination);
vel::archive::ZipDirectoryResult readUpdateZipDirectory(const fs::Path& package);

}  // namespace internal
}  // namespace destager

// The retry callback of the folder operations: one WARN line per failed attempt.
void logFileIoFailure(uint8_t attemptNumber, int32_t lastError);

// The swap's two commands, run as programs without a shell.
inline constexpr const char kChmodProgram[] = "/bin/chmod";
inline constexpr const char kChownProgram[] = "/bin/chown";

}  // namespace vel::apps
