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

// Emits the factories for the gls messages from GetXboxAchievementsRequest to
// PlatformGameInviteAccepted. The json() and binary() members return plain function pointers and
// decode nothing themselves; errors in a payload therefore show up when the returned function is
// called, not when the factory is fetched.
template struct Factories<msg::gls::GetXboxAchievementsRequest>;
template struct Factories<msg::gls::GetXboxAchievementsResponse>;
template struct Factories<msg::gls::GrantEgsAchievement>;
template struct Factories<msg::gls::GrantSteamAchievement>;
template struct Factories<msg::gls::GrantXboxAchievement>;
template struct Factories<msg::gls::PlatformBlockListUpdate>;
template struct Factories<msg::gls::PlatformFriendsListUpdate>;
template struct Factories<msg::gls::PlatformGameInviteAccepted>;

}  // namespace vel::foundation::messaging::registration
