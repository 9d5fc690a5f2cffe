#pragma once

// The mounted volumes of this machine as the mount table of the process's namespace lists
// them, and what can be learnt of one: its identity, whether it is read-only and how much
// room is left. Stateless: every call reads the system afresh.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::platform {

struct MountEntry {
    int32_t id = 0;
    int32_t parentId = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string mountPoint;  // escapes decoded
    std::string fileSystemType;
    std::string source;  // the device or remote share, "none" for most pseudo file systems
};

// The lines of a mountinfo text in order; malformed lines are skipped. Octal escapes
// ("\040" for a space) are decoded.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// True for the kernel's pseudo file systems (proc, sysfs, cgroup, devpts, ...), which hold no
// user data and are not shown as volumes.
bool isHiddenFileSystem(std::string_view type);

// The visible volumes of /proc/self/mountinfo, in its order; empty when it cannot be read.
std::vector<MountEntry> listVolumes();

// Index into volumes of the one holding the absolute, link-free path: the longest mount
// point that is a whole-component prefix of it; of mounts stacked on one point, the top one.
std::optional<size_t> volumeIndexOf(const std::vector<MountEntry>& volumes, std::string_view realPath);

// The path with links resolved (realpath); the errno as the error when it fails.
struct RealPath {
    std::string path;
    int error = 0;
};
RealPath realPath(const std::string& path);

// The file-system UUID and label under /dev/disk/by-uuid and /dev/disk/by-label whose device
// is the mount's; empty when there is none.
std::string fileSystemUuid(const MountEntry& volume);
std::string fileSystemLabel(const MountEntry& volume);

// statvfs of a path. Errors are errno values.
struct SpaceStatus {
    int error = 0;
    uint64_t fragmentSize = 0;     // f_frsize
    uint64_t freeBlocks = 0;       // f_bfree: the superuser's reserve included
    uint64_t availableBlocks = 0;  // f_bavail: what an ordinary user may still fill
    bool readOnly = false;         // ST_RDONLY
};
SpaceStatus spaceStatus(const std::string& path);

}  // namespace vel::platform
