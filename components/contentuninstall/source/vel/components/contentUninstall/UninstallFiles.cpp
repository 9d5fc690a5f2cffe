/*
 * Decides which folders an uninstall may delete and deletes them, along with the files a DLC's
 * manifests list. getFoldersToRemove pairs each folder with the root it must lie below, and
 * removeFolders passes each pair through checkFolderToRemove before it touches the disk. A folder
 * paired with itself is refused, while an empty root means that no containing folder is required.
 * removeInstalledFiles follows two manifests: the content manifest names the install manifest,
 * which lists the files. A folder or listed file that cannot be removed is logged and the rest
 * still get their turn.
 */
#include <vel/components/contentUninstall/UninstallFiles.h>

#include <vel/components/contentUninstall/UninstallTelemetry.h>
#include <vel/domain/model/catalog/CatalogPredicates.h>
#include <vel/domain/model/content/ContentChecks.h>
#include <vel/domain/model/content/ContentManifest.h>
#include <vel/domain/serialize/content/ContentManifestReader.h>
#include <vel/domain/settings/TitleConfig.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace vel::components::contentUninstall {

namespace {

// The relative path without its last count components; "" when it has no more.
std::string dropLastComponents(const std::string& relative, int count) {
    // "a/b/content.xml" with count 2 becomes "a". "b/content.xml" first becomes "b", which has no
    // slash left, so the result is empty.
    std::string path = relative;
    for (int i = 0; i < count; ++i) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos) return {};
        path.erase(slash);
    }
    return path;
}

std::string parentFolder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // A slash at index 0 is the file system's root, so the parent of "/a" is "/" and not an empty
    // string.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The process's own home and every home the user database lists.
bool isSomeUsersHome(const std::string& folder) {
    // getpwent_r walks the process-wide passwd cursor: guard it.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const char* ownHome = std::getenv("HOME");
    // The folder is expected in normalized form, so each home is normalized before the comparison;
    // a trailing slash then makes no difference. An unset or empty HOME is skipped.
    bool found = ownHome != nullptr && *ownHome != '\0' && vel::fs::normalizePathNoTrailingSeparator(ownHome) == folder;
    // Rewinds the cursor so that the walk starts at the first entry.
    setpwent();
    struct passwd entry {};
    struct passwd* result = nullptr;
    char buffer[4096];
    // The strings in entry point into buffer, which the next call overwrites, so each home is
    // compared before moving on. A match on HOME skips the walk.
    while (!found && getpwent_r(&entry, buffer, sizeof buffer, &result) == 0 && result != nullptr) {
        if (result->pw_dir != nullptr && vel::fs::normalizePathNoTrailingSeparator(result->pw_dir) == folder) {
            found = true;
        }
    }
    endpwent();
    return found;
}

// The registry key's folder of a related DLC, "" when it cannot be named.
std::string registryFolder(const vel::domain::model::RegistryFilePath& check) {
    auto folder = check.resolveKey();
    return folder.isOk() ? vel::fs::normalizePathNoTrailingSeparator(folder.peekUnchecked()) : std::string();
}

}  // namespace

