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

// Emits the factories for the gls messages from GepReady to GetUserAchievementsResponse. The
// request and response types are instantiated separately, and nothing here ties a pair together. A
// member function that no caller uses is still compiled, because explicit instantiation covers the
// whole struct.
template struct Factories<msg::gls::GepReady>;
template struct Factories<msg::gls::GepResumeGameRequest>;
template struct Factories<msg::gls::GetEgsAchievementsRequest>;
template struct Factories<msg::gls::GetEgsAchievementsResponse>;
template struct Factories<msg::gls::GetEpicAccessTokenRequest>;
template struct Factories<msg::gls::GetEpicAccessTokenResponse>;
template struct Factories<msg::gls::GetUserAchievementsRequest>;
template struct Factories<msg::gls::GetUserAchievementsResponse>;

}  // namespace vel::foundation::messaging::registration
