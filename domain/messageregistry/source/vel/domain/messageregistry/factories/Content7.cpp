// The factories of these message types; see MessageFactories.h.

#include "FactoriesDefinition.h"

#include <vel/domain/messages/content/ContentMessages.h>

namespace vel::foundation::messaging::registration {

namespace msg = vel::domain::messages;

// Compiles the factories for the content messages from RefreshInstallStateRequest to
// VerifyDetectedBundles; they become usable by name only once a registry maps the type's name to
// one of them.
template struct Factories<msg::content::RefreshInstallStateRequest>;
template struct Factories<msg::content::ReloadEntitlements>;
template struct Factories<msg::content::RepairContentRequestMsg>;
template struct Factories<msg::content::UpdateContentRequestMsg>;
template struct Factories<msg::content::VerifyDetectedBundles>;

}  // namespace vel::foundation::messaging::registration
