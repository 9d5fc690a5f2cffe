#pragma once

// Registered message types whose catalogue is not built yet: each has its home and its name here,
// and both its factories refuse (NotBuiltYet). The catalogue completes each in place.

#include <vel/domain/messagecore/ConcreteMessage.h>

namespace vel::domain::messages::gls {

struct DoPlatformFriendsListUpdate : foundation::messaging::NotBuiltYet {};
struct DoPlatformActivityUpdate : foundation::messaging::NotBuiltYet {};
struct DoSendPlatformGameInvite : foundation::messaging::NotBuiltYet {};
struct DoCancelPlatformGameInvite : foundation::messaging::NotBuiltYet {};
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
}  // namespace vel::domain::messages::gls
