// The factories of these message types; see MessageFactories.h.

#include "FactoriesDefinition.h"

#include <vel/domain/messages/content/ContentMessages.h>

namespace vel::foundation::messaging::registration {

namespace msg = vel::domain::messages;

// Compiles the three factory members for the content messages from CheckGameInstalledRequest to
// ContentUninstallStatus; a request and its status are unrelated types to the template, so each
// needs a line of its own.
template struct Factories<msg::content::CheckGameInstalledRequest>;
template struct Factories<msg::content::ClearInstallFinishList>;
template struct Factories<msg::content::ContentControlRequest>;
template struct Factories<msg::content::ContentInstallStateChanged>;
template struct Factories<msg::content::ContentUninstallRequest>;
template struct Factories<msg::content::ContentUninstallStatus>;

}  // namespace vel::foundation::messaging::registration
