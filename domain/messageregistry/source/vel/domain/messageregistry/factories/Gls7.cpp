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

// Emits the factories for the last gls messages and for one model type that is handled as a
// message in its own right.
template struct Factories<msg::gls::SteamOverlayToStore>;
template struct Factories<msg::gls::SteamPurchaseConfirmation>;
// LaunchGameInfo lives under domain::model, not domain::messages, so the msg alias cannot reach it
// and the name is written in full.
template struct Factories<vel::domain::model::gls::LaunchGameInfo>;

}  // namespace vel::foundation::messaging::registration
