#pragma once

// What the service itself removes of a content without an uninstaller program.

#include <vel/components/contentUninstall/ContentUninstallDetails.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/domain/model/content/InstallStore.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vel::components::contentUninstall {

inline constexpr uint64_t kMaxContentManifestBytes = 64ull * 1024 * 1024;

// Every file the content's install manifest lists, below installLocation; for a DLC the files
// whose path holds "InstallLog.txt" stay. Each listed path, and the two manifests' own, must stay
// inside installLocation (no "..", no link out of it): the others are skipped. Problems are
// logged and end only this removal.
void removeInstalledFiles(const std::string& installLocation, const vel::domain::model::catalog::CatalogEntry& entry);

// Each folder with the folder it must stay strictly below ("" for a base game's own location,
// which only has to be no root, home or top-level folder). A folder named twice is one entry.
using FoldersToRemove = std::unordered_map<std::string, std::string>;

// A DLC: the folder of its install-check file, below the base install path. A base game: its
// location and that of every related DLC, installed or built from its install check and default
// folder, each below the folder its registry key names.
FoldersToRemove getFoldersToRemove(const vel::domain::model::catalog::CatalogStore& catalog,
                                   const vel::domain::model::content::InstallStore& install,
                                   const vel::domain::model::catalog::CatalogEntry& entry,
                                   const std::string& installLocation,
                                   const vel::domain::model::content::ContentInstallInfoConstRef& info);

// The folder resolved, or why it may not be removed: not strictly below root, through a link out
// of it, a link itself, "/", fewer than two components or a user's home.
vel::Result<std::string, std::string> checkFolderToRemove(const std::string& folder, const std::string& root);

inline constexpr uint8_t kFolderRemoveAttempts = 10;
inline constexpr std::chrono::milliseconds kFolderRemoveWait{1000};

// Each folder checked, then removed with up to ten tries a second apart; one that is refused or
// stays is logged and sent as a warning. The folders left in place.
std::unordered_set<std::string> removeFolders(const ContentUninstallDetails& details, const FoldersToRemove& folders);

}  // namespace vel::components::contentUninstall
