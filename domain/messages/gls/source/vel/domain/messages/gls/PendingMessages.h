#pragma once

// Registered message types whose catalogue is not built yet: each has its home and its name here,
// and both its factories refuse (NotBuiltYet). The catalogue completes each in place.

#include <vel/domain/messagecore/ConcreteMessage.h>

namespace vel::domain::messages::gls {

struct GameLaunchPending : foundation::messaging::NotBuiltYet {};
struct ResumeGameRequest : foundation::messaging::NotBuiltYet {};
struct GameLaunchProgressUpdate : foundation::messaging::NotBuiltYet {};
struct DoPlatformFriendsListUpdate : foundation::messaging::NotBuiltYet {};
struct DoPlatformActivityUpdate : foundation::messaging::NotBuiltYet {};
struct DoSendPlatformGameInvite : foundation::messaging::NotBuiltYet {};
struct DoCancelPlatformGameInvite : foundation::messaging::NotBuiltYet {};
struct GameRunStatus : foundation::messaging::NotBuiltYet {};
struct RequestElevatedGameLaunch : foundation::messaging::NotBuiltYet {};
struct RequestExternalLauncherElevatedRelaunch : foundation::messaging::NotBuiltYet {};
struct GrantXboxAchievement : foundation::messaging::NotBuiltYet {};
struct GetXboxAchievementsResponse : foundation::messaging::NotBuiltYet {};
struct GetUserAchievementsRequest : foundation::messaging::NotBuiltYet {};
struct SetSteamLocale : foundation::messaging::NotBuiltYet {};
struct SteamPurchaseConfirmation : foundation::messaging::NotBuiltYet {};
struct SteamOverlayStateChanged : foundation::messaging::NotBuiltYet {};
struct PlatformFriendsListUpdate : foundation::messaging::NotBuiltYet {};
struct PlatformBlockListUpdate : foundation::messaging::NotBuiltYet {};
struct PlatformUserPersonaUpdate : foundation::messaging::NotBuiltYet {};
struct SteamGameInviteResult : foundation::messaging::NotBuiltYet {};
struct GetEgsAchievementsRequest : foundation::messaging::NotBuiltYet {};
struct GetEpicAccessTokenRequest : foundation::messaging::NotBuiltYet {};
struct PlatformGameInviteResult : foundation::messaging::NotBuiltYet {};
struct GetXboxAchievementsRequest : foundation::messaging::NotBuiltYet {};
struct ElevatedLaunchInfoRequest : foundation::messaging::NotBuiltYet {};
struct GepLaunchGameRequest : foundation::messaging::NotBuiltYet {};
struct GepResumeGameRequest : foundation::messaging::NotBuiltYet {};
struct GameLaunchPreparing : foundation::messaging::NotBuiltYet {};

struct GameStartedSuspendedNotification : foundation::messaging::NotBuiltYet {};
struct GameResumedNotification : foundation::messaging::NotBuiltYet {};
struct ExternalLauncherResult : foundation::messaging::NotBuiltYet {};
struct ElevatedGameLaunchToken : foundation::messaging::NotBuiltYet {};
struct GepReady : foundation::messaging::NotBuiltYet {};
struct ElevatedLaunchInfo : foundation::messaging::NotBuiltYet {};
struct GrantSteamAchievement : foundation::messaging::NotBuiltYet {};
struct GetUserAchievementsResponse : foundation::messaging::NotBuiltYet {};
struct SteamOverlayToStore : foundation::messaging::NotBuiltYet {};
struct DoPlatformBlockListUpdate : foundation::messaging::NotBuiltYet {};
struct DoSteamPresenceUpdate : foundation::messaging::NotBuiltYet {};
struct DoPlatformUserPersonaUpdate : foundation::messaging::NotBuiltYet {};
struct DoSendSteamGameInvite : foundation::messaging::NotBuiltYet {};
struct DoShowSteamProfileOverlay : foundation::messaging::NotBuiltYet {};
struct GrantEgsAchievement : foundation::messaging::NotBuiltYet {};
struct GetEgsAchievementsResponse : foundation::messaging::NotBuiltYet {};
struct GetEpicAccessTokenResponse : foundation::messaging::NotBuiltYet {};
struct GepLaunchGameResponse : foundation::messaging::NotBuiltYet {};
struct GepGameRunStatus : foundation::messaging::NotBuiltYet {};
struct GepGameStartedSuspendedNotification : foundation::messaging::NotBuiltYet {};
struct GepGameResumedNotification : foundation::messaging::NotBuiltYet {};
}  // namespace vel::domain::messages::gls

namespace vel::domain::model::gls {

// The launch information of a game: a model record that travels as a message of its own.
struct LaunchGameInfo : foundation::messaging::NotBuiltYet {};

}  // namespace vel::domain::model::gls
