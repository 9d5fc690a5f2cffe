/*
 * Replaces the installed client with the staged one so that the installed one stays whole until
 * the last moment. applyUpdate checks the folders, marks the suite unavailable and calls
 * destageUpdate, which compares the staged files with the update package, stops the suite and
 * calls swapFolders. That builds a complete copy beside the installed client, sets its modes and
 * owner, exchanges the two folders and removes the old one. A failure before the exchange just
 * needs the copy deleted. DestagePaths runs through all these steps, and failures are added to the
 * error records.
 */
#include <vel/apps/destager/Destaging.h>

#include <vel/apps/destager/DestageErrors.h>
#include <vel/apps/suite/SuiteProcesses.h>
#include <vel/domain/model/installJobs/ClientFolderNames.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/crypto/FileDigests.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/config/QaSettings.h>
#include <vel/services/logging/Log.h>
#include <vel/services/updater/StagingPaths.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace vel::apps {

namespace {

using std::chrono::milliseconds;
using vel::foundation::FixedLengthWait;

// Folder operations that may meet a briefly busy file: 5 attempts 1 s apart.
constexpr uint8_t kFolderAttempts = 5;
constexpr milliseconds kFolderWait{1000};
constexpr uint8_t kAvailabilityAttempts = 10;
// Ten attempts at 25 ms spend at most about 250 ms waiting, so an unreachable setting hardly
// delays the update.
constexpr milliseconds kAvailabilityWait{25};
constexpr uint64_t kZipTailReadLimit = 67584;
// Missing and damaged files draw on the same budget, so one comparison adds at most five file
// records to the machine settings.
constexpr int32_t kValidationBudget = 5;

std::string errorText(int32_t error) {
    return vel::expandFormatToStr("{}: {}", error, vel::PlatformUtils::getErrorAsStringEnUs(error));
}

// A path that cannot be examined counts as no folder, so callers handle an error like an absent
// folder.
bool isFolder(const fs::Path& path) {
    auto answer = fs::isDirectory(path);
    return answer.isOk() && answer.peekUnchecked();
}

// Runs the program with the arguments, no shell; its failure as a text.
Result<void, std::string> runProgram(const std::string& program, const std::vector<std::string>& arguments) {
    // LC_ALL=C keeps the program's messages untranslated. Three things count as failure: it does
    // not start, it cannot be waited for, or it exits with a status other than 0.
    auto launched = foundation::process::launchProcess(program, arguments, {"LC_ALL=C"}, false, false);
    if (launched.isError()) {
        const auto& error = launched.peekErrorUnchecked();
        return makeError(error.code ? vel::expandFormatToStr("{} [{}]", error.message, errorText(*error.code))
                                    : error.message);
    }
    auto exited = foundation::process::waitForExitCode(launched.peekUnchecked());
    if (exited.isError()) return makeError(exited.unwrapErrorUnchecked());
    if (exited.peekUnchecked() != 0)
        return makeError(vel::expandFormatToStr("{} exited with status {}", program, exited.peekUnchecked()));
    return makeOk();
}

// Swaps the installed client and the prepared copy. Where the file system cannot exchange, two
// renames do it, the installed client put back when the second fails. previous: where the
// replaced client lies afterwards.
Result<void, int32_t> exchangeClients(const fs::Path& current, const fs::Path& prepared, fs::Path& previous) {
    // The exchange is one step, so there is a client at the install path throughout. Afterwards
    // the name "prepared" holds the old client, which is why it is returned as previous.
    auto exchanged = fs::exchange(current, prepared);
    if (exchanged.isOk()) {
        previous = prepared;
        return exchanged;
    }
    // Just EINVAL, the answer of a file system without exchange, leads to the two renames. Other
    // errors go back to the caller, which tries again.
    if (exchanged.peekErrorUnchecked() != EINVAL) return exchanged;
    fs::Path aside = domain::model::makeOutdatedClientPath(current);
    // makeDestagePaths names the prepared copy with the same function, so the two names can be
    // equal. The installed client must not be renamed onto the copy; "/x/old" then becomes
    // "/x/old-0".
    if (aside == prepared) aside = fs::Path(prepared.native() + "-0");
    auto moved = fs::rename(current, aside);
    if (moved.isError()) return moved;
    // Between the two renames nothing lies at the install path; the old client is at aside.
    auto placed = fs::rename(prepared, current);
    if (placed.isError()) {
        (void)fs::rename(aside, current);
        // The caller gets the error of the second rename, whatever came of putting the client
        // back. previous stays unset, so nothing is taken for an old client to delete.
        return placed;
    }
    previous = aside;
    return placed;
}

// How the files of a folder compare with the package.
struct Validation {
    // Files found missing or damaged. The search stops at kValidationBudget, so 5 means five or
    // more.
    int32_t findings = 0;
    std::string unchecked;  // why the folder could not be compared; empty when it was
};

// A missing package passes only where a configurable build's test setting says so.
bool skipsMissingPackage() { return vel::services::config::readQaSetting<bool>(kSkipMissingPackageKey, false); }

// Checks the files of folder against the package's central directory.
Validation tryValidateStagedFiles(const fs::Path& folder, const fs::Path& package, bool swapped) {
    // Compares existence and CRC-32 of the files with the entries of the package. It runs before
    // the swap on the staged client, where the outcome decides, and after it on the installed one,
    // where it just leaves records; swapped selects the matching error codes and one more
    // exception below.
    VEL_LOG(INFO, "Validating contents of path[{}] against zip[{}]", folder.string(), package.string());
    auto present = fs::exists(package);
    if (present.isError() || !present.peekUnchecked()) {
        if (skipsMissingPackage()) {
            VEL_LOG(INFO, "Skipping validation, zip file does not exist at path[{}]", package.string());
            // An empty Validation reads as a pass: no findings and no reason.
            return {};
        }
        VEL_LOG(ERROR, "Cannot validate, zip file does not exist at path[{}]", package.string());
        // Findings are 0 here as well, so a caller must look at unchecked before it takes 0 for a
        // match.
        return {0, "zip file does not exist"};
    }
    const vel::archive::ZipDirectoryResult directory = destager::internal::readUpdateZipDirectory(package);
    if (directory.status != 0) {
        VEL_LOG(ERROR, "Failed to process zip file data, file[{}], error[{}]", package.string(),
                vel::archive::toString(directory.status));
        return {0, std::string(vel::archive::toString(directory.status))};
    }
    const std::string root = fs::normalizePath(folder.string(), false);
    int32_t budget = kValidationBudget;
    Validation found;
    for (const vel::archive::ZipFileInfo& entry : directory.entries) {
        if (budget <= 0) break;
        // The CRC-32 of empty content is 0, so empty files are among the entries passed over here,
        // and their absence is not noticed.
        if (vel::archive::isDirectory(entry) || vel::archive::isSymlink(entry) || entry.crc32 == 0) continue;
        // After the swap, entries whose names begin with "Destager", in any letter case, are left
        // out of the comparison.
        if (swapped && vel::foundation::startsWithIgnoreCase(entry.fileName, "Destager")) continue;
        // The path must be the root, a '/' and at least one more character. With the root
        // "/a/app", "/a/app/x" passes, while "/a/apple" has the same beginning but an 'l' where
        // the '/' must be.
        const std::string file = fs::joinPath(root, entry.fileName);
        // The names come from the package: only what lies inside the folder is looked at.
        if (file.size() <= root.size() + 1 || file.compare(0, root.size(), root) != 0 || file[root.size()] != '/') {
            VEL_LOG(WARN, "Skipping zip entry outside of path[{}], entry[{}]", root, entry.fileName);
            continue;
        }
        // A failed query counts as a missing file.
        auto exists = fs::exists(file);
        if (exists.isError() || !exists.peekUnchecked()) {
            addErrorTelemetry(swapped ? DestagingError::DestagedFileMissing : DestagingError::StagedFileMissing,
                              ErrorSeverity::Warning, "Staged file missing, file[{}]", entry.fileName);
            --budget;
            ++found.findings;
            continue;
        }
        auto crc = vel::foundation::crc32File(file, [] { return true; });
        if (crc.isError()) continue;
        if (crc.peekUnchecked() != entry.crc32) {
            addErrorTelemetry(swapped ? DestagingError::DestagedFileCorrupt : DestagingError::StagedFileCorrupt,
                              ErrorSeverity::Warning, "Staged file corrupt, file[{}]", entry.fileName);
            --budget;
            ++found.findings;
        }
    }
    return found;
}

// The copy taken away after a failed exchange; the installed client is where it was.
void removePreparedCopy(const DestagePaths& paths) {
    // With no client at the install path the prepared copy is the one complete client there, so it
    // is kept.
    if (!isFolder(paths.currentClient)) return;
    auto removed = fs::removeAll(paths.oldClient, true);
    if (removed.isError())
        VEL_LOG(WARN, "Failed to remove the staged copy[{}], error[{}]", paths.oldClient.string(),
                errorText(removed.peekErrorUnchecked()));
}

}  // namespace

