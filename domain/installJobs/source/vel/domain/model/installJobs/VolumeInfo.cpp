/*
 * Checks whether a remembered volume can still be found and converts the record to and from JSON.
 * The search goes from the mount check to a lookup by id and then by name, and moves on when a
 * stage errs or finds nothing. The record itself is not changed by a search, so a volume found
 * elsewhere keeps its old devicePath here.
 */
#include <vel/domain/model/installJobs/MemberReader.h>
#include <vel/domain/model/installJobs/VolumeInfo.h>

#include <vel/services/logging/Log.h>

namespace vel::domain::model {

foundation::file::VolumeInfo VolumeInfo::toFileVolumeInfo() const {
    foundation::file::VolumeInfo volume;
    volume.id = deviceId;
    volume.name = deviceName;
    volume.mountPath = devicePath;
    return volume;
}

// A failed mount query and a clear "not mounted" both lead to the wider search, so an error of the
// query itself reaches the log but not the caller.
vel::Result<bool, std::string> VolumeInfo::isDeviceMissing() const {
    auto mounted = foundation::file::isVolumeMounted(toFileVolumeInfo());
    if (mounted.isError()) {
        VEL_LOG(WARN, "could not retrieve volume info. [{}]. Trying to find it", mounted.peekErrorUnchecked());
        return tryToFindVolume();
    }
    if (mounted.peekUnchecked()) return vel::makeOk(true);
    VEL_LOG(WARN, "volume does not exist. Trying to find it");
    return tryToFindVolume();
}

vel::Result<bool, std::string> VolumeInfo::tryToFindVolume() const {
    auto byId = findVolumeByPredicate(
            [this](const foundation::file::VolumeInfo& candidate) { return candidate.id == deviceId; });
    // An id match ends the search before names are compared. Otherwise the id error is only
    // logged, and the caller gets the outcome of the name search.
    if (byId.isOk()) return byId;
    VEL_LOG(WARN, "could not find volume by id. [{}]. Trying to find it by name", byId.peekErrorUnchecked());
    return findVolumeByPredicate(
            [this](const foundation::file::VolumeInfo& candidate) { return candidate.name == deviceName; });
}

vel::Result<bool, std::string> VolumeInfo::findVolumeByPredicate(
        const foundation::file::FindVolumePredicate& predicate) const {
    auto found = foundation::file::findVolume(predicate);
    if (found.isError()) {
        VEL_LOG(WARN, "could not find the volume info by predicate. [{}]", found.peekErrorUnchecked());
        return vel::makeError(found.unwrapErrorUnchecked());
    }
    // The volume that matched is dropped; callers learn that one exists, not where it is mounted.
    return vel::makeOk(true);
}

nlohmann::json toJson(const VolumeInfo& volume) {
    nlohmann::json json = nlohmann::json::object();
    json["deviceId"] = volume.deviceId;
    json["deviceName"] = volume.deviceName;
    json["devicePath"] = volume.devicePath;
    return json;
}

template <>
vel::Result<VolumeInfo, std::string> fromJson<VolumeInfo>(const nlohmann::json& json) {
    detail::MemberReader reader(json);
    VolumeInfo volume;
    if (auto id = reader.string("deviceId")) volume.deviceId = std::move(*id);
    if (auto name = reader.string("deviceName")) volume.deviceName = std::move(*name);
    if (auto path = reader.string("devicePath")) volume.devicePath = std::move(*path);
    // One check after the three reads is enough, since the reader keeps its first error. With
    // deviceName and devicePath both missing, the error is the one for deviceName, and the partly
    // filled volume is discarded.
    if (reader.failed()) return vel::makeError(reader.takeError());
    return vel::makeOk(std::move(volume));
}

}  // namespace vel::domain::model
