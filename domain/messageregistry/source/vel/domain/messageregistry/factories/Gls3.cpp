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

// Emits the factories for the gls messages from GameResumedNotification to GepLaunchGameResponse.
// Several names occur with and without the Gep prefix, such as GameRunStatus and GepGameRunStatus;
// these are distinct types with separate factories, so a change to one line does not carry over to
// its counterpart.
template struct Factories<msg::gls::GameResumedNotification>;
template struct Factories<msg::gls::GameRunStatus>;
template struct Factories<msg::gls::GameStartedSuspendedNotification>;
template struct Factories<msg::gls::GepGameResumedNotification>;
template struct Factories<msg::gls::GepGameRunStatus>;
template struct Factories<msg::gls::GepGameStartedSuspendedNotification>;
template struct Factories<msg::gls::GepLaunchGameRequest>;
template struct Factories<msg::gls::GepLaunchGameResponse>;

}  // namespace vel::foundation::messaging::registration
