#include <vel/services/updater/discovery/NewUpdateInfo.h>

#include <vel/services/updater/UpdaterUtils.h>

#include <fmt/format.h>

#include <chrono>

namespace vel::services::updater {

namespace {

namespace update = vel::domain::messages::update;
using vel::foundation::file::VersionInfo;

int64_t wholeSeconds(vel::SystemTimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

vel::SystemTimePoint fromSeconds(const vel::KVPs& pairs, const std::string& key) {
    return vel::SystemTimePoint(std::chrono::seconds(getKvpInteger(pairs, key, 0)));
}

}  // namespace

bool NewUpdateInfo::isValid() const {
    if (updateType == update::UpdateType::Unknown || version == VersionInfo() ||
        receivedTime == vel::SystemTimePoint()) {
        return false;
    }
    if (updateType == update::UpdateType::None) return true;
    if (downloadUrl.empty() || signatureUrl.empty() || hash.empty()) return false;
    return updateType != update::UpdateType::Minimum || activationTime != vel::SystemTimePoint();
}

bool NewUpdateInfo::hasUpdate() const { return isValid() && updateType != update::UpdateType::None; }

bool NewUpdateInfo::isSameAs(const NewUpdateInfo& other, int64_t toleranceSeconds) const {
    if (!(version == other.version) || updateType != other.updateType || activationTime != other.activationTime ||
        downloadUrl != other.downloadUrl || signatureUrl != other.signatureUrl || installerUrl != other.installerUrl ||
        hash != other.hash) {
        return false;
    }
    const int64_t micros = (receivedTime - other.receivedTime).count();
    const int64_t seconds = micros / 1'000'000;  // truncated toward zero
    return (seconds < 0 ? -seconds : seconds) <= toleranceSeconds;
}

vel::KVPs toKVPs(const NewUpdateInfo& info) {
    vel::KVPs pairs;
    pairs.set("updateType", std::string(update::toString(info.updateType)));
    if (!(info.version == VersionInfo())) {
        const auto& v = info.version;
        pairs.set("version", fmt::format("{}.{}.{}.{}", v.major, v.minor, v.build, v.rev));
    }
    if (!info.downloadUrl.empty()) pairs.set("downloadUrl", info.downloadUrl);
    if (!info.signatureUrl.empty()) pairs.set("signatureUrl", info.signatureUrl);
    if (!info.installerUrl.empty()) pairs.set("installerUrl", info.installerUrl);
    if (info.activationTime != vel::SystemTimePoint()) {
        pairs.set("activationTime", std::to_string(wholeSeconds(info.activationTime)));
    }
    if (info.receivedTime != vel::SystemTimePoint()) {
        pairs.set("receivedTime", std::to_string(wholeSeconds(info.receivedTime)));
    }
    if (!info.hash.empty()) pairs.set("hash", info.hash);
    return pairs;
}

vel::Result<NewUpdateInfo, std::string> newUpdateInfoFromKVPs(const vel::KVPs& pairs) {
    if (pairs.pairs.empty()) return vel::makeError(std::string("Empty KVP"));
    NewUpdateInfo info;
    auto type = update::parseUpdateType(pairs.get("updateType", ""));
    if (type.isError()) return vel::makeError(type.unwrapErrorUnchecked());
    info.updateType = type.unwrapUnchecked();
    auto version = VersionInfo::parse(pairs.get("version", ""));
    if (version.isError()) return vel::makeError(version.unwrapErrorUnchecked());
    info.version = version.unwrapUnchecked();
    info.downloadUrl = pairs.get("downloadUrl", "");
    info.signatureUrl = pairs.get("signatureUrl", "");
    info.installerUrl = pairs.get("installerUrl", "");
    info.hash = pairs.get("hash", "");
    info.activationTime = fromSeconds(pairs, "activationTime");
    info.receivedTime = fromSeconds(pairs, "receivedTime");
    return vel::makeOk(std::move(info));
}

}  // namespace vel::services::updater
