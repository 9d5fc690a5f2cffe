#pragma once

// The download cache folder and the install folder of an attempt, with the markers that say
// which of them the flow made ("cacheCreated", "destCreated" in the cache folder), and the
// clean-up of a cancelled job that removes only what the flow made. On the flow's thread.

#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/result/Result.h>

#include <string>

namespace vel::components::contentInstall {

inline constexpr const char* kCacheCreatedMarker = "cacheCreated";
inline constexpr const char* kDestCreatedMarker = "destCreated";

// The error of the first call that failed; a folder that could not be made carries the likely
// reasons at the end of its message.
vel::Result<void, vel::foundation::directory::CreateError> createInstallFolders(const std::string& cacheFolder,
                                                                                const std::string& installPath);

// Never fails: every problem is a monitor warning and the clean-up goes on. The install folder
// goes before the cache folder; the markers and the directory cache go in any case.
void cleanupOnCancel(const std::string& cacheFolder, const std::string& installPath, bool removeCreatedFolders,
                     ModifyContentMonitor& monitor);

// The staged copies of this content's normal download in installPath, named by the archive
// directory cached in journalFolder (its cache folder) and by its download journal there, and the
// job journals in journalFolder that resume them; what could not be removed is logged. Nothing
// else below installPath is touched: a DLC installed inside it keeps its own staged files.
void removeStagedFiles(const std::string& installPath, const std::string& journalFolder);

// Recursively, links removed as links; a failure is a CleanupFailed warning.
void removeCreatedFolder(const std::string& path, ModifyContentMonitor& monitor);

// Appends what may explain the failure (each finding logged at ERROR too); always false.
bool troubleshootDirCreation(const std::string& path, std::string& diagnostics, bool checkCacheBase);

}  // namespace vel::components::contentInstall
