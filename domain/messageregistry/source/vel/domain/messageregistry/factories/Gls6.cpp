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

// Emits the factories for the gls messages from PlatformGameInviteResult to
// SteamOverlayStateChanged. Since the instantiations sit in the registration namespace, where
// Factories is declared, only the message types need the msg alias. Moving a line to another unit
// is harmless as long as it is moved, not copied.
template struct Factories<msg::gls::PlatformGameInviteResult>;
template struct Factories<msg::gls::PlatformUserPersonaUpdate>;
template struct Factories<msg::gls::RequestElevatedGameLaunch>;
template struct Factories<msg::gls::RequestExternalLauncherElevatedRelaunch>;
template struct Factories<msg::gls::ResumeGameRequest>;
template struct Factories<msg::gls::SetSteamLocale>;
template struct Factories<msg::gls::SteamGameInviteResult>;
template struct Factories<msg::gls::SteamOverlayStateChanged>;

}  // namespace vel::foundation::messaging::registration
