// The factories of these message types; see MessageFactories.h.

#include "FactoriesDefinition.h"

#include <vel/domain/messages/content/ContentMessages.h>

namespace vel::foundation::messaging::registration {

namespace msg = vel::domain::messages;

// Compiles the factories for the content messages from GetInstallStatus to InstallGameRequest,
// each of which must be complete through ContentMessages.h because blank() creates a value of the
// type.
template struct Factories<msg::content::GetInstallStatus>;
template struct Factories<msg::content::InstallCompleted>;
template struct Factories<msg::content::InstallConfigUpdated>;
template struct Factories<msg::content::InstallContentRequestMsg>;
template struct Factories<msg::content::InstallErrorOccurred>;
template struct Factories<msg::content::InstallGameRequest>;

}  // namespace vel::foundation::messaging::registration