// The tests go from the text of the path to the file system: absolute, at least two components
// deep, below the root, not a link, not a home. The path returned is the resolved one, and that is
// the one to delete, not the folder passed in.
vel::Result<std::string, std::string> checkFolderToRemove(const std::string& folder, const std::string& root) {
    const std::string path = vel::fs::normalizePathNoTrailingSeparator(folder);
    if (path.empty() || path.front() != '/') return vel::makeError(fmt::format("not an absolute folder [{}]", folder));
    size_t components = 0;
    // A component is counted where it ends, so doubled slashes add nothing. "/" gives 0 and
    // "/Applications" gives 1, which are both refused; "/Applications/Game" gives 2 and goes on.
    for (size_t i = 1; i <= path.size(); ++i) {
        if ((i == path.size() || path[i] == '/') && path[i - 1] != '/') ++components;
    }
    if (components < 2) return vel::makeError(fmt::format("top-level folder [{}]", path));
    std::string resolved = path;
    if (!root.empty()) {
        const std::string base = vel::fs::normalizePathNoTrailingSeparator(root);
        // A folder equal to its root is too short for this test, which is how a folder paired with
        // itself gets refused. The slash test keeps "/Games/AB" from counting as below "/Games/A".
        if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 || path[base.size()] != '/') {
            return vel::makeError(fmt::format("folder [{}] is not below [{}]", path, base));
        }
        auto inside = vel::fs::resolveInside(base, path.substr(base.size() + 1));
        if (inside.isError()) return vel::makeError(inside.unwrapErrorUnchecked());
        resolved = inside.unwrapUnchecked();
        // Resolving can still lead back to the root, and removing that would take everything else
        // in it too.
        if (resolved == base) return vel::makeError(fmt::format("folder [{}] is not below [{}]", path, base));
    }
    struct stat st {};
    // A path that does not exist passes, since lstat fails for it; the removal then deals with it.
    if (::lstat(resolved.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return vel::makeError(fmt::format("folder [{}] is a link", resolved));
    }
    // The depth test alone would let a home such as "/Users/alice" through, as it has two
    // components.
    if (isSomeUsersHome(resolved)) return vel::makeError(fmt::format("folder [{}] is a user's home", resolved));
    return vel::makeOk(std::move(resolved));
}

// DLC yields one folder. A base game yields its install location and the folders of its related
// DLC, whether or not the install store knows them.
FoldersToRemove getFoldersToRemove(const vel::domain::model::catalog::CatalogStore& catalog,
                                   const vel::domain::model::content::InstallStore& install,
                                   const vel::domain::model::catalog::CatalogEntry& entry,
                                   const std::string& installLocation,
                                   const vel::domain::model::content::ContentInstallInfoConstRef& info) {
    using namespace vel::domain::model::catalog;
    FoldersToRemove folders;
    if (!entry.catalogDef.isBaseGame) {
        const std::string base = info ? info->baseInstallPath : std::string();
        const std::string check = vel::domain::model::content::getInstallCheck(entry).subFolder();
        // The parent of the check's path is taken: base "/Games/A" and check "dlc/one/marker" give
        // "/Games/A/dlc/one". A check of just "marker" would give the base itself, which
        // checkFolderToRemove refuses as equal to its root.
        const std::string folder = parentFolder(vel::fs::joinPath(base, check));
        // Without a base path the folder is its own root, which refuses it.
        folders.emplace(folder, base.empty() ? folder : base);
        return folders;
    }
    // The empty root leaves out the containment test, so the install location depends on the
    // depth, link and home tests.
    folders.emplace(installLocation, std::string());
    std::vector<vel::domain::model::MasterTitleId> slugBasedParents;
    for (const std::string& id : vel::config::titleConfig::getSlugBasedParents()) {
        slugBasedParents.emplace_back(id);
    }
    const auto related = relatedTo(entry, slugBasedParents) && isDLC() && hasSoftwareId();
    catalog.forEachEntry([&](const CatalogEntry& child) {
        if (!related(child)) return;
        const auto check = vel::domain::model::content::getInstallCheck(child);
        const std::string root = registryFolder(check);
        // A recorded install location wins over the default one. Without a record, or when its
        // location cannot be had, control falls through to the path built from the catalog entry.
        if (const auto childInfo = install.getInfo(child.catalogIds.softwareId)) {
            if (auto location = childInfo->getInstallLocation(); location.isOk()) {
                VEL_LOG(DEBUG, "Detected child offerId=[{}] for uninstall", child.catalogIds.offerId);
                // A root that cannot be named makes the folder its own root, which refuses it.
                const std::string folder = location.unwrapUnchecked();
                folders.emplace(folder, root.empty() ? folder : root);
                return;
            }
        }
        if (auto built = check.makePath(child.catalogDef.defaultInstallFolder); built.isOk()) {
            const std::string folder = built.unwrapUnchecked();
            folders.emplace(folder, root.empty() ? folder : root);
        }
    });
    return folders;
}

