// The factories of these message types; see MessageFactories.h.

#include "FactoriesDefinition.h"

#include <vel/domain/messages/content/ContentMessages.h>

namespace vel::foundation::messaging::registration {

namespace msg = vel::domain::messages;

// Compiles the factories for the content messages from ContentUpdated to GetInstallQueue;
// instantiating GameStatusInfoRequest does nothing for GameStatusInfoResponse, which is why both
// halves of the exchange are listed.
template struct Factories<msg::content::ContentUpdated>;
template struct Factories<msg::content::DetectBundles>;
template struct Factories<msg::content::GameStatusInfoRequest>;
template struct Factories<msg::content::GameStatusInfoResponse>;
template struct Factories<msg::content::GetCatalogStoreReq>;
template struct Factories<msg::content::GetInstallQueue>;

}  // namespace vel::foundation::messaging::registration
