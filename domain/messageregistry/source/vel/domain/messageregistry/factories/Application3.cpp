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

// Emits the factories for the application messages from PopExternalActions to UserActivity, for
// other units to link against. Taking a line out leaves callers of that type's json(), binary() or
// blank() with an unresolved symbol unless another unit supplies it.
template struct Factories<msg::application::PopExternalActions>;
template struct Factories<msg::application::PoppedExternalActions>;
template struct Factories<msg::application::RefreshSystemConfig>;
template struct Factories<msg::application::ShutdownAppSuite>;
template struct Factories<msg::application::ShutdownBgs>;
// Having factories does not decide which registry holds a type. ShutdownClient is expected in the
// binary, JSON and extended JSON registries alike, as ExtraGroupTest checks.
template struct Factories<msg::application::ShutdownClient>;
template struct Factories<msg::application::SimulateNoNetwork>;
template struct Factories<msg::application::SystemConfigRefreshed>;
template struct Factories<msg::application::TrustedClockUpdated>;
template struct Factories<msg::application::UserActivity>;

}  // namespace vel::foundation::messaging::registration
