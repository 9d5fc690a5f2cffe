#pragma once

// The volume that holds an install folder, as it was when the job was queued, and whether it can
// still be found: at its mount path, else anywhere by id, else anywhere by name.

#include <vel/domain/model/installJobs/JsonForm.h>
#include <vel/foundation/file/DiskSpace.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace vel::domain::model {

struct VolumeInfo {
    std::string deviceId;
    std::string deviceName;
    std::string devicePath;  // where it was mounted

    VolumeInfo() = default;
    VolumeInfo(std::string id, std::string name, std::string path)
        : deviceId(std::move(id)), deviceName(std::move(name)), devicePath(std::move(path)) {}
    explicit VolumeInfo(const foundation::file::VolumeInfo& volume)
        : deviceId(volume.id), deviceName(volume.name), devicePath(volume.mountPath) {}

    foundation::file::VolumeInfo toFileVolumeInfo() const;

    // ok(true) when the volume is still there, at its path or elsewhere; the last search's error
    // otherwise. Each failed stage is logged (WARN); the success value is always true.
    vel::Result<bool, std::string> isDeviceMissing() const;
    // By id (exact bytes), then by name (exact bytes).
    vel::Result<bool, std::string> tryToFindVolume() const;
    vel::Result<bool, std::string> findVolumeByPredicate(const foundation::file::FindVolumePredicate& predicate) const;

    bool operator==(const VolumeInfo&) const = default;
};

nlohmann::json toJson(const VolumeInfo& volume);
template <>
vel::Result<VolumeInfo, std::string> fromJson<VolumeInfo>(const nlohmann::json& json);

}  // namespace vel::domain::model
