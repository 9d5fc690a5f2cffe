#pragma once

// The answer of update discovery, passed through the whole updater, with its validity rules,
// its comparison and the key/value form the update-info cache stores.

#include <vel/domain/messages/update/UpdateEnums.h>
#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/KVPs.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vel::services::updater {

struct NewUpdateInfo {
    vel::foundation::file::VersionInfo version;
    std::string downloadUrl;
    std::string signatureUrl;
    std::string installerUrl;
    vel::domain::messages::update::UpdateType updateType = vel::domain::messages::update::UpdateType::Unknown;
    vel::SystemTimePoint activationTime{};
    vel::SystemTimePoint receivedTime{};
    std::string hash;  // base64 signature over the download URL, as received

    // A known type, a version and a received time; an offer also needs its texts, a minimum one
    // its activation time. The installer URL is never required.
    bool isValid() const;
    bool hasUpdate() const;
    // Equal but for the received times, which may lie up to the tolerance (whole seconds) apart.
    bool isSameAs(const NewUpdateInfo& other, int64_t toleranceSeconds) const;
};

using NewUpdateInfoHandler = std::function<void(const NewUpdateInfo&)>;

// "updateType" always; the other keys only when they hold something. Times in whole seconds.
vel::KVPs toKVPs(const NewUpdateInfo& info);
// No validity check: the caller applies isValid.
vel::Result<NewUpdateInfo, std::string> newUpdateInfoFromKVPs(const vel::KVPs& pairs);

}  // namespace vel::services::updater
