// The factories of these message types; see MessageFactories.h.

#include "FactoriesDefinition.h"

#include <vel/domain/messages/content/ContentMessages.h>

namespace vel::foundation::messaging::registration {

namespace msg = vel::domain::messages;

// Compiles the factories for the content messages from InstallQueueReadiness to
// LoadEntitlementsFailed; the template argument is the type itself, so renaming a message in its
// header means changing its line here too.
template struct Factories<msg::content::InstallQueueReadiness>;
template struct Factories<msg::content::InstallQueueUpdated>;
template struct Factories<msg::content::InstallStatus>;
template struct Factories<msg::content::InstallUpdated>;
template struct Factories<msg::content::LanguageChangeRequestMsg>;
template struct Factories<msg::content::LoadEntitlementsFailed>;

}  // namespace vel::foundation::messaging::registration
