#pragma once

// Removes what earlier update attempts left in the staging parent (packages, signatures,
// installers, staged and outdated client copies) without touching the running client, a staged
// copy a process runs from, or anything behind a symbolic link. Only the entries directly in
// the staging parent are looked at. Everything runs on the caller's thread.

#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/fs/Path.h>
#include <vel/services/updater/BgsConfig.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::services::updater {

namespace details {

// What must never be removed.
struct CurrentClientContext {
    std::string currentPathCanonical;                       // the running executable
    std::optional<std::string> symlinkTargetPathCanonical;  // never set: a linked client is refused
    vel::foundation::CaseInsensitiveStringSet stagedFoldersWithRunningProcesses;
};

struct ErrorDetails {
    std::string error;  // the short failure name
    nlohmann::json details;
};

struct DeletionTarget {
    std::string path;
    bool isDirectory = false;
};

// One process snapshot per call.
vel::Result<CurrentClientContext, ErrorDetails> getContext(const bgs::Config& config);
vel::Result<vel::foundation::CaseInsensitiveStringSet, ErrorDetails> getStagedFoldersWithRunningProcesses(
        const bgs::Config& config);
// True: the folder stays (the running client, a process runs from it, or it cannot be resolved).
bool isActiveFolder(const vel::fs::Path& folder, const std::string& name, const CurrentClientContext& context,
                    const vel::foundation::file::VersionInfo* targetVersion);
vel::Result<std::vector<DeletionTarget>, ErrorDetails> getPathsToDelete(const bgs::Config& config,
                                                                        const CurrentClientContext& context);
// "updt.dbg.diag" with "act" "cleanup", each failure name once per process.
void sendCleanupDiagnostic(std::string_view name, const nlohmann::json& details);

}  // namespace details

// Errors: "Failed to get context", "Failed to determine paths to remove", "Removal failed".
vel::Result<void, std::string> cleanupOldClientContents(const bgs::Config& config,
                                                        vel::foundation::IRetryStrategy&& strategy);

// Runs clean-ups for the updater: a scheduled one only when due (at start, then one period
// after a failure, never again after a success), a forced one at once. No lock: the updater's
// steps that call it follow one another.
class CleanupManager {
public:
    void cleanupIfDue(const bgs::Config& config, std::string_view reason);
    void cleanupNow(const bgs::Config& config, std::string_view reason);

private:
    void doCleanupImpl(const bgs::Config& config, std::string_view reason);

    std::chrono::steady_clock::time_point mNextDueTime{};
};

}  // namespace vel::services::updater
