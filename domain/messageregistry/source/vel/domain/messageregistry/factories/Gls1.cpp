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

// Emits the JSON, binary and blank factories for the gls messages from DoCancelPlatformGameInvite
// to DoShowSteamProfileOverlay. The template treats platform-wide and Steam-specific messages
// alike: each gets its own decoding functions and its own blank value. A message defined in a
// header not yet included above needs that include first.
template struct Factories<msg::gls::DoCancelPlatformGameInvite>;
template struct Factories<msg::gls::DoPlatformActivityUpdate>;
template struct Factories<msg::gls::DoPlatformBlockListUpdate>;
template struct Factories<msg::gls::DoPlatformFriendsListUpdate>;
template struct Factories<msg::gls::DoPlatformUserPersonaUpdate>;
template struct Factories<msg::gls::DoSendPlatformGameInvite>;
template struct Factories<msg::gls::DoSendSteamGameInvite>;
template struct Factories<msg::gls::DoShowSteamProfileOverlay>;

}  // namespace vel::foundation::messaging::registration
