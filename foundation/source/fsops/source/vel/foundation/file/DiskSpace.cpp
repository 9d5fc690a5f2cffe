/*
 * Answers questions about free space, mounted volumes and error numbers by combining the
 * platform's mount list and volume statistics. Space queries first climb to the nearest existing
 * path, since the target itself may not have been created yet. Volume queries all go through
 * getVolumeInfo, which resolves a path, finds its mount entry and has describe fill in the
 * details. isVolumeMounted and findVolume repeat that for mounts in the current list, and
 * isDeviceMissingError builds on isVolumeMounted to judge an I/O error.
 */
#include <vel/foundation/file/DiskSpace.h>

#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/file/PathUtils.h>
#include <vel/fs/Filesystem.h>
#include <vel/platform/Volumes.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/Volumes.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

namespace vel::foundation::file {

namespace {

// Stands for "no existing path" in getFreeDiskSpace. In a plain size comparison it looks like
// ample space, so a caller that cares must test for it.
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
constexpr const char* kEmptyValue = "empty resource value";

std::string systemError(int error) { return fmt::format("get resource value, error: [{}]", std::strerror(error)); }

uint64_t plainFreeSpace(const std::string& existing) {
    return static_cast<uint64_t>(Quarn::IO::GetVolumeFreeSpace(existing.c_str()));
}

// Fills what it can and never fails; gaps only leave debug lines. A volume without a label at
// /media/usb is named "usb", while the root "/" has no last component and keeps an empty name.
VolumeInfo describe(const platform::MountEntry& volume) {
    VolumeInfo info;
    info.mountPath = volume.mountPoint;
    info.name = platform::fileSystemLabel(volume);
    if (info.name.empty()) info.name = std::filesystem::path(volume.mountPoint).filename().native();
    if (info.name.empty()) VEL_LOG(DEBUG, "get volume name, mountPath: [{}], error: [{}]", info.mountPath, kEmptyValue);
    info.id = platform::fileSystemUuid(volume);
    if (info.id.empty()) {
        VEL_LOG(DEBUG, "get volume UUID, mountPath: [{}], error: [{}]", info.mountPath, kEmptyValue);
        info.id = volume.source;
        if (info.id.empty())
            VEL_LOG(DEBUG, "get volume remounting URL, mountPath: [{}], error: [{}]", info.mountPath, kEmptyValue);
    }
    const auto space = platform::spaceStatus(volume.mountPoint);
    // After a failed query isReadOnly keeps its default, so false can also mean unknown.
    if (space.error != 0) {
        VEL_LOG(DEBUG, "get volume is-read-only, mountPath: [{}], error: [{}]", info.mountPath,
                systemError(space.error));
    } else {
        info.isReadOnly = space.readOnly;
    }
    return info;
}

}  // namespace

uint64_t getFreeDiskSpace(const std::string& path, bool useImportantUsage) {
    const auto existing = findExistingPath(path);
    if (!existing) return kAllOnes;
    if (!useImportantUsage) return plainFreeSpace(*existing);
    const auto space = platform::spaceStatus(*existing);
    if (space.error != 0) {
        VEL_LOG(DEBUG, "Failed to get available disk space, status: [{}], error: [{}] => fallback to free disk space",
                false, std::strerror(space.error));
        return plainFreeSpace(*existing);
    }
    // Blocks are counted in fragmentSize units: 1000 blocks of 4096 bytes make 4096000 bytes.
    const uint64_t available = space.availableBlocks * space.fragmentSize;
    // A count of 0 is answered with the plain free space, just as a failed query is.
    return available != 0 ? available : plainFreeSpace(*existing);
}

Result<DiskSpace, GetSpaceError> getDiskSpace(const std::string& path) {
    const auto existing = findExistingPath(path);
    if (!existing) return makeError(GetSpaceError::InvalidPath);
    const auto space = platform::spaceStatus(*existing);
    // The zero check also guards the division below.
    if (space.error != 0 || space.fragmentSize == 0) return makeError(GetSpaceError::QueryFailed);
    // Integer division drops a partial block: 10000 bytes at 4096 per block give 2 blocks, or 8192
    // bytes. getFreeDiskSpace queries the volume again, so the byte count and the block size come
    // from two separate readings.
    return makeOk(DiskSpace{getFreeDiskSpace(path, true) / space.fragmentSize, space.fragmentSize});
}

Result<VolumeInfo, std::string> getVolumeInfo(const std::string& path) {
    // The empty test has to come first, because directory::exists asserts on an empty path.
    const bool isFolder = !path.empty() && directory::exists(path);
    if (!isFolder) {
        auto found = fs::exists(path);
        if (found.isError() || !found.peekUnchecked()) return makeError(std::string("path does not exist"));
    }
    const auto volumes = platform::listVolumes();
    const auto item = platform::realPath(path);
    if (item.error != 0) {
        for (const auto& volume : volumes)
            VEL_LOG(DEBUG, "is volume contains, mountPath: [{}], path: [{}], error: [{}]", volume.mountPoint, path,
                    "missed item path");
        return makeError(std::string("not found"));
    }
    // Works on the resolved path, so a link is assigned to the volume that holds its target. The
    // index is valid only for this same list.
    const auto index = platform::volumeIndexOf(volumes, item.path);
    if (!index) return makeError(std::string("not found"));
    return makeOk(describe(volumes[*index]));
}

// Distinguishes three outcomes: the same volume gives true, an unused mount point gives false, and
// a different volume at that place gives an error. If /media/usb was remembered with id A and now
// shows id B, the answer is an error, not false.
Result<bool, std::string> isVolumeMounted(const VolumeInfo& volume) {
    if (volume.mountPath.empty()) return makeError(std::string("empty mount path"));
    for (const auto& mounted : platform::listVolumes()) {
        if (mounted.mountPoint != volume.mountPath) continue;
        auto current = getVolumeInfo(volume.mountPath);
        if (current.isError())
            return makeError(fmt::format("failed to get volume info for mountPath: [{}], error: [{}]", volume.mountPath,
                                         current.peekErrorUnchecked()));
        const VolumeInfo& now = current.peekUnchecked();
        // getVolumeInfo looks the path up again in a fresh mount list, so it can land on another
        // mount than the entry matched above.
        if (now.mountPath != volume.mountPath)
            return makeError(fmt::format("wrong mount path: [{}] != [{}]", volume.mountPath, now.mountPath));
        if (now.name != volume.name)
            return makeError(fmt::format("volume info does not match: info name=[{}], volumeInfo name=[{}]",
                                         volume.name, now.name));
        if (now.id != volume.id)
            return makeError(
                    fmt::format("volume info does not match: info id=[{}], volumeInfo id=[{}]", volume.id, now.id));
        return makeOk(true);
    }
    return makeOk(false);
}

Result<VolumeInfo, std::string> findVolume(const FindVolumePredicate& predicate) {
    // Calling an empty std::function would throw, so it is turned into an error here.
    if (!predicate) return makeError(std::string("invalid predicate"));
    for (const auto& mounted : platform::listVolumes()) {
        auto info = getVolumeInfo(mounted.mountPoint);
        if (info.isError()) {
            VEL_LOG(DEBUG, "Failed to get volume info for mountPath: [{}], error: [{}]", mounted.mountPoint,
                    info.peekErrorUnchecked());
            // One unreadable volume does not end the search.
            continue;
        }
        if (predicate(info.peekUnchecked())) return info;
    }
    return makeError(std::string("not found"));
}

bool isDeviceMissingError(int errorNumber, const std::optional<VolumeInfo>& volume) {
    switch (errorNumber) {
    case EIO: {
        if (!volume) return false;
        auto mounted = isVolumeMounted(*volume);
        // An error counts as missing, so a different volume mounted at the remembered place also
        // gives true. Without a remembered volume, EIO proves nothing and gives false.
        return mounted.isError() || !mounted.peekUnchecked();
    }
    case ENXIO:
    case ENODEV: return true;
    default: return false;
    }
}

bool isReadOnlyFileSystemError(int errorNumber) { return errorNumber == EROFS; }

// These numbers are not those of directory::CreateErrorType: a full disk is 3 here and 5 there, a
// read-only volume 9 here and 6 there. Do not cast one to the other.
int32_t fileErrorCategory(int errorNumber) {
    switch (errorNumber) {
    case EPERM:
    case EACCES: return 1;
    case ENOSPC: return 3;
    case ENXIO:
    case ENODEV: return 4;
    case EROFS: return 9;
    default: return 0;
    }
}

}  // namespace vel::foundation::file
