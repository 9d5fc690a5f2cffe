#pragma once

// What the service itself removes of a content without an uninstaller program.

#include <vel/domain/model/catalog/CatalogStore.h>

#include <cstdint>
#include <string>

namespace vel::components::contentUninstall {

inline constexpr uint64_t kMaxContentManifestBytes = 64ull * 1024 * 1024;

// Every file the content's install manifest lists, below installLocation; for a DLC the files
// whose path holds "InstallLog.txt" stay. Each listed path, and the two manifests' own, must stay
// inside installLocation (no "..", no link out of it): the others are skipped. Problems are
// logged and end only this removal.
void removeInstalledFiles(const std::string& installLocation, const vel::domain::model::catalog::CatalogEntry& entry);

}  // namespace vel::components::contentUninstall
