// The factories of these message types; see MessageFactories.h.

#include "FactoriesDefinition.h"

#include <vel/domain/messages/content/ContentMessages.h>

namespace vel::foundation::messaging::registration {

namespace msg = vel::domain::messages;

// Compiles the factories for the content messages from LocalHostGameLaunchRequest to
// RefreshInstallStateCompleted, giving the linker one definition of each member; repeating a line
// in another unit would break the one-definition rule.
template struct Factories<msg::content::LocalHostGameLaunchRequest>;
template struct Factories<msg::content::LocalHostGameLaunchResponse>;
template struct Factories<msg::content::PreLaunchError>;
template struct Factories<msg::content::RefreshExternalEntitlementsStatus>;
template struct Factories<msg::content::RefreshInstallLocaleRequest>;
template struct Factories<msg::content::RefreshInstallStateCompleted>;

}  // namespace vel::foundation::messaging::registration
