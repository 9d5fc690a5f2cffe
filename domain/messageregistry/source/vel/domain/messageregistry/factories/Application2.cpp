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

// Emits the factories for the application messages from ClientVisibilityChanged to
// ManualOfflineStatusChanged. For each type, json() and binary() hand out the address of a
// decoding function, while blank() builds a new shared, const message around a value-initialised
// M. That last step means every type listed must be complete here and constructible as M{}, or
// this unit stops compiling. The lines do not depend on one another, so their order has no effect
// on the result.
template struct Factories<msg::application::ClientVisibilityChanged>;
template struct Factories<msg::application::CrashBgs>;
template struct Factories<msg::application::ExternalAction>;
template struct Factories<msg::application::ExternalActionHeldForUpdate>;
template struct Factories<msg::application::ExternalActionQueued>;
template struct Factories<msg::application::ExternalGameLaunchRequest>;
template struct Factories<msg::application::GeneralErrorMessage>;
template struct Factories<msg::application::IpcClientConnectionChanged>;
template struct Factories<msg::application::LaunchAppInfo>;
template struct Factories<msg::application::MachineSettingUpdated>;
template struct Factories<msg::application::ManualOfflineStatusChanged>;

}  // namespace vel::foundation::messaging::registration
