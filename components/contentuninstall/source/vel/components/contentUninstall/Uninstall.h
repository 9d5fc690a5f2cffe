#pragma once

// One uninstall, run as one task on a "global-io" worker: the checks, then the game's own
// uninstaller, or the removal of the content's files and folders. Every outcome is broadcast as a
// ContentUninstallStatus and sent as uninstall telemetry.

#include <vel/components/contentUninstall/ContentUninstallDetails.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/services/platform/AsyncProcessMonitor_osx/ProcessMonitor.h>

#include <memory>
#include <mutex>
#include <string>

namespace vel::components::contentUninstall {

// Shared by the starter of an uninstaller and its monitor's callback; the first to set done
// reports the end.
struct UninstallProcessMonitor {
    std::unique_ptr<vel::services::process::AsyncProcessMonitor> monitor;
    bool done = false;
};

using SharedUninstallProcessMonitor =
        std::shared_ptr<vel::foundation::LockedValue<UninstallProcessMonitor, std::mutex>>;

inline constexpr const char* kSudoProgram = "/usr/bin/sudo";

void broadcastUninstallStatus(const std::string& offerId, vel::domain::messages::content::UninstallState state);

void attemptUninstall(ContentUninstallDetails&& details, vel::domain::model::catalog::CatalogStoreConstRef catalog,
                      vel::domain::model::content::InstallStoreConstRef install);

// Runs details.uninstallCommand (already checked to lie inside the install location) with its
// parameters: through sudo as details.desktopUserName when the service runs as root, else as
// the service's own user. The end is reported from the monitor's callback on "global-compute".
void executeUninstallProcess(ContentUninstallDetails&& details);

}  // namespace vel::components::contentUninstall