// oldClient has two uses: the new client is built under that name, and after an exchange the
// replaced client lies there. It is derived from the install path once trailing separators are
// gone, while the staged client and its package are found from the destager's own folder.
DestagePaths makeDestagePaths(const fs::Path& installLocation, const fs::Path& destagerFolder) {
    DestagePaths paths;
    paths.currentClient = fs::Path(fs::normalizePathNoTrailingSeparator(installLocation.string()));
    paths.oldClient = domain::model::makeOutdatedClientPath(paths.currentClient);
    const auto staged = domain::paths::update::StagingPaths::fromExecutablesFolder(destagerFolder.string());
    paths.stagedClient = fs::Path(staged.clientBundlePath());
    paths.updateZip = fs::Path(staged.packagePath());
    return paths;
}

void logFileIoFailure(uint8_t attemptNumber, int32_t lastError) {
    VEL_LOG(WARN, "Failed IO step while swapping client folders. attemptNumber[{}], lastError[{}]",
            static_cast<int32_t>(attemptNumber), errorText(lastError));
}

namespace destager {

// A missing installed client is no reason to stop: swapFolders then moves the new client into the
// empty place. Any other finding ends the update before anything has been changed.
DestagingResult applyUpdate(const DestagerArgs&, const DestagePaths& paths) {
    const DestagingResult found = internal::validateDirectories(paths);
    if (found == DestagingResult::CurrentClientMissing) {
        VEL_LOG(WARN, "Existing client directory is missing");
    } else if (found != DestagingResult::Success) {
        VEL_LOG(ERROR, "Couldn't find staged update/client folders required to destage update, code[{}]",
                static_cast<int32_t>(found));
        return found;
    }
    // Comes after the folder check, so a refused update leaves the suite's availability as it was.
    // app_main sets it back to available after the update, whatever the result.
    internal::setSuiteUnavailable();
    const DestagingResult result = internal::destageUpdate(paths);
    if (result == DestagingResult::Success) {
        VEL_LOG(INFO, "Successfully swapped staged/client folders, update has been applied");
    } else {
        VEL_LOG(ERROR, "Failed to destage update, code[{}]", static_cast<int32_t>(result));
    }
    return result;
}

namespace internal {

// The overlap test comes before the test for the installed client, because applyUpdate goes on
// when that one is missing and would otherwise copy into an overlapping path.
DestagingResult validateDirectories(const DestagePaths& paths) {
    if (!isFolder(paths.stagedClient)) {
        VEL_LOG(ERROR, "Could not find the staged update, path[{}]", paths.stagedClient.string());
        return DestagingResult::StagedClientMissing;
    }
    // Copying a client into or over itself would destroy both.
    auto staged = fs::weaklyCanonical(paths.stagedClient);
    // A weakly canonical path may end in parts that do not exist, so the comparison works for a
    // missing client too. Links are resolved, so two spellings of one folder are recognised as the
    // same.
    auto current = fs::weaklyCanonical(paths.currentClient);
    if (staged.isOk() && current.isOk() &&
        (fs::isSameOrSubPath(current.peekUnchecked(), staged.peekUnchecked(), false) ||
         fs::isSubPath(staged.peekUnchecked(), current.peekUnchecked(), false))) {
        VEL_LOG(ERROR, "The staged update and the existing client overlap, staged[{}] client[{}]",
                paths.stagedClient.string(), paths.currentClient.string());
        // Shares the code for a missing staged client, which makes applyUpdate stop;
        // CurrentClientMissing would let it continue.
        return DestagingResult::StagedClientMissing;
    }
    if (!isFolder(paths.currentClient)) {
        VEL_LOG(ERROR, "Could not find existing client folder, path[{}]", paths.currentClient.string());
        return DestagingResult::CurrentClientMissing;
    }
    return DestagingResult::Success;
}

void setSuiteUnavailable() {
    VEL_LOG(VERBOSE, "Setting suite as unavailable to third parties");
    const bool done = vel::foundation::tryUntilOk([] { return suite::setThirdPartyAvailability(false); }, {},
                                                  FixedLengthWait(kAvailabilityAttempts, kAvailabilityWait));
    // Still failing after the last attempt is a warning in the records; the update goes on.
    if (!done)
        addErrorTelemetry(DestagingError::SetUnavailableState, ErrorSeverity::Warning,
                          "Failed to set third party availability");
}

// Validates first, then stops the suite, then swaps. A bad staged client is thus refused while the
// suite is still running and the installed client untouched.
DestagingResult destageUpdate(const DestagePaths& paths) {
    VEL_LOG(VERBOSE, "Destaging update, note that the old install folder will be edited/broken from this point onward");
    VEL_LOG(VERBOSE, "Staged path[{}]. Current client path[{}]", paths.stagedClient.string(),
            paths.currentClient.string());
    // A staged client that is missing files or holds damaged ones, or that cannot be compared with
    // its package, is never installed, and nothing is stopped for it.
    const Validation staged = tryValidateStagedFiles(paths.stagedClient, paths.updateZip, false);
    // Tested ahead of the findings, which are 0 when no comparison took place.
    if (!staged.unchecked.empty()) {
        addErrorTelemetry(DestagingError::InvalidStagedClient, ErrorSeverity::Fatal,
                          "Staged client cannot be validated against zip[{}], error[{}]", paths.updateZip.string(),
                          staged.unchecked);
        return DestagingResult::StagedClientMissing;
    }
    if (staged.findings > 0) {
        addErrorTelemetry(DestagingError::InvalidStagedClient, ErrorSeverity::Fatal,
                          "Staged client does not match zip[{}], findings[{}]", paths.updateZip.string(),
                          staged.findings);
        return DestagingResult::StagedClientMissing;
    }
    (void)enterRepairState();
    if (const DestagingResult swapped = swapFolders(paths); swapped != DestagingResult::Success) {
        VEL_LOG(ERROR, "Failed to destage update, code[{}]", static_cast<int32_t>(swapped));
        return swapped;
    }
    (void)tryValidateStagedFiles(paths.currentClient, paths.updateZip, true);
    // The second comparison does not change the result: a file that differs after the swap is
    // recorded as a warning.
    return DestagingResult::Success;
}

// Stops the suite's processes as far as it can. What fails is recorded as a diagnostic and Success
// is returned regardless, so a process that will not stop does not block the update.
DestagingResult enterRepairState() {
    suite::RepairStateStatus status;
    (void)suite::stopSuiteProcesses(suite::RepairStateApp::Destager, milliseconds(0), status);
    if (!status.thirdParty)
        addErrorTelemetry(DestagingError::Diagnostics, ErrorSeverity::Diag, "Failed to set 3rd party availability");
    // Recorded when exactly one of the two stop steps worked, and the text names the one that
    // failed: knownStop true with fullStop false gives "full suite step".
    if (status.knownStop != status.fullStop)
        addErrorTelemetry(DestagingError::Diagnostics, ErrorSeverity::Diag,
                          "Partial failure entering repair state [{}]",
                          status.knownStop ? "full suite step" : "known exe step");
    if (status.bgsStopFailed) addErrorTelemetry(DestagingError::Diagnostics, ErrorSeverity::Diag, "Failed to stop BGS");
    if (!status.exes.empty()) {
        std::string names;
        for (const std::string& name : status.exes) {
            if (!names.empty()) names += ',';
            names += name;
        }
        addErrorTelemetry(DestagingError::Diagnostics, ErrorSeverity::Diag, "Failed to stop {} exes [{}]",
                          status.exes.size(), names);
    }
    return DestagingResult::Success;
}

// Copy, modes and owner are all done on the prepared folder, so the client that appears at the
// install path is finished. Until the exchange the installed client is not touched, and the error
// paths up to there just call restoreInstall.
DestagingResult swapFolders(const DestagePaths& paths) {
    VEL_LOG(VERBOSE, "Swapping in staged folder");
    const std::string prepared = paths.oldClient.string();
    // The new client is made whole beside the installed one, on the same file system.
    if (const FolderOpResult copied = copyFolder(paths.stagedClient, paths.oldClient); copied.code != 0) {
        addErrorTelemetry(DestagingError::RenameStagedClient, ErrorSeverity::Fatal,
                          "Failed to {} staged [{}] to [{}], osError[{}], code[{}]", "copy",
                          paths.stagedClient.string(), prepared, copied.osError, copied.code);
        restoreInstall(paths);
        return DestagingResult::CopyFailed;
    }
    // The "--" ends the options, so a path is not read as one. Mode 755 lets the owner write and
    // everybody read and enter.
    if (auto changed = runProgram(kChmodProgram, {"-R", "755", "--", prepared}); changed.isError()) {
        addErrorTelemetry(DestagingError::SetFolderPermissions, ErrorSeverity::Fatal,
                          "Failed to set permissions for folder[{}], error[{}]", prepared,
                          changed.peekErrorUnchecked());
        restoreInstall(paths);
        return DestagingResult::SetPermissionsFailed;
    }
    // -h: a link gets the owner itself; what it points to is left alone.
    if (auto owned = runProgram(kChownProgram, {"-R", "-h", "0:0", "--", prepared}); owned.isError()) {
        addErrorTelemetry(DestagingError::SetFolderOwnership, ErrorSeverity::Fatal,
                          "Failed to set ownership for folder[{}], error[{}]", prepared, owned.peekErrorUnchecked());
        restoreInstall(paths);
        return DestagingResult::SetOwnershipFailed;
    }
    // Stays empty when no client was installed; the removal at the end is then skipped.
    fs::Path previous;
    const bool installed = isFolder(paths.currentClient);
    // One attempt at the swap. With nothing installed there is nothing to exchange, and a plain
    // rename puts the new client in place.
    const auto swap = [&]() -> Result<void, int32_t> {
        if (installed) return exchangeClients(paths.currentClient, paths.oldClient, previous);
        return fs::rename(paths.oldClient, paths.currentClient);
    };
    // Any error is tried again, and logFileIoFailure logs the failed attempts.
    auto swapped = vel::foundation::tryUntilOk(swap, logFileIoFailure, FixedLengthWait(kFolderAttempts, kFolderWait));
    if (swapped.isError()) {
        addErrorTelemetry(DestagingError::RenameOldClient, ErrorSeverity::Fatal,
                          "Failed to rename exisiting client from [{}] to [{}], osError[{}], code[{}]",
                          paths.currentClient.string(), prepared, swapped.peekErrorUnchecked(), 2);
        removePreparedCopy(paths);
        return DestagingResult::RenameOldClientFailed;
    }
    if (!previous.empty()) {
        if (auto removed = fs::removeAll(previous, true); removed.isError()) {
            addErrorTelemetry(DestagingError::RemoveOutdatedFolder, ErrorSeverity::Fatal,
                              "Failed to remove outdated directory[{}]", previous.string());
            // The new client is already in place at this point and the old one lies beside it,
            // perhaps partly deleted. CopyFailed here therefore does not mean that the previous
            // version is still installed.
            return DestagingResult::CopyFailed;
        }
    }
    return DestagingResult::Success;
}

// Called for failures before the exchange, when the installed client has not been moved. Restoring
// therefore means deleting the partial copy and checking that the client is there; nothing is
// copied back.
void restoreInstall(const DestagePaths& paths) {
    VEL_LOG(INFO, "Update failed, attempting to restore the previous version");
    if (auto removed = fs::removeAll(paths.oldClient, true); removed.isError()) {
        addErrorTelemetry(DestagingError::RestoreOldClient, ErrorSeverity::Warning,
                          "Failed to remove the partial copy [{}], osError[{}]", paths.oldClient.string(),
                          removed.peekErrorUnchecked());
        return;
    }
    // Also the case when no client was installed to begin with; the warning then records that
    // there is nothing to fall back on.
    if (!isFolder(paths.currentClient)) {
        addErrorTelemetry(DestagingError::RestoreOldClient, ErrorSeverity::Warning,
                          "Could not find install to restore");
        return;
    }
    VEL_LOG(INFO, "Old client version restored");
}

// Returns code 0 on success and 3 for either failure, with the system's error number beside it. A
// failed copy leaves what it has written so far; swapFolders has restoreInstall remove it.
FolderOpResult copyFolder(const fs::Path& source, const fs::Path& destination) {
    VEL_LOG(VERBOSE, "Copying folder from source[{}] to destination[{}]", source.string(), destination.string());
    if (auto created = fs::createDirectories(destination); created.isError()) {
        const int32_t error = created.peekErrorUnchecked();
        VEL_LOG(WARN, "Directory doesn't exist and couldn't be created, destination[{}], error[{}]",
                destination.string(), errorText(error));
        return {3, error};
    }
    // Links are copied as links, not as the files they point to, so the links inside a client
    // bundle keep their form. Files already in the destination are replaced.
    const auto options =
            fs::CopyOptions::Recursive | fs::CopyOptions::OverwriteExisting | fs::CopyOptions::CopySymlinks;
    if (auto copied = fs::copyDirectory(source, destination, options); copied.isError()) {
        const int32_t error = copied.peekErrorUnchecked();
        VEL_LOG(ERROR, "Failed to copy staged directory to destination[{}], error[{}]", destination.string(),
                errorText(error));
        return {3, error};
    }
    return {0, 0};
}

// Reads just the list of entries; nothing is unpacked. The size is needed first because a zip's
// directory is found from the end of the file.
vel::archive::ZipDirectoryResult readUpdateZipDirectory(const fs::Path& package) {
    auto size = fs::fileSize(package);
    if (size.isError()) {
        VEL_LOG(ERROR, "Failed to get size of zip file[{}], error[{}]", package.string(),
                errorText(size.peekErrorUnchecked()));
        // An unreadable size is reported through the same status field as a damaged package, so
        // the caller has a single test for both.
        vel::archive::ZipDirectoryResult failed;
        failed.status = vel::archive::ZipCentralDirectoryError::IoFailure;
        return failed;
    }
    // Lets the archive reader fetch byte ranges from a local file, and turns a read failure into
    // the reader's own error type with message and error code kept.
    const vel::archive::IORangeFn read =
            [](const std::string& location,
               vel::archive::FileOffsets range) -> Result<vel::archive::ByteVec, vel::archive::FileRangeError> {
        auto bytes = vel::foundation::file::readFileRange(location, range.first, range.last);
        if (bytes.isOk()) return makeOk(bytes.unwrapUnchecked());
        const auto& error = bytes.peekErrorUnchecked();
        return makeError(
                vel::archive::FileRangeError{vel::archive::FileRangeError::LocalFile, error.message, error.errorCode});
    };
    return vel::archive::getCentralDirectory(read, {package.string(), size.peekUnchecked(), kZipTailReadLimit});
}

}  // namespace internal
}  // namespace destager

}  // namespace vel::apps
