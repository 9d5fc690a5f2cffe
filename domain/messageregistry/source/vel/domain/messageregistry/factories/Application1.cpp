// The factories of these message types; see MessageFactories.h.

#include "FactoriesDefinition.h"

#include <vel/domain/messages/application/ClientPresence.h>
#include <vel/domain/messages/application/ConnectivityMessages.h>
#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/application/ExternalActionQueue.h>
#include <vel/domain/messages/application/ExternalLaunchRequests.h>
#include <vel/domain/messages/application/GeneralErrorMessage.h>
#include <vel/domain/messages/application/ShutdownMessages.h>
#include <vel/domain/messages/application/SystemConfigMessages.h>
#include <vel/domain/messages/application/VersionMessages.h>

namespace vel::foundation::messaging::registration {

namespace msg = vel::domain::messages;

// Emits the JSON, binary and blank factories for the application messages from BgsVersionInfo to
// ClientRunningStatus. The member bodies come from FactoriesDefinition.h, and each explicit
// instantiation compiles all three for its type here, so code that sees only the declarations can
// link to them. Nothing runs and nothing is registered at this point. A type may have one such
// line in the whole program, so a new message goes into a single unit, together with the include
// that defines it.
template struct Factories<msg::application::BgsVersionInfo>;
template struct Factories<msg::application::ChangeComServerStatusRequest>;
template struct Factories<msg::application::CheckClientRunning>;
template struct Factories<msg::application::CheckVersion>;
template struct Factories<msg::application::ClearAppCache>;
template struct Factories<msg::application::ClearLink2QuarnPending>;
template struct Factories<msg::application::ClearLink2QuarnPendingRequest>;
template struct Factories<msg::application::ClientDisconnected>;
template struct Factories<msg::application::ClientPemxPort>;
template struct Factories<msg::application::ClientProcessId>;
template struct Factories<msg::application::ClientRunningStatus>;

}  // namespace vel::foundation::messaging::registration
