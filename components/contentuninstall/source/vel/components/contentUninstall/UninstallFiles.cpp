#include <vel/components/contentUninstall/UninstallFiles.h>

#include <vel/domain/model/content/ContentManifest.h>
#include <vel/domain/serialize/content/ContentManifestReader.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/logging/Log.h>

#include <vector>

namespace vel::components::contentUninstall {

namespace {

// The relative path without its last count components; "" when it has no more.
std::string dropLastComponents(const std::string& relative, int count) {
    std::string path = relative;
    for (int i = 0; i < count; ++i) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos) return {};
        path.erase(slash);
    }
    return path;
}

}  // namespace

void removeInstalledFiles(const std::string& installLocation, const vel::domain::model::catalog::CatalogEntry& entry) {
    const auto& ids = entry.catalogIds;
    const auto& definition = entry.catalogDef;
    if (definition.dipManifestRelativePath.empty()) {
        VEL_LOG(WARN, "No manifest path found for offerId=[{}], skipping installed files removal", ids.offerId);
        return;
    }
    const std::string manifestRelative = vel::fs::normalizeRelativePath(definition.dipManifestRelativePath);
    const std::string contentManifestPath = vel::fs::joinPath(installLocation, manifestRelative);
    const auto resolvedManifest = vel::fs::resolveInside(installLocation, manifestRelative);
    if (resolvedManifest.isError()) {
        VEL_LOG(ERROR, "Content manifest for softwareId [{}] at path [{}] is outside the install location: {}",
                ids.softwareId, contentManifestPath, resolvedManifest.peekErrorUnchecked());
        return;
    }
    auto text = vel::foundation::file::readFile(resolvedManifest.peekUnchecked(), kMaxContentManifestBytes);
    if (text.isError()) {
        const auto& error = text.peekErrorUnchecked();
        VEL_LOG(ERROR, "Failed to read content manifest for softwareId [{}] at path [{}] with type [{}] and code [{}]",
                ids.softwareId, contentManifestPath, error.type, error.errorCode);
        return;
    }
    vel::domain::model::content::ContentManifest manifest;
    const auto& bytes = text.peekUnchecked();
    if (!vel::domain::serialize::content::readContentManifest(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                                                              manifest)) {
        VEL_LOG(ERROR, "Failed to deserialize content manifest for softwareId [{}] at path [{}]", ids.softwareId,
                contentManifestPath);
        return;
    }

    // The install manifest sits beside the content manifest's folder; a content manifest less
    // than two folders deep would put it above the install location, which is refused below.
    const std::string installManifestFolder = manifestRelative.find('/') == std::string::npos
                                                      ? std::string("..")
                                                      : dropLastComponents(manifestRelative, 2);
    const std::string installManifestRelative =
            vel::fs::joinPath(installManifestFolder.empty() ? "." : installManifestFolder,
                              vel::fs::normalizeRelativePath(manifest.installManifestPath));
    const auto resolvedInstallManifest = vel::fs::resolveInside(installLocation, installManifestRelative);
    if (resolvedInstallManifest.isError()) {
        VEL_LOG(WARN, "Failed to read install manifest [{}]: {}", installManifestRelative,
                resolvedInstallManifest.peekErrorUnchecked());
        return;
    }
    const std::string& installManifestPath = resolvedInstallManifest.peekUnchecked();
    auto files = vel::domain::model::content::readInstallManifestFiles(installManifestPath);
    if (files.isError()) {
        VEL_LOG(WARN, "Failed to read install manifest [{}]: {}", installManifestPath, files.peekErrorUnchecked());
        return;
    }

    int64_t removed = 0;
    for (const std::string& listed : files.peekUnchecked()) {
        if (!definition.isBaseGame && listed.find("InstallLog.txt") != std::string::npos) continue;
        const std::string relative = vel::fs::normalizeRelativePath(listed);
        const auto resolved = vel::fs::resolveInside(installLocation, relative);
        if (resolved.isError()) {
            VEL_LOG(WARN, "Skipping installed file [{}] outside the install location: {}", listed,
                    resolved.peekErrorUnchecked());
            continue;
        }
        const std::string& fullPath = resolved.peekUnchecked();
        // Removes a link itself, never what it points to.
        const auto result = vel::fs::remove(vel::fs::Path(fullPath));
        if (result.isError()) {
            VEL_LOG(WARN, "Error [{}] removing installed file [{}]", result.peekErrorUnchecked(), fullPath);
        } else if (result.peekUnchecked()) {
            ++removed;
        }
    }
    VEL_LOG(INFO, "Removed {} installed files for offerId=[{}] softwareId [{}]", removed, ids.offerId, ids.softwareId);
}

}  // namespace vel::components::contentUninstall
