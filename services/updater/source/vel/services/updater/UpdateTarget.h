#pragma once

// The update the updater currently aims at, where its information came from and the staging
// paths of the current attempt; the search for an already staged copy; the free-space headroom
// of a download. The target is reached only under the state machine's recursive lock.

#include <vel/domain/messages/update/UpdateEnums.h>
#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/result/Result.h>
#include <vel/fs/Path.h>
#include <vel/services/updater/BgsConfig.h>
#include <vel/services/updater/StagingPaths.h>
#include <vel/services/updater/discovery/NewUpdateInfo.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vel::services::updater {

inline constexpr uint64_t kSameVolumeFreeSpace = 3221225472ull;   // 3 GiB
inline constexpr uint64_t kOtherVolumeFreeSpace = 1610612736ull;  // 1.5 GiB

struct UpdateTarget {
    explicit UpdateTarget(const bgs::Config& config);

    // A new version makes current paths stale.
    void setUpdateInfo(const NewUpdateInfo& info);
    // "<version>-<seconds>" for valid info; else the default name, stale.
    void generatePathsForFreshUpdateAttempt();
    void resumeStagedUpdate(const vel::domain::paths::update::StagingPaths& paths);
    void markPathsAsStale(std::string_view reason);
    // Stale paths are reported (Warning) and returned anyway.
    const vel::domain::paths::update::StagingPaths& stagingPaths() const;
    bool areStagingPathsStale() const { return mAreStagingPathsStale; }

    vel::domain::messages::update::UpdateInfoSource source = vel::domain::messages::update::UpdateInfoSource::Unknown;
    NewUpdateInfo updateInfo;  // what the last update check found

private:
    vel::domain::paths::update::StagingPaths mStagingPaths;
    bool mAreStagingPathsStale = true;
};

// The latest staged copy of the version that no process runs from and whose bundle reports that
// version; blocking file-system reads. Every reason for finding nothing is logged, and sent once
// per process as "updt.dbg.diag".
std::optional<vel::domain::paths::update::StagingPaths> findStaged(
        const vel::foundation::file::VersionInfo& targetVersion, const bgs::Config& config);
vel::Result<bool, std::string> isSameVolume(const vel::fs::Path& tempFolder, const vel::fs::Path& clientFolder);
// 3 GiB on one volume, 1.5 GiB on two or when that cannot be told.
uint64_t getRequiredFreeSpace(const vel::fs::Path& tempFolder, const vel::fs::Path& clientFolder);

}  // namespace vel::services::updater
