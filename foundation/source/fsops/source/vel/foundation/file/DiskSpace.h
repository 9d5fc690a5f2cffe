#pragma once

// Storage questions about a path: free bytes, whole free blocks, the mounted volume holding
// it and whether a remembered volume is still there, plus verdicts on a failed file
// operation's error number. No state and no cache: every call asks the system afresh.

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vel::foundation::file {

struct DiskSpace {
    uint64_t availableBlocks = 0;
    uint64_t blockSize = 0;  // bytes
};

enum class GetSpaceError : int32_t {
    InvalidPath = 0,  // no part of the path exists
    QueryFailed = 1,  // no volume statistics, or a block size of 0
};

struct VolumeInfo {
    std::string id;         // the file-system UUID, else the mount source
    std::string name;       // the label, else the mount point's last component
    std::string mountPath;  // "/" for the root volume
    bool isReadOnly = false;
};

using FindVolumePredicate = std::function<bool(const VolumeInfo& volume)>;

// Of the nearest existing folder of the path; all bits set when nothing of it exists.
// useImportantUsage: what an ordinary user may still fill, else the plain free space (the
// superuser's reserve included).
uint64_t getFreeDiskSpace(const std::string& path, bool useImportantUsage);
// The important-usage space in whole blocks; availableBlocks * blockSize never exceeds it.
Result<DiskSpace, GetSpaceError> getDiskSpace(const std::string& path);

Result<VolumeInfo, std::string> getVolumeInfo(const std::string& path);
// ok(true) when a volume is mounted at the remembered place with the same name and id,
// ok(false) when nothing is mounted there.
Result<bool, std::string> isVolumeMounted(const VolumeInfo& volume);
// The first mounted volume the predicate accepts.
Result<VolumeInfo, std::string> findVolume(const FindVolumePredicate& predicate);

// EIO counts only when the remembered volume is gone; ENXIO and ENODEV always.
bool isDeviceMissingError(int errorNumber, const std::optional<VolumeInfo>& volume);
bool isReadOnlyFileSystemError(int errorNumber);
// 1 access denied, 3 disk full, 4 device missing, 9 read-only volume, 0 anything else.
int32_t fileErrorCategory(int errorNumber);

}  // namespace vel::foundation::file