std::unordered_set<std::string> removeFolders(const ContentUninstallDetails& details, const FoldersToRemove& folders) {
    std::unordered_set<std::string> left;
    for (const auto& [folder, root] : folders) {
        auto checked = checkFolderToRemove(folder, root);
        // Starts as a failure so that a refused folder is treated like one that could not be
        // removed: logged, sent as a warning and returned in left.
        io::IoResult result = io::IoResult::Failure;
        if (checked.isError()) {
            VEL_LOG(ERROR, "Refusing to remove folder [{}]: {}", folder, checked.peekErrorUnchecked());
        } else {
            // The checked path is removed, not the key from the map. Waiting between attempts
            // gives a file that is briefly in use time to be let go.
            result = vel::foundation::directory::tryRemoveFolder(
                    checked.peekUnchecked(), {},
                    vel::foundation::FixedLengthWait(kFolderRemoveAttempts, kFolderRemoveWait));
        }
        if (result == io::IoResult::Success) {
            VEL_LOG(INFO, "Removed folder [{}]", folder);
            continue;
        }
        VEL_LOG(ERROR, "Could not remove folder [{}]", folder);
        telemetry::warning(details, fmt::format("Could not remove [{}]", folder));
        // The folder goes in as it was given, not resolved, because attemptUninstall looks it up
        // by the install location it passed.
        left.insert(folder);
    }
    return left;
}

// Nothing is returned: when a manifest cannot be located or read, the function logs that and ends,
// and attemptUninstall goes on to the folders.
void removeInstalledFiles(const std::string& installLocation, const vel::domain::model::catalog::CatalogEntry& entry) {
    const auto& ids = entry.catalogIds;
    const auto& definition = entry.catalogDef;
    if (definition.dipManifestRelativePath.empty()) {
        VEL_LOG(WARN, "No manifest path found for offerId=[{}], skipping installed files removal", ids.offerId);
        return;
    }
    const std::string manifestRelative = vel::fs::normalizeRelativePath(definition.dipManifestRelativePath);
    const std::string contentManifestPath = vel::fs::joinPath(installLocation, manifestRelative);
    // The path comes from catalog data, so it is resolved against the install location before
    // anything is read. The joined path above serves the log messages only.
    const auto resolvedManifest = vel::fs::resolveInside(installLocation, manifestRelative);
    if (resolvedManifest.isError()) {
        VEL_LOG(ERROR, "Content manifest for softwareId [{}] at path [{}] is outside the install location: {}",
                ids.softwareId, contentManifestPath, resolvedManifest.peekErrorUnchecked());
        return;
    }
    // The size limit keeps an oversized file from being loaded whole into memory.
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
    // "a/meta/content.xml" gives the folder "a". "meta/content.xml" gives an empty string, so "."
    // stands in for the install location itself. A bare "content.xml" gives "..", which
    // resolveInside then refuses.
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
        // For DLC, a listed path is kept when this name occurs anywhere in it, so
        // "logs/InstallLog.txt" stays as well. The comparison is case-sensitive.
        if (!definition.isBaseGame && listed.find("InstallLog.txt") != std::string::npos) continue;
        const std::string relative = vel::fs::normalizeRelativePath(listed);
        // Each entry is resolved on its own, so one that leads outside is skipped without stopping
        // the others.
        const auto resolved = vel::fs::resolveInside(installLocation, relative);
        if (resolved.isError()) {
            VEL_LOG(WARN, "Skipping installed file [{}] outside the install location: {}", listed,
                    resolved.peekErrorUnchecked());
            continue;
        }
        const std::string& fullPath = resolved.peekUnchecked();
        // Removes a link itself, never what it points to.
        const auto result = vel::fs::remove(vel::fs::Path(fullPath));
        // A false result is not an error: nothing was removed, so the file is neither warned about
        // nor counted.
        if (result.isError()) {
            VEL_LOG(WARN, "Error [{}] removing installed file [{}]", result.peekErrorUnchecked(), fullPath);
        } else if (result.peekUnchecked()) {
            ++removed;
        }
    }
    VEL_LOG(INFO, "Removed {} installed files for offerId=[{}] softwareId [{}]", removed, ids.offerId, ids.softwareId);
}

}  // namespace vel::components::contentUninstall
