// The factories of these message types; see MessageFactories.h.

#include "FactoriesDefinition.h"

#include <vel/domain/messages/content/ContentMessages.h>

namespace vel::foundation::messaging::registration {

namespace msg = vel::domain::messages;

// Compiles the JSON, binary and blank factories for the content messages from
// BaseGameInstallStateChanged to CheckBgsFileAccessCompleted, so that code using them needs
// neither the member bodies nor this compile work of its own.
template struct Factories<msg::content::BaseGameInstallStateChanged>;
template struct Factories<msg::content::BaseGameInstallUpdated>;
template struct Factories<msg::content::CatalogUpdated>;
template struct Factories<msg::content::ChangeInstalledLocale>;
template struct Factories<msg::content::CheckBgsFileAccess>;
template struct Factories<msg::content::CheckBgsFileAccessCompleted>;

}  // namespace vel::foundation::messaging::registration
