#include <vel/components/contentInstall/LocalInstallProperties.h>

#include <vel/domain/model/content/ContentChecks.h>
#include <vel/domain/model/content/ContentManifest.h>
#include <vel/domain/model/content/EnvironmentHelpers.h>
#include <vel/domain/serialize/content/ContentManifestReader.h>
#include <vel/domain/settings/TitleConfig.h>
#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/FileOperations.h>

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace vel::components::contentInstall {

namespace {

using vel::domain::model::RegistryFilePath;
using vel::domain::model::content::ContentInstallInfo;
using vel::domain::model::content::ContentManifest;
using vel::domain::model::content::Entitlement;
using vel::domain::model::content::EntitlementConstRef;
using vel::domain::model::content::LocalInstallProperties;

constexpr uint64_t kMaxManifestSize = 67108864;  // 64 MiB

std::string versionText(const vel::foundation::file::VersionInfo& version) {
    return fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build, version.rev);
}

// The manifest below the install check, or the text of why there is none.
vel::Result<ContentManifest, std::string> readManifest(const Entitlement& entitlement,
                                                       const EntitlementConstRef& parent) {
    const std::string& softwareId = entitlement.catalogIds.softwareId.get();
    auto located = vel::domain::model::content::environmentHelpers::getDipManifestPath(entitlement, parent);
    if (located.isError())
        return makeError(fmt::format("Failed to determine path to content manifest for for softwareId [{}]. error: {}",
                                     softwareId, located.unwrapErrorUnchecked()));
    const std::string path = located.unwrapUnchecked();
    if (!Quarn::IO::File::Exists(path.c_str()))
        return makeError(fmt::format("Failed to locate content manifest for for softwareId [{}] at path [{}]",
                                     softwareId, path));
    auto bytes = vel::foundation::file::readFile(path, kMaxManifestSize);
    if (bytes.isError()) {
        const auto& error = bytes.unwrapErrorUnchecked();
        return makeError(fmt::format(
                "Failed to read content manifest for for softwareId [{}] at path [{}] with type [{}] and code [{}]",
                softwareId, path, error.type, error.errorCode));
    }
    const auto& text = bytes.unwrapUnchecked();
    ContentManifest manifest;
    if (!vel::domain::serialize::content::readContentManifest(reinterpret_cast<const char*>(text.data()), text.size(),
                                                              manifest))
        return makeError(fmt::format("Failed to deserialize content manifest for for softwareId [{}] at path [{}]",
                                     softwareId, path));
    return makeOk(std::move(manifest));
}

}  // namespace

bool fillLocalInstallProperties(const Entitlement& entitlement, const EntitlementConstRef& parent,
                                ContentInstallInfo& info) {
    auto manifest = readManifest(entitlement, parent);
    if (manifest.isError()) {
        VEL_LOG(WARN, "Could not fill properties from manifest for offerId=[{}]. {}",
                entitlement.catalogIds.offerId.get(), manifest.unwrapErrorUnchecked());
        if (!vel::domain::model::content::getInstallCheck(entitlement).exists()) return false;
        return fillCatalogLocalInstall(entitlement, info, resolveInstalledVersion(entitlement, info));
    }
    const ContentManifest& read = manifest.unwrapUnchecked();
    LocalInstallProperties fromManifest;
    fromManifest.localManifestVersion = read.version;
    fromManifest.launchers = read.launchers;
    fromManifest.supportedLocales = read.supportedLocales;
    fromManifest.useGameVersionFromManifest = read.useGameVersionFromManifest;
    // The four go together: one differing field replaces them all.
    bool changed = false;
    if (!(info.localInstallProperties == fromManifest)) {
        info.localInstallProperties = std::move(fromManifest);
        changed = true;
    }
    const LocalInstallProperties& properties = info.localInstallProperties;
    const std::string version = properties.useGameVersionFromManifest ? versionText(properties.localManifestVersion)
                                                                      : resolveInstalledVersion(entitlement, info);
    const bool catalogChanged = fillCatalogLocalInstall(entitlement, info, version);
    return changed || catalogChanged;
}

bool fillCatalogLocalInstall(const Entitlement& entitlement, ContentInstallInfo& info, const std::string& version) {
    bool changed = false;
    if (info.installedVersion != version) {
        info.installedVersion = version;
        changed = true;
    }
    RegistryFilePath check = vel::domain::model::content::getExecuteCheck(entitlement);
    const auto& launchers = info.localInstallProperties.launchers;
    if (check.registryKey().empty() && check.subFolder().empty() && !launchers.empty()) {
        check = launchers.front().exePath;
        VEL_LOG(DEBUG, "Fix empty installInfo.executableCheck using manifest launcher exePath=[{}]", check.toString());
    }
    if (info.executableCheck != check) {
        info.executableCheck = std::move(check);
        changed = true;
    }
    const bool overridden = applyOverrides(entitlement, info);
    return changed || overridden;
}

bool applyOverrides(const Entitlement& entitlement, ContentInstallInfo& info) {
    const auto& offerId = entitlement.catalogIds.offerId;
    bool changed = false;
    auto executable = vel::config::titleConfig::getOverrideExecuteCheck(offerId);
    if (executable.isOk()) {
        const RegistryFilePath& exePath = executable.unwrapUnchecked();
        for (auto& launcher : info.localInstallProperties.launchers) {
            if (launcher.exePath == exePath) continue;
            launcher.exePath = exePath;
            VEL_LOG(INFO, "launcher.exePath=[{}]", exePath.toString());
            changed = true;
        }
    }
    if (vel::config::titleConfig::isUpToDateStatusOverridden(offerId)) {
        const std::string serverVersion = versionText(vel::domain::model::content::getServerVersion(entitlement));
        if (info.installedVersion != serverVersion) {
            info.installedVersion = serverVersion;
            changed = true;
        }
    }
    return changed;
}

std::string resolveInstalledVersion(const Entitlement& entitlement, const ContentInstallInfo& info) {
    if (!info.installedVersion.empty()) return info.installedVersion;
    return versionText(vel::domain::model::content::getServerVersion(entitlement));
}

}  // namespace vel::components::contentInstall
