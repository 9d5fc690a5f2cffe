#pragma once

// Registered message types whose catalogue is not built yet: each has its home and its name here,
// and both its factories refuse (NotBuiltYet). The catalogue completes each in place.

#include <vel/domain/messagecore/ConcreteMessage.h>

namespace vel::domain::messages::gls {

struct GameLaunchPending : foundation::messaging::NotBuiltYet {};
struct ResumeGameRequest : foundation::messaging::NotBuiltYet {};
struct GameLaunchProgressUpdate : foundation::messaging::NotBuiltYet {};
struct GameRunStatus : foundation::messaging::NotBuiltYet {};
struct RequestElevatedGameLaunch : foundation::messaging::NotBuiltYet {};
struct RequestExternalLauncherElevatedRelaunch : foundation::messaging::NotBuiltYet {};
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
struct GepLaunchGameResponse : foundation::messaging::NotBuiltYet {};
struct GepGameRunStatus : foundation::messaging::NotBuiltYet {};
struct GepGameStartedSuspendedNotification : foundation::messaging::NotBuiltYet {};
struct GepGameResumedNotification : foundation::messaging::NotBuiltYet {};
}  // namespace vel::domain::messages::gls

namespace vel::domain::model::gls {

// The launch information of a game: a model record that travels as a message of its own.
struct LaunchGameInfo : foundation::messaging::NotBuiltYet {};

}  // namespace vel::domain::model::gls
