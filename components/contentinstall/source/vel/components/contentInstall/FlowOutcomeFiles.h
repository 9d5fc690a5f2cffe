#pragma once

// The files a flow's outcome leaves behind: the copy of a failed touch-up installer's log in the
// logs folder, and the pending-licence marker of an automatically updated base game in the
// folder all users share. The service writes both as root, reading or writing folders that
// other users can write: no link is followed and new files are created exclusively.

#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/foundation/concurrency/RetryStrategy.h>

#include <cstdint>
#include <string>

namespace vel::components::contentInstall {

// A larger log is not copied: the installer's folder belongs to the game, which the user writes.
inline constexpr int64_t kMaxInstallerLogBytes = 16 * 1024 * 1024;

// Copies "__Installer/InstallLog.txt" below baseInstallPath to "<offerId>_install_log.txt" in
// logsFolder, mode 0644. A missing or unreadable source is tried again as the strategy says; a
// link in the way, a source that is not a regular file or is larger than kMaxInstallerLogBytes
// is refused at once. Either failure logs one WARN line. True when copied.
bool keepInstallerLog(const std::string& baseInstallPath, const std::string& offerId, const std::string& logsFolder,
                      vel::foundation::IRetryStrategy&& strategy);

// Creates the empty marker "<softwareId>PendingEULAs" in the "PEULAS" folder; logs what it did.
void rememberEulasArePending(const vel::domain::model::content::ContentInstallInfo& info);

}  // namespace vel::components::contentInstall
