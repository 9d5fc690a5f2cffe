// The factories of these message types; see MessageFactories.h.

#include "FactoriesDefinition.h"

#include <vel/domain/messages/gls/AchievementMessages.h>
#include <vel/domain/messages/gls/GameInviteMessages.h>
#include <vel/domain/messages/gls/GameLaunchMessages.h>
#include <vel/domain/messages/gls/PlatformGameInviteAccepted.h>
#include <vel/domain/messages/gls/PlatformSocialMessages.h>
#include <vel/domain/messages/gls/SteamMessages.h>

namespace vel::foundation::messaging::registration {

namespace msg = vel::domain::messages;

// Emits the factories for the gls messages from DoSteamPresenceUpdate to GameLaunchProgressUpdate.
// Calling blank() for one of them returns a fresh message each time, held through a pointer to
// const, so callers do not share an instance and cannot fill it in through that pointer.
template struct Factories<msg::gls::DoSteamPresenceUpdate>;
template struct Factories<msg::gls::ElevatedGameLaunchToken>;
template struct Factories<msg::gls::ElevatedLaunchInfo>;
template struct Factories<msg::gls::ElevatedLaunchInfoRequest>;
template struct Factories<msg::gls::ExternalLauncherResult>;
template struct Factories<msg::gls::GameLaunchPending>;
template struct Factories<msg::gls::GameLaunchPreparing>;
template struct Factories<msg::gls::GameLaunchProgressUpdate>;

}  // namespace vel::foundation::messaging::registration
