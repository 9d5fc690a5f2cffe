#include <vel/domain/model/ownership/InstallOwner.h>

#include <vel/foundation/utilities/KVPs.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/fs/Path.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/DirectoryOperations.h>
#include <quarn/io/FileOperations.h>

namespace vel::domain::model::ownership {

namespace {

constexpr const char* kStoreFile = "QuarnStore.ini";
constexpr const char* kSteamFile = "installScript.vdf";

// The owner a store name gives, NULL when the name decides nothing.
PlatformType ownerOfStoreName(const std::string& lowerName) {
    // Epic installs belong to the client, as expectedInstallOwner says too.
    if (lowerName == "epic" || lowerName == "ambrel") return PlatformType::Quarn;
    if (lowerName == "xbox") return PlatformType::Microsoft;
    if (lowerName == "steam") return PlatformType::Steam;
    return PlatformType::Null;
}

}  // namespace

PlatformType detectInstallOwner(const std::string& installPath) {
    if (installPath.empty()) {
        VEL_LOG(ERROR, "Cannot detect install owner without a valid install path [{}]", installPath);
        return PlatformType::Null;
    }
    if (!Quarn::IO::Directory::Exists(installPath.c_str())) {
        VEL_LOG(ERROR, "Could not access game install directory [{}]", installPath);
        return PlatformType::Null;
    }
    const std::string storeFile = fs::join(installPath, kStoreFile).string();
    const std::string steamFile = fs::join(installPath, kSteamFile).string();

    if (Quarn::IO::File::Exists(storeFile.c_str())) {
        KVPs values;
        // What was read before a failure still counts; the failure only decides nothing.
        auto read = KVPs::addFromFile(storeFile, values, "=");
        if (read.isError()) VEL_LOG(ERROR, "{}", read.peekErrorUnchecked());
        const PlatformType named = ownerOfStoreName(foundation::toLower(values.get("StoreName", "")));
        if (named != PlatformType::Null) return named;
    }
    return Quarn::IO::File::Exists(steamFile.c_str()) ? PlatformType::Steam : PlatformType::Quarn;
}

PlatformType expectedInstallOwner(PlatformType entitlementPlatform) {
    switch (entitlementPlatform) {
    case PlatformType::Quarn:
    case PlatformType::Epic:
    case PlatformType::Microsoft:
    case PlatformType::Luna: return PlatformType::Quarn;
    case PlatformType::Steam: return PlatformType::Steam;
    default: return PlatformType::Null;
    }
}

bool ownerMatchesPlatform(PlatformType installOwner, PlatformType entitlementPlatform) {
    // An Xbox app install also serves an entitlement bought in the client's own store.
    if (installOwner == PlatformType::Microsoft) {
        return entitlementPlatform == PlatformType::Quarn || entitlementPlatform == PlatformType::Microsoft;
    }
    return installOwner == expectedInstallOwner(entitlementPlatform);
}

}  // namespace vel::domain::model::ownership
